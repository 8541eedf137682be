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
  request to the image host carries the API key;
- the studio: home, From Notes (no private note), Start with AI against the stand-in
  (slots stream in, slide 2 is repaired, slide 3 falls back to native, the deck, its
  images and sidecar land in the Vault), typing, a light-table drag, an Unsplash pick,
  a refine with undo and redo, a reply for a deck no longer open, a sealed reference
  refused, closing within the autosave second, rename, duplicate, delete, a detached
  window, and no request of the new paths carries a private note.
"""
import base64
import json
import os
import sys
import time
import uuid

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from deck_fixtures import THEMES, hostile_deck, layout_deck, write_pictures  # noqa: E402
from e2e_cloud import Standin  # noqa: E402
from e2e_webdriver import Session, isolated_home, ok_value, report, request, start_driver, stop_driver  # noqa: E402

OPEN = "const done = arguments[1]; window.__sarvoketra_testDecks.open(arguments[0]).then(done, (e) => done({error: String(e)}));"
PAINTED = "const done = arguments[0]; window.__sarvoketra_testDecks.painted(30000).then(done, (e) => done({error: String(e)}));"
INSPECT = "const done = arguments[0]; window.__sarvoketra_testDecks.inspect().then(done, (e) => done({error: String(e)}));"
DOWNLOAD = ("const done = arguments[3]; window.__sarvoketra_testDecks.download(arguments[0], arguments[1], 'Field Deck', arguments[2])"
            ".then((p) => done({path: p}), (e) => done({error: String(e)}));")
# Ctrl + wheel and a pinch (gesture events carry the scale since their start) on an element of the stage.
WHEEL = ("document.querySelector(arguments[0]).dispatchEvent(new WheelEvent('wheel', {deltaY: arguments[1], ctrlKey: true, bubbles: true, cancelable: true}));"
         " return true;")
PINCH = ("const el = document.querySelector(arguments[0]);"
         " for (const [type, scale] of [['gesturestart', 1], ['gesturechange', (1 + arguments[1]) / 2], ['gesturechange', arguments[1]], ['gestureend', arguments[1]]])"
         "   el.dispatchEvent(Object.assign(new Event(type, {bubbles: true, cancelable: true}), {scale}));"
         " return true;")
COLUMNS = "document.querySelector('#prism-light-table').style.gridTemplateColumns = 'repeat(' + arguments[0] + ', minmax(0, 1fr))'; return true;"
TABLE = """
// A cell that is still being drawn (no shadow root yet, a chart canvas not yet sized) reads as not painted.
const cells = Array.from(document.querySelectorAll('#prism-light-table [data-slide-index]'));
return cells.map((c) => {
  const host = c.querySelector('[data-prism-surface]');
  const root = host && host.shadowRoot;
  const layout = c.querySelector('.prism-table__layout');
  if (!root) return {layout: layout ? layout.textContent : '', surface: false, generated: false, chart: null, overflowing: []};
  return {
    layout: layout ? layout.textContent : '',
    surface: !!root.querySelector('.prism-box > *'),
    generated: !!root.querySelector('.prism-generative'),
    chart: (() => {
      const cv = root.querySelector('canvas[data-prism-chart]');
      if (!cv) return null;
      if (!cv.width || !cv.height) return false;
      const px = cv.getContext('2d').getImageData(0, 0, cv.width, cv.height).data;
      let inked = 0;
      for (let i = 3; i < px.length; i += 4 * 97) if (px[i] > 0) inked++;
      return inked > 20;
    })(),
    overflowing: Array.from(root.querySelectorAll('[data-autoshrink]'))
      .filter((el) => el.firstElementChild && el.firstElementChild.offsetHeight > Number(el.getAttribute('data-slot-h')) + 1)
      .map((el) => `${el.getAttribute('data-slot')} ${el.firstElementChild.offsetHeight}/${el.getAttribute('data-slot-h')} ${el.firstElementChild.style.fontSize} ${el.offsetWidth} ${el.textContent.slice(0, 30)}`),
  };
});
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


