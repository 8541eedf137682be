#!/usr/bin/env python3
"""The PDF export of a 30-slide deck in the real window, beside its page floor.

Run under a display (in CI: xvfb-run -a -s "-screen 0 1920x1200x24" dbus-run-session --):
    bench/decks/pdf_export.py BUILD_DIR [SLIDES]     (default 30 slides)
Writes a mixed deck (native layouts, design templates, generated designs with a chart and
pictures) into a temporary Vault, opens it through WebKitWebDriver and prints, from one run:
the PDF export (every slide drawn off screen, captured at 3840 by 2160 and stored as JPEG
0.92) beside encoding as many blank 3840 by 2160 canvases as JPEG 0.92 in the same page
(the floor of a page), and their ratio (goal: at most 4x), with the load average.
The first export warms the studio's code and fonts; the figure is the second export.
"""
import os
import re
import shutil
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "app"))
from deck_fixtures import mixed_deck, write_pictures  # noqa: E402
from e2e_webdriver import Session, isolated_home, start_driver, stop_driver  # noqa: E402

OPEN = "const done = arguments[1]; window.__sarvoketra_testDecks.open(arguments[0]).then(done, (e) => done({error: String(e)}));"
PAINTED = "const done = arguments[0]; window.__sarvoketra_testDecks.painted(60000).then(done, (e) => done({error: String(e)}));"
TIME = "const done = arguments[1]; window.__sarvoketra_testDecks.timePdfExport(arguments[0]).then(done, (e) => done({error: String(e)}));"


def main():
    build = sys.argv[1]
    n = int(sys.argv[2]) if len(sys.argv) > 2 else 30
    app = os.path.join(build, "src", "app", "sarvoketra")
    home, env = isolated_home("sv-bench-pdf-")
    port, driver = start_driver(env)
    s = None
    try:
        s = Session(port, app)
        s.run("return true;")
        from e2e_webdriver import request  # noqa: E402
        request(port, "POST", f"/session/{s.sid}/timeouts", {"script": 280000, "implicit": 5000})
        s.wait_text(".selector__brand", lambda t: t == "SARVOKETRA")
        vault, opened = s.create_vault(home, "Bench")
        if not opened:
            raise SystemExit("the Vault did not open")
        prism = os.path.join(vault, "SARVOKETRA_Prism")
        pictures = write_pictures(os.path.join(prism, "assets"))
        deck = os.path.join(prism, "Mixed.md")
        text, sidecar = mixed_deck(n, pictures, deck)
        with open(deck, "w", encoding="utf-8") as f:
            f.write(text)
        with open(deck + ".render.json", "w", encoding="utf-8") as f:
            f.write(sidecar)
        s.run_async(OPEN, deck)
        s.run_async(PAINTED)
        out = os.path.join(vault, "Exports")
        os.makedirs(out, exist_ok=True)
        runs = []
        for i in range(2):
            r = s.run_async(TIME, os.path.join(out, f"deck-{i}.pdf"))
            if "error" in r:
                raise SystemExit(f"timing failed: {r['error']}")
            runs.append(r)
        r = runs[-1]
        info = subprocess.run(["pdfinfo", os.path.join(out, "deck-1.pdf")], capture_output=True, text=True).stdout
        pages = re.search(r"Pages:\s+(\d+)", info)
        load = os.getloadavg()
        print(f"PDF export, {r['slides']} slides ({pages.group(1) if pages else '?'} pages, {os.path.getsize(os.path.join(out, 'deck-1.pdf')) // 1024} KiB): {r['pdfMs']:.0f} ms"
              f" (first, cold: {runs[0]['pdfMs']:.0f} ms)")
        print(f"{r['slides']} blank 3840x2160 canvases as JPEG 0.92: {r['floorMs']:.0f} ms")
        print(f"ratio {r['pdfMs'] / r['floorMs']:.2f}x (goal: at most 4x); load average {load[0]:.1f} {load[1]:.1f} {load[2]:.1f}")
    finally:
        if s:
            s.close()
        stop_driver(driver)
        shutil.rmtree(home, ignore_errors=True)


if __name__ == "__main__":
    main()
