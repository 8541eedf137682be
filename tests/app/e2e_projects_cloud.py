#!/usr/bin/env python3
"""Projects against the cloud stand-in in the real window: crystal stamps, a project-bound chat turn, a moved conversation.

Run under xvfb-run and dbus-run-session:  e2e_projects_cloud.py APP NODE STANDIN_MAIN SHOT_DIR
A Vault with notes, two crystals and a private folder. A crystal picked into a project is
stamped once the stand-in's crystal validation approves it; one it refuses stays as it was.
The member detail of the stamped crystal shows its analysis. The conversation is bound to the
project from the composer's pill; a scripted turn asks to stamp a note (the user confirms), then
resolves the project, tries the id "../x" (refused, nothing read) and reads a note outside the
project (refused). The text of the note outside the project and of the private note never
reaches the stand-in. The conversation, moved to another project from its row's menu, gets the
epoch of its message count. Screenshots of the member detail, the bound pill and the menu.
"""
import glob
import json
import os
import shutil
import sys
import time
import uuid

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e_cloud import Standin  # noqa: E402
from e2e_webdriver import Session, drawn_over_window, isolated_home, report, start_driver, stop_driver  # noqa: E402

CONFIGURE = "window.__sarvoketra_testDrive.configure(arguments[0]); return true;"
LAST = "#assistant-panel .chat-msg--assistant:last-child"
OUTSIDE = "CANARY-OUTSIDE-7731"
PRIVATE = "CANARY-PRIVATE-5521"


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
    with open(path, "w", encoding="utf-8") as f:
        f.write(data)


def read(path):
    with open(path, encoding="utf-8") as f:
        return f.read()


def asks(*calls):
    return {"status": "requires_action", "frameIntervalMs": 10, "frames": [{"type": "text", "content": "Working on it. "}],
            "result": {"outcome": "requires_action", "response_text": "Working on it. ",
                       "tool_requests": [{"call_id": f"call_{i}", "capability_id": c, "arguments": a} for i, (c, a) in enumerate(calls)]}}


def answer(text):
    return {"status": "done", "frameIntervalMs": 10, "frames": [{"type": "text", "content": text}],
            "result": {"outcome": "completed", "response_text": text, "tool_requests": []}}


def submitted(standin):
    return [json.loads(r["body"])["params"] for r in standin.log() if r["method"] == "POST" and "submit" in r["url"]]


def validations(standin):
    return [json.loads(r["body"]).get("markdown", "") for r in standin.log() if r["method"] == "POST" and "/api/validate-crystal" in r["url"]]


def pick_file(s, rel):
    s.click("#project-pick-file")
    s.wait_present("#project-file-picker input")
    s.type("#project-file-picker input", os.path.basename(rel))
    s.wait_present(f'#project-file-picker [data-pick="{rel}"]')
    s.click(f'#project-file-picker [data-pick="{rel}"]')


