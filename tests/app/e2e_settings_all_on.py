#!/usr/bin/env python3
"""End-to-end test of the program built with every settings build switch on, in the real window.

Run under xvfb-run and with_keyring.sh:
    e2e_settings_all_on.py APP NODE STANDIN_MAIN SHOT_DIR
Two Vaults: the first adopts the persona and memory mode kept by the plain settings, the second
starts from "The Architect"; switching back and forth shows each Vault's own, and a chat turn
carries that Vault's persona; a message typed into the conversation the panel still shows from
the Vault before is refused with a message and stays in the composer. A Vault whose identity
cannot be read stops the switch with a message and the open Vault stays. Re-verify runs as a maintenance operation: its progress shows, it ends
with a receipt, and a receipt store that cannot be written refuses the next one. Theme and typography
follow into a detached editor window. Screenshots: Persona, re-verify running, done and refused.
"""
import json
import os
import shutil
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e_cloud import Standin  # noqa: E402
from e2e_settings import HOOK_CONSOLE, section, settle, shoot, start_driver_logged, wait_for  # noqa: E402
from e2e_webdriver import Session, detached_follows, isolated_home, ok_value, report, stop_driver  # noqa: E402

KEY = "sk-all-on-settings-key-2b7d"
FIRST_PERSONA = "You are the Editor of the first Vault."
DEFAULT_TEXT = ("You are The Architect, an elite AI advisor operating within the Sarvoketra system. "
                "You speak with precision, clarity, and strategic depth.")


def persona(s):
    return s.run("""const sel = document.querySelector('#settings-persona-select');
        const mode = document.querySelector('.settings__modes [aria-checked="true"]');
        return sel ? [sel.value, mode ? mode.id : null] : null;""")


def vault_persona(s, name, mode):
    """Opens Memory Core and waits until it shows the persona NAME and the memory mode MODE."""
    s.click("#open-settings")
    section(s, "memory")
    settle(s, "#settings-persona-select")
    return wait_for(lambda: persona(s) == [name, f"settings-memory-{mode}"], 15) or persona(s)


def close_settings(s):
    s.click("#settings-close")
    wait_for(lambda: not s.run("return !!document.querySelector('#settings-centre');"), 5)


def chat_prompt(s, standin, question):
    standin.control("/__standin/scenario", {"status": "done", "frames": [{"type": "text", "content": "Noted."}],
                                            "result": {"outcome": "completed", "response_text": "Noted.", "tool_requests": []}})
    before = len([r for r in standin.log() if r["method"] == "POST" and "submit" in r["url"]])
    s.click("#chat-new")  # a conversation of its own in each Vault
    s.type("#chat-composer", question)
    s.click("#chat-send")
    wait_for(lambda: len([r for r in standin.log() if r["method"] == "POST" and "submit" in r["url"]]) > before, 30)
    s.wait_text("#assistant-panel .chat-msg--assistant:last-child .chat-answer__text", lambda t: "Noted." in t, limit=30)
    subs = [json.loads(r["body"]) for r in standin.log() if r["method"] == "POST" and "submit" in r["url"]]
    return (subs[-1].get("params", {}).get("system_prompt") or "") if subs else ""


def library_switch(s, path, name):
    s.click("#open-library")
    s.wait_present(f'#vault-library [data-path="{path}"]')
    s.click(f'#vault-library [data-path="{path}"]')
    return s.wait_vault(name)


