#!/usr/bin/env python3
"""End-to-end test of the memory surfaces in the real window.

Run under xvfb-run and dbus-run-session:  e2e_knowledge.py APP NODE STANDIN_MAIN SHOT_DIR
Prepares a Vault with notes, an image and a sealed private folder, starts the
real executable with --automation on a temporary home folder and the loopback
cloud stand-in, opens the Vault and then: forges a note and an image into
crystals and finds them in the Vavodo Dezo islands and timeline; endorses,
reclassifies, archives and restores a crystal from its detail. Screenshots of
each view are saved. No request the stand-in recorded carries the private
folder's content, note name or path.
"""
import json
import os
import shutil
import sys
import time
import traceback
import uuid

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e_webdriver import Session, context_menu, isolated_home, start_driver, stop_driver, tiny_png  # noqa: E402
from e2e_cloud import Standin  # noqa: E402

CANARY = "marmot-canary-3c9e"
CANARY_NAME = "wren-journal-77a1"

CONVERSATION = "20261220_090000.md"
CONFIGURE = "window.__sarvoketra_testDrive.configure(arguments[0]); return true;"
STATUS = "return window.__sarvoketra_testDrive ? window.__sarvoketra_testDrive.status() : null;"
FORGE = """
const done = arguments[1];
window.__sarvoketra_testKnowledge.forge(arguments[0]).then(done, (e) => done({error: String(e)}));
"""


def make_vault(root):
    os.makedirs(os.path.join(root, "notes"))
    os.makedirs(os.path.join(root, "Private"))
    os.makedirs(os.path.join(root, ".sarvoketra"))
    notes = {
        "pricing.md": "# Pricing strategy\n\nDomain: Strategy\n\nWe charge per seat and keep a free tier.\n\n- annual plans get two months free\n",
        "roadmap.md": "# Roadmap\n\nDomain: Strategy\n\nShip the sync engine before the mobile app.\n",
        "tides.md": "# Tides\n\nThe moon pulls the sea twice a day.\n",
    }
    for name, text in notes.items():
        with open(os.path.join(root, "notes", name), "w", encoding="utf-8") as f:
            f.write(text)
    with open(os.path.join(root, "notes", "chart.png"), "wb") as f:
        f.write(tiny_png())
    with open(os.path.join(root, "Private", f"{CANARY_NAME}.md"), "w", encoding="utf-8") as f:
        f.write(f"# Journal\n\nMy secret is {CANARY}.\n")
    history = os.path.join(root, "SARVOKETRA", "history")
    os.makedirs(history)
    talk = ["---", "created: 2026-12-20T09:00:00", 'title: "Harbour plans"', "mode: auto", "---", ""]
    for i in range(1, 7):
        talk += ["## User", f"Question {i}: when does the **harbour** open?", "",
                 "## Assistant", f"Answer {i}: the harbour opens in spring. " + "The quay is rebuilt first. " * 12, ""]
    with open(os.path.join(history, CONVERSATION), "w", encoding="utf-8") as f:
        f.write("\n".join(talk))
    marker = str(uuid.uuid4())
    with open(os.path.join(root, "Private", ".sanctum"), "w") as f:
        json.dump({"version": 1, "id": marker}, f)
    with open(os.path.join(root, ".sarvoketra", "sanctum_registry.json"), "w") as f:
        json.dump({"version": 1, "sanctum_roots": [os.path.join(root, "Private")], "sanctum_ids": [marker]}, f)


def wait_for(fn, limit, step=0.25):
    deadline = time.time() + limit
    last = None
    while time.time() < deadline:
        last = fn()
        if last:
            return last
        time.sleep(step)
    return last


def front_matter(path):
    with open(path, encoding="utf-8") as f:
        text = f.read()
    return text.split("---", 2)[1] if text.startswith("---") else ""


