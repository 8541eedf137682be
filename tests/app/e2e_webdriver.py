#!/usr/bin/env python3
"""End-to-end test of the desktop program's bridge through WebKitWebDriver.

Run under xvfb-run and dbus-run-session:  e2e_webdriver.py APP DRAG_SOURCE SCREENSHOT_PNG
Starts the real executable with --automation, checks the bridge answer of
test_ping, that a sandboxed frame is refused, that the menu event reaches the
page, that a file dropped onto the window reaches the page and becomes readable
through the file plug-in, and saves a screenshot of the start screen once it has
painted, checking that the screenshot shows its text. Every request has a time
limit.
"""
import base64
import json
import os
import socket
import struct
import subprocess
import sys
import tempfile
import time
import urllib.parse
import urllib.request
import zlib

TOKEN = "pong_from_sarvoketra_v2"


# One bridge call from the page as the interface makes it; answers the reply text.
CALL = """
let next = 5e8;
const call = (cmd, args, bytes) => new Promise((resolve) => {
  const id = next++;
  const on = (e) => {
    if (e.detail.id !== id) return;
    window.removeEventListener('sarvoketra:reply', on);
    resolve(e.detail.reply);
  };
  window.addEventListener('sarvoketra:reply', on);
  window.dispatchEvent(new CustomEvent('sarvoketra:invoke', {detail: {id, call: cmd + '\\n' + JSON.stringify(args), bytes}}));
});
"""

# Writes 70,000 bytes (every value, past one conversion chunk) as a raw-bytes
# payload through the bridge into the application data folder, reads them back.
BYTES_ROUND_TRIP = "const done = arguments[0];" + CALL + """
(async () => {
  const sent = new Uint8Array(70000).map((_, i) => (i * 7 + (i >> 8)) & 255);
  const dir = await call('plugin:path|resolve_directory', {directory: 'AppData'});
  const path = JSON.parse(dir.slice(1)) + '/bytes-probe.bin';
  const wrote = await call('plugin:fs|write_file', {path}, sent);
  if (wrote[0] !== '1') return done('write failed: ' + wrote);
  const read = await call('plugin:fs|read_file', {path});
  const back = Uint8Array.from(atob(JSON.parse(read.slice(1))), (c) => c.charCodeAt(0));
  const same = back.length === sent.length && back.every((b, i) => b === sent[i]);
  done(same ? back.length + ' bytes match' : 'read back ' + back.length + ' different bytes');
})();
"""

PING = "const done = arguments[0];" + CALL + "call('test_ping', {}).then(done);"

# A sandboxed frame of the page that tries to reach the native core and reports how it went.
FRAME_PROBE = """
const done = arguments[0];
window.addEventListener('message', (e) => {
  if (e.data && typeof e.data.probe === 'string' && e.source !== window) done(e.data.probe);
});
const f = document.createElement('iframe');
f.sandbox = 'allow-scripts';
f.style.cssText = 'position:fixed;width:1px;height:1px;border:0;left:-10px';
f.srcdoc = '<!doctype html><script src="/probe-frame.js"></script>';
document.body.appendChild(f);
"""

LISTEN_MENU = """
window.svEvents = [];
window.addEventListener('sarvoketra:event', (e) => window.svEvents.push(e.detail.event));
return true;
"""

READ_TEXT = "const done = arguments[1];" + CALL + """
call('plugin:fs|read_text_file', {path: arguments[0]}).then(done);
"""

