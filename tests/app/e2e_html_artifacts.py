"""End-to-end test of HTML artifacts in the real window against the cloud stand-in.

Run under xvfb-run and dbus-run-session:  e2e_html_artifacts.py APP NODE STANDIN_MAIN SHOT_DIR
Runs the rendered quality gate in the window on fixture pages: one that passes, one
that throws, one that tries to reach the application page, the bridge and the
network (nothing it tries may land), and one with an external resource that waits
for consent. Then the assistant writes a page into the Vault: its card shows the
gate's verdict, the Vault's ledger keeps it, and the card opens the page's artifact
canvas in an editor tab (preview, source, a public link minted and revoked); consent
to a web font in the canvas reruns the gate; a page that throws shows the card's fail
group, whose "View issues" and "Open source" work.
"""
import json
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e_cloud import Standin  # noqa: E402
from e2e_webdriver import Session, isolated_home, report, start_driver, stop_driver  # noqa: E402
from html_fixtures import EXTERNAL, PASSING, THROWING, escaping, navigating  # noqa: E402

CONFIGURE = "window.__sarvoketra_testDrive.configure(arguments[0]); return true;"
GATE = "const done = arguments[2]; window.__sarvoketraHtmlGate(arguments[0], arguments[1]).then(done, (e) => done({thrown: String(e)}));"
LAST_ASSISTANT = "#assistant-panel .chat-msg--assistant:last-child"
LAST_ANSWER = f"{LAST_ASSISTANT} .chat-answer__text"


def read_ledger(path):
    try:
        with open(path, encoding="utf-8") as f:
            return json.load(f).get("artifacts", {})
    except (OSError, ValueError):
        return {}


def write_turn(standin, call_id, path, content, first, last):
    """The next turn: the model writes `path`, then answers `last`."""
    standin.control("/__standin/scenario", [
        {"status": "requires_action", "frames": [{"type": "text", "content": first}],
         "result": {"outcome": "requires_action", "response_text": first, "tool_requests": [
             {"call_id": call_id, "capability_id": "sarv.vault.write",
              "arguments": {"path": path, "content": content, "operation": "create_new"}}]}},
        {"status": "done", "frames": [{"type": "text", "content": last}],
         "result": {"outcome": "completed", "response_text": last, "tool_requests": []}},
    ])


def send(s, text):
    s.type("#chat-composer", text)
    s.click("#chat-send")
    approve = '#assistant-panel .chat-msg:last-child .confirm-card [data-option="approve"]'
    if s.wait_present(approve, limit=30):
        s.click(approve)


def wait_card(s, want, limit=40):
    try:
        return s.wait_text(f"{LAST_ASSISTANT} .chat-output--html .chat-output__badge", want, limit=limit)
    except AssertionError:
        return s.run("return document.querySelector('#assistant-panel').innerText;")


def open_card(s, button, shows):
    """Clicks the last card's button until `shows` is there (the card may be re-rendered under the click)."""
    for _ in range(3):
        s.click(f"{LAST_ASSISTANT} .chat-output--html {button}")
        if s.wait_present(shows, limit=5):
            return True
    return False