def dezo(s, vault, shots, check):
    """Forging, the islands and timeline, and the crystal detail's edits."""
    note = os.path.join(vault, "notes", "pricing.md")
    r = s.run_async(FORGE, note)
    check("a note is forged into a crystal", r and r.get("crystalPath"), r)
    crystal_rel = r.get("crystalPath") if r else None
    if crystal_rel:
        crystal = os.path.join(vault, crystal_rel)
        check("the crystal file is written", os.path.exists(crystal), crystal)
        with open(note, encoding="utf-8") as f:
            source = f.read()
        check("the source note is marked crystallized and stamped", "mmc_status: crystallized" in source and "⬡ Crystallized on" in source, source)
        check("only cited lines keep their block markers", "^p1" in source and "^p4" not in source, source)
    r2 = s.run_async(FORGE, os.path.join(vault, "notes", "roadmap.md"))
    check("a second note is forged", r2 and r2.get("crystalPath"), r2)
    r3 = s.run_async(FORGE, os.path.join(vault, "notes", "chart.png"))
    check("an image is forged into a crystal", r3 and r3.get("crystalPath"), r3)
    r4 = s.run_async(FORGE, os.path.join(vault, "Private", f"{CANARY_NAME}.md"))
    check("a private note is not forged", r4 and not r4.get("crystalPath") and "Private content" in r4.get("lastStatus", ""), r4)

    s.run("window.__sarvoketra_testKnowledge.openView('memory'); return true;")
    check("the islands list the forged crystals' domains",
          wait_for(lambda: s.run("return document.querySelectorAll('#dezo-sidebar [data-island]').length >= 2;"), 20), s.text("#dezo-sidebar"))
    islands = s.run("return [...document.querySelectorAll('#dezo-sidebar [data-island]')].map((e) => e.dataset.island);")
    check("the Strategy and Images islands exist", islands and "Strategy" in islands and "Images" in islands, islands)
    shown = s.screenshot(os.path.join(shots, "islands.png"), ["#dezo-sidebar .kd-head", "#dezo-sidebar [data-island]"])
    check("the islands show their text", all(ok for _, ok in shown), shown)
    card = s.run("return document.querySelector('[data-view=\"islands\"] .kd-nav__figure').textContent;")
    check("the islands entry counts the islands", card == str(len(islands)), card)

    s.click('#dezo-sidebar [data-view="timeline"]')
    today = s.wait_text('#dezo-sidebar [data-group="today"] .kd-group__head', lambda t: len(t) > 0)
    check("the timeline groups today's three crystals", today.endswith("3"), today)
    s.screenshot(os.path.join(shots, "timeline.png"), ["#dezo-sidebar [data-group=\"today\"]"])

    search_panel(s, vault, shots, check)

    # The detail: endorse, reclassify, archive, restore.
    s.run("window.__sarvoketra_testKnowledge.openView('memory'); return true;")
    s.click('#dezo-sidebar [data-view="islands"]')
    s.click('#dezo-sidebar [data-island="Strategy"] .kd-island__head')
    s.click('#dezo-sidebar [data-island="Strategy"] .kd-row')
    s.wait_present("#crystal-detail .kd-prose")
    path = s.run("return document.querySelector('#crystal-detail').dataset.crystal;")
    shown = s.screenshot(os.path.join(shots, "detail.png"), ["#crystal-detail .kd-detail__title", "#crystal-detail .kd-prose"])
    check("the detail shows title and body", all(ok for _, ok in shown), shown)
    s.click("#crystal-endorse")
    value = s.wait_text("#crystal-confidence", lambda t: t == "0.65", limit=20)
    check("endorsing raises the confidence from 0.50 to 0.65", value == "0.65", value)
    fm = wait_for(lambda: "sarv:confidence_log" in front_matter(path) and front_matter(path), 10)
    check("the endorsement is written into the crystal's ledger", fm and "confidence: 0.65" in fm and "birth: 0.5" in fm, fm)

    s.click("#crystal-reclassify")
    s.type("#domain-picker .kd-picker__new", "Pricing\ue007")
    s.click("#domain-save")
    fm = wait_for(lambda: "Pricing" in front_matter(path) and front_matter(path), 10)
    check("reclassifying writes the new domains", fm and "Pricing" in fm, fm)
    check("the crystal joins the Pricing island", wait_for(lambda: s.run("return !!document.querySelector('#dezo-sidebar [data-island=\"Pricing\"]');"), 10))

    time.sleep(0.6)
    s.click("#crystal-archive")
    s.click("#archive-confirm-ok")
    fm = wait_for(lambda: "status: archived" in front_matter(path) and front_matter(path), 10)
    check("archiving sets the status archived", fm, front_matter(path))
    s.click('#dezo-sidebar [data-view="archived"]')
    check("the archived view lists it", wait_for(lambda: s.run("return !!document.querySelector(`#dezo-sidebar .kd-list [data-crystal=\"${arguments[0]}\"]`);", path), 15))
    s.click(f'#dezo-sidebar .kd-list [data-crystal="{path}"]')
    s.wait_present(f'#crystal-detail[data-crystal="{path}"] #crystal-restore')
    time.sleep(0.6)  # the detail has slid in
    s.click("#crystal-restore")
    fm = wait_for(lambda: "status: crystallized" in front_matter(path) and front_matter(path), 10)
    check("restoring sets the status back to crystallized", fm, (front_matter(path), s.text("#dezo-sidebar .kd-overlay")))