def main():
    app, node, standin_main, shots = sys.argv[1:5]
    os.makedirs(shots, exist_ok=True)
    home, env = isolated_home("sv-e2e-all-on-")
    log_path = os.path.join(home, "program.log")
    vaults = os.path.join(home, "Vaults")
    first, second, broken = (os.path.join(vaults, n) for n in ("First", "Second", "Broken"))
    os.makedirs(os.path.join(first, "SARVOKETRA", "system-prompts"))
    with open(os.path.join(first, "SARVOKETRA", "system-prompts", "Editor.md"), "w", encoding="utf-8") as f:
        f.write(FIRST_PERSONA)
    for v in (first, second):
        os.makedirs(v, exist_ok=True)
        for i in range(60):
            with open(os.path.join(v, f"note-{i:03}.md"), "w", encoding="utf-8") as f:
                f.write(f"# Note {i}\n\nText of {os.path.basename(v)} for the index, number {i}.\n")
    os.makedirs(os.path.join(broken, ".sarvoketra"))
    with open(os.path.join(broken, ".sarvoketra", "vault.json"), "w", encoding="utf-8") as f:
        f.write("{ not an identity")
    # What the plain settings kept before this build: the persona and memory mode the first Vault adopts.
    data = os.path.join(home, ".local/share/io.sarvoketra.app")
    os.makedirs(data, exist_ok=True)
    with open(os.path.join(data, "sarvoketra-config.json"), "w", encoding="utf-8") as f:
        json.dump({"activePrompt": "Editor", "memoryMode": "always"}, f)
    receipts = os.path.join(data, "settings", "maintenance", "receipts.v1.json")

    standin = Standin(node, standin_main, api_key=KEY)
    port, driver = start_driver_logged(env, log_path)
    s = None
    checks = []
    check = lambda name, ok, detail="": checks.append((name, bool(ok), detail))
    try:
        s = Session(port, app)
        s.wait_text(".selector__brand", lambda t: t == "SARVOKETRA")
        s.run(HOOK_CONSOLE)
        s.run("return window.__sarvoketra_testCloud.useService(arguments[0], arguments[1]);", standin.url, KEY)
        _, opened = s.create_vault(home, "First")
        check("the first Vault opens", opened)

        # ---- each Vault its own persona and memory mode ---------------------------------------------
        shown = vault_persona(s, "Editor", "always")
        check("the first Vault adopts the persona and memory mode the plain settings kept", shown is True, shown)
        check("the adopted persona's text is shown",
              wait_for(lambda: s.run("return document.querySelector('#settings-persona-content').value;") == FIRST_PERSONA, 10))
        shoot(s, check, shots, "persona-all-on", ["#settings-persona .settings__title", "#settings-persona-content", "#settings-memory-core"])
        close_settings(s)
        check("a chat turn in the first Vault carries its persona", FIRST_PERSONA in chat_prompt(s, standin, "Who are you here?"))

        s.click("#open-library")
        s.wait_present(".library--open")
        s.answer_dialog(second)
        s.click("#library-open-local")
        check("the second Vault opens from the library", s.wait_vault("Second"))
        shown = vault_persona(s, "The Architect", "smart")
        check("the second Vault starts from The Architect in smart mode", shown is True, shown)
        architect = os.path.join(second, "SARVOKETRA", "system-prompts", "The Architect.md")
        check("The Architect's file is made in the second Vault", wait_for(lambda: os.path.exists(architect), 10))
        s.click("#settings-memory-off")
        wait_for(lambda: persona(s) == ["The Architect", "settings-memory-off"], 10)
        close_settings(s)
        check("a chat turn in the second Vault carries The Architect", DEFAULT_TEXT in chat_prompt(s, standin, "And here?"))

        check("switching back to the first Vault", library_switch(s, first, "First"))
        # The panel still shows the second Vault's conversation: a message typed into it is
        # refused with a message and stays in the composer; nothing reaches the service.
        submits = lambda: len([r for r in standin.log() if r["method"] == "POST" and "submit" in r["url"]])
        before = submits()
        s.type("#chat-composer", "Typed after the switch")
        s.click("#chat-send")
        refused = wait_for(lambda: "another Vault" in (s.text("#chat-indicator") or ""), 15)
        check("a message into the conversation of the Vault before is refused with a message", refused, s.text("#chat-indicator"))
        check("the refused message stays in the composer",
              s.run("return document.querySelector('#chat-composer').value;") == "Typed after the switch")
        time.sleep(1)
        check("nothing of it reached the service", submits() == before)
        shown = vault_persona(s, "Editor", "always")
        check("the first Vault shows its own persona and mode again", shown is True, shown)
        close_settings(s)
        check("a chat turn back in the first Vault carries its persona again", FIRST_PERSONA in chat_prompt(s, standin, "Still you?"))
        check("switching to the second Vault again", library_switch(s, second, "Second"))
        shown = vault_persona(s, "The Architect", "off")
        check("the second Vault keeps its own memory mode", shown is True, shown)
        close_settings(s)
        check("and back to the first", library_switch(s, first, "First"))

        # ---- a Vault whose identity cannot be read -------------------------------------------------
        s.click("#open-library")
        s.wait_present(".library--open")
        s.answer_dialog(broken)
        s.click("#library-open-local")
        message = s.wait_text("#vault-library .form-error", lambda t: len(t) > 0, limit=15)
        check("a Vault whose identity cannot be read stops the switch with a message", bool(message), message)
        check("the open Vault stays", s.run("return document.querySelector('#sidebar-header').dataset.vault;") == "First")
        stored = json.loads(open(os.path.join(data, "sarvoketra-config.json"), encoding="utf-8").read())
        check("the stored Vault stays the open one", stored.get("vaultPath") == first, stored.get("vaultPath"))
        s.run("document.dispatchEvent(new KeyboardEvent('keydown', {key: 'Escape', bubbles: true})); return true;")
        s.run("document.body.dispatchEvent(new MouseEvent('mousedown', {bubbles: true})); return true;")

        # ---- re-verify as a maintenance operation ------------------------------------------------------
        s.click("#open-settings")
        section(s, "privacy")
        wait_for(lambda: not s.run("return !!document.querySelector('#settings-reverify-progress');"), 60)
        # changed notes and slow embeddings, so that the run has work to show
        standin.control("/__standin/embed-delay", {"ms": 1000})
        for i in range(60):
            with open(os.path.join(first, f"note-{i:03}.md"), "a", encoding="utf-8") as f:
                f.write(f"\nA line added before the re-verify, {i}.\n")
        s.click("#settings-reverify")
        running = wait_for(lambda: s.run("return !!document.querySelector('#settings-reverify-progress');"), 15, 0.05)
        check("re-verify shows its progress", running)
        check("re-verify shows the operation's step", wait_for(lambda: s.run("return !!document.querySelector('#settings-reverify-phase');"), 15, 0.05))
        shoot(s, check, shots, "reverify-running-all-on", ["#settings-vector-index .settings__title", "#settings-reverify-progress"])
        on_disk = wait_for(lambda: os.path.exists(receipts) and '"running"' in open(receipts, encoding="utf-8").read(), 10)
        check("the running receipt is in the installation's receipt store", on_disk)
        standin.control("/__standin/embed-delay", {"ms": 0})
        done = s.wait_text("#settings-reverify-done", lambda t: len(t) > 0, limit=90)
        check("re-verify ends with a receipt", done == "Re-verify finished.", done)
        stored = json.loads(open(receipts, encoding="utf-8").read())
        codes = [(r["status"], (r.get("result") or {}).get("code")) for r in stored.get("receipts", [])]
        check("the receipt says reverified", ("succeeded", "reverified") in codes, codes)
        shoot(s, check, shots, "reverify-done-all-on", ["#settings-vector-index .settings__title", "#settings-reverify-done"])
        # a receipt store that can no longer be written: the kernel stops and refuses the next run
        with open(receipts, "w", encoding="utf-8") as f:
            f.write("[not receipts")
        wait_for(lambda: not s.run("return document.querySelector('#settings-reverify').disabled;"), 10)
        s.click("#settings-reverify")
        refused = s.wait_text("#settings-reverify-refused", lambda t: len(t) > 0, limit=15)
        check("a refused re-verify says so", bool(refused) and "kernel-unavailable" in refused, refused)
        wait_for(lambda: not s.run("return document.querySelector('#settings-reverify').disabled;"), 5)
        shoot(s, check, shots, "reverify-refused-all-on", ["#settings-vector-index .settings__title", "#settings-reverify-refused"])
        close_settings(s)
        embedded = [r for r in standin.log() if r["url"].startswith("/api/embedding/embed_text")]
        check("the re-verify's embeddings reached the stand-in", len(embedded) > 0, len(embedded))

        # ---- theme and typography follow into a detached window -----------------------------------------
        if s.run("return !!document.querySelector('[data-card=\"files\"]');"):
            s.click('[data-card="files"]')
        note = os.path.join(first, "note-000.md")
        s.wait_present(f'#file-tree [data-path="{note}"]')
        s.click(f'#file-tree [data-path="{note}"]')
        s.wait_text("#markdown-editor .cm-content", lambda t: len(t) > 0)
        s.click("#open-in-window")
        deadline, labels = time.time() + 10, []
        while time.time() < deadline and not any(l.startswith("editor-") for l in labels):
            labels = ok_value(s.call("plugin:window|get_all_windows"))[1]
            time.sleep(0.2)
        editor = next((l for l in labels if l.startswith("editor-")), None)
        check("a detached editor opens", editor, labels)
        if editor:
            detached_follows(s, editor, check)
            s.call("plugin:window|close", {"label": editor})
    except Exception as e:  # a step that could not run fails the test
        check("the scenario ran to the end", False, repr(e))
        if s:
            try:
                for line in (s.run("return window.__svConsole || [];") or [])[-40:]:
                    print("console:", line[:300])
                s.screenshot(os.path.join(shots, "all-on-error.png"), [])
            except Exception:
                pass
    finally:
        if s:
            s.close()
        stop_driver(driver)
        standin.close()
    failures = report("e2e settings all-on", checks, shots)
    if not failures:
        shutil.rmtree(home, ignore_errors=True)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
