#!/usr/bin/env python3
"""End-to-end: a Vault video plays in the real window through the loopback server.

Run under xvfb-run and dbus-run-session:  e2e_video.py APP FIXTURE_TOOL [SHOT_DIR]
Starts the real executable with --automation; the page picks and authorizes a Vault, opens
a facet authority session, hashes a small Matroska/Motion-JPEG clip, acquires a
video lease and plays the lease's address in a <video> element, then seeks near
the end, while another process floods the server with 40 idle connections and 32
that trickle one header byte every 20 seconds (reconnecting whenever the server
closes one). From outside the page, a wrong Host and another view's token answer 404.
"""
import http.client
import json
import os
import socket
import subprocess
import sys
import tempfile
import time
import urllib.parse
import urllib.request

CALL = """
let next = 7e8;
const call = (cmd, args) => new Promise((resolve) => {
  const id = next++;
  const on = (e) => {
    if (e.detail.id !== id) return;
    window.removeEventListener('sarvoketra:reply', on);
    const r = e.detail.reply;
    resolve(r[0] === '1' ? {ok: JSON.parse(r.slice(1))} : {err: r.slice(1)});
  };
  window.addEventListener('sarvoketra:reply', on);
  window.dispatchEvent(new CustomEvent('sarvoketra:invoke', {detail: {id, call: cmd + '\\n' + JSON.stringify(args)}}));
});
"""
ACQUIRE = "const [vault, done] = arguments;" + CALL + """
(async () => {
  // The Vault is chosen the way a user does: in the folder dialog.
  await call('plugin:automation|queue_dialog_answer', {answer: vault});
  await call('plugin:dialog|open', {directory: true, title: 'Vault'});
  const auth = await call('authorize_windows_vault_root', {path: vault});
  if (auth.err) return done({step: 'authorize', detail: auth.err});
  const open = await call('facet_vault_authority_open', {vaultPath: vault});
  if (open.err) return done({step: 'open', detail: open.err});
  const sid = open.ok.authoritySessionId;
  const hash = await call('facet_media_hash', {authoritySessionId: sid, vaultRelativePath: 'clip.mkv',
                                                requestId: 'e2e-hash-request-01'});
  if (hash.err) return done({step: 'hash', detail: hash.err});
  const lease = await call('facet_media_viewer_video_acquire', {
    authoritySessionId: sid, runtimeEpoch: 'e2e-runtime-epoch-01', assetId: 'e2e-asset-identifier',
    vaultRelativePath: 'clip.mkv', verifiedFingerprint: hash.ok.sha256, expectedObservation: hash.ok.observationAfter,
    mimeType: 'video/x-matroska', requestId: 'e2e-video-request-01'});
  if (lease.err) return done({step: 'acquire', detail: lease.err});
  done({step: 'leased', sourceUrl: lease.ok.sourceUrl});
})();
"""
PLAY = "const [sourceUrl, done] = arguments;" + """
const once = (el, name, ms) => new Promise((resolve, reject) => {
  const t = setTimeout(() => reject(new Error(name + ' timed out; error ' + (el.error && el.error.code))), ms);
  el.addEventListener(name, () => { clearTimeout(t); resolve(); }, {once: true});
  el.addEventListener('error', () => { clearTimeout(t); reject(new Error('media error ' + (el.error && el.error.code))); }, {once: true});
});
(async () => {
  const v = document.createElement('video');
  v.muted = true;
  v.preload = 'auto';
  v.style.cssText = 'position:fixed;left:24px;top:24px;width:480px;z-index:2147483647;background:#000';
  document.body.appendChild(v);
  try {
    v.src = sourceUrl + '#t=0.001';
    await once(v, 'loadedmetadata', 15000);
    const duration = v.duration;
    v.currentTime = duration - 0.4;
    await once(v, 'seeked', 15000);
    done({step: 'played', sourceUrl, duration, currentTime: v.currentTime,
          readyState: v.readyState, width: v.videoWidth});
  } catch (e) {
    done({step: 'play', detail: String(e), sourceUrl});
  }
})();
"""


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def driver_request(port, method, path, body=None, timeout=30):
    data = json.dumps(body).encode() if body is not None else None
    req = urllib.request.Request(f"http://127.0.0.1:{port}{path}", data=data, method=method,
                                 headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(req, timeout=timeout) as r:
        return json.loads(r.read() or b"null")


# Waits until the page's bridge answers test_ping (the page installs it as it starts).
BRIDGE_READY = """
const done = arguments[0];
const t0 = Date.now();
const attempt = () => {
  const id = 6e8 + Math.floor(Math.random() * 1e6);
  const on = (e) => {
    if (e.detail.id !== id) return;
    window.removeEventListener('sarvoketra:reply', on);
    done(e.detail.reply);
  };
  window.addEventListener('sarvoketra:reply', on);
  window.dispatchEvent(new CustomEvent('sarvoketra:invoke', {detail: {id, call: 'test_ping\\n{}'}}));
  setTimeout(() => {
    window.removeEventListener('sarvoketra:reply', on);
    if (Date.now() - t0 < 20000) attempt(); else done('no bridge');
  }, 500);
};
attempt();
"""


def status_of(url, host=None):
    u = urllib.parse.urlsplit(url)
    c = http.client.HTTPConnection(u.hostname, u.port, timeout=10)
    c.putrequest("GET", u.path, skip_host=True)
    c.putheader("Host", host or u.netloc)
    c.putheader("Range", "bytes=0-99")
    c.endheaders()
    r = c.getresponse()
    r.read()
    c.close()
    return r.status


def flood(port, idle=40, slow=32, seconds=120):
    """Another local process: holds `idle` connections that send nothing and `slow` ones
    that send one header byte every 20 seconds, opening a new one whenever one closes."""
    import selectors
    sel = selectors.DefaultSelector()
    socks = {}

    def open_one(kind):
        try:
            c = socket.create_connection(("127.0.0.1", port), timeout=2)
        except OSError:
            return
        c.setblocking(False)
        socks[c] = [kind, time.monotonic()]
        sel.register(c, selectors.EVENT_READ)
        if kind == "slow":
            try:
                c.send(b"G")
            except OSError:
                pass

    for _ in range(idle):
        open_one("idle")
    for _ in range(slow):
        open_one("slow")
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        for key, _ in sel.select(timeout=0.2):
            c = key.fileobj
            try:
                data = c.recv(4096)
            except OSError:
                data = b""
            if not data:  # the server closed it: come back at once
                kind = socks.pop(c)[0]
                sel.unregister(c)
                c.close()
                open_one(kind)
        now = time.monotonic()
        for c, state in list(socks.items()):
            if state[0] == "slow" and now - state[1] >= 20:
                state[1] = now
                try:
                    c.send(b"E")
                except OSError:
                    pass


def main():
    if sys.argv[1] == "--flood":
        flood(int(sys.argv[2]))
        return 0
    app, fixture_tool = sys.argv[1], sys.argv[2]
    home = tempfile.mkdtemp(prefix="sv-e2e-video-")
    vault = os.path.join(home, "Vault")
    os.makedirs(vault)
    subprocess.run([fixture_tool, os.path.join(vault, "clip.mkv")], check=True, timeout=30)
    env = dict(os.environ, HOME=home, XDG_DATA_HOME=os.path.join(home, "data"),
               XDG_CACHE_HOME=os.path.join(home, "cache"), XDG_CONFIG_HOME=os.path.join(home, "config"))
    port = free_port()
    driver = subprocess.Popen(["WebKitWebDriver", f"--port={port}"], env=env,
                              stdout=subprocess.DEVNULL, stderr=subprocess.STDOUT)
    sid = None
    failures = 0
    try:
        for _ in range(100):
            try:
                driver_request(port, "GET", "/status", timeout=2)
                break
            except OSError:
                time.sleep(0.1)
        caps = {"capabilities": {"alwaysMatch": {"webkitgtk:browserOptions": {"binary": app, "args": ["--automation"]}}}}
        sid = driver_request(port, "POST", "/session", caps, timeout=60)["value"]["sessionId"]
        driver_request(port, "POST", f"/session/{sid}/timeouts", {"script": 45000, "implicit": 5000})
        driver_request(port, "POST", f"/session/{sid}/execute/async", {"script": BRIDGE_READY, "args": []})
        leased = driver_request(port, "POST", f"/session/{sid}/execute/async",
                               {"script": ACQUIRE, "args": [vault]}, timeout=60)["value"]
        got = leased
        if leased.get("step") == "leased":
            media_port = urllib.parse.urlsplit(leased["sourceUrl"]).port
            flooder = subprocess.Popen([sys.executable, os.path.abspath(__file__), "--flood", str(media_port)])
            time.sleep(3.0)  # the flood is in place before the view asks
            try:
                got = driver_request(port, "POST", f"/session/{sid}/execute/async",
                                     {"script": PLAY, "args": [leased["sourceUrl"]]}, timeout=60)["value"]
            finally:
                flooder.terminate()
                flooder.wait(timeout=10)
        if len(sys.argv) > 3:
            import base64
            os.makedirs(sys.argv[3], exist_ok=True)
            shot = driver_request(port, "GET", f"/session/{sid}/screenshot")["value"]
            with open(os.path.join(sys.argv[3], "video-under-flood.png"), "wb") as f:
                f.write(base64.b64decode(shot))
        checks = [("the clip plays and seeks near its end",
                   got.get("step") == "played" and got["duration"] > 4 and got["currentTime"] > got["duration"] - 1,
                   got)]
        url = got.get("sourceUrl")
        if url:
            netloc = urllib.parse.urlsplit(url).netloc
            checks.append(("the lease answers its own address", status_of(url) == 206, url))
            checks.append(("a wrong Host answers 404", status_of(url, "localhost:" + netloc.split(":")[1]) == 404, url))
            parts = urllib.parse.urlsplit(url)
            forged = url.replace(parts.path.split("/")[1], "0" * 32)
            checks.append(("another view's token answers 404", status_of(forged) == 404, forged))
        for name, ok, detail in checks:
            print(f"{'PASS' if ok else 'FAIL'}: {name} ({detail})")
            failures += 0 if ok else 1
        print(f"e2e video: {len(checks) - failures} passed, {failures} failed")
    finally:
        if sid:
            try:
                driver_request(port, "DELETE", f"/session/{sid}", timeout=15)
            except Exception as e:  # the session may already be gone
                print(f"closing the session: {e}")
        driver.terminate()
        try:
            driver.wait(timeout=10)
        except subprocess.TimeoutExpired:
            driver.kill()
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