def search_panel(s, vault, shots, check):
    """The search panel (Ctrl+P) shows the forged crystal as a recall card with its evidence."""
    s.run("window.dispatchEvent(new KeyboardEvent('keydown', {key: 'p', ctrlKey: true, bubbles: true})); return true;")
    s.wait_present("#search-panel input", 5)
    s.run("document.querySelector('#search-panel input').value = ''; return true;")
    s.type("#search-panel input", "pricing")
    card = "#search-panel .search__hit--crystal"
    check("the search panel lists the forged crystal as a crystal card", s.wait_present(card, 20), s.text("#search-panel .search__rows"))
    foot = s.text(f"{card} .search__layer-count")
    check("the card counts the layers that found it", foot.endswith("layers") and foot[0].isdigit() and int(foot[0]) >= 1, foot)
    marked = s.run("return [...document.querySelectorAll(arguments[0] + ' .search__snippet mark')].map((m) => m.textContent.toLowerCase());", "#search-panel")
    check("the query is marked in the snippets", marked and all(m == "pricing" for m in marked), marked)
    shown = s.screenshot(os.path.join(shots, "search.png"), [f"{card} .search__name", f"{card} .search__confidence"])
    check("the search card shows its title and confidence", all(ok for _, ok in shown), shown)
    s.run("window.dispatchEvent(new KeyboardEvent('keydown', {key: 'Escape', bubbles: true}));"
          " const i = document.querySelector('#search-panel input'); if (i) i.dispatchEvent(new KeyboardEvent('keydown', {key: 'Escape', bubbles: true})); return true;")
    wait_for(lambda: not s.run("return !!document.querySelector('#search-panel');"), 5)


def narrative_rail(s, shots, check):
    """A conversation with six questions shows the rail; its preview and jump."""
    s.run("window.__sarvoketra_testKnowledge.showPanel('chat'); return true;")
    s.click("#chat-history-toggle")
    item = f'#chat-history-menu .chat-history__item[data-filename="{CONVERSATION}"] .chat-history__row'
    s.wait_present(item, limit=15)
    s.click(item)
    check("a conversation with six questions shows the narrative rail", s.wait_present("#narrative-rail canvas", limit=15), s.text("#assistant-panel"))
    density = s.run("return document.querySelector('#narrative-rail').dataset.density;")
    check("twelve messages on a tall rail are drawn in full", density == "full", density)
    move = ("const r = document.querySelector('#narrative-rail').getBoundingClientRect();"
            " const y = r.top + r.height * arguments[1];"
            " document.querySelector('#narrative-rail').dispatchEvent(new PointerEvent(arguments[0], {bubbles: true, pointerType: 'mouse', clientX: r.left + 14, clientY: y}));"
            " return true;")
    s.run(move, "pointermove", 0.02)
    head = s.wait_text("#narrative-rail-preview .narrative-rail__count", lambda t: len(t) > 0, limit=5)
    check("hovering the top previews the first message of twelve", head == "01 / 12", head)
    text = s.text("#narrative-rail-preview .narrative-rail__text")
    check("the preview shows the message without its Markdown", text == "Question 1: when does the harbour open?", text)
    s.run(move, "pointermove", 0.98)
    last = s.wait_text("#narrative-rail-preview .narrative-rail__count", lambda t: t == "12 / 12", limit=5)
    check("hovering the bottom previews the last message", last == "12 / 12", last)
    ref = s.text("#narrative-rail-preview .narrative-rail__ref")
    check("the preview names the message's reference", ref == "Message #12", ref)
    # (the web view drops the hover state while it takes a screenshot, so the preview is read before)
    s.screenshot(os.path.join(shots, "rail.png"), [])
    s.run(move, "pointermove", 0.02)
    s.run(move, "pointerup", 0.02)
    check("releasing jumps to the message and highlights it",
          wait_for(lambda: s.run("const h = document.querySelector('#assistant-panel .chat-msg--highlight'); return h ? h.textContent : null;"), 5) or "",
          s.run("return document.querySelectorAll('#assistant-panel .chat-msg').length;"))
    s.run("document.querySelector('#narrative-rail').dispatchEvent(new PointerEvent('pointerleave', {bubbles: false, pointerType: 'mouse'})); return true;")


