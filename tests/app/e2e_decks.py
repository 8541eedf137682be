#!/usr/bin/env python3
"""End-to-end test of deck rendering in the real window against the cloud stand-in.

Run under xvfb-run and dbus-run-session:  e2e_decks.py APP NODE STANDIN_MAIN SHOT_DIR
Starts the real executable with --automation on a temporary home folder, creates a
Vault and writes fixture decks into SARVOKETRA_Prism/ with their render sidecars:
- one deck per theme tiling every layout (17 native, 110 templates) with sample text
  and pictures plus one generated design with a chart: the light table shows every
  slide, the generated one drawn from the sidecar, the theme's fonts loaded, and a
  screenshot per theme is saved (14 images);
- a hostile deck mixing native, template and generated slides with script, frames,
  event attributes and addresses of the stand-in: nothing in its slides can run, the
  stand-in logs no request from it, no command runs for it, the page's own styles
  stay as they were;
- image downloads from the stand-in: a good PNG is saved with its metadata; an
  oversized body, an HTML page served as a PNG and a stalled body save nothing; no
  request to the image host carries the API key.
"""
import json
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from deck_fixtures import THEMES, hostile_deck, layout_deck, write_pictures  # noqa: E402
from e2e_cloud import Standin  # noqa: E402
from e2e_webdriver import Session, isolated_home, report, request, start_driver, stop_driver  # noqa: E402

OPEN = "const done = arguments[1]; window.__sarvoketra_testDecks.open(arguments[0]).then(done, (e) => done({error: String(e)}));"
PAINTED = "const done = arguments[0]; window.__sarvoketra_testDecks.painted(30000).then(done, (e) => done({error: String(e)}));"
INSPECT = "const done = arguments[0]; window.__sarvoketra_testDecks.inspect().then(done, (e) => done({error: String(e)}));"
DOWNLOAD = ("const done = arguments[3]; window.__sarvoketra_testDecks.download(arguments[0], arguments[1], 'Field Deck', arguments[2])"
            ".then((p) => done({path: p}), (e) => done({error: String(e)}));")
COLUMNS = "document.querySelector('#prism-light-table').style.gridTemplateColumns = 'repeat(' + arguments[0] + ', minmax(0, 1fr))'; return true;"
TABLE = """
const cells = Array.from(document.querySelectorAll('#prism-light-table [data-slide-index]'));
return cells.map((c) => ({
  layout: c.querySelector('.prism-table__layout').textContent,
  surface: !!c.querySelector('[data-prism-surface]').shadowRoot.querySelector('.prism-box > *'),
  generated: !!c.querySelector('[data-prism-surface]').shadowRoot.querySelector('.prism-generative'),
  chart: (() => {
    const cv = c.querySelector('[data-prism-surface]').shadowRoot.querySelector('canvas[data-prism-chart]');
    if (!cv) return null;
    const px = cv.getContext('2d').getImageData(0, 0, cv.width, cv.height).data;
    let inked = 0;
    for (let i = 3; i < px.length; i += 4 * 97) if (px[i] > 0) inked++;
    return inked > 20;
  })(),
  overflowing: Array.from(c.querySelector('[data-prism-surface]').shadowRoot.querySelectorAll('[data-autoshrink]'))
    .filter((el) => el.firstElementChild && el.firstElementChild.offsetHeight > Number(el.getAttribute('data-slot-h')) + 1)
    .map((el) => `${el.getAttribute('data-slot')} ${el.firstElementChild.offsetHeight}/${el.getAttribute('data-slot-h')} ${el.firstElementChild.style.fontSize} ${el.offsetWidth} ${el.textContent.slice(0, 30)}`),
}));
"""
APP_STYLES = """
const pick = (el) => { if (!el) return null; const s = getComputedStyle(el);
  return [s.backgroundColor, s.color, s.display, s.fontFamily, s.fontSize, s.visibility].join('|'); };
return {body: pick(document.body), bar: pick(document.querySelector('.fullpanel__bar')),
        title: pick(document.querySelector('.fullpanel__title')), deckbar: pick(document.querySelector('.prism-deckbar__meta')),
        href: location.href, sheets: document.styleSheets.length};
"""
WATCH_INVOKES = """
window.__deckInvokes = [];
window.addEventListener('sarvoketra:invoke', (e) => window.__deckInvokes.push(String(e.detail && e.detail.call)), true);
return true;
"""


