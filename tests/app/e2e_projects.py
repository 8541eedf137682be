#!/usr/bin/env python3
"""Projects in the real window: the list, a project page with a missing member, and a folder picked into it.

Run under xvfb-run and dbus-run-session:  e2e_projects.py APP SHOT_DIR
A project is made in the projects tab of the memory view. A folder of notes, a PDF and an image
is added through the folder picker: the notes carry the project in their front matter, the PDF
and the image sit in the ledger with their hashes. The PDF moved outside the program is found by
its hash; with a second copy it shows "Missing". Then a folder with a private subfolder is added through the
add-to-project sheet of the file tree: its notes and files join, the private ones stay out and are counted.
Screenshots of the list, the page, the missing member and the sheet.
"""
import json
import os
import shutil
import sys
import time
import uuid

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e_webdriver import Session, context_menu, drawn_over_window, isolated_home, report, start_driver, stop_driver  # noqa: E402

PNG = bytes.fromhex("89504e470d0a1a0a0000000d4948445200000001000000010806000000"
                    "1f15c4890000000d49444154789c6360f8cfc0f01f0005ff02fea7357c6e0000000049454e44ae426082")


def wait_for(test, limit=15, step=0.2):
    deadline = time.time() + limit
    while time.time() < deadline:
        v = test()
        if v:
            return v
        time.sleep(step)
    return test()