def calibration_and_inbox(s, standin, vault, shots, check):
    """The calibration page (SELF, LIBRARY with Rodod Uzori's scope) and the endorsement inbox."""
    s.run("window.__sarvoketra_testKnowledge.showPanel('calibration'); return true;")
    check("the calibration page opens on SELF", s.wait_present("#calibration-page #mirror-page", limit=20), s.text("#calibration-page"))
    shown = s.screenshot(os.path.join(shots, "self.png"), ["#mode-switch", "#calibration-page .kd-calib__foot"])
    check("SELF shows the switch and the footer", all(ok for _, ok in shown), shown)
    s.click("#calib-library")
    s.wait_present("#nightwatch-scope")
    s.click("#nightwatch-pick")
    s.wait_present('#nightwatch-picker [data-folder="notes"]')
    check("a private folder cannot be picked", s.run("return document.querySelector('#nightwatch-picker [data-folder=\"Private\"]').disabled;"))
    s.click('#nightwatch-picker [data-folder="notes"]')
    settings = os.path.join(vault, ".sarvoketra", "nightwatch", "settings.json")
    saved = wait_for(lambda: os.path.exists(settings) and json.load(open(settings)), 10)
    check("the picked folder is saved in Rodod Uzori's settings", saved == {"version": 1, "folders": ["notes"]}, saved)
    note = s.wait_text("#nightwatch-note", lambda t: t.startswith("Read") or t.startswith("Nothing") or "skipped" in t)
    check("the new folder is swept", "skipped" in note or note.startswith("Read"), note)
    s.click("#nightwatch-pick")

    # Two proposals: a connection between the two Strategy crystals, and one whose path climbs out.
    crystals = sorted(p for p in os.listdir(os.path.join(vault, "SARVOKETRA", "crystals")) if "pricing" in p or "roadmap" in p)
    a, b = (os.path.join(vault, "SARVOKETRA", "crystals", c) for c in crystals)
    standin.control("/__standin/nightwatch", [
        {"result_id": "nw-connect", "created_at": "2026-12-27T10:00:00Z", "intent_payload": {"proposals": [
            {"kind": "connection", "title": "Pricing ↔ Roadmap", "summary": "Both weigh what to ship first.", "confidence": 0.7,
             "source_path": a, "target_path": b, "target_title": "Roadmap"}]}},
        {"result_id": "nw-reject", "created_at": "2026-12-27T09:00:00Z", "intent_payload": {"proposals": [
            {"kind": "crystal", "title": "Tides", "summary": "A note about the sea.", "domain": ["Nature"], "source_path": "notes/tides.md"}]}},
        {"result_id": "nw-hostile", "created_at": "2026-12-27T08:00:00Z", "intent_payload": {"proposals": [
            {"kind": "crystal", "title": "Escape", "summary": "climbs", "source_path": "../../../etc/passwd"}]}},
    ])
    s.run("window.__sarvoketra_testKnowledge.drain(); return true;")
    check("the inbox lists the two proposals, not the hostile one",
          wait_for(lambda: s.run("return document.querySelectorAll('#nightwatch-inbox [data-result]').length;") == 2, 15),
          s.run("return [...document.querySelectorAll('#nightwatch-inbox [data-result]')].map((e) => e.dataset.result);"))
    shown = s.screenshot(os.path.join(shots, "library.png"), ["#nightwatch-scope", '#nightwatch-inbox [data-result="nw-connect"]'])
    check("LIBRARY shows the scope and the inbox", all(ok for _, ok in shown), shown)
    s.run("window.__sarvoketra_testKnowledge.openView('files'); return true;")
    line = s.wait_text("#nightwatch-status", lambda t: "waiting" in t, limit=10)
    check("the file tree shows the proposals waiting", line and "has 2 waiting" in line, line)
    s.screenshot(os.path.join(shots, "files-status.png"), ["#nightwatch-status"])
    s.click("#nightwatch-review")
    check("Review opens the endorsement inbox", s.wait_present("#dezo-sidebar #nightwatch-inbox [data-result]", limit=10), s.text("#sidebar") if s.run("return !!document.querySelector('#sidebar');") else "")
    time.sleep(0.5)  # the inbox has slid in
    s.click("#dezo-sidebar #nightwatch-inbox .icon-btn")
    wait_for(lambda: not s.run("return !!document.querySelector('#dezo-sidebar #nightwatch-inbox');"), 5)
    s.run("window.__sarvoketra_testKnowledge.showPanel('calibration'); return true;")
    s.wait_present('#calibration-page #nightwatch-inbox [data-result="nw-reject"]')
    s.click('#nightwatch-inbox [data-result="nw-reject"] .kd-reject')
    check("a rejection offers undo", s.wait_present("#nightwatch-undo"))
    s.click("#nightwatch-undo .link-btn")
    check("undo puts the proposal back", wait_for(lambda: s.run("return !!document.querySelector('#nightwatch-inbox [data-result=\"nw-reject\"]');"), 5))
    s.click('#nightwatch-inbox [data-result="nw-connect"] .kd-adopt')
    gone = wait_for(lambda: not s.run("return !!document.querySelector('#nightwatch-inbox [data-result=\"nw-connect\"]');"), 20)
    check("adopting a connection removes it from the inbox", gone, s.text("#nightwatch-inbox"))
    token_a, token_b = (os.path.basename(p)[:-3] for p in (a, b))
    check("both crystals now list each other", token_b in front_matter(a) and token_a in front_matter(b), (front_matter(a), front_matter(b)))
    acked = [r["url"] for r in standin.log() if r["url"].endswith("/ack")]
    check("the adopted result is acknowledged", any("nw-connect" in u for u in acked), acked)
    check("no file was written outside the Vault", not os.path.exists(os.path.join(os.path.dirname(vault), "etc")))


