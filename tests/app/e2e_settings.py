#!/usr/bin/env python3
"""End-to-end test of the settings centre in the real window against the cloud stand-in.

Run under xvfb-run and with_keyring.sh (a D-Bus session with an unlocked test keyring):
    e2e_settings.py APP NODE STANDIN_MAIN SHOT_DIR
The stand-in accepts one API key. A refused key stays OFFLINE and reaches neither the
credential store, the settings file nor a log; the good key turns ONLINE and is kept in the
credential store. Personas are added, chosen, edited and deleted, and their files appear in
SARVOKETRA/system-prompts; a chat turn carries the active persona as its system prompt, and a
persona in a private folder appears in no request. Re-verify starts the index run and shows its
progress. The factory reset keeps the theme and puts the typography back to 17 and 1.5.
Screenshots in English and Korean: the overview, Connection in each status, Persona with the
add dialog and the reset dialog.
"""
import json
import os
import shutil
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e_cloud import Standin  # noqa: E402
from e2e_webdriver import Session, free_port, isolated_home, ok_value, report, request, stop_driver  # noqa: E402

GOOD_KEY = "sk-good-settings-key-4f1c"
BAD_KEY = "sk-refused-settings-key-9a2e"
PERSONA_TEXT = "You are the careful Editor of this Vault."
PRIVATE_CANARY = "heron-persona-canary-61d3"
DEFAULT_TEXT = ("You are The Architect, an elite AI advisor operating within the Sarvoketra system. "
                "You speak with precision, clarity, and strategic depth.")

# Every console line of the page, kept for the look at the end.
HOOK_CONSOLE = """
if (!window.__svConsole) {
  window.__svConsole = [];
  for (const level of ['log', 'info', 'warn', 'error', 'debug']) {
    const original = console[level].bind(console);
    console[level] = (...args) => {
      try { window.__svConsole.push(args.map((a) => (a instanceof Error ? a.message : typeof a === 'string' ? a : JSON.stringify(a))).join(' ')); } catch (e) {}
      original(...args);
    };
  }
}
return true;
"""


def start_driver_logged(env, log_path):
    """WebKitWebDriver (and the program it starts) writing its output into LOG_PATH."""
    port = free_port()
    log = open(log_path, "wb")
    driver = subprocess.Popen(["WebKitWebDriver", f"--port={port}"], env=env, stdout=log, stderr=subprocess.STDOUT)
    for _ in range(100):
        try:
            request(port, "GET", "/status", timeout=2)
            break
        except OSError:
            time.sleep(0.1)
    return port, driver


def wait_for(test, limit=10, step=0.1):
    deadline = time.time() + limit
    while time.time() < deadline:
        v = test()
        if v:
            return v
        time.sleep(step)
    return test()


def set_value(s, css, value):
    s.run("""const el = document.querySelector(arguments[0]);
        const proto = el instanceof HTMLSelectElement ? HTMLSelectElement.prototype
          : el instanceof HTMLTextAreaElement ? HTMLTextAreaElement.prototype : HTMLInputElement.prototype;
        Object.getOwnPropertyDescriptor(proto, 'value').set.call(el, arguments[1]);
        el.dispatchEvent(new Event(el instanceof HTMLSelectElement ? 'change' : 'input', { bubbles: true }));
        return true;""", css, value)


def settle(s, css, limit=10):
    """Waits until the control can be used (a persona operation under way disables it)."""
    return wait_for(lambda: s.run("const e = document.querySelector(arguments[0]); return !!e && !e.disabled;", css), limit)


def choose(s, css, value):
    settle(s, css)
    set_value(s, css, value)


def section(s, name):
    s.click(f"#settings-nav-{name}")
    s.wait_present(f"#settings-section-{name}")


def status(s):
    return s.run("const e = document.querySelector('#settings-key-status'); return e && e.dataset.status;")


def stored_key(s):
    ok, v = ok_value(s.call("plugin:secrets|get_api_key"))
    return v if ok else None


def config(home):
    path = os.path.join(home, ".local/share/io.sarvoketra.app/sarvoketra-config.json")
    try:
        with open(path, encoding="utf-8") as f:
            return f.read()
    except OSError:
        return ""


def runs_ended(vault):
    """Whether every run the Vault records for the Dodi (each chat turn is one) says how it ended."""
    folder = os.path.join(vault, ".sarvoketra", "conduit", "flow")
    try:
        records = [json.load(open(os.path.join(folder, n), encoding="utf-8")) for n in os.listdir(folder) if n.endswith(".json")]
    except (OSError, ValueError):  # not there yet, or being written
        return False
    return bool(records) and all(r.get("completion_kind") for r in records)