def put(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb" if isinstance(data, bytes) else "w") as f:
        f.write(data)


def ledger(vault):
    folder = os.path.join(vault, ".sarvoketra", "projects")
    names = [n for n in os.listdir(folder) if n.endswith(".yaml")] if os.path.isdir(folder) else []
    return [open(os.path.join(folder, n), encoding="utf-8").read() for n in names]


def main():
    app, shots = sys.argv[1:3]
    os.makedirs(shots, exist_ok=True)
    home, env = isolated_home("sv-e2e-projects-")
    port, driver = start_driver(env)
    s = None
    checks = []
    check = lambda name, ok, detail="": checks.append((name, bool(ok), detail))
    try:
        s = Session(port, app)
        s.wait_text(".selector__brand", lambda t: t == "SARVOKETRA")
        vault, opened = s.create_vault(home, "Projects")
        check("the new Vault opens", opened and s.wait_present("#card-home"))
        put(os.path.join(vault, "Research", "Method.md"), "---\ntitle: Method\n---\nHow we measure.\n")
        put(os.path.join(vault, "Research", "Findings.md"), "# Findings\n\nWhat we saw.\n")
        put(os.path.join(vault, "Research", "paper.pdf"), b"%PDF-1.4 the paper's bytes\n")
        put(os.path.join(vault, "Research", "figure.png"), PNG)

        s.click('[data-card="memory"]')
        s.click("#open-projects")
        check("the projects tab opens", s.wait_present("#projects-view"))
        s.click("#new-project")
        s.type("#new-project-title", "Field study")
        s.click("#new-project-create")
        check("the new project is listed", s.wait_text("#projects-view .pj-card__title", lambda t: t == "Field study"))
        shown = s.screenshot(os.path.join(shots, "projects-list.png"), ["#projects-view .pj-card__title", "#projects-view .pj-card__meta"])
        check("the list shows its text", all(ok for _, ok in shown), shown)

        s.click("#projects-view .pj-card__open")
        check("the project page opens", s.wait_present("#project-page #project-summary"))
        s.click("#project-add-folder")
        s.wait_present('#project-folder-picker [data-pick="Research"]')
        # Over the whole window, not inside the sidebar's view (which slides in with a transform).
        check("the folder picker is drawn over the window, outside the sliding view", *drawn_over_window(s, "#project-folder-picker"))
        s.click('#project-folder-picker [data-pick="Research"]')
        rows = wait_for(lambda: s.run("return document.querySelectorAll('#project-page [data-member]').length;") == 4)
        check("the folder's four files join the project", rows, s.run("return document.querySelectorAll('#project-page [data-member]').length;"))
        method = open(os.path.join(vault, "Research", "Method.md"), encoding="utf-8").read()
        check("a note carries the project in its front matter", "user:projects:" in method and "proj-" in method, method)
        text = (ledger(vault) or [""])[0]
        check("the PDF and the image sit in the ledger with their hashes",
              "Research/paper.pdf" in text and "Research/figure.png" in text and text.count("content_hash:") == 2, text)
        check("the summary counts two documents and two attachments",
              "2 documents + 2 attachments" in s.text("#project-summary"), s.text("#project-summary"))
        shown = s.screenshot(os.path.join(shots, "project-page.png"), ["#project-summary", '#project-page [data-member="Research/paper.pdf"]'])
        check("the page shows its text", all(ok for _, ok in shown), shown)

        # Moved outside the program: found again by its hash.
        os.makedirs(os.path.join(vault, "Archive"))
        os.rename(os.path.join(vault, "Research", "paper.pdf"), os.path.join(vault, "Archive", "paper.pdf"))
        s.click("#project-page .pj-back")
        s.click("#projects-view .pj-card__open")
        check("a moved PDF is found by its hash", s.wait_present('#project-page [data-member="Archive/paper.pdf"]'))
        moved = wait_for(lambda: "Archive/paper.pdf" in (ledger(vault) or [""])[0])
        check("the ledger follows the moved PDF", moved, (ledger(vault) or [""])[0])

        # Moved again beside a second copy: ambiguous, so missing.
        os.rename(os.path.join(vault, "Archive", "paper.pdf"), os.path.join(vault, "Archive", "one.pdf"))
        shutil.copyfile(os.path.join(vault, "Archive", "one.pdf"), os.path.join(vault, "Archive", "two.pdf"))
        s.click("#project-page .pj-back")
        s.click("#projects-view .pj-card__open")
        check("with two copies the PDF shows Missing", s.wait_present('#project-page [data-missing="Archive/paper.pdf"]'))
        shown = s.screenshot(os.path.join(shots, "project-missing.png"), ['#project-page [data-missing="Archive/paper.pdf"] .pj-tag'])
        check("the missing member shows its tag", all(ok for _, ok in shown), shown)

        # ---- the sheet, from the file tree's folder menu, with a private subfolder ----------------
        put(os.path.join(vault, "Field", "Notes.md"), "# Field notes\n")
        put(os.path.join(vault, "Field", "map.png"), PNG)
        put(os.path.join(vault, "Field", "Private", "diary.md"), "# Not for the project\n")
        marker = str(uuid.uuid4())
        put(os.path.join(vault, "Field", "Private", ".sanctum"), json.dumps({"version": 1, "id": marker}))
        put(os.path.join(vault, ".sarvoketra", "sanctum_registry.json"),
            json.dumps({"version": 1, "sanctum_roots": [os.path.join(vault, "Field", "Private")], "sanctum_ids": [marker]}))
        s.close()
        s = Session(port, app)  # the Vault opens again and binds its private folder
        check("the Vault opens again", s.wait_vault("Projects", 30))
        s.click('[data-card="files"]')
        folder = f'#file-tree [data-path="{os.path.join(vault, "Field")}"]'
        s.wait_present(folder)
        context_menu(s, folder, "add-project")
        check("the sheet opens with the folder's files", s.wait_present("#add-to-project-sheet [data-project]"))
        shown = s.screenshot(os.path.join(shots, "add-to-project-sheet.png"), ["#add-to-project-sheet .pj-dialog__title", "#add-to-project-sheet [data-project]"])
        check("the sheet shows its text", all(ok for _, ok in shown), shown)
        s.click("#add-to-project-sheet [data-project]")
        check("the sheet says where the files went",
              s.wait_text("#add-to-project-result", lambda t: t == "Added to \u201cField study\u201d"), s.text("#add-to-project-result"))
        notes_text = open(os.path.join(vault, "Field", "Notes.md"), encoding="utf-8").read()
        diary = open(os.path.join(vault, "Field", "Private", "diary.md"), encoding="utf-8").read()
        check("the folder's note is stamped and the private one is not",
              "user:projects:" in notes_text and diary == "# Not for the project\n", notes_text + " | " + diary)
        check("the image joins the ledger", "Field/map.png" in (ledger(vault) or [""])[0])
    except Exception as e:  # a failed step fails the test with what it saw so far
        check("the run completes", False, repr(e))
    finally:
        if s:
            s.close()
        stop_driver(driver)
    failures = report("e2e-projects", checks, shots)
    if not failures:
        shutil.rmtree(home, ignore_errors=True)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