RECALL = "#dezo-sidebar #conversational-recall"


def ask(s, text):
    s.run("const i = document.querySelector(arguments[0] + ' #recall-input'); i.value = ''; return true;", RECALL)
    s.type(f"{RECALL} #recall-input", text + "\ue007")


DIGEST_QUESTION = "give me a summary of the pricing strategy"


def recall_views(s, vault, shots, check):
    """The conversational recall: a digest with its sources, pinned; a gallery of images."""
    s.run("window.__sarvoketra_testKnowledge.openView('memory'); return true;")
    s.click("#open-recall")
    ask(s, DIGEST_QUESTION)
    check("a summary question routes to the digest", wait_for(lambda: s.run("return document.querySelector(arguments[0]).dataset.skill;", RECALL) == "digest", 30),
          s.text(RECALL))
    check("the digest shows its answer and sources", s.wait_present(f"{RECALL} #recall-digest .kd-source", limit=20), s.text(RECALL))
    shown = s.screenshot(os.path.join(shots, "digest.png"), [f"{RECALL} .kd-digest__answer", f"{RECALL} .kd-sources"])
    check("the digest shows its text", all(ok for _, ok in shown), shown)
    s.click(f"{RECALL} #pin-view")
    views = os.path.join(vault, ".sarvoketra", "views")
    pinned = wait_for(lambda: os.path.isdir(views) and [f for f in os.listdir(views) if f.endswith(".yaml")], 10)
    check("pinning writes the view with its synthesis", pinned and "synthesis_json" in open(os.path.join(views, pinned[0]), encoding="utf-8").read(), pinned)
    ask(s, "show me the images")
    check("an image question routes to the gallery", wait_for(lambda: s.run("return document.querySelector(arguments[0]).dataset.skill;", RECALL) == "multimodal", 30),
          s.text(RECALL))
    check("the gallery shows the forged image", s.wait_present(f"{RECALL} #recall-gallery .kd-tile", limit=15), s.text(RECALL))
    s.screenshot(os.path.join(shots, "gallery.png"), [f"{RECALL} #recall-gallery"])
    s.click(f"{RECALL} #recall-gallery .kd-tile")
    check("a tile opens the gallery's detail page", s.wait_present(f"{RECALL} #recall-gallery-detail #gallery-open-original", limit=10), s.text(RECALL))
    state = s.text(f"{RECALL} #gallery-detail-state")
    check("the detail says whether the file is crystallized", state in ("Crystallized", "Ore · uncrystallized"), state)
    s.screenshot(os.path.join(shots, "gallery-detail.png"), [f"{RECALL} #recall-gallery-detail .kd-detail__title"])
    s.click(f"{RECALL} #recall-gallery-detail .icon-btn")


