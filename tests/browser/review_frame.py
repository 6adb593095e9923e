#!/usr/bin/python3
"""Drives headless Chromium against the review page to see what a person sees at its top.

Usage: review_frame.py CHROMIUM URL [SCREENSHOT.png]

Reports the heading, the guidance lines, the legend, and the frame picture: whether it
loaded, its size and place above the chart and the table, and how many of its pixels
are the colours of the two outlined display areas (read back through a canvas, as the
browser decoded the image).

Prints one JSON object; the C++ test judges it. Exits 0 when the observations were
collected, 2 with a reason on stderr otherwise.
"""

import base64
import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import cdp  # noqa: E402

PICTURE = """
new Promise(done => {
  const img = document.getElementById('frame-picture');
  if (!img) { done(null); return; }
  const report = () => {
    const r = img.getBoundingClientRect();
    const chart = document.getElementById('trend');
    const table = document.querySelector('table');
    const out = {src: img.getAttribute('src'), loaded: img.complete && img.naturalWidth > 0,
                 naturalWidth: img.naturalWidth, naturalHeight: img.naturalHeight,
                 shownWidth: r.width, top: r.top + window.scrollY,
                 aboveChart: chart ? r.bottom <= chart.getBoundingClientRect().top : null,
                 aboveTable: r.bottom <= table.getBoundingClientRect().top,
                 spo2Pixels: 0, hrPixels: 0};
    if (out.loaded) {
      const c = document.createElement('canvas');
      c.width = img.naturalWidth;
      c.height = img.naturalHeight;
      const g = c.getContext('2d');
      g.drawImage(img, 0, 0);
      const d = g.getImageData(0, 0, c.width, c.height).data;
      const near = (i, r, gr, b) =>
          Math.abs(d[i] - r) < 40 && Math.abs(d[i + 1] - gr) < 40 && Math.abs(d[i + 2] - b) < 40;
      for (let i = 0; i < d.length; i += 4) {
        if (near(i, 0x4f, 0xc3, 0xf7)) out.spo2Pixels++;
        else if (near(i, 0xff, 0xb7, 0x4d)) out.hrPixels++;
      }
    }
    done(out);
  };
  if (img.complete) report(); else { img.onload = report; img.onerror = report; }
})
"""


def observe(session, url, screenshot):
    session.call("Page.enable")
    session.call("Runtime.enable")
    session.call("Page.navigate", url=url)
    session.wait_for("Page.loadEventFired")
    out = {
        "heading": session.js("document.querySelector('h1').textContent"),
        "guidance": session.js("[...document.querySelectorAll('p')].map(p => p.textContent)"),
        "picture": session.js(PICTURE),
    }
    if screenshot:
        shot = session.call("Page.captureScreenshot", format="png")
        with open(screenshot, "wb") as f:
            f.write(base64.b64decode(shot["data"]))
    return out


def main():
    if len(sys.argv) < 3:
        cdp.fail(__doc__)
    chromium, url = sys.argv[1:3]
    screenshot = sys.argv[3] if len(sys.argv) > 3 else None
    cdp.run(observe, chromium, url, screenshot)


if __name__ == "__main__":
    main()
