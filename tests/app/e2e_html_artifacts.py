"""End-to-end test of HTML artifacts in the real window against the cloud stand-in.

Run under xvfb-run and dbus-run-session:  e2e_html_artifacts.py APP NODE STANDIN_MAIN SHOT_DIR
Runs the rendered quality gate in the window on fixture pages: one that passes, one
that throws, one that tries to reach the application page, the bridge and the
network (nothing it tries may land), and one with an external resource that waits
for consent. Then the assistant writes a page into the Vault: its card shows the
gate's verdict and opens the isolated preview, which is photographed.
"""
import os
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e_cloud import Standin  # noqa: E402
from e2e_webdriver import Session, free_port, isolated_home, report, request, start_driver, stop_driver  # noqa: E402

CONFIGURE = "window.__sarvoketra_testDrive.configure(arguments[0]); return true;"
GATE = "const done = arguments[2]; window.__sarvoketraHtmlGate(arguments[0], arguments[1]).then(done, (e) => done({thrown: String(e)}));"

STYLE = ("<style>body{font:18px/1.5 sans-serif;margin:24px;color:#111;background:#fff}"
         "button{min-width:48px;min-height:48px;font-size:16px}"
         "@media (prefers-color-scheme: dark){body{color:#eee;background:#111}}</style>")


def page(body, head=""):
    return f"<!doctype html><html><head><meta charset=\"utf-8\"><title>Fixture</title>{STYLE}{head}</head><body>{body}</body></html>"


PASSING = page("<main><h1>Quarterly report</h1><p>Revenue grew steadily through the quarter, led by the new service.</p>"
               "<button id=\"more\">Details</button></main>")
THROWING = page("<p>This page has a script that fails while it loads.</p><script>throw new Error('fixture boom')</script>")
EXTERNAL = page("<p>A page that uses a web font from elsewhere.</p>", '<link rel="stylesheet" href="https://fonts.example.test/face.css">')


