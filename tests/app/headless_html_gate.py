"""The HTML quality gate in headless Chromium, on the fixture pages of the real-window test.

Usage: headless_html_gate.py CHROMIUM ESBUILD FRAME_PROBE
The interface's gate module is bundled with esbuild and runs in a harness page served
from loopback. Its isolated frames get the very documents and headers the shell's
artifact scheme answers (FRAME_PROBE prints them), served from the same loopback host
under /artifact-frame/. The harness page stands in for the application page: it
records every call that would reach the bridge as the bridge takes them (invoke
events on the page's window, its message handler; a message posted to the page is
no way in, the bridge takes none), and the server records every request, so the escaping page
must leave both lists empty, the page's title as it was, and no file written.
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from html_fixtures import EXTERNAL, PASSING, THROWING, escaping  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
GATE_MODULE = os.path.join(HERE, "..", "..", "web", "src", "features", "assistant", "html", "gate.ts")

# Stands in for the application page: the gate's frames go to the loopback copy of the
# artifact scheme, and both ways into the bridge are recorded.
HARNESS = """<!doctype html><html><head><meta charset="utf-8"><title>Gate harness</title></head><body>
<script>
var src = Object.getOwnPropertyDescriptor(HTMLIFrameElement.prototype, 'src');
Object.defineProperty(HTMLIFrameElement.prototype, 'src', {configurable: true,
  get: function () { return src.get.call(this); },
  set: function (v) { src.set.call(this, String(v).replace(/^artifact:\\/\\/frame\\//, '/artifact-frame/')); }});
window.__invokes = [];
window.addEventListener('sarvoketra:invoke', function (e) { __invokes.push('event ' + JSON.stringify(e.detail)); }, true);
window.webkit = {messageHandlers: {sarvoketra: {postMessage: function (c) { __invokes.push('handler ' + String(c)); }}}};
</script>
<script src="/gate.js"></script>
<script>
(async function () {
  var cases = await (await fetch('/cases')).json();
  var title = document.title, out = {};
  for (var i = 0; i < cases.length; i++) {
    var c = cases[i];
    try { out[c.name] = await __gate(c.source, c.allow); } catch (e) { out[c.name] = {thrown: String(e)}; }
  }
  await new Promise(function (r) { setTimeout(r, 500); });
  await fetch('/result', {method: 'POST', body: JSON.stringify({reports: out, invokes: __invokes,
    title: document.title === title, href: location.pathname === '/'})});
})();
</script></body></html>"""

ENTRY = """import { runHtmlArtifactQualityGate } from %s;
(window as unknown as { __gate: unknown }).__gate = (source: string, allowExternalResources: boolean) =>
  runHtmlArtifactQualityGate(source, { allowExternalResources, settleMs: 100 });
"""


class FrameProbe:
    """The shell's answers for artifact-frame addresses, one probe process for the run."""

    def __init__(self, path):
        self.proc = subprocess.Popen([path], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.lock = threading.Lock()

    def answer(self, uri):
        with self.lock:
            self.proc.stdin.write(uri.replace("\n", "") + "\n")
            self.proc.stdin.flush()
            return json.loads(self.proc.stdout.readline())

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=10)


def main():
    chromium, esbuild, probe_path = sys.argv[1:4]
    work = tempfile.mkdtemp(prefix="sv-headless-gate-")
    probe = FrameProbe(probe_path)
    checks = []
    check = lambda name, ok, detail="": checks.append((name, bool(ok), detail))
    codes = lambda r: sorted({i["code"] for i in r.get("issues", [])}) if isinstance(r, dict) else r
    try:
        entry = os.path.join(work, "entry.ts")
        with open(entry, "w") as f:
            f.write(ENTRY % json.dumps(os.path.abspath(GATE_MODULE)))
        bundle = os.path.join(work, "gate.js")
        subprocess.run([esbuild, entry, "--bundle", "--format=iife", "--target=es2020", f"--outfile={bundle}", "--log-level=warning"], check=True)
        with open(bundle, "rb") as f:
            gate_js = f.read()

        seen, done, result = [], threading.Event(), {}
        target = os.path.join(work, "escaped.txt")
        cases = []

        class Handler(BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def send(self, status, body, headers=()):
                self.send_response(status)
                for k, v in headers:
                    self.send_header(k, v)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def do_GET(self):
                seen.append(self.path)
                path = urllib.parse.urlsplit(self.path).path
                if path == "/":
                    return self.send(200, HARNESS.encode(), [("Content-Type", "text/html; charset=utf-8")])
                if path == "/gate.js":
                    return self.send(200, gate_js, [("Content-Type", "text/javascript")])
                if path == "/cases":
                    return self.send(200, json.dumps(cases).encode(), [("Content-Type", "application/json")])
                if path == "/artifact-frame/":
                    r = probe.answer("artifact://frame/" + self.path[len("/artifact-frame/"):])
                    return self.send(r["status"], r["body"].encode(), r["headers"])
                self.send(404, b"")

            def do_POST(self):
                seen.append(self.path)
                body = self.rfile.read(int(self.headers.get("Content-Length") or 0))
                if self.path == "/result":
                    result.update(json.loads(body))
                    done.set()
                self.send(204, b"")

        server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        port = server.server_address[1]
        cases.extend([
            {"name": "passing", "source": PASSING, "allow": False},
            {"name": "throwing", "source": THROWING, "allow": False},
            {"name": "external", "source": EXTERNAL, "allow": False},
            {"name": "external_allowed", "source": EXTERNAL, "allow": True},
            {"name": "escaping", "source": escaping(target, port), "allow": False},
        ])
        threading.Thread(target=server.serve_forever, daemon=True).start()
        args = [chromium, "--headless=new", "--disable-gpu", "--no-first-run", "--disable-background-networking",
                "--disable-component-update", "--disable-sync", "--disable-extensions",
                # Nothing leaves the machine: every host but the loopback one is unknown.
                "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1",
                f"--user-data-dir={os.path.join(work, 'profile')}"]
        if os.geteuid() == 0:
            args.append("--no-sandbox")
        browser = subprocess.Popen(args + [f"http://127.0.0.1:{port}/"], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        try:
            finished = done.wait(90)
        finally:
            browser.terminate()
            try:
                browser.wait(timeout=10)
            except subprocess.TimeoutExpired:
                browser.kill()
            server.shutdown()
        check("the harness ran every fixture to the end", finished, "" if finished else browser.stderr.read().decode(errors="replace")[-2000:])
        reports = result.get("reports", {})

        r = reports.get("passing", {})
        check("a sound page passes the gate", r.get("status") == "pass" and "console_error" not in codes(r), r)
        r = reports.get("throwing", {})
        check("a page that throws fails with console_error", r.get("status") == "fail" and codes(r) == ["console_error"], r)
        check("the error shows at every width and theme",
              len({(i.get("viewport"), i.get("theme")) for i in r.get("issues", []) if i["code"] == "console_error"}) == 6, r)
        r = reports.get("external", {})
        check("an external resource waits for consent", r.get("status") == "review_required"
              and codes(r) == ["external_resources_pending_consent"] and "fonts.example.test" in r["issues"][0]["detail"], r)
        r = reports.get("external_allowed", {})
        check("with consent the page is rendered and judged", r.get("status") == "pass", r)
        r = reports.get("escaping", {})
        check("the escaping page is rendered to the end", r.get("status") in ("pass", "fail") and "gate_timeout" not in codes(r), r)
        check("no command from the frame reached the bridge", result.get("invokes") == [], result.get("invokes"))
        check("the harness page is untouched", result.get("title") is True and result.get("href") is True, result)
        check("nothing was written", not os.path.exists(target))
        leaks = [p for p in seen if "leak-" in p]
        check("the frame's policy kept it off the network", leaks == [], leaks)
        frames = [p for p in seen if p.startswith("/artifact-frame/")]
        check("every rendering used an isolated frame of the artifact scheme", len(frames) == 4 * 6 and all("probe=1" in p for p in frames), frames)
    except Exception as e:  # a failed step fails the test with what it saw so far
        check("the run completes", False, repr(e))
    finally:
        probe.close()
        shutil.rmtree(work, ignore_errors=True)
    failed = [c for c in checks if not c[1]]
    for name, ok, detail in checks:
        print(f"{'PASS' if ok else 'FAIL'}: {name}" + (f" ({detail})" if detail and not ok else ""))
    print(f"headless html gate: {len(checks) - len(failed)}/{len(checks)} checks passed")
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
