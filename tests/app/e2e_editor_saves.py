#!/usr/bin/env python3
"""The editor's saves under the Vault's write rules, in the real window.

Run under xvfb-run and dbus-run-session:  e2e_editor_saves.py APP INVOKE SHOT_DIR
An open note without unsaved edits follows a change on disk. A save whose note
changed on disk since it was read writes nothing: the user's text stays, a
notice offers to reload the note or save over it (screenshot saved). A note
with a second name (a hard link) is refused when opened and when saved. Then
two headless hosts (sarvoketra-invoke, each its own process) race the
assistant's write against the window's editor save for many rounds: each round
has one winner and the note holds the winner's bytes.
"""
import hashlib
import json
import os
import shutil
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e_webdriver import Session, disk, isolated_home, report, start_driver, stop_driver, type_at_end, wait_disk, wait_for  # noqa: E402

ROUNDS = 12
FLUSH = "const done = arguments[0]; window.__sarvoketra_testEditor.flush().then(done, (e) => done({error: String(e)}));"
TEXT = "return window.__sarvoketra_testEditor.text();"


class Host:
    """A headless command host on the Vault, with homes of its own."""

    def __init__(self, invoke, vault, home, name):
        env = dict(os.environ)
        for var, sub in [("HOME", ""), ("XDG_DATA_HOME", "data"), ("XDG_CACHE_HOME", "cache"), ("XDG_CONFIG_HOME", "config")]:
            env[var] = os.path.join(home, f"host-{name}", sub)
            os.makedirs(env[var], exist_ok=True)
        self.proc = subprocess.Popen([invoke, "--authorize", vault], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, env=env)
        self.next = 0

    def send(self, cmd, args):
        self.next += 1
        self.proc.stdin.write(json.dumps({"id": self.next, "cmd": cmd, "args": args}) + "\n")
        self.proc.stdin.flush()

    def receive(self):
        return json.loads(self.proc.stdout.readline())

    def call(self, cmd, args):
        self.send(cmd, args)
        return self.receive()

    def close(self):
        try:
            self.proc.stdin.close()
            self.proc.wait(timeout=10)
        except Exception:
            self.proc.kill()


def write(path, text):
    """Another program's save: a new file renamed over the note."""
    tmp = path + ".other-program"
    with open(tmp, "w", encoding="utf-8") as f:
        f.write(text)
    os.rename(tmp, path)


def revision(text):
    return "sha256:" + hashlib.sha256(text.encode()).hexdigest()


def open_note(s, path):
    row = f'#file-tree [data-path="{path}"]'
    if not s.wait_present(row, 20):
        raise AssertionError(f"{path} is not in the tree")
    s.click(row)