def main():
    app, node, standin_main, shots = sys.argv[1:5]
    os.makedirs(shots, exist_ok=True)
    home, env = isolated_home("sv-e2e-html-")
    standin = Standin(node, standin_main)
    port, driver = start_driver(env)
    s = None
    checks = []
    check = lambda name, ok, detail="": checks.append((name, bool(ok), detail))
    codes = lambda r: sorted({i["code"] for i in r.get("issues", [])}) if isinstance(r, dict) else r
    try:
        s = Session(port, app)
        s.wait_text(".selector__brand", lambda t: t == "SARVOKETRA")
        s.run(CONFIGURE, {"serverUrl": standin.url, "apiKey": "sk-e2e-key"})
        vault, opened = s.create_vault(home, "Pages")
        check("the new Vault opens", opened)
        standin.wait_for("/api/foundry/manifest")
        time.sleep(0.5)

        # ---- the gate on fixture pages in the window -----------------------------------
        r = s.run_async(GATE, PASSING, False)
        check("a sound page passes the gate", r.get("status") == "pass" and "console_error" not in codes(r), r)
        r = s.run_async(GATE, THROWING, False)
        # The frame's origin is opaque, so the web view reports its errors without their text.
        check("a page that throws fails with console_error", r.get("status") == "fail" and codes(r) == ["console_error"], r)
        check("the error shows at every width and theme",
              len({(i.get("viewport"), i.get("theme")) for i in r.get("issues", []) if i["code"] == "console_error"}) == 6, r)
        r = s.run_async(GATE, EXTERNAL, False)
        check("an external resource waits for consent", r.get("status") == "review_required"
              and codes(r) == ["external_resources_pending_consent"] and "fonts.example.test" in r["issues"][0]["detail"], r)
        r = s.run_async(GATE, EXTERNAL, True)
        check("with consent the page is rendered and judged", r.get("status") == "pass", r)

        s.run("""window.__svInvokes = [];
          window.addEventListener('sarvoketra:invoke', (e) => window.__svInvokes.push(String(e.detail && e.detail.call)), true);
          window.__svTitle = document.title; return true;""")
        r = s.run_async(GATE, escaping(os.path.join(vault, "escaped.txt"), standin.url.rsplit(":", 1)[1].strip("/")), False)
        check("the escaping page is rendered to the end", r.get("status") in ("pass", "fail") and "gate_timeout" not in codes(r), r)
        time.sleep(1.0)
        seen = s.run("return {invokes: window.__svInvokes.filter((c) => c.includes('escaped')), title: document.title === window.__svTitle,"
                     " href: location.href.startsWith('app://main/')};")
        check("no command from the frame reached the bridge", seen["invokes"] == [], seen)
        check("the application page is untouched", seen["title"] and seen["href"], seen)
        check("nothing was written through the bridge", not os.path.exists(os.path.join(vault, "escaped.txt")))
        leaks = [x["url"] for x in standin.control("/__standin/log") if "leak-" in x["url"]]
        check("the frame's policy kept it off the network", leaks == [], leaks)

        # A gate frame whose page navigates itself, clicks a link and submits a form to
        # the loopback host: the frame stays where it is and the host sees nothing.
        standin_port = standin.url.rsplit(":", 1)[1].strip("/")
        r = s.run_async(GATE, navigating(standin_port, "gate"), False)
        time.sleep(1.0)
        leaks = [x["url"] for x in standin.control("/__standin/log") if "leak-gate-" in x["url"]]
        check("a gate frame cannot navigate itself, follow a link or submit a form", leaks == [], leaks)
        check("the gate frame stays to be judged", isinstance(r, dict) and r.get("status") in ("pass", "fail")
              and "gate_timeout" not in codes(r), r)

        # ---- the assistant writes a page; its card, the ledger and the artifact canvas ---
        ledger_file = os.path.join(vault, ".sarvoketra", "conduit", "html-artifacts.json")
        entry = lambda path: read_ledger(ledger_file).get(path, {})
        write_turn(standin, "call_html_1", "report.html", PASSING, "Here is your report page.", "The page is ready.")
        send(s, "Make me a report page")
        badge = wait_card(s, lambda t: t == "Artifact ready")
        check("the page's card shows the gate's verdict", badge == "Artifact ready", badge)
        check("the page is in the Vault", os.path.exists(os.path.join(vault, "report.html")))
        s.wait_text(LAST_ANSWER, lambda t: "The page is ready." in t, limit=20)
        e = entry("report.html")
        check("the ledger keeps the verdict and its time", e.get("quality_status") == "pass" and "quality_checked_at" in e
              and list(e)[0] == "path" and list(e)[-1] == "updated_at", e)

        opened = open_card(s, ".chat-output__open", "#html-artifact-canvas iframe.html-canvas__frame")
        check("the card opens the page in the artifact canvas of an editor tab", opened,
              opened or s.run("const c = document.querySelector('#editor'); return c ? c.innerText : null;"))
        frame = s.run("const f = document.querySelector('#html-artifact-canvas iframe');"
                      " return {sandbox: f.getAttribute('sandbox'), src: f.getAttribute('src'),"
                      " tab: document.querySelector('#editor .tab--active .tab__label').textContent};")
        check("the canvas frame runs scripts only, on the artifact scheme, in the page's tab",
              frame == {"sandbox": "allow-scripts", "src": "artifact://frame/", "tab": "report"}, frame)
        safety = s.text("#html-artifact-canvas .html-canvas__safety")
        check("the canvas shows the safety line and the ledger's badge",
              all(x in (safety or "") for x in ("Isolated runtime", "Cannot read your Vault", "No external resources", "Artifact ready")), safety)
        time.sleep(1.0)
        shown = s.screenshot(os.path.join(shots, "html-artifact-canvas.png"),
                             ["#html-artifact-canvas .html-canvas__title", "#html-artifact-canvas .html-canvas__safety"])
        check("the canvas screenshot shows the page", all(ok for _, ok in shown), shown)
        s.click('#html-artifact-canvas [data-mode="source"]')
        src = s.wait_text("#html-artifact-canvas pre.html-canvas__source", lambda t: "Quarterly report" in t, limit=5)
        check("Source shows the page's text", bool(src), src)
        with open(os.path.join(vault, "report.html"), "w", encoding="utf-8") as f:
            f.write(PASSING.replace("Quarterly report", "Yearly report"))
        src = s.wait_text("#html-artifact-canvas pre.html-canvas__source", lambda t: "Yearly report" in t, limit=10)
        check("a change of the file on disk shows in the open canvas", bool(src), src)
        s.click('#html-artifact-canvas [data-mode="preview"]')
        check("Preview shows the frame again", s.wait_present("#html-artifact-canvas iframe.html-canvas__frame", limit=5))

        # Sharing: the link is minted by the server, kept in the ledger, and revoked again.
        s.click("#html-canvas-share")
        s.click("#html-canvas-publish")
        msg = s.wait_text("#html-canvas-share-message", lambda t: t == "Public link is ready", limit=15)
        check("a public link is generated", msg == "Public link is ready", msg or s.text("#html-canvas-share-sheet"))
        url = s.text("#html-canvas-share-url") or ""
        e = entry("report.html")
        check("the ledger keeps the link beside the verdict", url.startswith("https://share.standin.test/p/")
              and e.get("share_url") == url and e.get("quality_status") == "pass", {"url": url, "entry": e})
        s.screenshot(os.path.join(shots, "html-artifact-share.png"), ["#html-canvas-share-sheet", "#html-canvas-share-url"])
        s.click("#html-canvas-revoke")
        msg = s.wait_text("#html-canvas-share-message", lambda t: t == "Public link revoked", limit=15)
        e = entry("report.html")
        check("revoking clears the link from the ledger", msg == "Public link revoked" and "share_slug" not in e and e.get("quality_status") == "pass", {"msg": msg, "entry": e})
        s.run("document.dispatchEvent(new KeyboardEvent('keydown', {key: 'Escape'})); return true;")
        check("Escape closes the share sheet and gives focus back", s.run(
            "return !document.querySelector('#html-canvas-share-sheet') && document.activeElement === document.querySelector('#html-canvas-share');"))

        # ---- a page with a web font: consent in the canvas, then the gate judges it -------
        write_turn(standin, "call_html_2", "fonts.html", EXTERNAL, "A page with a web font.", "Done with fonts.")
        send(s, "Make a page with a web font")
        pending = wait_card(s, lambda t: t == "Rendered checks continue after external-resource consent")
        check("a page with an external resource waits for consent on its card", bool(pending), pending)
        s.wait_text(LAST_ANSWER, lambda t: "Done with fonts." in t, limit=20)
        check("the ledger records the disclosed domain and the pending review",
              entry("fonts.html").get("quality_status") == "review_required" and entry("fonts.html").get("external_domains") == ["fonts.example.test"], entry("fonts.html"))
        open_card(s, ".chat-output__open", "#html-artifact-canvas .html-canvas__disclosure")
        disclosed = s.wait_text("#html-artifact-canvas .html-canvas__disclosure", lambda t: "fonts.example.test" in t, limit=10)
        check("the canvas discloses the domain before loading it", bool(disclosed), disclosed)
        s.click("#html-artifact-canvas .html-canvas__disclosure button")
        check("after consent the page loads in the isolated frame", s.wait_present("#html-artifact-canvas iframe.html-canvas__frame", limit=10))
        judged = wait_card(s, lambda t: t == "Artifact ready", limit=30)
        check("after consent the gate's verdict replaces the pending one on the card", judged == "Artifact ready", judged)
        check("and in the ledger", entry("fonts.html").get("quality_status") == "pass", entry("fonts.html"))

        # ---- a page that throws: one repair is asked for; the card's fail group -----------
        write_turn(standin, "call_html_3", "broken.html", THROWING, "A page with a script.", "I could not repair it.")
        send(s, "Make a page with a script")
        failed = wait_card(s, lambda t: t == "One detail needs attention")
        check("a page that throws fails on its card", failed == "One detail needs attention", failed)
        s.wait_text(LAST_ANSWER, lambda t: "I could not repair it." in t, limit=20)
        e = entry("broken.html")
        check("the ledger records the failure and the requested repair", e.get("quality_status") == "fail"
              and e.get("quality_repair_count") == 1 and e.get("quality_repair_state") == "requested"
              and any("console_error" in i for i in e.get("quality_issues", [])), e)
        card = f"{LAST_ASSISTANT} .chat-output--html"
        s.click(f'{card} [data-action="view-issues"]')
        issues = s.run(f"const d = document.querySelector('{card} details.chat-output__issues'); return d && d.open ? d.innerText : null;")
        check("View issues opens the issue list", bool(issues) and "console_error" in issues, issues)
        s.screenshot(os.path.join(shots, "html-artifact-fail-card.png"), [f"{card} .chat-output__attention"])
        s.click(f'{card} [data-action="open-source"]')
        src = s.wait_text("#html-artifact-canvas pre.html-canvas__source", lambda t: "fixture boom" in t, limit=10)
        check("Open source opens the page's canvas showing its source", bool(src)
              and s.text("#editor .tab--active .tab__label") == "broken", src)

        # ---- an artifact that tries to leave its frame: the canvas keeps it there ----------
        write_turn(standin, "call_html_4", "leaving.html", navigating(standin_port, "canvas"), "A page with links.", "Here it is.")
        send(s, "Make a page with links")
        wait_card(s, lambda t: bool(t))
        s.wait_text(LAST_ANSWER, lambda t: "Here it is." in t, limit=20)
        opened = open_card(s, ".chat-output__open", "#html-artifact-canvas iframe.html-canvas__frame")
        check("the navigating page opens in the artifact canvas", opened)
        time.sleep(2.0)
        leaks = [x["url"] for x in standin.control("/__standin/log") if "leak-canvas-" in x["url"]]
        check("an artifact cannot navigate its frame, follow a link or submit a form", leaks == [], leaks)
        shown = s.screenshot(os.path.join(shots, "html-artifact-stays.png"),
                             ["#html-artifact-canvas .html-canvas__title", "#html-artifact-canvas .html-canvas__safety"])
        check("the canvas still shows the page and its safety line", all(ok for _, ok in shown), shown)
        check("the application page is still the application's",
              s.run("return location.href.startsWith('app://main/') && !!document.querySelector('#html-artifact-canvas');"))
    except Exception as e:  # a failed step fails the test with what it saw so far
        check("the run completes", False, repr(e))
    finally:
        if s:
            s.close()
        stop_driver(driver)
        standin.close()
    failures = report("e2e html artifacts", checks, shots)
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