STUDIO = ("const done = arguments[arguments.length - 1]; const a = Array.from(arguments).slice(0, -1);"
          " window.__sarvoketra_testDecks.studio(...a).then(done, (e) => done({error: String(e)}));")
ELEMENT = "element-6066-11e4-a52e-4f735466cecf"
CANARY = "otter-canary-71d2"


def seal(vault, folder, sealed):
    """Marks FOLDER (Vault-relative) private: its marker file and the registry of every sealed root."""
    os.makedirs(os.path.join(vault, folder), exist_ok=True)
    marker = str(uuid.uuid4())
    with open(os.path.join(vault, folder, ".sanctum"), "w") as f:
        json.dump({"version": 1, "id": marker}, f)
    sealed[os.path.join(vault, folder)] = marker
    os.makedirs(os.path.join(vault, ".sarvoketra"), exist_ok=True)
    with open(os.path.join(vault, ".sarvoketra", "sanctum_registry.json"), "w") as f:
        json.dump({"version": 1, "sanctum_roots": list(sealed), "sanctum_ids": list(sealed.values())}, f)


def wait_for(fn, limit, step=0.25):
    deadline = time.time() + limit
    last = None
    while time.time() < deadline:
        last = fn()
        if last:
            return last
        time.sleep(step)
    return last


def read(path):
    try:
        with open(path, encoding="utf-8") as f:
            return f.read()
    except OSError:
        return None


def drag(s, src_css, dst_css):
    src, dst = s.element(src_css), s.element(dst_css)
    steps = [{"type": "pointerMove", "origin": {ELEMENT: src}, "x": 0, "y": 0}, {"type": "pointerDown", "button": 0}]
    steps += [{"type": "pointerMove", "duration": 60, "origin": {ELEMENT: src}, "x": 4 * k, "y": 0} for k in range(1, 6)]
    steps += [{"type": "pointerMove", "duration": 300, "origin": {ELEMENT: dst}, "x": 10, "y": 0},
              {"type": "pause", "duration": 250}, {"type": "pointerUp", "button": 0}]
    request(s.port, "POST", f"/session/{s.sid}/actions", {"actions": [{"type": "pointer", "id": "mouse", "parameters": {"pointerType": "mouse"}, "actions": steps}]})
    request(s.port, "DELETE", f"/session/{s.sid}/actions")