# The card home's motion: running animations of its sliding view, running tasks listed on the Dodi
# card, where the Settings link is and how tall the home is.
HOME_MOTION = """
const home = document.querySelector('#card-home'), link = document.querySelector('#open-settings');
if (!home || !link) return null;
return [home.closest('.slide').getAnimations().length, document.querySelectorAll('[data-card="flow"] .card__detail').length,
        Math.round(link.getBoundingClientRect().top), Math.round(home.getBoundingClientRect().height)];
"""


def open_settings(s, vault=None):
    """Clicks the card home's Settings link once the home has stopped changing. The link is the home's
    last row, below the fold of a 900-pixel window, so the driver scrolls it into view first; while a
    chat turn's run is listed on the Dodi card that card is one line taller, and the home slides back
    in when a view closes: a press taken between the scroll and such a change lands beside the link.
    After a chat turn (`vault` given) the turn's run must have ended in the Vault's records first."""
    if vault:
        wait_for(lambda: runs_ended(vault), 15)
    last, still, deadline = None, 0, time.time() + 15
    while still < 3 and time.time() < deadline:
        now = s.run(HOME_MOTION)
        still = still + 1 if now and now == last and now[0] == 0 and now[1] == 0 else 0
        last = now
        time.sleep(0.15)
    s.click("#open-settings")


def shoot(s, check, shots, name, text_css):
    shown = s.screenshot(os.path.join(shots, f"{name}.png"), text_css)
    check(f"the {name} screenshot shows its text", all(ok for _, ok in shown), shown)


