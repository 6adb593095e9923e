#!/usr/bin/python3
"""Drives headless Chromium against a review page that has rows, as a reviewer would.

Usage: review_rows.py CHROMIUM URL FRAME GOOD BAD [SCREENSHOT.png]

On the page at URL it counts the rows, looks at the chart and the crop images, clicks
the SpO2 crop of row FRAME, then types BAD (a number the server refuses) and GOOD into
that crop's input, each followed by Enter, with real key events, and reads what the
row says under the input after the refusal.

Prints one JSON object with what the browser showed; the C++ test judges it. Exits 0
when the observations were collected, 2 with a reason on stderr otherwise.
"""

import base64
import json
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import cdp  # noqa: E402

# Waits until the input's class changes from `before`, then reports its look.
SETTLED = """
(async () => {
  const input = %(input)s;
  const end = Date.now() + 10000;
  while (input.className === %(before)s && Date.now() < end) {
    await new Promise(r => setTimeout(r, 50));
  }
  const style = getComputedStyle(input);
  return {className: input.className, disabled: input.disabled,
          border: style.borderTopColor, background: style.backgroundColor};
})()
"""


def centre_of(session, selector):
    return session.js("""(() => { const r = document.querySelector(%s).getBoundingClientRect();
                         return [r.left + r.width / 2, r.top + r.height / 2]; })()"""
                      % json.dumps(selector))


def type_and_enter(session, selector, text):
    session.js("(() => { const e = document.querySelector(%s); e.value = ''; e.focus(); })()"
               % json.dumps(selector))
    session.call("Input.insertText", text=text)
    for kind in ("keyDown", "keyUp"):
        session.call("Input.dispatchKeyEvent", type=kind, key="Enter", code="Enter",
                     windowsVirtualKeyCode=13, nativeVirtualKeyCode=13)


def observe(session, url, screenshot, frame, good, bad):
    out = {}
    session.call("Page.enable")
    session.call("Runtime.enable")
    session.call("Page.navigate", url=url)
    session.wait_for("Page.loadEventFired")

    out["rows"] = session.js("document.querySelectorAll('tr').length")
    out["chart"] = session.js("""(() => {
        const svg = document.getElementById('trend');
        if (!svg) return null;
        const r = svg.getBoundingClientRect();
        const table = document.querySelector('table').getBoundingClientRect();
        const spo2 = svg.querySelector('path.series-spo2');
        return {width: r.width, height: r.height, aboveTable: r.bottom <= table.top,
                spo2Length: spo2 ? spo2.getTotalLength() : 0,
                references: svg.querySelectorAll('line[class^="ref-"]').length};
      })()""")
    out["images"] = session.js("""[...document.querySelectorAll('img.crop-img')].map(
        i => ({id: i.id, loaded: i.complete && i.naturalWidth > 0}))""")
    if screenshot:
        shot = session.call("Page.captureScreenshot", format="png")
        with open(screenshot, "wb") as f:
            f.write(base64.b64decode(shot["data"]))

    image = "#img_%s_spo2" % frame
    session.js("document.querySelector(%s).scrollIntoView({block: 'center'})" % json.dumps(image))
    x, y = centre_of(session, image)
    session.click(x, y)
    modal = "getComputedStyle(document.getElementById('imageModal')).display"
    deadline = time.monotonic() + 5
    while session.js(modal) != "block" and time.monotonic() < deadline:
        time.sleep(0.05)
    out["enlarged"] = {
        "display": session.js(modal),
        "src": session.js("document.getElementById('enlargedImg').src"),
        "loaded": session.js("""new Promise(done => { const i = document.getElementById('enlargedImg');
            if (i.complete) done(i.naturalWidth > 0);
            else { i.onload = () => done(true); i.onerror = () => done(false); } })"""),
    }
    session.js("closeModal()")

    field = "input[onkeydown*=\"this, %s, 'spo2'\"]" % frame
    handle = "document.querySelector(%s)" % json.dumps(field)
    type_and_enter(session, field, bad)
    out["refused"] = session.js(SETTLED % {"input": handle, "before": json.dumps("approve-input")})
    out["refused"]["status"] = session.js(
        handle + ".parentElement.querySelector('.approve-status').textContent")
    session.js(handle + ".className = 'approve-input'")
    type_and_enter(session, field, good)
    out["accepted"] = session.js(SETTLED % {"input": handle, "before": json.dumps("approve-input")})
    out["imageOpacity"] = session.js("document.querySelector(%s).style.opacity"
                                     % json.dumps(image))
    return out


def main():
    if len(sys.argv) < 6:
        cdp.fail(__doc__)
    chromium, url, frame, good, bad = sys.argv[1:6]
    screenshot = sys.argv[6] if len(sys.argv) > 6 else None
    cdp.run(lambda session, u, s: observe(session, u, s, frame, good, bad), chromium, url,
            screenshot)


if __name__ == "__main__":
    main()
