#!/usr/bin/env python3
"""A change of the deck text to the stage's paint, beside a keystroke in a bare CodeMirror.

Run under a display (in CI: xvfb-run -a -s "-screen 0 1920x1200x24" dbus-run-session --):
    bench/decks/stage_edit.py BUILD_DIR [SLIDES]     (default 200 slides)
Writes a mixed deck into a temporary Vault, opens it in the deck editor (script, stage
and panel) through WebKitWebDriver with a slide in the middle on the stage, and prints,
from one run: the time from a change of the store's text (a word of the shown slide) to
the end of the first frame that draws it on the stage (parse, slide render, layout and
paint), beside a keystroke in a bare CodeMirror page holding the same text to the end of
its first frame, and their ratio (goal: at most 2x), with the load average; then both
again to the end of the frame after that one (where work put off from the first frame,
such as the script's own update, would show). Medians of 15 edits each.
"""
import os
import shutil
import statistics
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "app"))
from deck_fixtures import mixed_deck, write_pictures  # noqa: E402
from e2e_webdriver import Session, isolated_home, request, start_driver, stop_driver  # noqa: E402

TIME = ("const done = arguments[2]; window.__sarvoketra_testDecks.studio('timeStageEdit', arguments[0], arguments[1])"
        ".then(done, (e) => done({error: String(e)}));")


def main():
    build = sys.argv[1]
    n = int(sys.argv[2]) if len(sys.argv) > 2 else 200
    app = os.path.join(build, "src", "app", "sarvoketra")
    home, env = isolated_home("sv-bench-stage-")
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
        # Every slide's title once in the deck, so that the edited slide is the one shown.
        count = iter(range(1, 100000))
        text = "\n".join(f"{line} {next(count)}" if line.startswith("# ") else line for line in text.split("\n"))
        with open(deck, "w", encoding="utf-8") as f:
            f.write(text)
        with open(deck + ".render.json", "w", encoding="utf-8") as f:
            f.write(sidecar)
        # Opening a deck of this size and timing it takes longer than the driver's default script time.
        request(port, "POST", f"/session/{s.sid}/timeouts", {"script": 600000})
        r = s.run_async(TIME, deck, 15)
        if "error" in r:
            raise SystemExit(f"timing failed: {r['error']}")
        stage = statistics.median(r["stageMs"])
        bare = statistics.median(r["bareMs"])
        stage_next = statistics.median(r["stageNextMs"])
        bare_next = statistics.median(r["bareNextMs"])
        load = os.getloadavg()
        runs = lambda xs: [round(x, 1) for x in xs]  # noqa: E731
        print(f"store text change to stage paint, {r['slides']} slides: {stage:.1f} ms (runs {runs(r['stageMs'])})")
        print(f"keystroke to paint, bare CodeMirror, same text:  {bare:.1f} ms (runs {runs(r['bareMs'])})")
        print(f"ratio {stage / bare:.2f}x (goal: at most 2x); load average {load[0]:.1f} {load[1]:.1f} {load[2]:.1f}")
        print(f"to the end of the frame after: stage {stage_next:.1f} ms (runs {runs(r['stageNextMs'])}), "
              f"bare {bare_next:.1f} ms (runs {runs(r['bareNextMs'])}), ratio {stage_next / bare_next:.2f}x")
    finally:
        if s:
            s.close()
        stop_driver(driver)
        shutil.rmtree(home, ignore_errors=True)


if __name__ == "__main__":
    main()