def pinned_after_restart(s, standin, check):
    """The pinned digest reopens from its file: no cloud call."""
    s.run("window.__sarvoketra_testKnowledge.openView('memory'); return true;")
    s.click("#open-recall")
    s.wait_present(f"{RECALL} #pinned-views [data-view-id]", limit=20)
    before = len(standin.log())
    s.click(f"{RECALL} #pinned-views [data-view-id] .kd-chip__open")
    check("the pinned view reopens as a digest", s.wait_present(f"{RECALL} #recall-digest .kd-source", limit=20), s.text(RECALL))
    time.sleep(1)
    # The index runs and Rodod Uzori's drain that follow the restart embed notes of their own; an
    # embedding of the digest's question would be the digest's.
    log = standin.log()[before:]
    after = [r["url"] for r in log]
    own = [r["url"] for r in log if "/synthesize" in r["url"] or r["url"].endswith("/chat")
           or ("/embed_text" in r["url"] and DIGEST_QUESTION in (r.get("body") or ""))]
    check("reopening the pinned digest made no cloud call", not own, (own, after))


def capture_once(s, check, label, fill):
    """Opens the capture panel, fills it and captures; answers the status panel's phase and text."""
    if not s.run("return !!document.querySelector('#capture-panel');"):
        s.click("#open-capture")
    s.wait_present("#capture-panel")
    fill()
    s.click("#capture-go")
    phase = wait_for(lambda: (p := s.run("const e = document.querySelector('#capture-status'); return e ? e.dataset.phase : null;")) in ("complete", "error") and p, 30)
    return phase, s.text("#capture-status")


def close_status(s):
    s.run("const b = document.querySelector('#capture-status .btn--ghost'); if (b) b.click(); return true;")


def rived_evor(s, standin, home, vault, shots, check):
    """Captures of an image, a link and text; a private file sends nothing; hostile answers write nothing."""
    s.run("window.__sarvoketra_testKnowledge.openView('blackhole'); return true;")
    s.wait_present("#rived-evor")
    outside = os.path.join(home, "Desktop")
    os.makedirs(outside, exist_ok=True)
    photo = os.path.join(outside, "harbour.png")
    with open(photo, "wb") as f:
        f.write(tiny_png())

    def pick(path):
        def fill():
            s.answer_dialog(path)
            s.click("#capture-drop")
            s.wait_text("#capture-drop", lambda t: "harbour" in t or "Selected" in t, limit=10)
        return fill

    phase, text = capture_once(s, check, "image", pick(photo))
    s.screenshot(os.path.join(shots, "capture-status.png"), ["#capture-status"])
    check("an image is captured", phase == "complete", text)
    check("the capture note and its asset land in Rived Evor",
          os.path.exists(os.path.join(vault, "Rived Evor", "harbour.md")) and os.path.exists(os.path.join(vault, "Rived Evor", "Assets", "harbour.png")),
          os.listdir(os.path.join(vault, "Rived Evor")) if os.path.isdir(os.path.join(vault, "Rived Evor")) else None)
    close_status(s)

    def typed(text):
        return lambda: s.type("#capture-text", text)
    phase, text = capture_once(s, check, "link", typed("https://example.com/tide-tables"))
    check("a link is captured", phase == "complete", text)
    close_status(s)
    phase, text = capture_once(s, check, "text", typed("Remember to check the harbour schedule"))
    check("a piece of text is captured", phase == "complete", text)
    close_status(s)
    ingest = [json.loads(r["body"]) for r in standin.log() if r["url"].endswith("/api/task/submit-async") and "black_hole.ingest" in r["body"]]
    check("the link went with an empty ext and the url file name",
          any(b["params"]["ext"] == "" and b["params"]["filename"] == "captured-url.txt" for b in ingest), [b["params"].get("filename") for b in ingest])
    check("three captures are listed", wait_for(lambda: s.run("return document.querySelectorAll('#capture-list [data-capture]').length;") == 3, 15),
          s.text("#capture-list"))
    shown = s.screenshot(os.path.join(shots, "rived-evor.png"), ["#rived-evor .kd-counters", "#capture-list [data-capture]"])
    check("Rived Evor shows its counters and cards", all(ok for _, ok in shown), shown)

    # A file from a private folder is refused before anything is sent.
    before = len(standin.log())
    if not s.run("return !!document.querySelector('#capture-panel');"):
        s.click("#open-capture")
    s.answer_dialog(os.path.join(vault, "Private", f"{CANARY_NAME}.md"))
    s.click("#capture-drop")
    refused = s.wait_text("#capture-status", lambda t: "Private" in t, limit=10)
    check("a file from a private folder is refused", "Private" in refused, refused)
    check("the refused file sent nothing", not any("submit-async" in r["url"] for r in standin.log()[before:]))
    close_status(s)

    # Hostile answers: nothing is written outside the capture folders, nothing over a note.
    pricing = os.path.join(vault, "notes", "pricing.md")
    with open(pricing, encoding="utf-8") as f:
        pricing_before = f.read()
    bad = ["../escaped.md", os.path.join(home, "escaped-abs.md"), ".sarvoketra/escaped.md", "notes/pricing.md"]
    for path in bad:
        standin.control("/__standin/scenario", {"status": "done", "result": {"status": "success", "markdown": "---\ntype: capture\n---\nEVIL", "crystal_path": path}})
        phase, text = capture_once(s, check, "hostile", typed(f"hostile {path}"))
        check(f"a capture answer naming {path!r} fails", phase == "error", text)
        close_status(s)
    with open(pricing, encoding="utf-8") as f:
        check("the existing note is untouched", f.read() == pricing_before)
    for path in (os.path.join(os.path.dirname(vault), "escaped.md"), os.path.join(home, "escaped-abs.md"), os.path.join(vault, ".sarvoketra", "escaped.md")):
        check(f"nothing written at {os.path.relpath(path, home)}", not os.path.exists(path))