# The page takes drops itself (no navigation) and records the data types of each
# (WebKit keeps the file URIs themselves from the page).
TAKE_DROPS = """
window.svDrops = [];
document.addEventListener('dragover', (e) => e.preventDefault());
document.addEventListener('drop', (e) => {
  e.preventDefault();
  window.svDrops.push(Array.from(e.dataTransfer.types).join(','));
});
return true;
"""


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def request(port, method, path, body=None, timeout=30):
    data = json.dumps(body).encode() if body is not None else None
    req = urllib.request.Request(f"http://127.0.0.1:{port}{path}", data=data, method=method,
                                 headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(req, timeout=timeout) as r:
        return json.loads(r.read() or b"null")


def text_of(port, sid, css):
    el = request(port, "POST", f"/session/{sid}/element", {"using": "css selector", "value": css})
    eid = next(iter(el["value"].values()))
    return request(port, "GET", f"/session/{sid}/element/{eid}/text")["value"]


def wait_text(port, sid, css, want, limit=20):
    deadline = time.time() + limit
    last = None
    while time.time() < deadline:
        last = text_of(port, sid, css)
        if want(last):
            return last
        time.sleep(0.2)
    raise AssertionError(f"{css}: unexpected text {last!r}")


def png_rows(data, rows):
    """The first `rows` rows of an 8-bit RGB or RGBA PNG as (width, channels, [bytes per row])."""
    assert data[:8] == b"\x89PNG\r\n\x1a\n", "not a PNG"
    pos, idat, width, channels = 8, b"", 0, 0
    while pos < len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + length]
        pos += 12 + length
        if kind == b"IHDR":
            width, _, depth, color, _, _, interlace = struct.unpack(">IIBBBBB", body)
            assert depth == 8 and color in (2, 6) and interlace == 0, "unexpected PNG format"
            channels = 3 if color == 2 else 4
        elif kind == b"IDAT":
            idat += body
        elif kind == b"IEND":
            break
    raw = zlib.decompress(idat)
    stride = width * channels
    prev, out = bytearray(stride), []
    for y in range(rows):
        kind, line = raw[y * (stride + 1)], bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride):
            a = line[i - channels] if i >= channels else 0
            b = prev[i]
            if kind == 1:
                line[i] = (line[i] + a) & 255
            elif kind == 2:
                line[i] = (line[i] + b) & 255
            elif kind == 3:
                line[i] = (line[i] + (a + b) // 2) & 255
            elif kind == 4:
                c = prev[i - channels] if i >= channels else 0
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[i] = (line[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
        out.append(line)
        prev = line
    return width, channels, out


def dark_pixels(shot, rect, scale):
    """How many pixels inside `rect` (CSS pixels) of the screenshot are darker than mid-grey."""
    with open(shot, "rb") as f:
        data = f.read()
    x0, y0 = int(rect["x"] * scale), int(rect["y"] * scale)
    x1, y1 = int((rect["x"] + rect["width"]) * scale), int((rect["y"] + rect["height"]) * scale)
    width, channels, rows = png_rows(data, y1)
    count = 0
    for line in rows[y0:y1]:
        for x in range(x0, min(x1, width)):
            r, g, b = line[x * channels:x * channels + 3]
            count += (r * 299 + g * 587 + b * 114) < 128_000
    return count


def element_rect(port, sid, css):
    el = request(port, "POST", f"/session/{sid}/element", {"using": "css selector", "value": css})
    eid = next(iter(el["value"].values()))
    return request(port, "GET", f"/session/{sid}/element/{eid}/rect")["value"]


def main():
    app, drag_source, shot = sys.argv[1], sys.argv[2], sys.argv[3]
    home = tempfile.mkdtemp(prefix="sv-e2e-")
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
                request(port, "GET", "/status", timeout=2)
                break
            except OSError:
                time.sleep(0.1)
        caps = {"capabilities": {"alwaysMatch": {"webkitgtk:browserOptions": {"binary": app, "args": ["--automation"]}}}}
        sid = request(port, "POST", "/session", caps, timeout=60)["value"]["sessionId"]
        request(port, "POST", f"/session/{sid}/timeouts", {"script": 15000, "implicit": 5000})

        checks = []
        wait_text(port, sid, ".selector__brand", lambda t: t == "SARVOKETRA")
        ping = request(port, "POST", f"/session/{sid}/execute/async", {"script": PING, "args": []})["value"]
        checks.append(("test_ping answers through the bridge", ping == "1" + json.dumps(TOKEN), ping))

        bytes_back = request(port, "POST", f"/session/{sid}/execute/async", {"script": BYTES_ROUND_TRIP, "args": []})["value"]
        checks.append(("raw bytes reach native code intact", bytes_back == "70000 bytes match", bytes_back))

        probe = request(port, "POST", f"/session/{sid}/execute/async", {"script": FRAME_PROBE, "args": []})["value"]
        checks.append(("a sandboxed frame is refused", probe == "refused", probe))

        request(port, "POST", f"/session/{sid}/execute/sync", {"script": LISTEN_MENU, "args": []})
        request(port, "POST", f"/session/{sid}/execute/sync", {
            "script": "window.dispatchEvent(new CustomEvent('sarvoketra:invoke', {detail: {id: 1e9,"
                      " call: 'plugin:automation|menu_event\\n' + JSON.stringify({id: 'check_for_updates'})}}));"
                      " return true;", "args": []})
        deadline, events = time.time() + 10, []
        while "menu:check-for-updates" not in events and time.time() < deadline:
            events = request(port, "POST", f"/session/{sid}/execute/sync", {"script": "return window.svEvents;", "args": []})["value"]
            time.sleep(0.1)
        checks.append(("the menu event reaches the page", "menu:check-for-updates" in events, events))

        dropped = os.path.join(home, "Dropped notes", "\u00e9t\u00e9 #1.md")
        os.makedirs(os.path.dirname(dropped))
        with open(dropped, "w", encoding="utf-8") as f:
            f.write("dropped text")
        read = lambda: request(port, "POST", f"/session/{sid}/execute/async",
                               {"script": READ_TEXT, "args": [dropped]})["value"]
        before = read()
        checks.append(("a file outside the scope is refused before the drop", "forbidden path" in before, before))
        request(port, "POST", f"/session/{sid}/execute/sync", {"script": TAKE_DROPS, "args": []})
        rect = request(port, "GET", f"/session/{sid}/window/rect")["value"]
        target = (int(rect["x"] + rect["width"] / 2), int(rect["y"] + rect["height"] / 2))
        drag = subprocess.run([drag_source, "file://" + urllib.parse.quote(dropped), str(target[0]), str(target[1])],
                              env=env, capture_output=True, text=True, timeout=30)
        deadline, drops = time.time() + 10, ""
        while not drops and time.time() < deadline:
            drops = request(port, "POST", f"/session/{sid}/execute/sync",
                            {"script": "return window.svDrops.join('|');", "args": []})["value"]
            if not drops:
                time.sleep(0.1)
        checks.append(("the page receives the drop", "text/uri-list" in drops.split(","),
                       f"{drops!r}; {drag.stdout.strip()} {drag.stderr.strip()[-300:]}"))
        after = read()
        checks.append(("the dropped file joins the scope", after == "1" + json.dumps("dropped text"), after))

        title = request(port, "GET", f"/session/{sid}/title")["value"]
        checks.append(("the page is the interface", title == "SARVOKETRA", title))

        # The screenshot is the frame the window last presented, and the page's
        # first frames take hundreds of milliseconds here: the text checks above
        # read the document, which can be ahead of the screen. Two animation
        # frames after the last change, that change has been painted and shown.
        request(port, "POST", f"/session/{sid}/execute/async", {
            "script": "const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => done(true)));",
            "args": []})
        scale = request(port, "POST", f"/session/{sid}/execute/sync",
                        {"script": "return window.devicePixelRatio;", "args": []})["value"]
        png = request(port, "GET", f"/session/{sid}/screenshot", timeout=30)["value"]
        with open(shot, "wb") as f:
            f.write(base64.b64decode(png))
        for css in (".selector__brand", "#new-vault", "#open-local-vault"):
            dark = dark_pixels(shot, element_rect(port, sid, css), scale)
            checks.append((f"the screenshot shows the text of {css}", dark > 20, f"{dark} dark pixels, {shot}"))

        for name, ok, detail in checks:
            print(f"{'PASS' if ok else 'FAIL'}: {name} ({detail})")
            failures += 0 if ok else 1
        print(f"e2e: {len(checks) - failures} passed, {failures} failed")
    finally:
        if sid:
            try:
                request(port, "DELETE", f"/session/{sid}", timeout=15)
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
