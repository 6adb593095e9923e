// Byte-for-byte checks of what the monitor shows the outside (topics, payloads, pages,
// metrics) against files under tests/data/golden/, so that a change of how the code
// builds them cannot change what a peer or a person receives unnoticed.
#pragma once

#include <gtest/gtest.h>

#include <string>

// Whether `actual` equals the file tests/data/golden/<name> exactly. On a difference
// the message names the first byte that differs and where the actual text was
// written (beside the test's temporary files), for a person to compare.
::testing::AssertionResult MatchesGolden(const std::string& name, const std::string& actual);
