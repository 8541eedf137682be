#!/usr/bin/env python3
"""End-to-end test of the cloud client and the Private panel in the real window.

Run under xvfb-run and dbus-run-session:  e2e_cloud.py APP NODE STANDIN_MAIN SHOT_DIR [DRAG_SOURCE]
Starts the loopback cloud stand-in and the real executable with --automation on
a temporary home folder, creates a Vault, seals a folder through the Private
panel (the marker lands on disk, the panel lists it, a screenshot is saved),
renders the XSS table through every renderer profile in the page (nothing
runs), then runs chat turns from the page against the stand-in: one that streams to
the end, and one whose stream drops mid-answer and is finished by polling. No
request the stand-in recorded carries the sealed folder's content or name, nor of its note and image reached through a
hard link in a shared folder. Files dropped from the system onto the chat panel become attachment chips without the
page loading again; a sealed note dropped through a link to the Vault is refused.
"""
import json
import os
import shutil
import urllib.parse
import subprocess
import sys
import tempfile
import time
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e_webdriver import Session, drawn_over_window, element_rect, free_port, isolated_home, report, request, start_driver, stop_driver, tiny_png  # noqa: E402

SECRET = "zebra-canary-7f3a91"
SECRET_NAME = "okapi-canary-name-52c0"
SECRET_META = "ibis-canary-meta-9d17"
SECRET_PIXELS = "lynx-canary-pixels-e4b8"

CHAT = """
const done = arguments[2];
window.__sarvoketra_testCloud.chatTurn(arguments[0], arguments[1]).then(done, (e) => done({error: String(e)}));
"""

RENDER = """
const done = arguments[1];
window.__sarvoketra_testCloud.renderInert(arguments[0]).then(done, (e) => done({error: String(e)}));
"""
XSS_TABLE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "web", "test-support", "xss-table.json")

READ = """
const done = arguments[1];
window.__sarvoketra_testCloud.readForCloud(arguments[0]).then(done, (e) => done({error: String(e)}));
"""


