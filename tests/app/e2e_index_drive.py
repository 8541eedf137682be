#!/usr/bin/env python3
"""End-to-end test of the index drive in the real window.

Run under xvfb-run and dbus-run-session:  e2e_index_drive.py APP SHOT_DIR [NODE STANDIN_MAIN]
Prepares a Vault on disk with a sealed private folder, starts the real
executable with --automation on a temporary home folder and opens the Vault
through the dialog seam. The index progress in the top bar must reach "ready"
for every index (a screenshot of its panel is saved); a note changed outside
the program must be found by the full-text search. With the loopback cloud
stand-in (NODE and STANDIN_MAIN given) the embeddings come from it, a public
change is posted to the extraction pipeline, and no request it recorded
carries the private folder's content, note name or path.
"""
import json
import os
import shutil
import sys
import time
import uuid

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e_webdriver import Session, isolated_home, ok_value, report, start_driver, stop_driver, tiny_png  # noqa: E402
from e2e_cloud import Standin  # noqa: E402

CANARY = "okapi-canary-5d21e8"
CANARY_NAME = "heron-diary-0b7c"
PUBLIC_TEXT = "quasar-lattice-91"

STATUS = "return window.__sarvoketra_testDrive ? window.__sarvoketra_testDrive.status() : null;"
CONFIGURE = "window.__sarvoketra_testDrive.configure(arguments[0]); return true;"


def make_vault(root):
    """A small Vault: public notes, a crystal, and a sealed private folder."""
    os.makedirs(os.path.join(root, "notes"))
    os.makedirs(os.path.join(root, "Private"))
    os.makedirs(os.path.join(root, ".sarvoketra"))
    with open(os.path.join(root, "notes", "alpha.md"), "w", encoding="utf-8") as f:
        f.write("# Alpha\n\nA plain note about tides.\n")
    with open(os.path.join(root, "notes", "beta.md"), "w", encoding="utf-8") as f:
        f.write("# Beta\n\nAnother note.\n")
    with open(os.path.join(root, "notes", "list.txt"), "w", encoding="utf-8") as f:
        f.write("one\ntwo\n")
    with open(os.path.join(root, "Private", f"{CANARY_NAME}.md"), "w", encoding="utf-8") as f:
        f.write(f"---\ntitle: {CANARY}\n---\nMy secret is {CANARY}.\n")
    # An image on each side: the public one is embedded, the private one (whose bytes carry the canary) never read.
    with open(os.path.join(root, "notes", "chart.png"), "wb") as f:
        f.write(tiny_png())
    with open(os.path.join(root, "Private", f"{CANARY_NAME}-photo.png"), "wb") as f:
        f.write(tiny_png() + CANARY.encode())
    # Isotopes for the Mirror: one that shapes replies, one still forming, one from the private folder.
    iso_dir = os.path.join(root, ".sarvoketra", "isotopes")
    os.makedirs(iso_dir)
    for iso_id, conf, origin, statement in (
            ("iso-0a1b2c3d", 0.85, os.path.join(root, "notes", "alpha.md"), "Writes short, concrete sentences."),
            ("iso-0a1b2c3e", 0.65, os.path.join(root, "notes", "beta.md"), "Weighs cost before speed."),
            ("iso-0a1b2c3f", 0.95, os.path.join(root, "Private", f"{CANARY_NAME}.md"), "Keeps a private diary.")):
        with open(os.path.join(iso_dir, f"{iso_id}.md"), "w", encoding="utf-8") as f:
            f.write(f"---\nid: {iso_id}\nconfidence: {conf}\ncreated_at: 2026-01-02T00:00:00Z\n"
                    f"lineage:\n  parent_ids: [ev-1, ev-2]\nsarv:origin_source: \"[[{origin}]]\"\n"
                    f"isotope:trait_type: expression_style\nisotope:tier: A\n---\n## Isotope\n{statement}\n"
                    f"> **signal**: \"cut the fluff\"\n")
        with open(os.path.join(iso_dir, f"{iso_id}.vec"), "w") as f:
            f.write("[1, 0, 0]")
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


