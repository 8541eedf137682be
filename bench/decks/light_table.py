#!/usr/bin/env python3
"""The deck studio's light table in the real window, beside plain divs.

Run under a display (in CI: xvfb-run -a -s "-screen 0 1920x1200x24" dbus-run-session --):
    bench/decks/light_table.py BUILD_DIR [SLIDES]     (default 100 slides)
Writes a mixed deck (native layouts, design templates, generated designs with a chart)
into a temporary Vault, opens it in the program through WebKitWebDriver and prints,
from one run: the paint of the light table (from opening the deck to the end of the
frame in which every slide is shown, each in its own shadow root, with images, fonts and
shrinking), beside putting the same slides' HTML strings into plain divs in the same page
(to the end of the frame that shows them), and
their ratio (goal: at most 2x), with the load average. The first opening warms the
studio's code, images and fonts; the figures are the median of three openings after it.
"""
import os
import shutil
import statistics
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "app"))
from deck_fixtures import mixed_deck, write_pictures  # noqa: E402
from e2e_webdriver import Session, isolated_home, start_driver, stop_driver  # noqa: E402

TIME = ("const done = arguments[1]; window.__sarvoketra_testDecks.timeLightTable(arguments[0])"
        ".then(done, (e) => done({error: String(e)}));")


def main():
    build = sys.argv[1]
    n = int(sys.argv[2]) if len(sys.argv) > 2 else 100
    app = os.path.join(build, "src", "app", "sarvoketra")
    home, env = isolated_home("sv-bench-decks-")
    port, driver = start_driver(env)
    s = None
    try:
        s = Session(port, app)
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
        runs = []
        for i in range(4):
            r = s.run_async(TIME, deck)
            if "error" in r:
                raise SystemExit(f"timing failed: {r['error']}")
            if i > 0:
                runs.append(r)
        print("open / mounted after open:", [(round(r["openMs"]), round(r["mountedMs"])) for r in runs])
        table = statistics.median(r["lightTableMs"] for r in runs)
        plain = statistics.median(r["plainMs"] for r in runs)
        load = os.getloadavg()
        print(f"light table paint, {runs[0]['slides']} slides: {table:.0f} ms")
        print(f"the same HTML in plain divs:      {plain:.0f} ms")
        print(f"of which reading and parsing the deck: {statistics.median(r['openMs'] for r in runs):.0f} ms; the slides' HTML alone: {statistics.median(r['renderMs'] for r in runs):.0f} ms")
        print(f"ratio {table / plain:.2f}x (goal: at most 2x); runs {[round(r['lightTableMs']) for r in runs]} / {[round(r['plainMs']) for r in runs]};"
              f" load average {load[0]:.1f} {load[1]:.1f} {load[2]:.1f}")
    finally:
        if s:
            s.close()
        stop_driver(driver)
        shutil.rmtree(home, ignore_errors=True)


if __name__ == "__main__":
    main()
