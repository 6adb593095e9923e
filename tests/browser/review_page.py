#!/usr/bin/python3
"""Drives headless Chromium over the DevTools protocol against the served review page.

Usage: review_page.py CHROMIUM URL [SCREENSHOT.png]

Prints one JSON object with what the browser showed and sent; the C++ test judges it.
Exits 0 when the observations were collected, 2 with a reason on stderr otherwise.
"""

import base64
import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import cdp  # noqa: E402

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

    # An answer that is no JSON (a proxy's error page, say): error style, and the
    # failure goes to the console.
    session.fake_answer = (404, b"<html><body>Not Found</body></html>", "text/html")
    session.call("Fetch.enable", patterns=[{"urlPattern": "*/approve"}])
    out["notJSON"] = approve(session, "42")
    session.call("Fetch.disable")
    out["consoleErrors"] = [
        " ".join(str(a.get("value", a.get("description", ""))) for a in e["params"]["args"])
        for e in session.events
        if e.get("method") == "Runtime.consoleAPICalled" and e["params"]["type"] == "error"]

    # An endpoint that answers {"status":"ok"}: the input turns green and locks, and the
    # row's image is dimmed.
    session.fake_answer = (200, b'{"status":"ok"}', "application/json")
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
        cdp.fail(__doc__)
    screenshot = sys.argv[3] if len(sys.argv) > 3 else None
    cdp.run(observe, sys.argv[1], sys.argv[2], screenshot)


if __name__ == "__main__":
    main()