def main():
    app, shots = sys.argv[1], sys.argv[2]
    have_standin = len(sys.argv) > 4 and shutil.which(sys.argv[3]) and os.path.exists(sys.argv[4])
    node, standin_main = (sys.argv[3], sys.argv[4]) if have_standin else (None, None)
    os.makedirs(shots, exist_ok=True)
    home, env = isolated_home("sv-drive-")
    vault = os.path.join(home, "Vaults", "Drive")
    make_vault(vault)
    standin = Standin(node, standin_main) if node else None
    port, driver = start_driver(env)
    s = None
    checks = []
    check = lambda name, ok, detail="": checks.append((name, bool(ok), detail))
    try:
        s = Session(port, app)
        s.wait_text(".selector__brand", lambda t: t == "SARVOKETRA")
        if standin:
            s.run(CONFIGURE, {"serverUrl": standin.url, "apiKey": standin.api_key})
        s.answer_dialog(vault)
        s.click("#open-local-vault")
        check("the prepared Vault opens", s.wait_vault("Drive", limit=30))

        want = ("fulltext", "crystal", "isotope") + (("embedding",) if standin else ())
        def all_ready():
            st = s.run(STATUS)
            return st if st and all(st["indexes"][n]["phase"] == "ready" for n in want) else None
        status = wait_for(all_ready, 60)
        check("every index reaches ready", status, s.run(STATUS))
        if status:
            check("the full-text index counted the Vault's files", status["indexes"]["fulltext"]["total"] >= 3, status["indexes"]["fulltext"])
        check("the top bar shows the indexes ready",
              s.wait_present('.index-status[data-state="ready"]', limit=20), s.text(".index-status"))
        s.click("#index-status-pill")
        s.wait_present(".index-status__panel")
        shown = s.screenshot(os.path.join(shots, "index-progress.png"), ["#index-status-pill", ".index-status__panel"])
        check("the index progress shows its text", all(ok for _, ok in shown), shown)

        # The Mirror lists what shapes replies; a private origin shows only as private.
        s.click("#index-status-pill")
        s.run("window.__sarvoketra_testDrive.openSidebarView('mirror'); return true;")
        header = s.wait_text("#mirror-page .mirror__header", lambda t: len(t) > 0)
        check("the Mirror counts one isotope shaping replies", header.endswith(": 1"), header)
        s.click('#mirror-page [data-isotope="iso-0a1b2c3d"] .mirror__iso-head')
        link = s.wait_text('#mirror-page [data-isotope="iso-0a1b2c3d"] .mirror__link', lambda t: len(t) > 0)
        check("an opened isotope links its source note", link == "alpha.md", link)
        shown = s.screenshot(os.path.join(shots, "mirror.png"), ["#mirror-page .mirror__header", '#mirror-page [data-isotope="iso-0a1b2c3d"]'])
        check("the Mirror shows its text", all(ok for _, ok in shown), shown)

        # A note changed outside the program reaches the full-text index.
        with open(os.path.join(vault, "notes", "alpha.md"), "a", encoding="utf-8") as f:
            f.write(f"\nNew words: {PUBLIC_TEXT}\n")
        def found():
            ok, hits = ok_value(s.call("search_query", {"query": PUBLIC_TEXT, "limit": 10}))
            return ok and any(h["path"].endswith("alpha.md") for h in hits)
        check("the full-text search finds text written outside the program", wait_for(found, 20, 0.5))

        # A change in the private folder is never searched for the cloud.
        with open(os.path.join(vault, "Private", f"{CANARY_NAME}.md"), "a", encoding="utf-8") as f:
            f.write(f"\nMore about {CANARY}.\n")

        if standin:
            def posted():
                log = standin.log()
                return [r for r in log if "/api/event/document-finalized" in r.get("url", "")] or None
            post = wait_for(posted, 25, 0.5)
            check("a public change is posted to the extraction pipeline", post, len(standin.log()))
            time.sleep(9)  # the private note's debounce and batch window pass too
            text = json.dumps(standin.log())
            for secret in (CANARY, CANARY_NAME, os.path.join(vault, "Private"), "/Private/"):
                check(f"no request to the cloud carries {secret!r}", secret not in text)
            embedded = [r for r in standin.log() if "/api/embedding/embed_text" in r.get("url", "")]
            check("the public notes were embedded through the stand-in", len(embedded) >= 2, len(embedded))
            images = [r for r in standin.log() if "/api/embedding/embed_image" in r.get("url", "")]
            check("the public image was embedded, the private one not", len(images) == 1, len(images))
    except Exception as e:  # a failure of the run itself
        check("the run completes", False, repr(e))
    finally:
        if s:
            s.close()
        stop_driver(driver)
        if standin:
            standin.close()
        shutil.rmtree(home, ignore_errors=True)
    failures = [c for c in checks if not c[1]]
    for name, ok, detail in checks:
        print(("ok   " if ok else "FAIL ") + name + ("" if ok else f": {detail}"))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