def graph_view(s, shots, check):
    """The knowledge graph tab: the domain's concepts on the canvas and the structure beside them."""
    s.run("window.__sarvoketra_testKnowledge.openView('memory'); return true;")
    s.run("const b = document.querySelector('#dezo-sidebar .kd-overlay .kd-detail__top .icon-btn'); if (b) b.click(); return true;")
    time.sleep(0.6)
    s.click('#dezo-sidebar [data-view="graph"]')
    check("the knowledge graph opens", s.wait_present("#topology-view #topology-side", limit=20), s.text("#topology-view"))
    s.click("#topology-domain")
    s.run("[...document.querySelectorAll('.kd-graph__menu .kd-toggle')].find((b) => b.textContent.startsWith('Strategy')).click(); return true;")
    named = s.wait_text("#topology-view .kd-graph__head .kd-note", lambda t: t.startswith("1 named"), limit=10)
    check("the Strategy crystals share one concept", named.startswith("1 named"), named)
    s.wait_present("#topology-canvas", limit=10)
    shown = s.screenshot(os.path.join(shots, "graph.png"), ["#topology-side", "#topology-domain"])
    check("the graph shows its structure", all(ok for _, ok in shown), shown)


def forge_from_tree(s, vault, check):
    """The file tree's menu forges a note."""
    s.run("window.__sarvoketra_testKnowledge.openView('files'); return true;")
    row = f'#file-tree [data-path="{os.path.join(vault, "notes")}"]'
    s.wait_present(row)
    tides = f'#file-tree [data-path="{os.path.join(vault, "notes", "tides.md")}"]'
    if not s.run("return !!document.querySelector(arguments[0]);", tides):
        s.click(row)
    s.wait_present(tides)
    context_menu(s, tides, "forge")
    toast = s.wait_text("#files-toast", lambda t: t.startswith("Crystal forged"), limit=30)
    check("forging from the file tree writes a crystal", toast and toast.startswith("Crystal forged"), toast)
    note = os.path.join(vault, "notes", "tides.md")
    check("the note is marked crystallized", "mmc_status: crystallized" in open(note, encoding="utf-8").read())


def settled_preview(s):
    """Waits until the result preview has finished typing (the panel stops growing)."""
    last = None
    for _ in range(50):
        now = s.text("#zurerar-preview")
        if now and now == last:
            return now
        last = now
        time.sleep(0.2)
    return last