class Standin:
    def __init__(self, node, main, api_key="sk-e2e-key", **opts):
        self.api_key = api_key
        self.proc = subprocess.Popen([node, main, json.dumps({"apiKey": api_key, "lifetimeMs": 240000, **opts})],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.info = json.loads(self.proc.stdout.readline())
        self.url = self.info["url"]

    def control(self, path, body=None):
        data = json.dumps(body).encode() if body is not None else None
        req = urllib.request.Request(self.url + path, data=data, method="POST" if data else "GET",
                                     headers={"X-Standin-Token": self.info["controlToken"], "Content-Type": "application/json"})
        with urllib.request.urlopen(req, timeout=10) as r:
            return json.loads(r.read() or b"null")

    def log(self):
        """Every request the stand-in recorded, bodies included."""
        return self.control("/__standin/log")

    def wait_for(self, path_part, limit=15):
        """Waits until a request whose URL holds PATH_PART has reached the stand-in."""
        deadline = time.time() + limit
        while time.time() < deadline and not any(path_part in r["url"] for r in self.log()):
            time.sleep(0.2)

    def close(self):
        try:
            self.proc.stdin.close()
            self.proc.wait(timeout=10)
        except Exception:
            self.proc.kill()


def main():
    app, node, standin_main, shots = sys.argv[1:5]
    drag_source = sys.argv[5] if len(sys.argv) > 5 else None
    os.makedirs(shots, exist_ok=True)
    home, env = isolated_home("sv-e2e-cloud-")
    standin = Standin(node, standin_main)
    port, driver = start_driver(env)
    s = None
    checks = []
    check = lambda name, ok, detail="": checks.append((name, bool(ok), detail))
    try:
        s = Session(port, app)
        s.wait_text(".selector__brand", lambda t: t == "SARVOKETRA")

        # The whole program talks to the stand-in: the index drive's embeddings and reports too.
        s.run("return window.__sarvoketra_testCloud.useService(arguments[0], arguments[1]);", standin.url, "sk-e2e-key")

        # ---- a Vault with a folder to seal ------------------------------------------------
        vault, opened = s.create_vault(home, "Cloudy")
        check("the new Vault opens", opened)
        secret_dir = os.path.join(vault, "Diary")
        os.makedirs(os.path.join(secret_dir, "Old"))
        with open(os.path.join(vault, "public.md"), "w", encoding="utf-8") as f:
            f.write("# Public\n\nfine to send\n")

        # ---- the Private panel: seal the folder -------------------------------------------
        s.click('[data-card="private"]')
        s.wait_text("#private-panel", lambda t: "No private folders yet." in t)
        s.click("#private-seal")
        pick = f'#private-picker .priv__folder'
        s.wait_present(pick)
        # Drawn over the whole window, not inside the sidebar's sliding view (where it would move
        # with the view and jump when the view stops, taking a click meant for a folder).
        check("the folder picker is drawn over the window, outside the sliding view", *drawn_over_window(s, "#private-picker"))
        s.type("#private-picker .priv__filter", "dia")
        s.wait_text("#private-picker .priv__folders", lambda t: t == "Diary")
        s.click(pick)
        s.wait_text("#private-confirm", lambda t: "Seal this folder as Private?" in t)
        check("the confirmation is drawn over the window, outside the sliding view", *drawn_over_window(s, "#private-confirm"))
        s.click("#private-confirm-button")
        check("sealing writes the marker into the folder", s.wait_present("#private-panel .priv__row") and
              os.path.exists(os.path.join(secret_dir, ".sanctum")), os.listdir(secret_dir))
        row = s.wait_text("#private-panel .priv__list", lambda t: "Diary" in t)
        check("the panel lists the sealed folder relative to the Vault", row.startswith("Diary"), row)
        shown = s.screenshot(os.path.join(shots, "private-panel.png"), ["#private-panel .priv__title", "#private-panel .priv__row"])
        check("the private panel screenshot shows its text", all(ok for _, ok in shown), shown)

        # Private content arrives after the seal: the canary in text, a file name, front matter
        # and an image's bytes, then an edit and a rename while the index drive watches.
        with open(os.path.join(secret_dir, "entry.md"), "w", encoding="utf-8") as f:
            f.write(f"# Entry\n\n{SECRET}\n")
        with open(os.path.join(secret_dir, "Old", f"{SECRET_NAME}.md"), "w", encoding="utf-8") as f:
            f.write(f"---\ntitle: {SECRET_META}\n---\nbody\n")
        with open(os.path.join(secret_dir, "photo.png"), "wb") as f:
            f.write(tiny_png() + SECRET_PIXELS.encode())
        # A second name in a shared folder for the private note and the private image.
        shared = os.path.join(vault, "Shared")
        os.makedirs(shared)
        os.link(os.path.join(secret_dir, "entry.md"), os.path.join(shared, "notes.md"))
        os.link(os.path.join(secret_dir, "photo.png"), os.path.join(shared, "picture.png"))
        with open(os.path.join(secret_dir, "entry.md"), "a", encoding="utf-8") as f:
            f.write(f"more {SECRET}\n")
        os.rename(os.path.join(secret_dir, "Old", f"{SECRET_NAME}.md"), os.path.join(secret_dir, f"{SECRET_NAME}-moved.md"))
        with open(os.path.join(vault, "public.md"), "a", encoding="utf-8") as f:
            f.write("an edit outside\n")
        time.sleep(4)  # the drive's debounced watchers run

        blocked = s.run_async(READ, os.path.join(secret_dir, "entry.md"))
        check("a sealed file is refused for the cloud", blocked.get("blocked") is True and blocked.get("name") == "entry.md", blocked)
        for name in [os.path.join(secret_dir, "photo.png"), f"Diary/{SECRET_NAME}-moved.md", "Diary/../Diary/entry.md"]:
            r = s.run_async(READ, name)
            check(f"{os.path.basename(name)} in the sealed folder is refused for the cloud", r.get("blocked") is True, r)
        for name in ["Shared/notes.md", os.path.join(vault, "Shared", "picture.png")]:
            r = s.run_async(READ, name)
            check(f"{os.path.basename(name)}, a hard link to a private file, is refused for the cloud",
                  r.get("blocked") is not False and SECRET not in json.dumps(r), r)
        free = s.run_async(READ, "public.md")
        check("a public file may go to the cloud", free.get("blocked") is False and "fine to send" in free.get("content", ""), free)

        # ---- the XSS table through every profile of the renderer, in this web view ----------
        with open(XSS_TABLE, encoding="utf-8") as f:
            table = json.load(f)
        inert = s.run_async(RENDER, table)
        check("every renderer profile leaves the XSS table inert in the real web view",
              inert.get("found") == [] and inert.get("pwned") == 0 and inert.get("rendered", 0) >= len(table) * 5, inert)

        # ---- chat turns against the stand-in ------------------------------------------------
        settings = {"serverUrl": standin.url, "apiKey": "sk-e2e-key"}
        standin.control("/__standin/scenario", {"frames": [{"type": "text", "content": c} for c in ["Stream", "ed ", "answer"]],
                                                "result": {"response_text": "Streamed answer"}, "frameIntervalMs": 30})
        turn = s.run_async(CHAT, settings, "first")
        check("a chat turn streams from the stand-in", turn.get("answer") == "Streamed answer" and turn.get("chunks") == ["Stream", "ed ", "answer"], turn)

        standin.control("/__standin/scenario", {"frames": [{"type": "text", "content": c} for c in ["one ", "two ", "three ", "four"]],
                                                "result": {"response_text": "one two three four"}, "frameIntervalMs": 40,
                                                "dropStreamAtSeq": 2, "duplicateFrames": True})
        turn = s.run_async(CHAT, settings, "second")
        log = standin.control("/__standin/log")
        polls = [r["url"] for r in log if "/poll" in r["url"] and "/task-0002-" in r["url"]]
        check("a dropped stream is finished by polling from the last sequence number",
              turn.get("answer") == "one two three four" and turn.get("chunks") == ["one ", "two ", "three ", "four"]
              and polls and polls[0].endswith("/poll?since_seq=2"), (turn, polls[:3]))
        check("every request carries the bearer key", all(r["headers"].get("authorization") == "Bearer sk-e2e-key"
                                                          for r in log if r["method"] != "OPTIONS"), len(log))
        turn = s.run_async(CHAT, settings, free.get("content", ""))
        check("a public note may travel in a turn", "fine to send" in turn.get("answer", ""), turn)
        recorded = json.dumps(standin.control("/__standin/log"))
        embeds = [r for r in json.loads(recorded) if "/api/embedding/" in r["url"]]
        print(f"requests of the index drive seen by the stand-in: {len(embeds)} embedding calls")
        check("no recorded request carries the sealed folder's text, names, front matter or image",
              not any(c in recorded for c in [SECRET, SECRET_NAME, SECRET_META, SECRET_PIXELS, "Diary"])
              and "fine to send" in recorded, len(recorded))

        # ---- files dropped from the system onto the chat panel ------------------------------------
        if drag_source:
            def drop_at(path, css):
                win = request(port, "GET", f"/session/{s.sid}/window/rect")["value"]
                r = element_rect(port, s.sid, css)
                x, y = int(win["x"] + r["x"] + r["width"] / 2), int(win["y"] + r["y"] + r["height"] / 2)
                d = subprocess.run([drag_source, "file://" + urllib.parse.quote(path), str(x), str(y)], env=env,
                                   capture_output=True, text=True, timeout=30)
                return d.returncode == 0, f"{d.stdout.strip()} {d.stderr.strip()[-300:]}"

            chips = lambda: s.run("return [...document.querySelectorAll('#assistant-panel .chat-chip')].map((c) => c.textContent.replace('×', '').trim());")
            s.run("window.__svDropMark = 'still here'; return true;")
            s.type("#chat-composer", "a draft that must survive")
            outside = os.path.join(home, "Desktop", "brief.txt")
            os.makedirs(os.path.dirname(outside), exist_ok=True)
            with open(outside, "w", encoding="utf-8") as f:
                f.write("an outside brief\n")
            ok, detail = drop_at(outside, "#assistant-panel .chat__body")
            check("the system drop reaches the window", ok, detail)
            deadline = time.time() + 10
            while time.time() < deadline and "brief.txt" not in (chips() or []):
                time.sleep(0.2)
            check("a file dropped on the chat panel shows as an attachment chip", "brief.txt" in (chips() or []), chips())
            state = s.run("return {mark: window.__svDropMark || null, href: location.href,"
                          " draft: document.querySelector('#chat-composer').value};")
            check("the drop did not load the page again", state["mark"] == "still here" and state["href"].startswith("app://main/")
                  and state["draft"] == "a draft that must survive", state)
            s.screenshot(os.path.join(shots, "chat-drop.png"), ["#assistant-panel .chat-chip"])

            # A sealed note reached through a link to the Vault is judged where it really lies.
            link = os.path.join(home, "VaultLink")
            os.symlink(vault, link)
            ok, detail = drop_at(os.path.join(link, "Diary", "entry.md"), "#assistant-panel .chat__body")
            check("the drop through a link reaches the window", ok, detail)
            indicator = s.wait_text("#chat-indicator", lambda t: "Private files stay on this device" in t, limit=10)
            check("a private note dropped through a link to the Vault is refused", bool(indicator)
                  and "entry.md" not in (chips() or []), (indicator, chips()))
            check("and the page is still the same page", s.run("return window.__svDropMark === 'still here';"))

        # ---- unsealing returns the folder to normal ---------------------------------------------
        for link in ["notes.md", "picture.png"]:
            os.unlink(os.path.join(vault, "Shared", link))
        s.click("#private-panel .priv__row .priv__btn")
        s.wait_text("#private-confirm", lambda t: "Unseal this folder?" in t)
        s.screenshot(os.path.join(shots, "private-unseal.png"), ["#private-confirm .priv__card-title"])
        s.click("#private-confirm-button")
        s.wait_text("#private-panel", lambda t: "No private folders yet." in t)
        again = s.run_async(READ, os.path.join(secret_dir, "entry.md"))
        check("unsealing removes the marker and the folder is no longer private",
              not os.path.exists(os.path.join(secret_dir, ".sanctum")) and again.get("private") is False, again.get("private"))
    except Exception as e:  # a failed step fails the test with what it saw so far
        check("the run completes", False, repr(e))
    finally:
        if s:
            s.close()
        stop_driver(driver)
        standin.close()
    failures = report("e2e cloud", checks, shots)
    if not failures:
        shutil.rmtree(home, ignore_errors=True)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