def main():
    app, node, standin_main, shots = sys.argv[1:5]
    os.makedirs(shots, exist_ok=True)
    home, env = isolated_home("sv-e2e-projects-cloud-")
    standin = Standin(node, standin_main, projectTools=True)
    port, driver = start_driver(env)
    s = None
    checks = []
    check = lambda name, ok, detail="": checks.append((name, bool(ok), detail))
    try:
        s = Session(port, app)
        s.wait_text(".selector__brand", lambda t: t == "SARVOKETRA")
        vault, opened = s.create_vault(home, "Survey vault")
        check("the new Vault opens", opened)
        put(os.path.join(vault, "Field", "Inside.md"), "# Inside\n\nThe river samples are from May.\n")
        put(os.path.join(vault, "Outside.md"), f"# Outside\n\n{OUTSIDE} salary figures.\n")
        approved = os.path.join(vault, "Crystals", "Approved.md")
        refused = os.path.join(vault, "Crystals", "Refused.md")
        put(approved, "---\nsarv_id: crystal-approved\ntitle: River survey method\ntags: [water, field]\n---\n## Method\n\nSamples every **second** morning.\n")
        put(refused, "---\nsarv_id: crystal-refused\n---\nREJECT-ME: the service refuses this one.\n")
        refused_before = read(refused)
        put(os.path.join(vault, "Private", "Secret.md"), f"---\nsarv_id: crystal-private\n---\n{PRIVATE}\n")
        marker = str(uuid.uuid4())
        put(os.path.join(vault, "Private", ".sanctum"), json.dumps({"version": 1, "id": marker}))
        put(os.path.join(vault, ".sarvoketra", "sanctum_registry.json"),
            json.dumps({"version": 1, "sanctum_roots": [os.path.join(vault, "Private")], "sanctum_ids": [marker]}))
        s.close()
        s = Session(port, app)  # the Vault opens again and binds its private folder
        check("the Vault opens again", s.wait_vault("Survey vault", 30))
        s.run(CONFIGURE, {"serverUrl": standin.url, "apiKey": "sk-e2e-key"})
        # The key came after the start: the capability contract is pulled now.
        s.run("return window.__sarvoketra_testCloud.pullContract();")
        standin.wait_for("/api/foundry/manifest")
        standin.wait_for("/api/foundry/policy")
        time.sleep(0.5)

        # ---- crystal stamps through the stand-in's validation ------------------------------------
        s.click('[data-card="memory"]')
        s.click("#open-projects")
        s.wait_present("#projects-view")
        for title in ("Survey", "Other"):
            s.click("#new-project")
            s.type("#new-project-title", title)
            s.click("#new-project-create")
            wait_for(lambda: title in (s.text("#projects-view") or ""))
        ledgers = {read(p).split("title: ", 1)[1].split("\n", 1)[0].strip('"'): os.path.basename(p)[:-5]
                   for p in glob.glob(os.path.join(vault, ".sarvoketra", "projects", "*.yaml"))}
        survey, other = ledgers.get("Survey"), ledgers.get("Other")
        check("both projects have a ledger", survey and other, ledgers)
        s.click(f'#projects-view .pj-card[data-project="{survey}"] .pj-card__open')
        s.wait_present(f'#project-page[data-project="{survey}"] #project-summary')

        pick_file(s, "Crystals/Approved.md")
        stamped = wait_for(lambda: f"- {survey}" in read(approved))
        check("a crystal the service approves is stamped", stamped, read(approved))
        check("the approval saw the stamped crystal", any("crystal-approved" in m and survey in m for m in validations(standin)))
        pick_file(s, "Crystals/Refused.md")
        asked = wait_for(lambda: any("crystal-refused" in m for m in validations(standin)))
        time.sleep(0.5)
        check("a crystal the service refuses stays as it was", asked and read(refused) == refused_before, read(refused))
        check("the refused crystal is not listed", wait_for(lambda: s.run(
            "return !!document.querySelector('#project-page [data-member=\"Crystals/Approved.md\"]')"
            " && !document.querySelector('#project-page [data-member=\"Crystals/Refused.md\"]');")))

        s.click('#project-page [data-member="Crystals/Approved.md"] .pj-row__open')
        check("the member detail shows the crystal's analysis",
              s.wait_text("#member-detail .pj-member__title", lambda t: t == "River survey method"), s.text("#member-detail"))
        shown = s.screenshot(os.path.join(shots, "member-detail.png"),
                             ["#member-detail .pj-member__title", "#member-detail .pj-member__path", "#member-detail .pj-member__body"])
        check("the member detail shows its text", all(ok for _, ok in shown), shown)
        s.click("#member-back")
        s.wait_present("#project-page #project-summary")

        # ---- a project-bound turn ----------------------------------------------------------------
        s.click("#chat-project-pill")
        s.click(f'#assistant-panel .project-pill__menu [data-project="{survey}"]')
        pill = s.wait_text("#chat-project-pill .project-pill__title", lambda t: t == "Survey", limit=10)
        check("the pill names the bound project", pill == "Survey", pill)
        shown = s.screenshot(os.path.join(shots, "chat-project-pill.png"), ["#chat-project-pill .project-pill__title", "#chat-project-pill .project-pill__scope"])
        check("the pill shows the project and its scope", all(ok for _, ok in shown), shown)

        standin.control("/__standin/reset")
        standin.control("/__standin/scenario", asks(("sarv.project.stamp", {"project_id": survey, "rel_paths": ["Field/Inside.md"], "via": "agent"})))
        standin.control("/__standin/scenario", asks(("sarv.project.resolve", {"project_id": survey}),
                                                     ("sarv.project.resolve", {"project_id": "../x"}),
                                                     ("sarv.vault.read", {"path": "Outside.md"})))
        standin.control("/__standin/scenario", answer("The samples are from May."))
        s.type("#chat-composer", "Add the field note to this project and tell me what it holds.")
        s.click("#chat-send")
        check("the stamp waits for the user's OK", s.wait_present(f'{LAST} .confirm-card [data-option="approve"]', limit=30),
              (s.text(LAST) or "")[-300:])
        s.click(f'{LAST} .confirm-card [data-option="approve"]')
        done = s.wait_text(f"{LAST} .chat-answer__text", lambda t: "from May" in t, limit=40)
        check("the turn ends with the answer", done, s.text(f"{LAST} .chat-answer__text"))
        inside = read(os.path.join(vault, "Field", "Inside.md"))
        check("the confirmed stamp marks the note", f"- {survey}" in inside, inside)
        params = submitted(standin)
        check("the turn goes out as a project turn", params and "Active project: Survey" in str(params[0].get("system_prompt")),
              str(params[0].get("system_prompt"))[-600:] if params else None)
        results = {r["call_id"]: r["result"] for p in params for r in (p.get("tool_results") or [])
                   if r.get("capability_id") in ("sarv.project.resolve", "sarv.vault.read")}
        resolved = (results.get("call_0") or {}).get("output") or {}
        md = (resolved.get("members") or {}).get("md", [])
        check("the project resolves to its members", "Field/Inside.md" in md and "Crystals/Approved.md" in md, resolved)
        check("the id ../x is refused", (results.get("call_1") or {}).get("status") == "failed", results.get("call_1"))
        check("a note outside the project is refused",
              ((results.get("call_2") or {}).get("error") or {}).get("code") == "OutsideProjectBoundary", results.get("call_2"))
        bodies = [r["body"] for r in standin.log()]
        check("nothing of the note outside the project nor of the private note reaches the service",
              not any(OUTSIDE in b or PRIVATE in b for b in bodies))
        check("the crystal validation never saw the private crystal", not any(PRIVATE in m for m in validations(standin)))

        # ---- the conversation moved to another project from its row's menu -------------------------
        history = os.path.join(vault, "SARVOKETRA", "history")
        files = sorted(f for f in os.listdir(history) if f.endswith(".md"))
        chat = os.path.join(history, files[0]) if files else None
        bound = read(chat) if chat else ""
        check("the conversation file carries the project", f"user:projects:\n  - {survey}\n" in bound, bound[:400])
        s.click("#project-page .pj-back")
        s.click(f'#projects-view .pj-card[data-project="{survey}"] .pj-card__open')
        row = f'#project-page [data-session="{files[0] if files else ""}"]'
        s.wait_present(row)
        s.run("const e = document.querySelector(arguments[0]); const r = e.getBoundingClientRect();"
              " e.dispatchEvent(new MouseEvent('contextmenu', {bubbles: true, cancelable: true, clientX: r.left + 40, clientY: r.top + 8}));"
              " return true;", row)
        check("the conversation menu opens at the pointer", s.wait_present("#project-conversation-menu", 5))
        shown = s.screenshot(os.path.join(shots, "project-conversation-menu.png"), ['#project-conversation-menu [data-action="move"]'])
        check("the menu shows its entries", all(ok for _, ok in shown), shown)
        s.click('#project-conversation-menu [data-action="move"]')
        s.wait_present(".pj-dialog .pj-choice")
        check("the move dialog is drawn over the window, outside the sliding view", *drawn_over_window(s, ".pj-dialog .pj-dialog__box"))
        s.click(".pj-dialog .pj-choice")
        count = bound.count("\n## User\n") + bound.count("\n## Assistant\n")
        moved = wait_for(lambda: f"- {other}\n" in read(chat) and f"project_history_epoch: {count}" in read(chat))
        check("the moved conversation gets the epoch of its messages", moved, read(chat)[:400] if chat else None)
    except Exception as e:  # a failed step fails the test with what it saw so far
        check("the run completes", False, repr(e))
    finally:
        if s:
            s.close()
        stop_driver(driver)
        standin.close()
    failures = report("e2e-projects-cloud", checks, shots)
    if not failures:
        shutil.rmtree(home, ignore_errors=True)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
