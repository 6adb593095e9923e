"""Headless Chromium over the DevTools protocol, for the review page tests.

Chromium runs in a fresh profile directory and is killed, with the directory removed,
on every way out. Used by the scripts beside this one.
"""

import base64
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import urllib.request

import websocket  # Debian: python3-websocket

DEADLINE = time.monotonic() + 90


def fail(reason):
    print(reason, file=sys.stderr)
    sys.exit(2)


def launch(chromium, profile):
    flags = [
        "--headless", "--disable-gpu", "--no-first-run", "--disable-background-networking",
        "--disable-component-update", "--disable-sync", "--user-data-dir=" + profile,
        "--remote-debugging-port=0", "--window-size=1200,900",
    ]
    if os.geteuid() == 0:
        flags.append("--no-sandbox")
    return subprocess.Popen([chromium] + flags + ["about:blank"], stdin=subprocess.DEVNULL,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                            start_new_session=True)


def devtools_port(profile, proc):
    marker = os.path.join(profile, "DevToolsActivePort")
    while time.monotonic() < DEADLINE:
        if proc.poll() is not None:
            fail("chromium exited with status %d" % proc.returncode)
        try:
            with open(marker) as f:
                first = f.readline().strip()
            if first:
                return int(first)
        except (OSError, ValueError):
            pass
        time.sleep(0.1)
    fail("chromium did not open its DevTools port")


def page_socket(port):
    while time.monotonic() < DEADLINE:
        with urllib.request.urlopen("http://127.0.0.1:%d/json/list" % port, timeout=10) as r:
            targets = json.load(r)
        pages = [t for t in targets if t.get("type") == "page"]
        if pages:
            return websocket.create_connection(pages[0]["webSocketDebuggerUrl"], timeout=20,
                                               suppress_origin=True)
        time.sleep(0.1)
    fail("chromium has no page target")


class Session:
    def __init__(self, ws):
        self.ws = ws
        self.next_id = 0
        self.events = []
        # What an intercepted request (Fetch.enable) is answered with.
        self.fake_answer = (200, b'{"status":"ok"}', "application/json")

    def call(self, method, **params):
        self.next_id += 1
        mine = self.next_id
        self.ws.send(json.dumps({"id": mine, "method": method, "params": params}))
        while time.monotonic() < DEADLINE:
            msg = json.loads(self.ws.recv())
            if msg.get("id") == mine:
                if "error" in msg:
                    fail("%s failed: %s" % (method, msg["error"]))
                return msg.get("result", {})
            self.on_event(msg)
        fail("no answer to " + method)

    def on_event(self, msg):
        if msg.get("method") == "Fetch.requestPaused":
            status, body, content_type = self.fake_answer
            self.call("Fetch.fulfillRequest", requestId=msg["params"]["requestId"],
                      responseCode=status, body=base64.b64encode(body).decode(),
                      responseHeaders=[{"name": "Content-Type", "value": content_type}])
        self.events.append(msg)

    def wait_for(self, method, seconds=20):
        end = min(DEADLINE, time.monotonic() + seconds)
        while time.monotonic() < end:
            for i, e in enumerate(self.events):
                if e.get("method") == method:
                    return self.events.pop(i)
            self.ws.settimeout(max(0.1, end - time.monotonic()))
            try:
                self.on_event(json.loads(self.ws.recv()))
            except websocket.WebSocketTimeoutException:
                break
        fail("no " + method)

    def js(self, expression):
        r = self.call("Runtime.evaluate", expression=expression, awaitPromise=True,
                      returnByValue=True)
        if "exceptionDetails" in r:
            fail("script failed: %s: %s" % (expression, r["exceptionDetails"]))
        return r["result"].get("value")

    def click(self, x, y):
        for kind in ("mousePressed", "mouseReleased"):
            self.call("Input.dispatchMouseEvent", type=kind, x=x, y=y, button="left",
                      clickCount=1)




def run(observe, chromium, url, screenshot):
    """Starts Chromium, calls observe(session, url, screenshot) and prints its result as
    one JSON object. Exits 2 with a reason on stderr when the browser cannot be driven."""
    profile = tempfile.mkdtemp(prefix="review_chromium_")
    proc = None
    session = None
    try:
        proc = launch(chromium, profile)
        session = Session(page_socket(devtools_port(profile, proc)))
        print(json.dumps(observe(session, url, screenshot)))
    finally:
        if proc is not None:
            # A clean close lets Chromium reap its own helpers; the group kill is for
            # whatever is left after that.
            if session is not None:
                try:
                    session.ws.send(json.dumps({"id": 0, "method": "Browser.close"}))
                    proc.wait(timeout=10)
                except Exception:
                    pass
            try:
                os.killpg(proc.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            proc.wait()
        shutil.rmtree(profile, ignore_errors=True)