def main():
    app, invoke, shots = sys.argv[1:4]
    os.makedirs(shots, exist_ok=True)
    home, env = isolated_home("sv-e2e-editor-saves-")
    port, driver = start_driver(env)
    s = None
    hosts = []
    checks = []
    check = lambda name, ok, detail="": checks.append((name, bool(ok), detail))
    try:
        s = Session(port, app)
        s.wait_text(".selector__brand", lambda t: t == "SARVOKETRA")
        vault, opened = s.create_vault(home, "Saves")
        check("the new Vault opens", opened and s.wait_present("#card-home"))
        note = os.path.join(vault, "Draft.md")
        write(note, "# Draft\n\nfirst line\n")
        s.click('[data-card="files"]')
        open_note(s, note)
        s.wait_text("#markdown-editor .cm-content", lambda t: "first line" in t)

        # ---- an open note without unsaved edits follows the disk -------------------------------
        write(note, "# Draft\n\nfirst line\nadded by another program\n")
        check("an open note without unsaved edits reloads when it changes on disk",
              wait_for(lambda: "added by another program" in (s.run(TEXT) or ""), 10), s.run(TEXT))

        # ---- a save after an outside change writes nothing, and the notice shows ----------------
        type_at_end(s, " typed here")
        outside = "# Draft\n\nrewritten by another program\n"
        write(note, outside)
        shown = s.wait_present("#editor-conflict", 10)
        check("a save after an outside change shows the notice", shown)
        check("the save wrote nothing: the note holds the other program's bytes", disk(note) == outside, disk(note))
        check("the editor keeps the user's text", "typed here" in s.text("#markdown-editor .cm-content"), s.text("#markdown-editor .cm-content"))
        # The line "added by another program" was followed from the disk before the user
        # typed; the change that came after the typing is never put into the editor.
        check("the editor holds the user's text and nothing of the later outside change",
              s.run(TEXT) == "# Draft\n\nfirst line\nadded by another program\n typed here" or
              ("typed here" in (s.run(TEXT) or "") and "rewritten by another program" not in (s.run(TEXT) or "")), s.run(TEXT))
        check("the save status says the note is not saved", s.text("#save-status") == "Not saved", s.text("#save-status"))
        shot = s.screenshot(os.path.join(shots, "editor-conflict.png"), ["#editor-conflict .md__conflict-text", "#editor-conflict-reload"])
        check("the notice screenshot shows its text and buttons", all(ok for _, ok in shot), shot)

        s.click("#editor-conflict-overwrite")
        check("saving over it writes the user's text", wait_disk(note, lambda t: "typed here" in t), disk(note))
        check("the notice goes once the note is saved", wait_for(lambda: not s.run("return !!document.querySelector('#editor-conflict');"), 5))

        type_at_end(s, " and more")
        write(note, "# Draft\n\nthe other program again\n")
        check("a second outside change stops the next save too", s.wait_present("#editor-conflict", 10))
        s.click("#editor-conflict-reload")
        check("reloading shows the note as it is on disk and drops the unsaved text",
              wait_for(lambda: s.run(TEXT) == "# Draft\n\nthe other program again\n" and
                       not s.run("return !!document.querySelector('#editor-conflict');"), 5),
              (s.run(TEXT), s.text("#markdown-editor .cm-content"), s.text("#save-status")))
        time.sleep(1.5)
        check("a reload writes nothing", disk(note) == "# Draft\n\nthe other program again\n", disk(note))

        # ---- a note with a second name is refused by the open and by the save -------------------
        os.makedirs(os.path.join(vault, "Shared"))
        write(os.path.join(vault, "Shared", "original.md"), "kept apart\n")
        linked = os.path.join(vault, "Second name.md")
        os.link(os.path.join(vault, "Shared", "original.md"), linked)
        open_note(s, linked)
        check("opening a hard-linked note is refused", s.wait_present("#editor-refused", 10) and
              "kept apart" not in (s.text("#markdown-editor .cm-content") or ""), s.text("#markdown-editor"))
        plain = os.path.join(vault, "Plain.md")
        write(plain, "plain\n")
        open_note(s, plain)
        s.wait_text("#markdown-editor .cm-content", lambda t: "plain" in t)
        os.link(plain, os.path.join(vault, "Shared", "alias.md"))
        type_at_end(s, " edited")
        s.run_async(FLUSH)
        check("saving a note that gained a second name is refused and writes nothing",
              s.wait_present("#editor-refused", 5) and disk(plain) == "plain\n", disk(plain))
        os.unlink(os.path.join(vault, "Shared", "alias.md"))

        # ---- two headless hosts and the window race for many rounds --------------------------------
        race = os.path.join(vault, "Race.md")
        write(race, "round start\n")
        open_note(s, race)
        s.wait_text("#markdown-editor .cm-content", lambda t: "round start" in t)
        hosts = [Host(invoke, vault, home, n) for n in ("a", "b")]
        for h in hosts:
            vp = {"vaultPath": vault}
            for cmd, args in [("sanctum_registry_load", vp), ("cfp_begin_sanctum_rebind", vp),
                              ("cfp_refresh_sanctum_roots", {"vaultPath": vault, "generation": 1})]:
                reply = h.call(cmd, args)
                if "ok" not in reply:
                    raise AssertionError(f"host start: {cmd}: {reply}")
        winners, outcomes = [], []
        for n in range(ROUNDS):
            seed = f"round {n}\n"
            write(race, seed)
            if not wait_for(lambda: s.run(TEXT) == seed, 10):
                raise AssertionError(f"round {n}: the editor did not follow the disk: {s.run(TEXT)!r}")
            type_at_end(s, "W")
            for who, h in zip("AB", hosts):
                h.send("vault_write_for_ai", {"vaultPath": vault, "request": {
                    "path": "Race.md", "content": f"by host {who}\n", "operation": "replace_existing",
                    "expected_revision": revision(seed), "vault_context": {"namespace": "master"}}})
            typed = s.run_async(FLUSH)
            replies = [h.receive() for h in hosts]
            lost = wait_for(lambda: s.run("return !!document.querySelector('#editor-conflict');"), 1)
            won = [("A", "ok" in replies[0], "by host A\n"), ("B", "ok" in replies[1], "by host B\n"), ("window", not lost, typed)]
            round_winners = [w for w in won if w[1]]
            on_disk = disk(race)
            ok = len(round_winners) == 1 and on_disk == round_winners[0][2]
            outcomes.append(ok)
            winners.append(round_winners[0][0] if round_winners else "none")
            if not ok:
                check(f"round {n} has one winner whose bytes the note holds", False, (replies, lost, typed, on_disk))
            if lost:
                s.click("#editor-conflict-reload")
                wait_for(lambda: s.run(TEXT) == on_disk, 5)
        print(f"race winners over {ROUNDS} rounds: " + ", ".join(f"{w}={winners.count(w)}" for w in ("A", "B", "window")))
        check(f"each of {ROUNDS} rounds of the race has one winner and the note holds its bytes", all(outcomes), winners)
    except Exception as e:  # a failed step fails the test with what it saw so far
        check("the run completes", False, repr(e))
    finally:
        for h in hosts:
            h.close()
        if s:
            s.close()
        stop_driver(driver)
    failures = report("e2e editor saves", checks, shots)
    if not failures:
        shutil.rmtree(home, ignore_errors=True)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