def main():
    app, node, standin_main, shots = sys.argv[1:5]
    os.makedirs(shots, exist_ok=True)
    home, env = isolated_home("sv-e2e-settings-")
    log_path = os.path.join(home, "program.log")
    standin = Standin(node, standin_main, api_key=GOOD_KEY)
    port, driver = start_driver_logged(env, log_path)
    s = None
    checks = []
    check = lambda name, ok, detail="": checks.append((name, bool(ok), detail))
    try:
        s = Session(port, app)
        s.wait_text(".selector__brand", lambda t: t == "SARVOKETRA")
        s.run(HOOK_CONSOLE)
        s.run("return window.__sarvoketra_testCloud.useService(arguments[0], '');", standin.url)
        vault, opened = s.create_vault(home, "Personas")
        check("the new Vault opens", opened)
        for i in range(240):
            with open(os.path.join(vault, f"note-{i:03}.md"), "w", encoding="utf-8") as f:
                f.write(f"# Note {i}\n\nSome text for the index, number {i}.\n")
        prompts = os.path.join(vault, "SARVOKETRA", "system-prompts")

        # ---- the overview ---------------------------------------------------------------
        open_settings(s)
        check("the settings centre opens on the overview", s.wait_present("#settings-overview"))
        vault_name = s.text("#settings-current-vault")
        check("the overview names the current Vault", vault_name == "Personas", vault_name)
        shoot(s, check, shots, "overview-en", ["#settings-centre .settings__brand", "#settings-overview .settings-overview__title", "#settings-card-account"])
        set_value(s, "#settings-search", "spell")
        nav = s.run("return [...document.querySelectorAll('.settings__nav-item')].map((e) => e.id);")
        check("searching 'spell' leaves only the Editor section", nav == ["settings-nav-editor"], nav)
        set_value(s, "#settings-search", "no such setting at all")
        check("a search without a match says so", s.wait_text("#settings-search-empty", lambda t: t == "No matching settings") == "No matching settings")
        set_value(s, "#settings-search", "")

        # ---- Connection: a refused key, then the good one -----------------------------------
        section(s, "account")
        check("with no key the status is OFFLINE", wait_for(lambda: status(s) == "offline"), status(s))
        shoot(s, check, shots, "connection-offline-en", ["#settings-connection .settings__title", "#settings-key-status"])
        s.type("#settings-api-key", BAD_KEY)
        check("a changed key shows VALIDATING", status(s) == "validating", status(s))
        shoot(s, check, shots, "connection-validating-en", ["#settings-key-status"])
        check("the refused key ends OFFLINE", wait_for(lambda: status(s) == "offline", 10), status(s))
        check("the refused key is not in the credential store", not stored_key(s), stored_key(s))
        set_value(s, "#settings-api-key", "")
        s.type("#settings-api-key", GOOD_KEY)
        check("the good key turns ONLINE", wait_for(lambda: status(s) == "online", 10), status(s))
        shoot(s, check, shots, "connection-online-en", ["#settings-key-status"])
        check("the good key reaches the credential store", stored_key(s) == GOOD_KEY, stored_key(s))
        ok, where = ok_value(s.call("plugin:secrets|key_storage"))
        check("the key is kept in the system's credential store", ok and where.get("storage") == "credential-store", where)
        checks_of_key = [r for r in standin.log() if r["url"].endswith("/check_key")]
        check("each check is a POST with the bearer header and no body",
              checks_of_key and all(r["method"] == "POST" and r["body"] == "" and r["headers"].get("authorization", "").startswith("Bearer ")
                                    and r["headers"].get("content-type") == "application/json" for r in checks_of_key),
              [(r["method"], r["body"], r["headers"].get("content-type")) for r in checks_of_key])
        sent = [r["headers"].get("authorization") for r in checks_of_key]
        check("only the last typed values were checked (no check per keystroke)",
              sent.count(f"Bearer {GOOD_KEY}") == 1 and sent.count(f"Bearer {BAD_KEY}") == 1, sent)

        # ---- Persona: add, choose, edit, delete ------------------------------------------------
        section(s, "memory")
        architect = os.path.join(prompts, "The Architect.md")
        check("opening the section makes the persona folder with The Architect",
              wait_for(lambda: os.path.exists(architect), 10) and open(architect, encoding="utf-8").read() == DEFAULT_TEXT)
        settle(s, "#settings-persona-select")
        check("the delete button is hidden while only one persona exists", not s.run("return !!document.querySelector('#settings-persona-delete');"))
        settle(s, "#settings-persona-add")
        s.click("#settings-persona-add")
        s.wait_present("#settings-add-prompt")
        s.type("#settings-add-prompt-name", "Edi/tor")
        s.type("#settings-add-prompt-content", "You edit.")
        shoot(s, check, shots, "persona-add-en", ["#settings-add-prompt-title", "#settings-add-prompt .settings__hint", "#settings-add-prompt-save"])
        s.click("#settings-add-prompt-save")
        editor = os.path.join(prompts, "Editor.md")
        check("adding 'Edi/tor' writes Editor.md with its text", wait_for(lambda: os.path.exists(editor)) and open(editor, encoding="utf-8").read() == "You edit.")
        check("the new persona becomes active", wait_for(lambda: s.run("return document.querySelector('#settings-persona-select').value;") == "Editor"))
        check("the choice is kept under activePrompt", wait_for(lambda: '"activePrompt": "Editor"' in config(home) or '"activePrompt":"Editor"' in config(home)))
        choose(s, "#settings-persona-select", "The Architect")
        check("choosing a persona shows its text",
              wait_for(lambda: s.run("return document.querySelector('#settings-persona-content').value;") == DEFAULT_TEXT))
        choose(s, "#settings-persona-select", "Editor")
        wait_for(lambda: s.run("return document.querySelector('#settings-persona-content').value;") == "You edit.")
        settle(s, "#settings-persona-content")
        s.run("document.querySelector('#settings-persona-content').focus(); return true;")
        set_value(s, "#settings-persona-content", PERSONA_TEXT)
        s.run("document.querySelector('#settings-persona-content').blur(); return true;")
        check("editing the text saves the persona's file", wait_for(lambda: open(editor, encoding="utf-8").read() == PERSONA_TEXT), open(editor, encoding="utf-8").read())
        shoot(s, check, shots, "persona-en", ["#settings-persona .settings__title", "#settings-persona-content", "#settings-memory-core"])
        settle(s, "#settings-persona-add")
        s.click("#settings-persona-add")
        s.type("#settings-add-prompt-name", "Scratch")
        s.click("#settings-add-prompt-save")
        scratch = os.path.join(prompts, "Scratch.md")
        wait_for(lambda: os.path.exists(scratch))
        wait_for(lambda: s.run("return document.querySelector('#settings-persona-select').value;") == "Scratch")
        check("a persona added with no text gets the default text", open(scratch, encoding="utf-8").read() == DEFAULT_TEXT)
        settle(s, "#settings-persona-delete")
        s.click("#settings-persona-delete")
        check("deleting removes the file", wait_for(lambda: not os.path.exists(scratch)))
        active = wait_for(lambda: s.run("return document.querySelector('#settings-persona-select').value;") == "Editor")
        check("after deleting, the first remaining persona is active", active, s.run("return document.querySelector('#settings-persona-select').value;"))
        choose(s, "#settings-persona-select", "Editor")
        wait_for(lambda: s.run("return document.querySelector('#settings-persona-content').value;") == PERSONA_TEXT)
        files = sorted(os.listdir(prompts))
        check("the persona folder holds the personas as Markdown files", [f for f in files if f.endswith(".md")] == ["Editor.md", "The Architect.md"], files)
        s.click("#settings-memory-off")
        check("the memory mode is kept under memoryMode", wait_for(lambda: '"memoryMode": "off"' in config(home) or '"memoryMode":"off"' in config(home)))
        s.click("#settings-memory-smart")

        # ---- a chat turn carries the active persona -----------------------------------------------
        s.click("#settings-close")
        standin.control("/__standin/scenario", {"status": "done", "frames": [{"type": "text", "content": "Hello."}],
                                                "result": {"outcome": "completed", "response_text": "Hello.", "tool_requests": []}})
        s.type("#chat-composer", "Who are you?")
        s.click("#chat-send")
        s.wait_text("#assistant-panel .chat-msg--assistant:last-child .chat-answer__text", lambda t: "Hello." in t, limit=30)
        subs = [json.loads(r["body"]) for r in standin.log() if r["method"] == "POST" and "submit" in r["url"]]
        params = subs[-1].get("params", {}) if subs else {}
        check("the chat turn carries the active persona as its system prompt", PERSONA_TEXT in (params.get("system_prompt") or ""),
              (params.get("system_prompt") or "")[:120])

        # ---- a persona in a private folder leaves in no request -------------------------------------
        open_settings(s, vault)
        section(s, "memory")
        settle(s, "#settings-persona-add")
        s.click("#settings-persona-add")
        s.type("#settings-add-prompt-name", "Confidant")
        s.type("#settings-add-prompt-content", f"You keep {PRIVATE_CANARY}.")
        s.click("#settings-add-prompt-save")
        wait_for(lambda: s.run("return document.querySelector('#settings-persona-select').value;") == "Confidant")
        s.click("#settings-close")
        s.click('[data-card="private"]')
        s.wait_text("#private-panel", lambda t: "No private folders yet." in t)
        s.click("#private-seal")
        s.wait_present("#private-picker .priv__folder")
        s.type("#private-picker .priv__filter", "system-prompts")
        picked = s.wait_text("#private-picker .priv__folders", lambda t: t == "system-prompts")
        s.click("#private-picker .priv__folder")
        check("the persona folder can be sealed", picked == "system-prompts", picked)
        s.wait_text("#private-confirm", lambda t: "Seal this folder as Private?" in t)
        s.click("#private-confirm-button")
        check("sealing marks the persona folder", wait_for(lambda: os.path.exists(os.path.join(prompts, ".sanctum")), 10))
        s.click("#sidebar-header > button.icon-btn:first-child")
        open_settings(s)
        section(s, "memory")
        check("the persona section says why the persona is not sent", s.wait_present("#settings-persona-private", 10))
        shoot(s, check, shots, "persona-private-en", ["#settings-persona-private"])
        s.click("#settings-close")
        standin.control("/__standin/scenario", {"status": "done", "frames": [{"type": "text", "content": "Fine."}],
                                                "result": {"outcome": "completed", "response_text": "Fine.", "tool_requests": []}})
        s.type("#chat-composer", "Anything new?")
        s.click("#chat-send")
        s.wait_text("#assistant-panel .chat-msg--assistant:last-child .chat-answer__text", lambda t: "Fine." in t, limit=30)
        recorded = json.dumps(standin.log())
        check("the private persona's text appears in no request", PRIVATE_CANARY not in recorded)

        # ---- re-verify the vector index ----------------------------------------------------------------
        open_settings(s, vault)
        section(s, "privacy")
        idle = wait_for(lambda: not s.run("return !!document.querySelector('#settings-reverify-progress');"), 60)
        check("no index run is under way before re-verify", idle)
        s.click("#settings-reverify")
        busy = s.run("const b = document.querySelector('#settings-reverify'); return [b.disabled, b.textContent];")
        check("the button is busy while it runs", busy[0] is True and "Re-verifying" in busy[1], busy)
        shown = wait_for(lambda: s.run("return !!document.querySelector('#settings-reverify-progress');"), 10, 0.02)
        check("re-verify shows the index run's progress", shown)
        shoot(s, check, shots, "reverify-en", ["#settings-vector-index .settings__title", "#settings-reverify"])
        check("the run ends and its progress goes", wait_for(lambda: not s.run("return !!document.querySelector('#settings-reverify-progress');"), 60))

        # ---- the same screens in Korean ---------------------------------------------------------------------
        section(s, "language")
        set_value(s, "#settings-ui-locale", "ko")
        s.wait_text("#settings-centre .settings__brand-title", lambda t: t == "\uc124\uc815")
        section(s, "overview")
        shoot(s, check, shots, "overview-ko", ["#settings-centre .settings__brand", "#settings-overview .settings-overview__title", "#settings-card-account"])
        section(s, "account")
        wait_for(lambda: status(s) == "online", 10)
        shoot(s, check, shots, "connection-online-ko", ["#settings-key-status"])
        set_value(s, "#settings-api-key", "")
        wait_for(lambda: status(s) == "offline")
        shoot(s, check, shots, "connection-offline-ko", ["#settings-key-status"])
        s.type("#settings-api-key", BAD_KEY)
        shoot(s, check, shots, "connection-validating-ko", ["#settings-key-status"])
        wait_for(lambda: status(s) == "offline", 10)
        set_value(s, "#settings-api-key", "")
        s.type("#settings-api-key", GOOD_KEY)
        check("the good key turns ONLINE again", wait_for(lambda: status(s) == "online", 10))
        section(s, "editor")
        shoot(s, check, shots, "editor-ko", ["#settings-typography .settings__title", "#settings-font-size"])
        section(s, "memory")
        settle(s, "#settings-persona-add")
        s.click("#settings-persona-add")
        s.wait_present("#settings-add-prompt")
        shoot(s, check, shots, "persona-add-ko", ["#settings-add-prompt-title", "#settings-add-prompt .settings__hint"])
        s.click("#settings-add-prompt-cancel")
        section(s, "advanced")
        s.click("#settings-factory-reset")
        s.wait_present("#settings-reset-dialog")
        shoot(s, check, shots, "reset-ko", ["#settings-reset-title", "#settings-reset-dialog .settings-dialog__text"])
        s.click("#settings-reset-cancel")
        section(s, "language")
        set_value(s, "#settings-ui-locale", "en")
        s.wait_text("#settings-centre .settings__brand-title", lambda t: t == "Settings")

        # ---- the factory reset ----------------------------------------------------------------------------------
        section(s, "appearance")
        s.click("#settings-theme-light")
        section(s, "editor")
        set_value(s, "#settings-font-size", "20")
        set_value(s, "#settings-line-height", "1.8")
        wait_for(lambda: '"editorLineHeight": 1.8' in config(home) or '"editorLineHeight":1.8' in config(home))
        section(s, "advanced")
        s.click("#settings-factory-reset")
        s.wait_present("#settings-reset-dialog")
        shoot(s, check, shots, "reset-en", ["#settings-reset-title", "#settings-reset-dialog .settings-dialog__text", "#settings-reset-confirm"])
        s.click("#settings-reset-confirm")
        check("the reset dialog closes when done", wait_for(lambda: not s.run("return !!document.querySelector('#settings-reset-dialog');"), 15))
        stored = json.loads(config(home) or "{}")
        check("the factory reset keeps the theme and sets font size 17, line height 1.5",
              stored.get("theme") == "light" and stored.get("editorFontSize") == 17 and stored.get("editorLineHeight") == 1.5
              and stored.get("editorSpellCheck") is False,
              {k: stored.get(k) for k in ("theme", "editorFontSize", "editorLineHeight", "editorSpellCheck")})
        check("the factory reset puts back the persona and memory mode",
              stored.get("activePrompt") == "The Architect" and stored.get("memoryMode") == "smart" and stored.get("nightWatchSchedule") == "04:00",
              {k: stored.get(k) for k in ("activePrompt", "memoryMode", "nightWatchSchedule")})
        check("the window stays light", s.run("return document.documentElement.dataset.theme;") == "light")
        check("the factory reset clears the key from the credential store", not stored_key(s), stored_key(s))
        section(s, "appearance")
        s.click("#settings-theme-dark")

        # ---- the keys never went where they must not ---------------------------------------------------------
        console = s.run("return window.__svConsole || [];")
        with open(log_path, "rb") as f:
            program_log = f.read().decode("utf-8", "replace")
        text = config(home)
        check("the refused key is in no log and not in the settings file",
              BAD_KEY not in program_log and not any(BAD_KEY in line for line in console) and BAD_KEY not in text)
        check("the good key is in no log and not in the settings file",
              GOOD_KEY not in program_log and not any(GOOD_KEY in line for line in console) and GOOD_KEY not in text)
    except Exception as e:  # a step that could not run fails the test
        check("the scenario ran to the end", False, repr(e))
        if s:
            try:
                s.screenshot(os.path.join(shots, "settings-error.png"), [])
            except Exception:
                pass
    finally:
        if s:
            s.close()
        stop_driver(driver)
        standin.close()
    failures = report("e2e settings", checks, shots)
    if not failures:
        shutil.rmtree(home, ignore_errors=True)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