def zurerar(s, vault, shots, check):
    """Zurerar in the editor: a translation inserted below; a source changed meanwhile refuses the insert."""
    note = os.path.join(vault, "notes", "tides.md")
    s.run("window.__sarvoketra_testKnowledge.openFile(arguments[0]); return true;", note)
    s.wait_present("#markdown-editor .cm-content", limit=20)
    s.type("#markdown-editor .cm-content", "\ue009j")
    check("Ctrl+J opens the expanded panel", s.wait_present('#zurerar[data-face="expanded"]', limit=10))
    shown = s.screenshot(os.path.join(shots, "zurerar.png"), ["#zurerar"])
    check("Zurerar shows its actions", all(ok for _, ok in shown), shown)
    s.click('#zurerar [data-action="translate"]')
    s.click('#zurerar-langs [data-lang="en"]')
    check("the translation comes back", s.wait_present('#zurerar[data-face="result"]', limit=20), s.text("#zurerar"))
    settled_preview(s)
    s.click("#zurerar-insert")
    typed = wait_for(lambda: "[translate → en]" in (s.run("return window.__sarvoketra_testEditor.text();") or "") and
                     not s.run("return !!document.querySelector('#zurerar');"), 20)
    check("Insert Below types the result under the note", typed, (s.run("return window.__sarvoketra_testEditor.text();"), s.text("#zurerar")))
    time.sleep(1.5)
    s.type("#markdown-editor .cm-content", "\ue009j")
    s.wait_present('#zurerar[data-face="expanded"]', limit=10)
    s.click('#zurerar [data-action="translate"]')
    s.click('#zurerar-langs [data-lang="ja"]')
    s.wait_present('#zurerar[data-face="result"]', limit=20)
    settled_preview(s)
    before = s.run("return window.__sarvoketra_testEditor.text();")
    s.type("#markdown-editor .cm-content", "x")
    s.click("#zurerar-insert")
    err = s.wait_text("#zurerar-error", lambda t: "source changed" in t, limit=10)
    check("an edited source refuses the insert", "source changed" in err, err)
    after = s.run("return window.__sarvoketra_testEditor.text();")
    check("nothing was inserted", "→ ja]" not in (after or ""), after[-200:] if after else after)
    s.screenshot(os.path.join(shots, "zurerar-error.png"), ["#zurerar-error"])
    s.run("document.dispatchEvent(new KeyboardEvent('keydown', {key: 'Escape'})); return true;")


def main():
    app, node, standin_main, shots = sys.argv[1:5]
    os.makedirs(shots, exist_ok=True)
    home, env = isolated_home("sv-knowledge-")
    vault = os.path.join(home, "Vaults", "Memory")
    make_vault(vault)
    standin = Standin(node, standin_main)
    port, driver = start_driver(env)
    s = None
    checks = []
    check = lambda name, ok, detail="": checks.append((name, bool(ok), detail))
    try:
        s = Session(port, app)
        s.wait_text(".selector__brand", lambda t: t == "SARVOKETRA")
        s.run(CONFIGURE, {"serverUrl": standin.url, "apiKey": standin.api_key})
        s.answer_dialog(vault)
        s.click("#open-local-vault")
        check("the prepared Vault opens", s.wait_vault("Memory", limit=30))
        ready = wait_for(lambda: (st := s.run(STATUS)) and st["indexes"]["crystal"]["phase"] == "ready", 60)
        check("the crystal index is ready", ready, s.run(STATUS))
        dezo(s, vault, shots, check)
        calibration_and_inbox(s, standin, vault, shots, check)
        recall_views(s, vault, shots, check)
        rived_evor(s, standin, home, vault, shots, check)
        graph_view(s, shots, check)
        zurerar(s, vault, shots, check)
        narrative_rail(s, shots, check)
        forge_from_tree(s, vault, check)
        s.close()
        s = Session(port, app)
        check("after a restart the Vault opens again", s.wait_vault("Memory", limit=30))
        s.run(CONFIGURE, {"serverUrl": standin.url, "apiKey": standin.api_key})
        # The index runs that follow a restart call the cloud service themselves: the
        # digest's own calls are counted once they have settled.
        settled = lambda st: st and all(i["phase"] not in ("running", "waiting") for i in st["indexes"].values())
        check("after a restart the index runs settle", wait_for(lambda: settled(s.run(STATUS)), 60), s.run(STATUS))
        pinned_after_restart(s, standin, check)
        text = json.dumps(standin.log())
        for secret in (CANARY, CANARY_NAME, "/Private/"):
            check(f"no request to the cloud carries {secret!r}", secret not in text)
    except Exception as e:  # a failure of the run itself
        check("the run completes", False, f"{e!r}\n{traceback.format_exc()}")
    finally:
        if s:
            s.close()
        stop_driver(driver)
        standin.close()
        shutil.rmtree(home, ignore_errors=True)
    for name, ok, detail in checks:
        print(("ok   " if ok else "FAIL ") + name + ("" if ok else f": {detail}"))
    return 1 if any(not c[1] for c in checks) else 0


if __name__ == "__main__":
    sys.exit(main())
