#!/usr/bin/python3
"""Drives headless Chromium over the DevTools protocol against the served review page.

Usage: review_page.py CHROMIUM URL [SCREENSHOT.png]

Prints one JSON object with what the browser showed and sent; the C++ test judges it.
Exits 0 when the observations were collected, 2 with a reason on stderr otherwise.
Chromium runs in a fresh profile directory and is killed, with the directory removed,
on every way out.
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
            # The stand-in for an /approve endpoint that saves the template.
            body = base64.b64encode(b'{"status":"ok"}').decode()
            self.call("Fetch.fulfillRequest", requestId=msg["params"]["requestId"],
                      responseCode=200, body=body,
                      responseHeaders=[{"name": "Content-Type", "value": "application/json"}])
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


# Puts an input into the page as a row would, calls `how` on it, and waits until the
# script has settled its style (synchronously for refused input, after the answer for
# sent input).
APPROVE = """
(async () => {
  const input = document.createElement('input');
  input.className = 'approve-input';
  input.value = %(value)s;
  document.body.appendChild(input);
  %(how)s;
  const end = Date.now() + 10000;
  while (input.className === 'approve-input' && Date.now() < end) {
    await new Promise(r => setTimeout(r, 50));
  }
  await new Promise(r => setTimeout(r, 300));
  const style = getComputedStyle(input);
  const result = {className: input.className, disabled: input.disabled,
                  border: style.borderTopColor, background: style.backgroundColor};
  input.remove();
  return result;
})()
"""


def approve(session, value, how="approve(input, 7, 'SpO2')"):
    return session.js(APPROVE % {"value": json.dumps(value), "how": how})


def approve_requests(session):
    """The /approve requests the browser sent so far, with what came back."""
    sent = {}
    for e in session.events:
        p = e.get("params", {})
        if e.get("method") == "Network.requestWillBeSent" and p["request"]["url"].endswith(
                "/approve"):
            req = p["request"]
            sent[p["requestId"]] = {"method": req["method"], "body": req.get("postData"),
                                    "contentType": req["headers"].get("Content-Type"),
                                    "status": None}
    for e in session.events:
        p = e.get("params", {})
        if e.get("method") == "Network.responseReceived" and p["requestId"] in sent:
            sent[p["requestId"]]["status"] = p["response"]["status"]
    return list(sent.values())


def observe(session, url, screenshot):
    out = {}
    session.call("Page.enable")
    session.call("Network.enable")
    session.call("Runtime.enable")
    session.call("Page.navigate", url=url)
    session.wait_for("Page.loadEventFired")

    out["title"] = session.js("document.title")
    out["shown"] = session.js("""
      [...document.querySelectorAll('h1, p, th')].map(e => {
        const r = e.getBoundingClientRect();
        return {tag: e.tagName, text: e.innerText,
                visible: r.width > 0 && r.height > 0 && getComputedStyle(e).visibility !== 'hidden'};
      })""")
    out["rows"] = session.js("document.querySelectorAll('tr').length")
    out["bodyBackground"] = session.js("getComputedStyle(document.body).backgroundColor")
    if screenshot:
        shot = session.call("Page.captureScreenshot", format="png")
        with open(screenshot, "wb") as f:
            f.write(base64.b64decode(shot["data"]))

    out["refused"] = {v: approve(session, v) for v in ("201", "-1", "abc")}
    out["requestsAfterRefused"] = len(approve_requests(session))
    out["sent"] = {
        "0": approve(session, "0"),
        "200": approve(session, "200",
                       "handleKey(new KeyboardEvent('keydown', {key: 'Enter'}), input, 7, 'HR')"),
    }
    out["otherKeySends"] = approve(
        session, "99", "handleKey(new KeyboardEvent('keydown', {key: 'a'}), input, 7, 'HR')")
    out["requests"] = approve_requests(session)
    out["consoleErrors"] = [
        " ".join(str(a.get("value", a.get("description", ""))) for a in e["params"]["args"])
        for e in session.events
        if e.get("method") == "Runtime.consoleAPICalled" and e["params"]["type"] == "error"]

    # An endpoint that answers {"status":"ok"}: the input turns green and locks, and the
    # row's image is dimmed.
    session.call("Fetch.enable", patterns=[{"urlPattern": "*/approve"}])
    session.js("""(() => { const img = document.createElement('img');
                   img.id = 'img_9_HR'; img.className = 'crop-img';
                   document.body.appendChild(img); })()""")
    out["accepted"] = approve(session, "12abc", "approve(input, 9, 'HR')")
    out["acceptedImageOpacity"] = session.js("document.getElementById('img_9_HR').style.opacity")
    out["acceptedBody"] = approve_requests(session)[-1]["body"]
    session.call("Fetch.disable")

    modal = "getComputedStyle(document.getElementById('imageModal')).display"
    viewer = {}
    session.js("enlargeImage('sub/frame_7.png')")
    viewer["opened"] = session.js(modal)
    viewer["src"] = session.js("document.getElementById('enlargedImg').getAttribute('src')")
    session.js("closeModal()")
    viewer["afterCloseModal"] = session.js(modal)
    session.js("enlargeImage('sub/frame_7.png')")
    x = session.js("(() => { const r = document.querySelector('.close').getBoundingClientRect();"
                   " return [r.left + r.width / 2, r.top + r.height / 2]; })()")
    session.click(x[0], x[1])
    viewer["afterCloseMark"] = session.js(modal)
    session.js("enlargeImage('sub/frame_7.png')")
    # The lower left corner: backdrop, well away from the centred image and the close mark.
    corner = session.js("[5, window.innerHeight - 5]")
    session.click(corner[0], corner[1])
    viewer["afterBackdrop"] = session.js(modal)
    out["viewer"] = viewer
    return out


def main():
    if len(sys.argv) < 3:
        fail(__doc__)
    chromium, url = sys.argv[1], sys.argv[2]
    screenshot = sys.argv[3] if len(sys.argv) > 3 else None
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


if __name__ == "__main__":
    main()