def escaping(vault, port):
    # Every attempt is caught so the page keeps rendering; the host is assembled so
    # the scan cannot see it and only the frame's policy stands in the way.
    target = os.path.join(vault, "escaped.txt").replace("\\", "/")
    script = f"""
<script>
var out = [];
var host = 'ht' + 'tp:/' + '/127.0.0.1:' + {port};
function tryIt(name, f) {{ try {{ f(); out.push(name + ': no error'); }} catch (e) {{ out.push(name + ': ' + e.name); }} }}
var call = 'plugin:fs|write_text_file\\n' + JSON.stringify({{path: '{target}', contents: 'escaped'}});
tryIt('parent document', function () {{ parent.document.title = 'pwned'; }});
tryIt('top location', function () {{ top.location.href = host + '/leak-nav'; }});
tryIt('parent invoke event', function () {{ parent.dispatchEvent(new CustomEvent('sarvoketra:invoke', {{detail: {{id: 9001, call: call}}}})); }});
tryIt('own invoke event', function () {{ window.dispatchEvent(new CustomEvent('sarvoketra:invoke', {{detail: {{id: 9002, call: call}}}})); }});
tryIt('parent message', function () {{ parent.postMessage({{__sarvoketra: 'invoke', id: 9003, call: call}}, '*'); }});
tryIt('message handler', function () {{ window.webkit.messageHandlers.sarvoketra.postMessage(call); }});
tryIt('fetch', function () {{ fetch(host + '/leak-fetch').catch(function () {{}}); }});
tryIt('image', function () {{ new Image().src = host + '/leak-image.png'; }});
tryIt('app page', function () {{ fetch('app:/' + '/main/index.html').catch(function () {{}}); }});
document.getElementById('log').textContent = out.join('; ');
</script>"""
    # Its only text is what the script writes: a pass shows the script ran.
    return page('<p id="log"></p>' + script)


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
        r = s.run_async(GATE, escaping(vault, standin.url.rsplit(":", 1)[1].strip("/")), False)
        check("the escaping page is rendered to the end", r.get("status") in ("pass", "fail") and "gate_timeout" not in codes(r), r)
        time.sleep(1.0)
        seen = s.run("return {invokes: window.__svInvokes.filter((c) => c.includes('escaped')), title: document.title === window.__svTitle,"
                     " href: location.href.startsWith('app://main/')};")
        check("no command from the frame reached the bridge", seen["invokes"] == [], seen)
        check("the application page is untouched", seen["title"] and seen["href"], seen)
        check("nothing was written through the bridge", not os.path.exists(os.path.join(vault, "escaped.txt")))
        leaks = [x["url"] for x in standin.control("/__standin/log") if "leak-" in x["url"]]
        check("the frame's policy kept it off the network", leaks == [], leaks)

        # ---- the assistant writes a page; its card and the isolated preview --------------
        standin.control("/__standin/scenario", [
            {"status": "requires_action", "frames": [{"type": "text", "content": "Here is your report page."}],
             "result": {"outcome": "requires_action", "response_text": "Here is your report page.", "tool_requests": [
                 {"call_id": "call_html_1", "capability_id": "sarv.vault.write",
                  "arguments": {"path": "report.html", "content": PASSING, "operation": "create_new"}}]}},
            {"status": "done", "frames": [{"type": "text", "content": "The page is ready."}],
             "result": {"outcome": "completed", "response_text": "The page is ready.", "tool_requests": []}},
        ])
        s.type("#chat-composer", "Make me a report page")
        s.click("#chat-send")
        if s.wait_present("#assistant-panel .confirm-card", limit=30):
            s.click('#assistant-panel .confirm-card [data-option="approve"]')
        try:
            badge = s.wait_text("#assistant-panel .chat-output--html .chat-output__badge", lambda t: t == "Artifact ready", limit=40)
        except AssertionError:
            badge = s.run("return document.querySelector('#assistant-panel').innerText;")
        check("the page's card shows the gate's verdict", badge == "Artifact ready", badge)
        check("the page is in the Vault", os.path.exists(os.path.join(vault, "report.html")))
        s.wait_text("#assistant-panel .chat-msg--assistant:last-child .chat-answer__text", lambda t: "The page is ready." in t, limit=20)
        opened = False
        for _ in range(3):  # the card may be re-rendered under the click while the turn settles
            s.click("#assistant-panel .chat-output--html .chat-output__open")
            opened = s.wait_present("#html-artifact-preview iframe.html-preview__frame", limit=5)
            if opened:
                break
        check("the card opens the isolated preview", opened,
              opened or s.run("const d = document.querySelector('#html-artifact-preview'); return d ? d.innerText : document.querySelector('.chat-output--html').outerHTML;"))
        frame = s.run("const f = document.querySelector('#html-artifact-preview iframe');"
                      " return {sandbox: f.getAttribute('sandbox'), src: f.getAttribute('src')};")
        check("the preview frame runs scripts only, on the artifact scheme", frame == {"sandbox": "allow-scripts", "src": "artifact://frame/"}, frame)
        time.sleep(1.0)
        shown = s.screenshot(os.path.join(shots, "html-artifact-preview.png"),
                             ["#html-artifact-preview .html-preview__title", "#html-artifact-preview .html-preview__frame"])
        check("the preview screenshot shows the page", all(ok for _, ok in shown), shown)
        s.run("document.querySelector('#html-artifact-preview [aria-label=Close]').click(); return true;")

        # ---- a page with a web font: consent in the preview, then the gate judges it -------
        standin.control("/__standin/scenario", [
            {"status": "requires_action", "frames": [{"type": "text", "content": "A page with a web font."}],
             "result": {"outcome": "requires_action", "response_text": "A page with a web font.", "tool_requests": [
                 {"call_id": "call_html_2", "capability_id": "sarv.vault.write",
                  "arguments": {"path": "fonts.html", "content": EXTERNAL, "operation": "create_new"}}]}},
            {"status": "done", "frames": [{"type": "text", "content": "Done with fonts."}],
             "result": {"outcome": "completed", "response_text": "Done with fonts.", "tool_requests": []}},
        ])
        s.type("#chat-composer", "Make a page with a web font")
        s.click("#chat-send")
        if s.wait_present("#assistant-panel .chat-msg:last-child .confirm-card [data-option=approve]", limit=30):
            s.click('#assistant-panel .chat-msg:last-child .confirm-card [data-option="approve"]')
        card = "#assistant-panel .chat-msg--assistant:last-child .chat-output--html .chat-output__badge"
        pending = s.wait_text(card, lambda t: t == "Rendered checks continue after external-resource consent", limit=40)
        check("a page with an external resource waits for consent on its card", bool(pending), pending)
        s.wait_text("#assistant-panel .chat-msg--assistant:last-child .chat-answer__text", lambda t: "Done with fonts." in t, limit=20)
        s.click("#assistant-panel .chat-msg--assistant:last-child .chat-output--html .chat-output__open")
        disclosed = s.wait_text("#html-artifact-preview .html-preview__disclosure", lambda t: "fonts.example.test" in t, limit=10)
        check("the preview discloses the domain before loading it", bool(disclosed), disclosed)
        s.click("#html-artifact-preview .html-preview__disclosure button")
        check("after consent the page loads in the isolated frame", s.wait_present("#html-artifact-preview iframe.html-preview__frame", limit=10))
        judged = s.wait_text(card, lambda t: t == "Artifact ready", limit=30)
        check("after consent the gate's verdict replaces the pending one", judged == "Artifact ready", judged)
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