def studio_flows(s, standin, vault, prism, shots, check):
    st = lambda *a: s.run_async(STUDIO, *a)
    state = lambda: st("state")
    sealed = {}
    # Notes: two public, one in a private folder, one in a folder sealed later.
    for rel, text in (("notes/tides.md", "# Tides\n\nThe moon pulls the sea.\n"), ("notes/owls.md", "# Owls\n\nNight birds.\n"),
                      ("Private/journal.md", f"# Journal\n\nMy secret is {CANARY}.\n"), ("Later/plan.md", "# Plan\n\nSoon secret ferret-later.\n")):
        os.makedirs(os.path.dirname(os.path.join(vault, rel)), exist_ok=True)
        with open(os.path.join(vault, rel), "w", encoding="utf-8") as f:
            f.write(text)
    seal(vault, "Private", sealed)
    check("the private folder is known", wait_for(lambda: st("refreshPrivate", os.path.join(vault, "Private/journal.md")) is True, 20), sealed)
    s.run("window.__sarvoketra_testCloud.useService(arguments[0], arguments[1]); return true;", standin.url, standin.api_key)
    log_start = len(standin.log())

    # ---- home ------------------------------------------------------------------------------
    st("home")
    check("the home view lists the decks", s.wait_present("#prism-deck-cards .prism-card", 20))
    shown = s.screenshot(os.path.join(shots, "home.png"), [".prism-home__h", ".prism-card__title", ".prism-side__item--on"])
    check("the home screenshot shows its text", all(ok for _, ok in shown), shown)

    # From Notes lists no private note.
    s.click("#prism-new-notes")
    s.wait_present("#prism-note-picker .prism-note", 20)
    listed = s.run("return Array.from(document.querySelectorAll('#prism-note-picker .prism-note')).map((b) => b.dataset.path);")
    check("From Notes lists the notes but no private note", "notes/tides.md" in listed and not any(p.startswith("Private/") for p in listed), listed)
    s.run("document.querySelector('#prism-note-picker [aria-label=\"Close\"]').click(); return true;")

    # ---- Start with AI ---------------------------------------------------------------------
    s.click("#prism-new-ai")
    s.type("#prism-create-prompt", "Tidal energy")
    s.click("#prism-start-generating")
    mid = wait_for(lambda: s.run("return document.querySelectorAll('#prism-gen-grid [data-status]:not([data-status=\"waiting\"])').length;"), 30, 0.05)
    check("slots leave waiting as the copy streams in", mid, mid)
    s.screenshot(os.path.join(shots, "preview-mid-run.png"), ["#prism-gen-state", "#prism-gen-log"])
    ready = wait_for(lambda: s.run("const b = document.querySelector('#prism-start-editing'); return !!b && !b.disabled;"), 90)
    log_text = s.text("#prism-gen-log") or ""
    check("the preview becomes ready", ready, log_text[-400:])
    check("slide 2 is repaired through the page task", "Slide 2: 修复回合 1 后过闸 ✅" in log_text, log_text[-600:])
    check("slide 3 falls back to its native layout", "Slide 3: 修复回合 1 未返回 HTML → 降级 native" in log_text, log_text[-600:])
    s.screenshot(os.path.join(shots, "preview-ready.png"), ["#prism-gen-state"])
    s.click("#prism-start-editing")
    wait_for(lambda: state().get("view") == "editor", 20)
    now = state()
    deck = now.get("currentFilePath") or ""
    check("Start Editing opens the generated deck from the Vault", now.get("view") == "editor" and deck.startswith(prism + "/Tidal_energy_") and os.path.exists(deck), now)
    images = sorted(n for n in os.listdir(os.path.join(prism, "assets")) if n.startswith("slide_") and "_wizard_" in n and n.endswith(".png"))
    check("its three images are in the assets", len(images) == 3, images)
    sidecar = json.loads(read(deck + ".render.json") or "{}")
    kept = sorted(e.get("index") for e in sidecar.get("slides", {}).values())
    check("the sidecar keeps slide 1 and the repaired slide 2, not slide 3", kept == [1, 2], sidecar)
    check("the deck names its images", (read(deck) or "").count("<!-- image: assets/slide_") == 3, (read(deck) or "")[:400])
    shown = s.screenshot(os.path.join(shots, "editor.png"), ["#prism-deckbar .prism-deckbar__title", ".prism-stage__label"])
    check("the editor screenshot shows its text", all(ok for _, ok in shown), shown)
    # The bundled script face stays first in the script's stack, though this machine has no such family.
    face = s.run("return getComputedStyle(document.querySelector('#prism-script .cm-scroller')).fontFamily;")
    check("the script is set in the bundled mono face", face.replace('"', "'").startswith("'IBM Plex Mono'"), face)

    # ---- typing moves the stage -----------------------------------------------------------
    st("scriptSelect", 1, True)
    check("the cursor in slide 2 selects it on the stage", wait_for(lambda: state().get("currentSlideIndex") == 1, 5), state().get("currentSlideIndex"))
    s.type("#prism-script .cm-content", " Typed")
    typed = wait_for(lambda: st("stageText").count("Typed") > 0, 5)
    check("typing in the script shows on the stage", typed, st("stageText"))

    # ---- the light table: a drag reorders -------------------------------------------------
    s.click("#prism-light-table-toggle")
    s.wait_present("#prism-light-table [data-slide-index='2']", 10)
    before = state().get("titles")
    s.screenshot(os.path.join(shots, "light-table.png"), [".prism-stage__label", ".prism-table__title"])
    drag(s, "#prism-light-table [data-slide-index='0']", "#prism-light-table [data-slide-index='2']")
    after = wait_for(lambda: state().get("titles") if state().get("titles") != before else None, 5)
    check("a light-table drag reorders the slides", after and after[-1] == before[0] and sorted(after) == sorted(before) and "Typed" in before[1], {"before": before, "after": after})

    # ---- zoom: Ctrl + wheel, a pinch gesture and the buttons ------------------------------
    zoom_text = lambda: s.text("#prism-zoom")
    columns = lambda: s.run("return document.querySelector('#prism-light-table').style.gridTemplateColumns;")
    s.run(WHEEL, "#prism-light-table", 100)
    check("Ctrl + wheel zooms the light table out to 60% and 4 columns", wait_for(lambda: zoom_text() == "60%", 3) and columns().startswith("repeat(4,"), [zoom_text(), columns()])
    s.run(PINCH, "#prism-light-table", 2)
    check("a pinch doubles the zoom: 120% and 2 columns", wait_for(lambda: zoom_text() == "120%", 3) and columns().startswith("repeat(2,"), [zoom_text(), columns()])
    s.click("#prism-stage [aria-label='Zoom in']")
    check("the zoom-in button adds 10", wait_for(lambda: zoom_text() == "130%", 3), zoom_text())
    # A click that comes in the same moment as the drop may not reach the toggle (the drag is still ending).
    for _ in range(3):
        s.click("#prism-light-table-toggle")
        if wait_for(lambda: s.run("return !!document.querySelector('#prism-right-panel');"), 3):
            break
    check("entering the stage resets the zoom to 100%", wait_for(lambda: zoom_text() == "100%", 3), zoom_text())
    width = lambda: s.run("const e = document.querySelector('#prism-stage-view .prism-stage__slide'); return e ? e.getBoundingClientRect().width : 0;")
    wait_for(lambda: width() > 0, 3)
    fit = width()
    s.run(PINCH, "#prism-stage-view", 1.5)
    check("a pinch on the stage zooms the slide to 150%", wait_for(lambda: zoom_text() == "150%", 3) and wait_for(lambda: abs(width() - fit * 1.5) < 3, 3), [zoom_text(), fit, width()])
    s.run(WHEEL, "#prism-stage-view", 125)
    check("Ctrl + wheel zooms the stage back to 100%", wait_for(lambda: zoom_text() == "100%", 3) and wait_for(lambda: abs(width() - fit) < 3, 3), [zoom_text(), fit, width()])

    # ---- the media drawer: an Unsplash pick saves an image -------------------------------
    st("select", 0)
    s.click("#prism-open-media")
    # The drawer slides in; a click aimed at its tab before it rests lands beside it.
    rect = "const r = document.querySelector('#prism-media-drawer [data-tab=\\'unsplash\\']'); return r ? JSON.stringify(r.getBoundingClientRect()) : null;"
    last = [None]

    def resting():
        now = s.run(rect)
        still, last[0] = now is not None and now == last[0], now
        return still
    wait_for(resting, 5, 0.15)
    s.click("#prism-media-drawer [data-tab='unsplash']")
    s.type("#prism-unsplash-query", "ocean")
    s.wait_present("#prism-unsplash-results [data-photo]", 20)
    time.sleep(0.5)
    s.screenshot(os.path.join(shots, "drawer.png"), ["#prism-media-drawer .prism-drawer__head", ".prism-thumb__by"])
    s.click("#prism-unsplash-results [data-photo]")
    picked = wait_for(lambda: "_unsplash_" in (state().get("slideImage") or ""), 20)
    img = state().get("slideImage") or ""
    check("an Unsplash pick saves the photo into the assets and sets it", picked and os.path.exists(img) and img.startswith(prism + "/assets/slide_1_"), img)

    # ---- the director: refine with a "modified" frame, undo, redo ------------------------
    s.click("#prism-right-panel [data-tab='ai']")
    s.type("#prism-director-input", "Make it punchier")
    s.click("#prism-director-send")
    s.wait_present("#prism-director-messages [data-action='undo']", 20)
    refined = state().get("text") or ""
    check("the refine replaces the deck text", "(refined)" in refined, refined[:300])
    s.screenshot(os.path.join(shots, "before-after.png"), [".prism-diff__label", "#prism-deckbar .prism-deckbar__title"])
    s.click("#prism-director-messages [data-action='undo']")
    check("undo restores the text before the change", wait_for(lambda: "(refined)" not in (state().get("text") or ""), 5))
    s.click("#prism-director-messages [data-action='redo']")
    check("redo brings the change back", wait_for(lambda: "(refined)" in (state().get("text") or ""), 5))

    # ---- opening another deck mid-reply changes nothing -----------------------------------
    other = os.path.join(prism, "Other.md")
    with open(other, "w", encoding="utf-8") as f:
        f.write("---\ntitle: \"Other\"\ntheme: noir\n---\n\n# Other one\n\nA\n\n---\n\n# Other two\n\nB\n\n---\n\n# Other three\n")
    standin.control("/__standin/prism-reply", {"frames": [{"type": "status", "agent": "copy", "message": "slow"},
                                                          {"type": "content", "text": "HIJACKED DECK", "delayMs": 2000},
                                                          {"type": "modified", "slides_changed": [1], "before_snapshot": "x"}, {"type": "done"}]})
    first_deck = deck
    s.type("#prism-director-input", "Rewrite everything")
    s.click("#prism-director-send")
    time.sleep(0.4)
    st("openFile", other)
    time.sleep(3.0)
    check("a reply for a deck no longer open changes nothing", "HIJACKED" not in (read(first_deck) or "") and "HIJACKED" not in (read(other) or "")
          and "HIJACKED" not in (state().get("text") or "") and state().get("currentFilePath") == other, state().get("currentFilePath"))

    # ---- a saved "@" reference to a note sealed since is refused --------------------------
    st("reference", os.path.join(vault, "Later/plan.md"), "Later/plan")
    seal(vault, "Later", sealed)
    check("the folder sealed later is known", wait_for(lambda: st("refreshPrivate", os.path.join(vault, "Later/plan.md")) is True, 20))
    refines = len([r for r in standin.log() if r["url"].startswith("/api/prism/refine")])
    s.type("#prism-director-input", "Use my plan")
    s.click("#prism-director-send")
    refused = wait_for(lambda: any(m["role"] == "system" and "private folder" in m["content"] for m in state().get("messages", [])), 10)
    check("a saved reference to a note sealed since is refused before sending", refused and
          len([r for r in standin.log() if r["url"].startswith("/api/prism/refine")]) == refines, state().get("messages", [])[-2:])
    st("unreference")

    # ---- closing within the autosave second keeps the text --------------------------------
    st("scriptSelect", 0, True)
    s.type("#prism-script .cm-content", " Kept")
    s.click("#prism-editor-back")
    check("closing within the autosave second keeps the text", wait_for(lambda: "# Other one Kept" in (read(other) or ""), 5), (read(other) or "")[:200])

    # ---- rename, duplicate, delete ---------------------------------------------------------
    s.wait_present("#prism-deck-cards .prism-card", 20)
    card = lambda path: f"#prism-deck-cards [data-deck=\"{path}\"]"

    def menu(path, action):
        s.wait_present(card(path), 20)
        s.click(card(path) + " .prism-card__more")
        s.click(f"#prism-deck-menu [data-action='{action}']")

    with open(other + ".render.json", "w") as f:
        f.write('{"version":2,"deckPath":"","updatedAt":"","slides":{}}')
    menu(other, "rename")
    s.run("const i = document.querySelector('#prism-rename-field'); i.select(); return true;")
    s.type("#prism-rename-field", "Renamed deck")
    s.click("#prism-rename-ok")
    renamed = os.path.join(prism, "Renamed_deck.md")
    check("rename moves the deck and its sidecar", wait_for(lambda: os.path.exists(renamed) and os.path.exists(renamed + ".render.json")
          and not os.path.exists(other), 10) and "title: 'Renamed deck'" in (read(renamed) or ""), os.listdir(prism))
    menu(renamed, "duplicate")
    copy = wait_for(lambda: next((os.path.join(prism, n) for n in os.listdir(prism) if n.startswith("Renamed_deck") and n.endswith(".md") and n != "Renamed_deck.md"), None), 10)
    check("duplicate writes a copy under a unique name", copy and "(Copy)" in (read(copy) or ""), copy)
    if copy:
        menu(copy, "delete")
        s.click("#prism-delete-ok")
        check("delete removes the copy", wait_for(lambda: not os.path.exists(copy), 10), copy)

    # ---- a detached window ------------------------------------------------------------------
    menu(renamed, "window")
    labels = wait_for(lambda: [l for l in ok_value(s.call("plugin:window|get_all_windows"))[1] if l.startswith("prism-")], 15)
    label = labels[0] if labels else None
    look = "const p = document.querySelector('#prism-panel'); const t = document.querySelector('.prism-deckbar__title'); return [p && p.dataset.view, t && t.textContent];"
    seen = wait_for(lambda: (lambda r: r[1] if r[0] and r[1] and r[1][0] == "editor" else None)(ok_value(s.call("plugin:automation|evaluate", {"label": label, "script": look}))) if label else None, 20)
    check("a detached Vized window opens the deck", seen and seen[1] == "Renamed deck", {"labels": labels, "seen": seen})

    # ---- the director generates; the privacy canary over every new path -------------------
    st("home")
    s.click("#prism-new-blank")
    s.wait_present("#prism-director-input", 20)
    s.type("#prism-director-input", "/generate owls at night")
    s.click("#prism-director-send")
    check("/generate sends a generate request", wait_for(lambda: any(r["url"].startswith("/api/prism/generate") for r in standin.log()), 15))
    wait_for(lambda: not state().get("processing"), 15)
    new_log = standin.log()[log_start:]
    submits = [json.loads(r["body"]).get("name") for r in new_log if r["url"].startswith("/api/task/submit-async")]
    paths = {"prism.generate": "prism.generate" in submits, "prism.render_page": "prism.render_page" in submits,
             "refine": any(r["url"].startswith("/api/prism/refine") for r in new_log), "generate": any(r["url"].startswith("/api/prism/generate") for r in new_log),
             "unsplash search": any(r["url"].startswith("/api/prism/unsplash/search") for r in new_log),
             "unsplash download": any(r["url"].startswith("/api/prism/unsplash/download") for r in new_log)}
    check("every new cloud path was used", all(paths.values()), paths)
    leaked = [r["url"] for r in new_log if CANARY in json.dumps(r)]
    check("no request carries a private note", leaked == [], leaked)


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
        # A 128-slide deck at this size paints in seconds, but a loaded machine may take longer than the usual limit.
        request(port, "POST", f"/session/{s.sid}/timeouts", {"script": 90000, "implicit": 5000})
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
            started = time.time()
            r, painted = open_deck(s, deck)
            print(f"{theme}: opened and painted in {time.time() - started:.1f} s", flush=True)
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

        # ---- the studio: home, generation, editor, director, library operations ----------
        studio_flows(s, standin, vault, prism, shots, check)
    except Exception as e:  # a failed step fails the test with what it saw so far
        check("the run completes", False, repr(e))
        try:  # what the window showed when the step failed
            png = request(port, "GET", f"/session/{s.sid}/screenshot", timeout=30)["value"]
            with open(os.path.join(shots, "failed-step.png"), "wb") as f:
                f.write(base64.b64decode(png))
        except Exception:  # the window may be gone
            pass
    finally:
        if s:
            s.close()
        stop_driver(driver)
        standin.close()
    failures = report("e2e decks", checks, shots)
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
