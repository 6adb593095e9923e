#!/usr/bin/python3
"""Parses a Prometheus text exposition with the reference client's own parser.

Usage: prometheus_parse.py FILE. Prints one JSON object: each family's name to its
type, help and samples ([name, labels, value as Python writes it]). Exits non-zero,
with the parser's complaint, on anything the parser refuses.
"""
import json
import sys

from prometheus_client.parser import text_string_to_metric_families

with open(sys.argv[1], encoding="utf-8") as f:
    text = f.read()
families = {}
for family in text_string_to_metric_families(text):
    families[family.name] = {
        "type": family.type,
        "help": family.documentation,
        "samples": [[s.name, s.labels, repr(s.value)] for s in family.samples],
    }
print(json.dumps(families, sort_keys=True))