# The web fonts each theme shows (heading, body and display stacks, and code).
STACKS = {"G": "Space Grotesk", "A": "Archivo Black", "C": "Cormorant Garamond", "P": "Playfair Display", "I": "Inter", "M": "Manrope"}
THEME_FONTS = {t: sorted({STACKS[c] for c in f} | {"IBM Plex Mono"}) for t, f in {
    "brutalist": "GGA", "editorial": "GGC", "obsidian": "GGP", "concrete": "GGG", "noir": "IIP", "ivory": "MMM", "glacier": "MMM",
    "paper": "IIP", "dusk": "GGG", "terra": "MMC", "saffron": "MMC", "rosewood": "MMC", "moss": "MMC", "graphite": "GGG"}.items()}


def write(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)


def open_deck(s, path):
    r = s.run_async(OPEN, path)
    painted = s.run_async(PAINTED)
    return r, painted


def main():
    app, node, standin_main, shots = sys.argv[1:5]
    os.makedirs(shots, exist_ok=True)
    home, env = isolated_home("sv-e2e-decks-")
    standin = Standin(node, standin_main)
    port, driver = start_driver(env)
    s = None
    checks = []
    check = lambda name, ok, detail="": checks.append((name, bool(ok), detail))
    try:
        s = Session(port, app)
        # A large window, so that one screenshot tiles a whole deck.
        try:
            request(port, "POST", f"/session/{s.sid}/window/rect", {"x": 0, "y": 0, "width": 3840, "height": 2160})
        except Exception as e:  # the slides are still checked at the window's own size
            print(f"resizing the window: {e}")
        s.wait_text(".selector__brand", lambda t: t == "SARVOKETRA")
        vault, opened = s.create_vault(home, "Decks")
        check("the new Vault opens", opened)
        s.run("window.__sarvoketra_testCloud.useService(arguments[0], arguments[1]); return true;", standin.url, standin.api_key)
        prism = os.path.join(vault, "SARVOKETRA_Prism")
        pictures = write_pictures(os.path.join(prism, "assets"))

        # ---- every layout, in every theme -------------------------------------------------
        fonts_seen, shot_ok = {}, []
        for i, theme in enumerate(THEMES):
            deck = os.path.join(prism, f"Layouts {theme}.md")
            text, sidecar, count = layout_deck(theme, pictures, deck)
            write(deck, text)
            write(deck + ".render.json", sidecar)
            r, painted = open_deck(s, deck)
            if i == 0:
                check("the layout deck opens in the studio", r.get("ok") and painted.get("slides") == count == 128, {"open": r, "painted": painted})
            # The sidecar is applied in the background; wait for the generated design to show.
            cells = []
            for _ in range(60):
                cells = s.run(TABLE)
                if cells and cells[-1]["generated"] and cells[-1]["chart"]:
                    break
                time.sleep(0.25)
            every = len(cells) == 128 and all(c["surface"] for c in cells)
            gen = bool(cells) and cells[-1]["generated"] and cells[-1]["layout"] == "Generated design"
            if i == 0 or not (every and gen):
                check(f"{theme}: every slide is painted and the last is the generated design", every and gen,
                      {"cells": len(cells), "last": cells[-1] if cells else None})
            if i == 0:
                check("the generated design draws its chart", cells[-1]["chart"] is True, cells[-1])
                names = [c["layout"] for c in cells]
                check("the light table names each layout", names[0] == "Default" and names[17] == "Title + Body #1"
                      and names[126] == "Gallery #110", names[:3] + names[125:])
            over = [(k + 1, c["layout"], c["overflowing"]) for k, c in enumerate(cells) if c["overflowing"]]
            for c in cells:
                c["overflowing"] = len(c["overflowing"])
            if over:
                check(f"{theme}: text fits its slots after shrinking", False, over)
            fonts_seen[theme] = painted.get("fonts", {})
            s.run(COLUMNS, 14)
            shown = s.screenshot(os.path.join(shots, f"layouts-{theme}.png"), ["#prism-deckbar"])
            shot_ok.append(all(ok for _, ok in shown))
        check("a screenshot per theme shows the deck bar", all(shot_ok) and len(shot_ok) == 14, shot_ok)
        missing = {t: [f for f in THEME_FONTS[t] if not fonts_seen.get(t, {}).get(f)] for t in THEMES}
        missing = {t: m for t, m in missing.items() if m}
        check("every theme's web fonts are loaded", missing == {} and len(fonts_seen) == 14, missing)

        # A closer look at two themes: three columns of large slides.
        for theme in ("editorial", "dusk"):
            open_deck(s, os.path.join(prism, f"Layouts {theme}.md"))
            s.run(COLUMNS, 4)
            s.screenshot(os.path.join(shots, f"detail-{theme}.png"), ["#prism-deckbar"])

        # ---- a hostile deck renders inert -----------------------------------------------
        hostile = os.path.join(prism, "Hostile.md")
        text, sidecar = hostile_deck(standin.url, pictures[0], hostile)
        write(hostile, text)
        write(hostile + ".render.json", sidecar)
        time.sleep(3.0)  # the index drive takes in the new files first
        before = s.run(APP_STYLES)
        s.run(WATCH_INVOKES)
        log_before = len(standin.log())
        r, painted = open_deck(s, hostile)
        check("the hostile deck opens and paints", r.get("ok") and painted.get("painted") == 5, {"open": r, "painted": painted})
        for _ in range(40):
            if any(c["generated"] for c in s.run(TABLE)):
                break
            time.sleep(0.25)
        time.sleep(2.0)
        found = s.run_async(INSPECT)
        check("nothing in the hostile slides can run", found.get("found") == [] and found.get("slides") == 5, found)
        check("no payload ran", s.run("return window.__pwned === undefined;"))
        leaks = [x["url"] for x in standin.log()[log_before:] if "leak-" in x["url"]]
        check("the stand-in logs no request from the hostile deck", leaks == [], leaks)
        calls = s.run("return window.__deckInvokes;")
        reads = ("vault_file_read_text\n", "vault_file_read_bytes\n", "vault_file_read_dir\n")
        foreign = [c for c in calls if "leak" in c or "pwned" in c or (not c.startswith(reads) and "Hostile" in c)]
        check("no command runs for the hostile deck beyond reading its files", foreign == [] and len(calls) >= 1, foreign[:5] or len(calls))
        after = s.run(APP_STYLES)
        check("the page's own styles are unchanged", after == before, {"before": before, "after": after})
        shown = s.screenshot(os.path.join(shots, "hostile-deck.png"), ["#prism-deckbar"])
        check("the hostile deck's screenshot shows the studio", all(ok for _, ok in shown), shown)

        # ---- image downloads ---------------------------------------------------------------
        assets = os.path.join(prism, "assets")
        existing = set(os.listdir(assets))
        r = s.run_async(DOWNLOAD, f"{standin.url}/images/good.png", 2, {})
        path = r.get("path")
        check("a good PNG is saved into the assets", isinstance(path, str) and path.startswith(assets + "/slide_3_Field_Deck_")
              and path.endswith(".png") and os.path.getsize(path) > 100, r)
        meta = {}
        if isinstance(path, str):
            with open(path[:-4] + ".meta.json", encoding="utf-8") as f:
                meta = json.load(f)
        check("with its metadata", meta.get("source") == "ai" and meta.get("slideIndex") == 2 and meta.get("deckId") == "Field Deck"
              and meta.get("prompt") == "a test prompt", meta)
        saved = set(os.listdir(assets)) - existing
        for name, opts in (("big.png", {}), ("page.png", {}), ("stall.png", {"timeLimitMs": 2500})):
            r = s.run_async(DOWNLOAD, f"{standin.url}/images/{name}", 0, opts)
            check(f"{name} saves nothing", r.get("path") is None and set(os.listdir(assets)) - existing == saved, r)
        images = [x for x in standin.log() if x["url"].startswith("/images/")]
        keyed = [x["url"] for x in images if "authorization" in {k.lower() for k in x["headers"]} or standin.api_key in json.dumps(x)]
        check("no request to the image host carries the key", len(images) == 4 and keyed == [], {"requests": len(images), "keyed": keyed})
    except Exception as e:  # a failed step fails the test with what it saw so far
        check("the run completes", False, repr(e))
    finally:
        if s:
            s.close()
        stop_driver(driver)
        standin.close()
    failures = report("e2e decks", checks, shots)
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
