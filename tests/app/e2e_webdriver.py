#!/usr/bin/env python3
"""End-to-end test of the desktop program through WebKitWebDriver.

Run under xvfb-run and dbus-run-session:  e2e_webdriver.py APP DRAG_SOURCE SHOT_DIR
Starts the real executable with --automation on a temporary home folder and:
checks the bridge (test_ping, raw bytes, a refused sandboxed frame, the menu
event and the manual update check's dialog); drops a folder onto the window
through XTest and checks it joins the file scope; creates a Vault through the
dialog seam and sees the welcome files; opens a note and a detached editor
window; opens a second Vault from the library and switches back; drives the
table of Vault authorization cases from the page (a dialog pick, a drop, a
remembered Vault after a restart, and refusals that leave the file plug-in and
copy_welcome_bundle refusing too); and shows the crash screen. Screenshots of
the start screen, the card home, the workspace, the library and the crash screen are saved
in SHOT_DIR and checked to show their text. Every request has a time limit.
"""
import base64
import json
import os
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time
import urllib.error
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

# Synchronous calls sent in one go, those the main loop answers at once among ones
# the command thread runs: the order their answers arrive in, beside the order made.
SYNC_ORDER = "const done = arguments[0];" + CALL + """
const made = [], answered = [], sent = [];
for (let i = 0; i < 150; i++) {
  for (const [cmd, args] of [['sanctum_marker_read', {dirPath: '/e2e-outside-every-vault/' + i}],
                             ['test_ping', {}], ['greet', {name: 'n' + i}]]) {
    const tag = cmd + ' ' + i;
    made.push(tag);
    sent.push(call(cmd, args).then((r) => { answered.push(tag); return r; }));
  }
}
Promise.all(sent).then((replies) => {
  const first = answered.findIndex((t, k) => t !== made[k]);
  done({inOrder: first < 0, firstOutOfOrder: first < 0 ? null : [made[first], answered[first]],
        replies: replies.slice(0, 3)});
});
"""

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

# One bridge call with arguments[0] as the command and arguments[1] as its arguments.
INVOKE = "const done = arguments[2];" + CALL + "call(arguments[0], arguments[1]).then(done);"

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
    try:
        with urllib.request.urlopen(req, timeout=timeout) as r:
            return json.loads(r.read() or b"null")
    except urllib.error.HTTPError as e:
        # The driver's own words (the error and its message) say which step failed and why.
        detail = e.read().decode(errors="replace")[:600]
        raise urllib.error.HTTPError(e.url, e.code, f"{method} {path.split('/')[-1]}: {detail}", e.headers, None) from None


def isolated_home(prefix):
    """A temporary home folder and the environment that keeps the program's files in it."""
    home = tempfile.mkdtemp(prefix=prefix)
    env = dict(os.environ, HOME=home, XDG_DATA_HOME=os.path.join(home, ".local/share"),
               XDG_CACHE_HOME=os.path.join(home, ".cache"), XDG_CONFIG_HOME=os.path.join(home, ".config"),
               XDG_STATE_HOME=os.path.join(home, ".local/state"))
    return home, env


def start_driver(env):
    """WebKitWebDriver on a free port, once it answers."""
    port = free_port()
    # The program's own log lines (a page process that ended, say) show beside a failed test's output.
    driver = subprocess.Popen(["WebKitWebDriver", f"--port={port}"], env=env, stdout=sys.stderr, stderr=subprocess.STDOUT)
    for _ in range(100):
        try:
            request(port, "GET", "/status", timeout=2)
            break
        except OSError:
            time.sleep(0.1)
    return port, driver


def stop_driver(driver):
    driver.terminate()
    try:
        driver.wait(timeout=10)
    except subprocess.TimeoutExpired:
        driver.kill()


def report(label, checks, shots):
    """Prints every check and the tally; answers the number of failures."""
    failures = 0
    for name, ok, detail in checks:
        print(f"{'PASS' if ok else 'FAIL'}: {name} ({detail})")
        failures += 0 if ok else 1
    print(f"{label}: {len(checks) - failures} passed, {failures} failed; screenshots in {shots}")
    return failures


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


def count_pixels(shot, rect, scale, test):
    """How many pixels inside `rect` (CSS pixels) of the screenshot pass `test` on their luma (0-255000)."""
    with open(shot, "rb") as f:
        data = f.read()
    x0, y0 = int(rect["x"] * scale), int(rect["y"] * scale)
    x1, y1 = int((rect["x"] + rect["width"]) * scale), int((rect["y"] + rect["height"]) * scale)
    width, channels, rows = png_rows(data, y1)
    count = 0
    for line in rows[y0:y1]:
        for x in range(x0, min(x1, width)):
            r, g, b = line[x * channels:x * channels + 3]
            count += test(r * 299 + g * 587 + b * 114)
    return count


def dark_pixels(shot, rect, scale):
    return count_pixels(shot, rect, scale, lambda luma: luma < 128_000)


def light_pixels(shot, rect, scale):
    """Text on the dark theme: pixels brighter than 75%."""
    return count_pixels(shot, rect, scale, lambda luma: luma > 190_000)


def element_rect(port, sid, css):
    el = request(port, "POST", f"/session/{sid}/element", {"using": "css selector", "value": css})
    eid = next(iter(el["value"].values()))
    return request(port, "GET", f"/session/{sid}/element/{eid}/rect")["value"]



class Session:
    def __init__(self, port, app):
        caps = {"capabilities": {"alwaysMatch": {"webkitgtk:browserOptions": {"binary": app, "args": ["--automation"]}}}}
        self.port = port
        self.sid = request(port, "POST", "/session", caps, timeout=60)["value"]["sessionId"]
        request(port, "POST", f"/session/{self.sid}/timeouts", {"script": 20000, "implicit": 5000})

    def run(self, script, *args):
        return request(self.port, "POST", f"/session/{self.sid}/execute/sync", {"script": script, "args": list(args)},
                       timeout=150)["value"]  # the session's script limit ends a script first

    def run_async(self, script, *args):
        return request(self.port, "POST", f"/session/{self.sid}/execute/async", {"script": script, "args": list(args)},
                       timeout=150)["value"]  # the session's script limit ends a script first

    def call(self, cmd, args=None):
        """The bridge's reply text: "1" + JSON value, or "0" + JSON error."""
        return self.run_async(INVOKE, cmd, args or {})

    def answer_dialog(self, answer):
        self.call("plugin:automation|queue_dialog_answer", {"answer": answer})

    def element(self, css):
        el = request(self.port, "POST", f"/session/{self.sid}/element", {"using": "css selector", "value": css})
        return next(iter(el["value"].values()))

    def click(self, css, limit=10):
        """Clicks the element once it can take the click (the page may still be settling)."""
        deadline = time.time() + limit
        while True:
            try:
                request(self.port, "POST", f"/session/{self.sid}/element/{self.element(css)}/click", {})
                return
            except urllib.error.HTTPError as e:
                if time.time() > deadline:
                    raise AssertionError(f"clicking {css}: {e}") from None
                time.sleep(0.2)

    def type(self, css, text):
        request(self.port, "POST", f"/session/{self.sid}/element/{self.element(css)}/value", {"text": text})

    def text(self, css):
        return self.run("const e = document.querySelector(arguments[0]); return e ? e.textContent : null;", css)

    def wait_text(self, css, want, limit=20):
        deadline = time.time() + limit
        last = None
        while time.time() < deadline:
            last = self.text(css)
            if last is not None and want(last):
                return last
            time.sleep(0.1)
        raise AssertionError(f"{css}: unexpected text {last!r}")

    def wait_vault(self, name, limit=20):
        """Whether the sidebar comes to name the open Vault `name`."""
        deadline = time.time() + limit
        while time.time() < deadline:
            if self.run("const h = document.querySelector('#sidebar-header'); return h ? h.dataset.vault : null;") == name:
                return True
            time.sleep(0.1)
        return False

    def wait_present(self, css, limit=20):
        deadline = time.time() + limit
        while time.time() < deadline:
            if self.run("return !!document.querySelector(arguments[0]);", css):
                return True
            time.sleep(0.1)
        return False

    def screenshot(self, path, text_css):
        """Saves a screenshot once the last change is on screen; answers whether every element shows text."""
        self.run_async("const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => done(true)));")
        time.sleep(0.4)  # the view's transitions (0.32 s) settle
        self.run_async("const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => done(true)));")
        scale = self.run("return window.devicePixelRatio;")
        png = request(self.port, "GET", f"/session/{self.sid}/screenshot", timeout=30)["value"]
        with open(path, "wb") as f:
            f.write(base64.b64decode(png))
        shown = []
        for css in text_css:
            rect = element_rect(self.port, self.sid, css)
            shown.append((css, dark_pixels(path, rect, scale) > 20 or light_pixels(path, rect, scale) > 20))
        return shown

    def create_vault(self, home, name):
        """Creates the Vault NAME under HOME/Vaults through the new-Vault dialog; answers its path and whether it opened."""
        vaults = os.path.join(home, "Vaults")
        os.makedirs(vaults, exist_ok=True)
        self.click("#new-vault")
        self.type("#vault-name-input", name)
        self.answer_dialog(vaults)
        self.click("#browse-location")
        self.wait_text("#vault-location", lambda t: t == vaults)
        self.click("#create-vault-submit")
        return os.path.join(vaults, name), self.wait_vault(name)

    def close(self):
        try:
            request(self.port, "DELETE", f"/session/{self.sid}", timeout=15)
        except Exception as e:  # the session may already be gone
            print(f"closing the session: {e}")


def ok_value(reply):
    return reply[0] == "1", json.loads(reply[1:])


def app_pid(root, app):
    """The program's process id among the driver's descendants."""
    want = os.path.realpath(app)
    todo = [root]
    while todo:
        pid = todo.pop()
        try:
            if os.path.realpath(f"/proc/{pid}/exe") == want:
                return pid
            for task in os.listdir(f"/proc/{pid}/task"):
                with open(f"/proc/{pid}/task/{task}/children") as f:
                    todo.extend(int(c) for c in f.read().split())
        except OSError:
            continue
    return None


def kill_app(driver_pid, app):
    """SIGKILLs the program under the driver and waits until it is gone."""
    pid = app_pid(driver_pid, app)
    if pid:
        os.kill(pid, signal.SIGKILL)
        while os.path.exists(f"/proc/{pid}/exe"):
            time.sleep(0.05)


def png(width, height, pixel):
    """An RGB PNG whose pixel (x, y) has the colour pixel(x, y)."""
    raw = b"".join(b"\x00" + b"".join(bytes(pixel(x, y)) for x in range(width)) for y in range(height))
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b""))


def tiny_png():
    return png(48, 32, lambda x, y: (120, 110, 240))


def sunset_png():
    """A 640 × 400 picture: a warm sky over a dark sea, with a sun."""
    def pixel(x, y):
        if (x - 420) ** 2 + (y - 190) ** 2 < 60 ** 2:
            return (255, 214, 120)
        if y > 250:
            return (20, 40 + (y - 250) // 6, 80 + (y - 250) // 4)
        return (250 - y // 3, 120 + y // 4, 90 + y // 5)
    return png(640, 400, pixel)


SHOWCASE = """---
type: note
created: 2026-12-01
tags: [research, writing]
---
# Quarterly review

Progress on the **launch plan** with notes from [[Welcome]] and #planning #research.

<!-- table: Milestones -->
| Milestone | Owner | Done |
|:----------|:-----:|-----:|
| Draft | *Ana* | 40% |
| Review | **Ben** | 75% |

The energy relation $E = mc^2$ holds, and in display form:

$$\\int_0^1 x^2\\,dx = \\frac{1}{3}$$

```mermaid
graph LR
  Idea --> Draft --> Review --> Ship
```

![[chart.png]]

- [x] Collect feedback
- [ ] Publish summary
"""


def tiny_pdf():
    """A one-page PDF: a line of text over a filled blue band."""
    content = b"0 0 1 rg 20 20 360 50 re f BT /F1 28 Tf 30 100 Td (Sarvoketra PDF) Tj ET"
    objs = [b"<< /Type /Catalog /Pages 2 0 R >>", b"<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
            b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 400 160] /Contents 4 0 R /Resources << /Font << /F1 5 0 R >> >> >>",
            b"<< /Length %d >>\nstream\n" % len(content) + content + b"\nendstream",
            b"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"]
    out, offsets = b"%PDF-1.4\n", []
    for i, o in enumerate(objs, 1):
        offsets.append(len(out))
        out += b"%d 0 obj\n" % i + o + b"\nendobj\n"
    xref = len(out)
    out += b"xref\n0 %d\n0000000000 65535 f \n" % (len(objs) + 1) + b"".join(b"%010d 00000 n \n" % o for o in offsets)
    return out + b"trailer\n<< /Size %d /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n" % (len(objs) + 1, xref)


# How many pixels of the first canvas under arguments[0] are not near white.
CANVAS_INK = """
const c = document.querySelector(arguments[0]);
if (!c || !c.width) return 0;
const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
let n = 0;
for (let i = 0; i < d.length; i += 4) if (d[i + 3] > 0 && d[i] + d[i + 1] + d[i + 2] < 600) n++;
return n;
"""


def disk(path):
    try:
        with open(path, encoding="utf-8") as f:
            return f.read()
    except OSError:
        return None


def wait_disk(path, want, limit=10):
    deadline = time.time() + limit
    while time.time() < deadline:
        text = disk(path)
        if text is not None and want(text):
            return True
        time.sleep(0.1)
    return False


# Where a menu or dialog is drawn: inside the sidebar's sliding view or not, the nearest ancestor that
# makes a containing block for fixed boxes (a transform, a filter, containment: the box is then placed
# and clipped by that ancestor, not by the window), its rectangle and the window's size.
PLACEMENT = """
const d = document.querySelector(arguments[0]);
const r = d.getBoundingClientRect();
let box = null;
for (let a = d.parentElement; a && !box; a = a.parentElement) {
  const c = getComputedStyle(a);
  if (c.transform !== 'none' || c.filter !== 'none' || c.perspective !== 'none' || /paint|layout|strict|content/.test(c.contain)
      || /transform|filter|perspective/.test(c.willChange))
    box = (a.id ? '#' + a.id : '') + '.' + String(a.className).split(' ').join('.');
}
return {inSlide: !!d.closest('.slide'), box, left: r.left, top: r.top, width: r.width, height: r.height, winW: innerWidth, winH: innerHeight};
"""


def drawn_over_window(s, css):
    """Whether the dialog `css` is drawn over the whole window (outside the sidebar's sliding view and
    any box that would carry it, centred across the window), and what was measured."""
    p = s.run(PLACEMENT, css)
    return not p["inSlide"] and p["box"] is None and abs(p["left"] + p["width"] / 2 - p["winW"] / 2) <= 1, p


def drawn_at(s, css, x, y):
    """Whether the menu `css` is drawn at the window point (x, y), moved only to stay inside the window
    (8 px from its right and bottom edges), outside the sliding view and any box that would carry it."""
    p = s.run(PLACEMENT, css)
    want_x = max(4, min(x, p["winW"] - p["width"] - 8))
    want_y = max(4, min(y, p["winH"] - p["height"] - 8))
    return (not p["inSlide"] and p["box"] is None and abs(p["left"] - want_x) <= 1 and abs(p["top"] - want_y) <= 1), p


def context_menu(s, css, action, look=None):
    """Opens the tree's context menu on `css` and picks `action`; `look(x, y)` sees the open menu first."""
    x, y = s.run("const e = document.querySelector(arguments[0]); const r = e.getBoundingClientRect();"
                 " const x = r.left + 30, y = r.top + 10;"
                 " e.dispatchEvent(new MouseEvent('contextmenu', {bubbles: true, cancelable: true, clientX: x, clientY: y}));"
                 " return [x, y];", css)
    if not s.wait_present("#tree-menu", 5):
        raise AssertionError(f"no context menu on {css}")
    if look:
        look(x, y)
    s.click(f'#tree-menu [data-action="{action}"]')


def type_at_end(s, text):
    """Puts the cursor at the end of the open note and types `text` through the real keyboard path."""
    s.run("const v = document.querySelector('#markdown-editor .cm-content'); v.focus();"
          " const sel = window.getSelection(); sel.selectAllChildren(v.lastElementChild || v); sel.collapseToEnd(); return true;")
    s.type("#markdown-editor .cm-content", text)


def pdf_drop_search(s, notes, shots, check, drop_at):
    """PDFs drawn in the viewer and in an embed, a code block's Copy button, a file
    dropped from the system onto a note, and full-text hits with modality chips."""
    with open(os.path.join(notes, "Paper.pdf"), "wb") as f:
        f.write(tiny_pdf())
    # media whose names the search finds: their cards and the gallery show pictures of them
    reef = os.path.join(notes, "zanzibarite reef.png")
    with open(reef, "wb") as f:
        f.write(sunset_png())
    scan = os.path.join(notes, "zanzibarite scan.pdf")
    with open(scan, "wb") as f:
        f.write(tiny_pdf())
    paper = os.path.join(notes, "Paper.md")
    with open(paper, "w", encoding="utf-8") as f:
        f.write("# Paper\n\nThe scanned paper, zanzibarite edition:\n\n![[Paper.pdf]]\n\n```js\nconsole.log(1);\n```\n")
    row = f'#file-tree [data-path="{notes}/Paper.pdf"]'
    check("the watch refresh shows the PDF", s.wait_present(row, 15), row)
    s.click(row)
    check("the media viewer draws the PDF", s.wait_present("#pdf-view[data-ready] canvas", 15))
    ink = 0
    deadline = time.time() + 10
    while ink < 200 and time.time() < deadline:
        ink = s.run(CANVAS_INK, "#pdf-view canvas")
        time.sleep(0.2)
    check("the PDF page has ink on it", ink >= 200, ink)
    layer = '#pdf-view .pdf__page[data-text] .textLayer'
    check("the PDF page has a text layer", s.wait_present(layer, 10))
    picked = s.run("const l = document.querySelector(arguments[0]); if (!l) return null;"
                   " const r = document.createRange(); r.selectNodeContents(l); const sel = window.getSelection();"
                   " sel.removeAllRanges(); sel.addRange(r); return sel.toString();", layer)
    check("the PDF's text can be selected", picked and "Sarvoketra PDF" in picked, picked)
    s.screenshot(os.path.join(shots, "pdf.png"), [])  # with the text selected over the page
    s.run("window.getSelection().removeAllRanges(); return true;")

    s.click(f'#file-tree [data-path="{paper}"]')
    check("a PDF embed is drawn in the note", s.wait_present("#markdown-editor .cm-pdf canvas", 15))
    check("a code block has a Copy button", s.wait_present("#markdown-editor .cm-code__copy", 5))

    # a file dropped from the system onto the note: copied into "assets", embedded at the cursor
    source = os.path.join(os.path.dirname(notes), "dropped.png")
    with open(source, "wb") as f:
        f.write(tiny_png())
    type_at_end(s, "\n")
    ok, detail = drop_at("file://" + urllib.parse.quote(source), "#markdown-editor .md__body")
    copied = os.path.join(notes, "assets", "dropped.png")
    deadline = time.time() + 10
    while not os.path.exists(copied) and time.time() < deadline:
        time.sleep(0.1)
    check("a file dropped onto a note is copied into assets beside it", os.path.exists(copied),
          f"{detail}; {s.run('return (window.svDragEvents || []).slice(-3);')}")
    check("the drop embeds the file in the note", wait_disk(paper, lambda t: "![[dropped.png]]" in t, 5), (disk(paper) or "")[-80:])

    # full-text hits of the index with their modality chips
    s.run("window.dispatchEvent(new KeyboardEvent('keydown', {key: 'p', ctrlKey: true, bubbles: true})); return true;")
    s.wait_present("#search-panel input", 5)
    s.run("document.querySelector('#search-panel input').value = ''; return true;")
    s.type("#search-panel input", "zanzibarite")
    hit = f'#search-panel [data-hit="{paper}"]'
    check("the search panel lists full-text hits", s.wait_present(hit, 15), s.text("#search-panel .search__rows"))
    count = s.text('#search-panel [data-modality="document"] .chip__count')
    check("the modality chips count the hits", s.wait_present('#search-panel [data-modality="all"]', 2) and count == "2", count)
    for media in (reef, scan):
        thumb = f'#search-panel .search__hit[data-hit="{media}"] .thumb[data-thumb="ready"] img'
        check(f"the card of {os.path.basename(media)} shows its thumbnail", s.wait_present(thumb, 15),
              s.run("return [...document.querySelectorAll('#search-panel .thumb')].map((t) => t.dataset.thumb);"))
    shown = s.screenshot(os.path.join(shots, "search.png"), [hit])
    check("the search screenshot shows its text", all(ok for _, ok in shown), shown)
    s.click('#search-panel [data-modality="image"]')
    tile = f'#search-gallery .gallery__tile[data-hit="{reef}"]'
    check("the image filter shows a gallery", s.wait_present(f'{tile} .thumb[data-thumb="ready"] img', 15)
          and not s.run("return !!document.querySelector('#search-panel .search__hit');"))
    size = s.run("const i = document.querySelector(arguments[0]); return i ? [i.naturalWidth, i.naturalHeight] : null;", f"{tile} img")
    check("a gallery tile's picture is a 320-pixel rendering", size and max(size) in (320, 640), size)
    shown = s.screenshot(os.path.join(shots, "search-gallery.png"), [f"{tile} .gallery__title"])
    check("the gallery screenshot shows its text", all(ok for _, ok in shown), shown)
    s.click('#search-panel [data-modality="audio"]')
    check("an empty modality says so", s.wait_text("#search-panel .search__rows", lambda t: "Try switching to All" in t, 5))
    s.type("#search-panel input", "\ue00c")


def wait_for(test, limit=10):
    deadline = time.time() + limit
    while time.time() < deadline:
        if test():
            return True
        time.sleep(0.1)
    return False


def vault_display(s, home, notes, shots, check):
    """The Vault header's menu over the card home: the display name renamed in place
    (Enter saves, Escape cancels, leaving the field saves); only the library entry changes."""
    config = os.path.join(home, ".local/share/io.sarvoketra.app/sarvoketra-config.json")
    stored_names = lambda: [v["name"] for v in json.loads(open(config).read()).get("vaultList", [])]

    def open_menu():
        s.run("const e = document.querySelector('#vault-header'); const r = e.getBoundingClientRect();"
              " e.dispatchEvent(new MouseEvent('contextmenu', {bubbles: true, cancelable: true, clientX: r.left + 20, clientY: r.top + 12}));"
              " return true;")
        if not s.wait_present("#vault-menu", 5):
            raise AssertionError("no menu on the Vault header")

    def rename(text, key, shot=None):
        open_menu()
        s.click('#vault-menu [data-action="rename-display"]')
        s.wait_present("#vault-display-input", 5)
        s.run("document.querySelector('#vault-display-input').value = ''; return true;")
        if shot:
            s.type("#vault-display-input", text)
            shown = s.screenshot(os.path.join(shots, shot), ["#vault-display-input"])
            check("the display name field shows its text", all(ok for _, ok in shown), shown)
        s.type("#vault-display-input", key if shot else text + key)
        if not key:
            s.run("document.activeElement.blur(); return true;")

    open_menu()
    labels = s.run("return [...document.querySelectorAll('#vault-menu .menu__item')].map((b) => b.textContent);")
    check("the Vault header's menu lists its entries",
          labels == ["Rename Vault Display\u2026", "Show in Files", "Copy Path", "New File", "New Folder", "Remove from Library"], labels)
    shown = s.screenshot(os.path.join(shots, "vault-menu.png"), ['#vault-menu [data-action="rename-display"]', "#vault-header .sidebar__vault"])
    check("the Vault menu screenshot shows its text", all(ok for _, ok in shown), shown)
    s.run("document.dispatchEvent(new KeyboardEvent('keydown', {key: 'Escape', bubbles: true})); return true;")

    rename("Field Notes", "\ue007")
    check("Enter saves the new display name", s.wait_vault("Field Notes", 5), s.text("#vault-header"))
    check("the library stores the display name", wait_for(lambda: stored_names() == ["Field Notes"], 5), stored_names())
    rename("Scratch", "\ue00c", "vault-rename.png")
    check("Escape keeps the display name", s.wait_vault("Field Notes", 2) and stored_names() == ["Field Notes"], stored_names())
    shown = s.screenshot(os.path.join(shots, "vault-renamed.png"), ["#vault-header .sidebar__vault", '[data-card="files"] .card__meta'])
    check("the renamed header shows its text", all(ok for _, ok in shown), shown)
    rename("Notes", "")
    check("leaving the field saves the display name", s.wait_vault("Notes", 5) and wait_for(lambda: stored_names() == ["Notes"], 5),
          stored_names())

    # "New Folder" opens the Files view on the new folder's name field
    open_menu()
    s.click('#vault-menu [data-action="new-folder"]')
    made = os.path.join(notes, "New Folder")
    check("New Folder from the Vault menu makes the folder and opens its name field in the tree",
          s.wait_present("#file-tree #tree-rename", 10) and os.path.isdir(made))
    s.type("#tree-rename", "\ue00c")
    shutil.rmtree(made)
    s.run("document.querySelector('#sidebar-header .icon-btn').click(); return true;")
    s.wait_present("#vault-header", 5)


def editor_and_tree(s, notes, shots, check, drop_at):
    os.makedirs(os.path.join(notes, "Journal"))
    with open(os.path.join(notes, "chart.png"), "wb") as f:
        f.write(tiny_png())
    with open(os.path.join(notes, "Journal", "Today.md"), "w", encoding="utf-8") as f:
        f.write("# Today\n\nA short entry. #journal #planning\n")
    showcase = os.path.join(notes, "Showcase.md")
    with open(showcase, "w", encoding="utf-8") as f:
        f.write(SHOWCASE)
    if not s.run("return !!document.querySelector('.slide--view:not(.slide--hidden) #files-view');"):
        s.click('[data-card="files"]')
    row = f'#file-tree [data-path="{showcase}"]'
    check("the watch refresh shows files written outside the program", s.wait_present(row, 15), row)
    s.click(row)
    for css, what in [(".cm-table", "a table widget"), (".cm-math--block .katex", "display math"),
                      (".cm-math .katex", "inline math"), (".cm-diagram svg", "a diagram"),
                      (".cm-embed img", "an embedded image"), (".cm-fm-folded", "folded front matter"),
                      (".cm-wikilink", "a wiki-link"), ("input.cm-task", "task boxes")]:
        check(f"the editor shows {what}", s.wait_present(f"#markdown-editor {css}", 15), css)
    s.run("const e = document.querySelector('#markdown-editor .cm-wikilink'); const r = e.getBoundingClientRect();"
          " const o = {bubbles: true, clientX: r.left + 4, clientY: r.top + r.height / 2};"
          " e.dispatchEvent(new MouseEvent('mouseover', o)); e.dispatchEvent(new MouseEvent('mousemove', o)); return true;")
    check("hovering a wiki-link previews its note", s.wait_present(".cm-wikihover", 5))
    shown = s.screenshot(os.path.join(shots, "editor.png"), ["#markdown-editor .cm-table", "#markdown-editor .cm-diagram", ".cm-wikihover"])
    check("the editor screenshot shows its widgets", all(ok for _, ok in shown), shown)
    # The card draws in the theme's own surface, inside a bare tooltip frame, on both themes.
    card_look = ("const c = document.querySelector('.cm-wikihover'); const f = c.closest('.cm-tooltip'); const g = getComputedStyle;"
                 " const probe = c.parentElement.appendChild(document.createElement('div')); probe.style.background = 'var(--bg-elev)';"
                 " const want = g(probe).backgroundColor; probe.remove();"
                 " return [g(c).backgroundColor === want, g(f).backgroundColor, g(f).borderTopWidth, want];")
    was = s.run("return document.documentElement.dataset.theme;")
    for theme in ["dark", "light"]:
        s.run("document.documentElement.dataset.theme = arguments[0]; return true;", theme)
        look = s.run(card_look)
        check(f"the preview card is drawn on the {theme} theme's surface", look[:3] == [True, "rgba(0, 0, 0, 0)", "0px"], look)
    s.run("document.documentElement.dataset.theme = arguments[0]; return true;", was)
    s.run("const e = document.querySelector('#markdown-editor .cm-content'); const r = e.getBoundingClientRect();"
          " e.dispatchEvent(new MouseEvent('mousemove', {bubbles: true, clientX: r.left + 2, clientY: r.top + 2})); return true;")
    closed = False
    for _ in range(50):
        if s.run("return !document.querySelector('.cm-wikihover');"):
            closed = True
            break
        time.sleep(0.1)
    check("the preview closes after the pointer leaves the link", closed)
    # The find panel's fields and buttons are readable on both themes.
    s.click("#editor-commands")
    s.click("#markdown-editor .md__menu .menu__item")
    check("Find & Replace opens the find panel", s.wait_present("#markdown-editor .cm-search .cm-textfield", 5))
    s.type("#markdown-editor .cm-search .cm-textfield", "review")
    panel_look = ("const lum = (c) => { const [r, g, b] = c.match(/[\\d.]+/g).slice(0, 3).map((v) => { v /= 255;"
                  " return v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4; }); return 0.2126 * r + 0.7152 * g + 0.0722 * b; };"
                  " const contrast = (a, b) => { const [x, y] = [lum(a), lum(b)].sort((p, q) => q - p); return (x + 0.05) / (y + 0.05); };"
                  " const g = getComputedStyle; const panel = document.querySelector('#markdown-editor .cm-panels');"
                  " return [...document.querySelectorAll('#markdown-editor .cm-search .cm-textfield, #markdown-editor .cm-search .cm-button')].map((e) => {"
                  " const back = g(e).backgroundImage !== 'none' ? 'gradient' : g(e).backgroundColor;"
                  " const under = back === 'rgba(0, 0, 0, 0)' ? g(panel).backgroundColor : back;"
                  " return under === 'gradient' ? 0 : Math.round(contrast(g(e).color, under) * 10) / 10; });")
    for theme in ["dark", "light"]:
        s.run("document.documentElement.dataset.theme = arguments[0]; return true;", theme)
        ratios = s.run(panel_look)
        check(f"the find panel's fields and buttons are readable on the {theme} theme", ratios and min(ratios) >= 4.5, ratios)
    s.run("document.documentElement.dataset.theme = arguments[0]; return true;", was)
    shown = s.screenshot(os.path.join(shots, "editor-find.png"), ["#markdown-editor .cm-search"])
    check("the find panel screenshot shows its text", all(ok for _, ok in shown), shown)
    s.type("#markdown-editor .cm-search .cm-textfield", "\ue00c")
    check("Escape closes the find panel", wait_for(lambda: s.run("return !document.querySelector('#markdown-editor .cm-search');"), 5))

    s.click("#tags-section .tags__header")
    check("the tags section lists tags by count", s.wait_present('#tags-section [data-tag="planning"].tag--tier1'))
    journal = os.path.join(notes, "Journal")
    s.click('#tags-section [data-tag="journal"]')
    check("a tag opens the search panel with its notes", s.wait_present(f'#search-panel [data-path="{journal}/Today.md"]'))
    s.type("#search-panel input", "\ue00c")
    check("Escape closes the search panel", not s.wait_present("#search-panel", 0.1) or
          s.run("return !document.querySelector('#search-panel');"))
    s.click(f'#file-tree [data-path="{journal}"]')
    s.wait_present(f'#file-tree [data-path="{journal}/Today.md"]')
    shown = s.screenshot(os.path.join(shots, "tree-tags.png"), ["#file-tree", "#tags-section .tag--tier1"])
    check("the tree screenshot shows its text", all(ok for _, ok in shown), shown)

    # typing, then switching files within the auto-save second: the edit is written anyway
    type_at_end(s, "\nTyped before switching.")
    s.click(f'#file-tree [data-path="{journal}/Today.md"]')
    check("an edit is saved when the file is switched within the second", wait_disk(showcase, lambda t: "Typed before switching." in t, 5),
          (disk(showcase) or "")[-80:])
    s.wait_present('#markdown-editor [aria-label="Today.md"]')
    type_at_end(s, "\nAuto-saved line.")
    check("auto-save writes the note after a second", wait_disk(os.path.join(journal, "Today.md"), lambda t: "Auto-saved line." in t, 5))
    s.wait_text("#save-status", lambda t: t in ("\u2713", ""), 5)

    # rename through the tree; the open tab follows
    context_menu(s, row, "rename")
    if not s.wait_present("#tree-rename", 5):
        raise AssertionError("no rename field: " + str(s.run("return document.querySelector('#file-tree').innerText;")))
    s.run("document.querySelector('#tree-rename').value = ''; return true;")
    s.type("#tree-rename", "Review.md\ue007")
    renamed = os.path.join(notes, "Review.md")
    check("renaming in the tree renames the file", wait_disk(renamed, lambda t: "Quarterly review" in t) and not os.path.exists(showcase))
    check("the renamed file shows in the tree", s.wait_present(f'#file-tree [data-path="{renamed}"]'))

    # a new folder from the header, then a move into it through the dialog
    s.click("#files-new")
    s.click("#menu-new-folder")
    folder = os.path.join(notes, "New Folder")
    check('New Folder creates "New Folder"', s.wait_present("#tree-rename") and os.path.isdir(folder))
    s.type("#tree-rename", "\ue007")
    s.wait_present(f'#file-tree [data-path="{folder}"]')
    # The menu and the dialog are drawn over the whole window, not inside the sidebar's view (which
    # slides in with a transform: they would move with it and jump when it stops).
    context_menu(s, f'#file-tree [data-path="{renamed}"]', "move",
                 lambda x, y: check("the tree's menu is drawn at the pointer, outside the sliding view", *drawn_at(s, "#tree-menu", x, y)))
    s.wait_present("#move-dialog")
    check("the move dialog is drawn over the window, outside the sliding view", *drawn_over_window(s, "#move-dialog"))
    s.click(f'#move-dialog [data-dest="{folder}"]')
    moved = os.path.join(folder, "Review.md")
    check("moving through the dialog moves the file", wait_disk(moved, lambda t: "Quarterly review" in t) and not os.path.exists(renamed))
    # The editor's "Move to..." opens the same dialog while the Files view is closed.
    s.click("#sidebar-header > button.icon-btn:first-child")
    s.wait_present("#card-home")
    s.click("#editor-commands")
    s.click('#markdown-editor .md__menu [data-action="move"]')
    check("the editor's Move to... opens the move dialog with the Files view closed", s.wait_present("#move-dialog", 5))
    s.type("#move-dialog input", "\ue00c")
    check("Escape closes the move dialog", wait_for(lambda: not s.run("return !!document.querySelector('#move-dialog');"), 5))
    s.click('[data-card="files"]')
    s.wait_present("#files-new")
    wait_for(lambda: s.run("return document.querySelector('.slide--view').getAnimations().length === 0;"), 5)

    # a new note in the root, through the native name authority
    s.click("#files-new")
    s.click("#menu-new-file")
    untitled = os.path.join(notes, "Untitled.md")
    check("New File writes Untitled.md and opens it", wait_disk(untitled, lambda t: t == "") and s.wait_present("#tree-rename"))
    s.type("#tree-rename", "\ue00c")
    # a double click on its tab renames it in place
    s.wait_present('#markdown-editor [aria-label="Untitled.md"]')
    s.run("document.querySelector('.tab--active .tab__label').dispatchEvent(new MouseEvent('dblclick', {bubbles: true})); return true;")
    check("a double click on a tab edits its name", s.wait_present("#tab-rename", 5))
    s.run("document.querySelector('#tab-rename').value = ''; return true;")
    s.type("#tab-rename", "Fresh.md\ue007")
    fresh = os.path.join(notes, "Fresh.md")
    check("renaming a tab renames its file", wait_disk(fresh, lambda t: t == "") and not os.path.exists(untitled))
    check("the tab follows the rename", s.wait_text(".tab--active .tab__label", lambda t: t == "Fresh", 5))

    # deleting the folder removes it with the note inside and closes its tab
    context_menu(s, f'#file-tree [data-path="{folder}"]', "delete")
    s.wait_present("#delete-dialog")
    check("the delete confirmation is drawn over the window, outside the sliding view", *drawn_over_window(s, "#delete-dialog"))
    s.click("#delete-confirm")
    deadline = time.time() + 10
    while os.path.exists(folder) and time.time() < deadline:
        time.sleep(0.1)
    check("deleting a folder removes it", not os.path.exists(folder))

    pdf_drop_search(s, notes, shots, check, drop_at)

    # typing and closing the window at once: the text reaches the disk (checked after the restart)
    s.click(f'#file-tree [data-path="{journal}/Today.md"]')
    s.wait_present('#markdown-editor [aria-label="Today.md"]')
    type_at_end(s, "\nclosing words")


def dodi(s, notes, shots, check):
    """The Dodi lists the runs recorded in the Vault: alive ones as cards, settled ones as rows."""
    flow = os.path.join(notes, ".sarvoketra", "conduit", "flow")
    pending = os.path.join(notes, ".sarvoketra", "conduit", "pending")
    os.makedirs(flow)
    os.makedirs(pending)
    now = time.time()
    stamp = lambda ago: time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime(now - ago)) + ".000Z"
    def record(run_id, title, **over):
        r = {"schema_version": 3, "run_id": run_id, "capability_name": "chat.turn", "title": title,
             "current_activity": None, "result_summary": None, "artifacts": [], "steps": [],
             "chat_filename": "Chats/week.md", "uses_project_boundary_snapshot": False,
             "orchestration_state": "active", "orchestration_step": 0, "completion_kind": None,
             "created_at": stamp(600), "updated_at": stamp(5)}
        r.update(over)
        with open(os.path.join(flow, run_id + ".json"), "w", encoding="utf-8") as f:
            json.dump(r, f, indent=2)
    steps = [{"kind": "searched", "count": 6, "onDevice": True, "status": "success"},
             {"kind": "read", "count": 2, "onDevice": True, "status": "success"},
             {"kind": "wrote", "name": "Weekly plan.md", "onDevice": True, "status": "success"}]
    record("a" * 32, "Plan the week from my project notes", current_activity="Reading two project notes",
           orchestration_step=3, steps=steps)
    record("b" * 32, "Tidy the reading list", current_activity="Waiting for you",
           orchestration_state="waiting_confirmation", orchestration_step=1, updated_at=stamp(40))
    with open(os.path.join(pending, "b" * 32 + ".json"), "w", encoding="utf-8") as f:
        json.dump({"schema_version": 4, "run_id": "b" * 32, "chat_filename": "Chats/reading.md", "step_n": 1,
                   "settled": [], "carried": [], "remaining": [],
                   "awaiting": {"capability_id": "sarv.vault.write", "call_id": "w1", "arguments": {"path": "Reading.md"},
                                "arguments_fingerprint": "{}"},
                   "finalize_without_tools": False, "scope_snapshot": None, "created_at": stamp(40)}, f, indent=2)
    record("c" * 32, "Summarize the meeting notes", completion_kind="completed", orchestration_step=2,
           result_summary="1 artifacts written", updated_at=stamp(3600), steps=steps[:2],
           artifacts=[{"kind": "document", "label": "Meeting summary", "path": "Meetings/Summary.md"}])
    record("d" * 32, "Translate the glossary", completion_kind="budget_exhausted", orchestration_step=12,
           result_summary="I ran out of steps for this round before finishing. Ask me to keep going and I'll pick up from here.",
           updated_at=stamp(7200))
    s.click('[data-card="flow"]')
    check("the Dodi lists the alive runs", s.wait_present('#flow-tasks-panel .dodi-card[data-run-id="' + "a" * 32 + '"]'))
    summary = s.text("#flow-tasks-panel .dodi__summary")
    check("the Dodi counts running and waiting runs", summary == "2 running \u00b7 1 waiting for you", summary)
    first = s.text("#flow-tasks-panel .dodi-rail .dodi-card:first-child .dodi-card__title")
    check("a run waiting for the user comes first", first == "Tidy the reading list", first)
    s.click('#flow-tasks-panel .dodi-card[data-run-id="' + "a" * 32 + '"] .dodi-card__head')
    s.wait_present("#flow-tasks-panel .dodi-steps")
    shown = s.screenshot(os.path.join(shots, "dodi.png"),
                         ["#flow-tasks-panel .dodi__title", "#flow-tasks-panel .dodi-steps", "#flow-tasks-panel .dodi-card__activity"])
    check("the Dodi shows its text", all(ok for _, ok in shown), shown)
    # Settled runs are shown once the cloud's task list confirms them; without a key there is none.
    check("settled runs the cloud has not listed stay out of the list",
          s.run("return document.querySelectorAll('#flow-tasks-panel .dodi-row').length;") == 0)
    s.click("#sidebar-header > button.icon-btn:first-child")
    s.wait_present("#card-home")


def settings_centre(s, home, shots, check):
    """Theme, font size and interface language from the settings centre: applied at once, stored in the file."""
    s.click("#open-settings")
    check("the settings centre opens", s.wait_present("#settings-centre"))
    s.click("#settings-nav-appearance")
    s.wait_present("#settings-appearance")
    shown = s.screenshot(os.path.join(shots, "settings-dark-en.png"), ["#settings-centre .modal__head", "#settings-appearance", "#settings-nav-language"])
    check("the settings centre shows its text (dark, English)", all(ok for _, ok in shown), shown)
    s.click("#settings-theme-light")
    deadline = time.time() + 5
    while time.time() < deadline and s.run("return document.documentElement.dataset.theme;") != "light":
        time.sleep(0.1)
    check("a click on Light turns the window light", s.run("return document.documentElement.dataset.theme;") == "light")
    s.click("#settings-nav-editor")
    s.wait_present("#settings-font-size")
    s.run("""const el = document.querySelector(arguments[0]);
        const proto = el instanceof HTMLSelectElement ? HTMLSelectElement.prototype : HTMLInputElement.prototype;
        Object.getOwnPropertyDescriptor(proto, 'value').set.call(el, arguments[1]);
        el.dispatchEvent(new Event(el instanceof HTMLSelectElement ? 'change' : 'input', { bubbles: true }));
        return true;""", "#settings-font-size", "20")
    s.click("#settings-nav-language")
    s.wait_present("#settings-ui-locale")
    s.run("""const el = document.querySelector(arguments[0]);
        Object.getOwnPropertyDescriptor(HTMLSelectElement.prototype, 'value').set.call(el, arguments[1]);
        el.dispatchEvent(new Event('change', { bubbles: true }));
        return true;""", "#settings-ui-locale", "zh-CN")
    title = s.wait_text("#settings-centre .modal__head span", lambda t: t == "\u8bbe\u7f6e")
    check("choosing \u7b80\u4f53\u4e2d\u6587 changes the interface language at once", title == "\u8bbe\u7f6e", title)
    check("the page language follows", s.run("return document.documentElement.lang;") == "zh-CN")
    shown = s.screenshot(os.path.join(shots, "settings-light-zh.png"), ["#settings-centre .modal__head", "#settings-language", "#settings-nav-editor"])
    check("the settings centre shows its text (light, Chinese)", all(ok for _, ok in shown), shown)
    config = os.path.join(home, ".local/share/io.sarvoketra.app/sarvoketra-config.json")
    key = "sarvoketra.settings.value.v1:device%3Alocal-device:"
    deadline, stored = time.time() + 5, {}
    while time.time() < deadline:
        stored = json.loads(open(config).read())
        if stored.get("uiLocale") == "zh-CN" and stored.get("editorFontSize") == 20:
            break
        time.sleep(0.1)
    aside = [n for n in os.listdir(os.path.dirname(config)) if ".corrupt-" in n]
    check("after the set-aside the settings file is written again and the copy stays",
          stored.get("theme") == "light" and len(aside) == 1, aside)
    # a settings file without canonical entries keeps taking the plain keys
    check("the settings file holds each change under its plain key",
          stored.get("theme") == "light" and stored.get("editorFontSize") == 20 and stored.get("uiLocale") == "zh-CN"
          and not any(k.startswith(key) for k in stored),
          {k: v for k, v in stored.items() if k in ("theme", "editorFontSize", "uiLocale") or k.startswith(key)})
    for css, value in (("#settings-output-language", "fr"), ("#settings-deck-language", "de")):
        s.run("""const el = document.querySelector(arguments[0]);
            Object.getOwnPropertyDescriptor(HTMLSelectElement.prototype, 'value').set.call(el, arguments[1]);
            el.dispatchEvent(new Event('change', { bubbles: true }));
            return true;""", css, value)
    deadline = time.time() + 5
    while time.time() < deadline:
        stored = json.loads(open(config).read())
        if stored.get("outputLanguage") == "fr" and (stored.get("prismLanguageState") or {}).get("deckLang") == "de":
            break
        time.sleep(0.1)
    check("the answer and deck languages are stored",
          stored.get("outputLanguage") == "fr"
          and stored.get("prismLanguageState") == {"deckLang": "de", "userOverride": True, "syncDismissed": False},
          {k: stored.get(k) for k in ("outputLanguage", "prismLanguageState")})
    check("the deck language is published for the deck views",
          s.run("return window.__sarvoketra_prismLanguageSnapshot && window.__sarvoketra_prismLanguageSnapshot.state.deckLang;") == "de")
    # back to the look the rest of the run expects
    s.run("""const el = document.querySelector(arguments[0]);
        Object.getOwnPropertyDescriptor(HTMLSelectElement.prototype, 'value').set.call(el, arguments[1]);
        el.dispatchEvent(new Event('change', { bubbles: true }));
        return true;""", "#settings-ui-locale", "en")
    s.wait_text("#settings-centre .modal__head span", lambda t: t == "Settings")
    s.click("#settings-nav-editor")
    s.wait_present("#settings-font-size")
    set_field(s, "#settings-font-size", "17")
    s.click("#settings-nav-appearance")
    s.wait_present("#settings-theme-dark")
    s.click("#settings-theme-dark")
    s.click('#settings-centre .modal__head .icon-btn')


def set_field(s, css, value):
    s.run("""const el = document.querySelector(arguments[0]);
        const proto = el instanceof HTMLSelectElement ? HTMLSelectElement.prototype : HTMLInputElement.prototype;
        Object.getOwnPropertyDescriptor(proto, 'value').set.call(el, arguments[1]);
        el.dispatchEvent(new Event(el instanceof HTMLSelectElement ? 'change' : 'input', { bubbles: true }));
        return true;""", css, value)


def detached_follows_disk(s, label, note, check):
    """A note without unsaved edits follows a change on disk in the detached editor too."""
    with open(note, encoding="utf-8") as f:
        original = f.read()
    look = "const c = document.querySelector('#markdown-editor .cm-content'); return c ? c.textContent : null;"

    def shows(text):
        ok, v = ok_value(s.call("plugin:automation|evaluate", {"label": label, "script": look}))
        return ok and isinstance(v, str) and text in v

    def write(text):
        with open(note + ".other", "w", encoding="utf-8") as f:
            f.write(text)
        os.rename(note + ".other", note)

    write(original + "\nLine from another program\n")
    check("the detached editor reloads its note when it changes on disk", wait_for(lambda: shows("Line from another program"), 10))
    write(original)
    wait_for(lambda: not shows("Line from another program"), 10)


def detached_follows(s, label, check):
    """A change in the main window's settings centre shows in the detached editor without a reload."""
    look = ("const cm = document.querySelector('.md__cm');"
            "return [document.documentElement.dataset.theme, document.documentElement.lang,"
            " cm ? getComputedStyle(cm).fontSize : null, window.svMark === 7];")

    def detached():
        ok, v = ok_value(s.call("plugin:automation|evaluate", {"label": label, "script": look}))
        return v if ok else None

    deadline, before = time.time() + 15, None
    while time.time() < deadline:
        before = detached()
        if before and before[2]:
            break
        time.sleep(0.2)
    check("the detached editor shows the note in the dark theme", before and before[0] == "dark" and before[2] == "17px", before)
    s.call("plugin:automation|evaluate", {"label": label, "script": "window.svMark = 7; return true;"})
    s.click("#sidebar-header .icon-btn")
    s.click("#open-settings")
    s.wait_present("#settings-centre")
    s.click("#settings-nav-appearance")
    s.click("#settings-theme-light")
    s.click("#settings-nav-editor")
    s.wait_present("#settings-font-size")
    set_field(s, "#settings-font-size", "20")
    s.click("#settings-nav-language")
    s.wait_present("#settings-ui-locale")
    set_field(s, "#settings-ui-locale", "zh-CN")
    deadline, after = time.time() + 10, None
    while time.time() < deadline:
        after = detached()
        if after and after[:3] == ["light", "zh-CN", "20px"]:
            break
        time.sleep(0.2)
    check("the detached editor follows theme, font size and language without a reload",
          after and after[:3] == ["light", "zh-CN", "20px"] and after[3] is True, after)
    set_field(s, "#settings-ui-locale", "en")
    s.wait_text("#settings-centre .modal__head span", lambda t: t == "Settings")
    s.click("#settings-nav-editor")
    s.wait_present("#settings-font-size")
    set_field(s, "#settings-font-size", "17")
    s.click("#settings-nav-appearance")
    s.wait_present("#settings-theme-dark")
    s.click("#settings-theme-dark")
    s.click("#settings-centre .modal__head .icon-btn")
    deadline = time.time() + 10
    while time.time() < deadline and (detached() or [None])[0] != "dark":
        time.sleep(0.2)


# Saves the settings file over and over with a large value, alternating two versions.
SAVE_LOOP = CALL + """
const path = 'sarvoketra-config.json';
const a = 'a'.repeat(3 << 20), b = 'b'.repeat(3 << 20);
window.svSaves = 0;
(async () => {
  for (let i = 0; ; i++) {
    await call('plugin:store|set', {path, key: 'e2eBulk', value: i % 2 ? a : b});
    await call('plugin:store|save', {path});
    window.svSaves++;
  }
})();
return true;
"""


def main():
    app, drag_source, shots = sys.argv[1], sys.argv[2], sys.argv[3]
    os.makedirs(shots, exist_ok=True)
    home, env = isolated_home("sv-e2e-")
    # the run starts on a settings file that cannot be read: it is kept aside, never overwritten
    app_data = os.path.join(home, ".local/share/io.sarvoketra.app")
    os.makedirs(app_data)
    config = os.path.join(app_data, "sarvoketra-config.json")
    corrupt = b'{"theme": "light", "uiLocale": "zh-C'
    with open(config, "wb") as f:
        f.write(corrupt)
    port, driver = start_driver(env)
    s = None
    checks = []
    check = lambda name, ok, detail="": checks.append((name, bool(ok), detail))
    try:
        s = Session(port, app)

        # ---- the bridge ------------------------------------------------------------
        s.wait_text(".selector__brand", lambda t: t == "SARVOKETRA")
        ping = s.run_async(PING)
        check("test_ping answers through the bridge", ping == "1" + json.dumps(TOKEN), ping)
        order = s.run_async(SYNC_ORDER)
        check("synchronous calls are answered in the order made, those answered at once among them",
              order["inOrder"] and order["replies"][1:] == ["1" + json.dumps(TOKEN),
                                                            "1" + json.dumps("Hello, n0! You've been greeted from Sarvoketra!")]
              and order["replies"][0].startswith("0"), order)
        bytes_back = s.run_async(BYTES_ROUND_TRIP)
        check("raw bytes reach native code intact", bytes_back == "70000 bytes match", bytes_back)
        probe = s.run_async(FRAME_PROBE)
        check("a sandboxed frame is refused", probe == "refused", probe)

        check("an unreadable settings file gives a notice", s.wait_present("#settings-file-notice", 15))
        aside = [n for n in os.listdir(app_data) if n.startswith("sarvoketra-config.json.corrupt-")]
        check("the unreadable settings file is kept aside, unchanged",
              len(aside) == 1 and open(os.path.join(app_data, aside[0]), "rb").read() == corrupt, os.listdir(app_data))
        check("the defaults are in use", s.run("return document.documentElement.dataset.theme;") == "dark"
              and s.run("return document.documentElement.lang;") == "en")
        shown = s.screenshot(os.path.join(shots, "settings-file-notice.png"), ["#settings-file-notice .toast__title", "#settings-file-notice .toast__text"])
        check("the notice shows its text", all(ok for _, ok in shown), shown)
        s.click("#settings-file-notice .btn")

        s.run(LISTEN_MENU)
        s.answer_dialog(True)  # the manual check's "latest version" message
        s.run("window.dispatchEvent(new CustomEvent('sarvoketra:invoke', {detail: {id: 1e9,"
              " call: 'plugin:automation|menu_event\\n' + JSON.stringify({id: 'check_for_updates'})}})); return true;")
        deadline, log = time.time() + 15, []
        while not log and time.time() < deadline:
            log = ok_value(s.call("plugin:automation|dialog_log"))[1]
            time.sleep(0.2)
        events = s.run("return window.svEvents;")
        check("the menu event reaches the page", "menu:check-for-updates" in events, events)
        check("a manual check with no update says so in a dialog",
              log and log[0]["message"] == "You're on the latest version (v1.0.1)." and log[0]["title"] == "Sarvoketra", log)

        shown = s.screenshot(os.path.join(shots, "start.png"), [".selector__brand", "#new-vault", "#open-local-vault"])
        check("the start screen shows its text", all(ok for _, ok in shown), shown)

        # ---- a folder dropped onto the window -----------------------------------------
        dropped_dir = os.path.join(home, "Dropped notes")
        dropped = os.path.join(dropped_dir, "\u00e9t\u00e9 #1.md")
        os.makedirs(dropped_dir)
        with open(dropped, "w", encoding="utf-8") as f:
            f.write("dropped text")
        read = lambda path: s.run_async(READ_TEXT, path)
        before = read(dropped)
        check("a file outside the scope is refused before the drop", "forbidden path" in before, before)
        s.run(TAKE_DROPS)
        s.run("window.svDragEvents = []; window.addEventListener('sarvoketra:event', (e) => {"
              " if (e.detail.event === 'sarvoketra://drag-drop') window.svDragEvents.push(JSON.parse(e.detail.payload)); });"
              " return true;")
        rect = request(port, "GET", f"/session/{s.sid}/window/rect")["value"]
        target = (int(rect["x"] + rect["width"] / 2), int(rect["y"] + rect["height"] / 2))
        drag = subprocess.run([drag_source, "file://" + urllib.parse.quote(dropped_dir), str(target[0]), str(target[1])],
                              env=env, capture_output=True, text=True, timeout=30)
        deadline, drops = time.time() + 10, ""
        while not drops and time.time() < deadline:
            drops = s.run("return window.svDrops.join('|');")
            if not drops:
                time.sleep(0.1)
        check("the page receives the drop", "text/uri-list" in drops.split(","),
              f"{drops!r}; {drag.stdout.strip()} {drag.stderr.strip()[-300:]}")
        after = read(dropped)
        check("a file in the dropped folder joins the scope", after == "1" + json.dumps("dropped text"), after)
        drag_events = s.run("return window.svDragEvents;")
        drop_events = [e for e in drag_events if e["type"] == "drop"]
        check("the shell reports the drop with its position and paths to the page",
              drop_events and drop_events[-1]["paths"] == [dropped_dir] and "position" in drop_events[-1], drag_events[-3:])

        # ---- a new Vault through the dialog seam ---------------------------------------
        vaults = os.path.join(home, "Vaults")
        os.makedirs(vaults)
        s.click("#new-vault")
        s.type("#vault-name-input", "Notes")
        s.answer_dialog(vaults)
        s.click("#browse-location")
        s.wait_text("#vault-location", lambda t: t == vaults)
        s.click("#create-vault-submit")
        notes = os.path.join(vaults, "Notes")
        check("the new Vault opens on the card home", s.wait_present("#card-home"), notes)
        check("the sidebar names the Vault", s.wait_vault("Notes"))
        welcome = os.path.join(notes, "SARVOKETRA")
        check("the welcome files are installed", os.path.isdir(welcome), os.listdir(notes))
        welcome_note, around = os.path.join(welcome, "Welcome.md"), os.path.join(notes, "around.md")
        plugin_read = read(welcome_note)
        plugin_write = s.call("plugin:fs|write_text_file", {"path": around, "contents": "x"})
        door_read = s.call("vault_file_read_text", {"path": welcome_note})
        check("the file plug-in leaves a Vault's files to the Vault file rows",
              plugin_read[0] == "0" and "Vault file rows" in plugin_read and plugin_write[0] == "0"
              and not os.path.exists(around) and door_read[0] == "1",
              f"{plugin_read[:120]} | {plugin_write[:120]} | {door_read[:80]}")
        s.wait_text('[data-card="files"] .card__meta', lambda t: t != "Files —")
        shown = s.screenshot(os.path.join(shots, "card-home.png"),
                             ['[data-card="memory"] .card__name', '[data-card="files"] .card__meta', "#assistant-panel .empty-state__title"])
        check("the card home shows its text", all(ok for _, ok in shown), shown)
        vault_display(s, home, notes, shots, check)
        settings_centre(s, home, shots, check)
        dodi(s, notes, shots, check)

        s.click('[data-card="files"]')
        row = f'#file-tree [data-path="{welcome}"]'
        check("the Files view lists the welcome folder", s.wait_present(row), row)
        s.click(row)
        first_note = os.path.join(welcome, "Welcome.md")
        check("the welcome folder opens in the tree", s.wait_present(f'#file-tree [data-path="{first_note}"]'), first_note)
        s.wait_present(f'#file-tree [data-path="{first_note}"]')
        s.click(f'#file-tree [data-path="{first_note}"]')
        with open(first_note, encoding="utf-8") as f:
            note_text = f.read()
        shown_text = s.wait_text("#markdown-editor .cm-content", lambda t: len(t) > 0)
        check("the note opens in the editor area", note_text.strip()[:20] in shown_text, shown_text[:60])
        shown = s.screenshot(os.path.join(shots, "workspace.png"), ["#markdown-editor .cm-content", ".tab--active .tab__label", "#file-tree"])
        check("the workspace shows its text", all(ok for _, ok in shown), shown)

        s.click("#open-in-window")
        deadline, labels = time.time() + 10, []
        while time.time() < deadline and not any(l.startswith("editor-") for l in labels):
            labels = ok_value(s.call("plugin:window|get_all_windows"))[1]
            time.sleep(0.2)
        editor = next((l for l in labels if l.startswith("editor-")), None)
        title = ok_value(s.call("plugin:window|title", {"label": editor}))[1] if editor else None
        check("a detached editor window opens for the note", title == os.path.basename(first_note) + " \u2014 SARVOKETRA",
              f"{labels} {title!r}")
        if editor:
            detached_follows(s, editor, check)
            detached_follows_disk(s, editor, first_note, check)
            s.call("plugin:window|close", {"label": editor})  # later drops land on the main window

        # ---- a second Vault from the library, and back -----------------------------------
        second = os.path.join(home, "Second")
        os.makedirs(second)
        with open(os.path.join(second, "plan.md"), "w", encoding="utf-8") as f:
            f.write("# Plan\n")
        s.click("#open-library")
        s.wait_present(".library--open")
        shown = s.screenshot(os.path.join(shots, "library.png"), [".library__title", f'#vault-library [data-path="{notes}"]'])
        check("the Vault library shows its text", all(ok for _, ok in shown), shown)
        s.answer_dialog(second)
        s.click("#library-open-local")
        check("the library opens a second Vault", s.wait_vault("Second"))
        check("the second Vault gets no welcome files", not os.path.exists(os.path.join(second, "SARVOKETRA")))
        s.click("#open-library")
        s.wait_present(f'#vault-library [data-path="{notes}"]')
        s.click(f'#vault-library [data-path="{notes}"]')
        check("switching back to the first Vault", s.wait_vault("Notes"))
        stored = json.loads(open(os.path.join(home, ".local/share/io.sarvoketra.app/sarvoketra-config.json")).read())
        check("the store holds the selected Vault and the library",
              stored.get("vaultPath") == notes and [v["path"] for v in stored.get("vaultList", [])] == [notes, second],
              {k: stored.get(k) for k in ("vaultPath", "vaultList")})

        # the library entry's menu renames its display name through the prompt
        s.click("#open-library")
        s.wait_present(f'#vault-library [data-path="{second}"]')
        s.run("const e = document.querySelector(arguments[0]); const r = e.getBoundingClientRect();"
              " e.dispatchEvent(new MouseEvent('contextmenu', {bubbles: true, cancelable: true, clientX: r.left + 40, clientY: r.top + 14}));"
              " return true;", f'#vault-library [data-path="{second}"]')
        s.wait_present("#library-menu", 5)
        labels = s.run("return [...document.querySelectorAll('#library-menu .menu__item')].map((b) => b.textContent);")
        check("the library entry's menu lists its entries",
              labels == ["Rename Display Name\u2026", "Show in Files", "Copy Path", "Remove from Library"], labels)
        s.click('#library-menu [data-action="rename-display"]')
        s.wait_present("#library-rename-input", 5)
        s.run("const i = document.querySelector('#library-rename-input'); i.select(); return true;")
        s.type("#library-rename-input", "Second Brain")
        shown = s.screenshot(os.path.join(shots, "library-rename.png"), ["#library-rename .library__prompt-label"])
        check("the rename prompt shows its text", all(ok for _, ok in shown), shown)
        s.type("#library-rename-input", "\ue007")

        def library_names():
            data = json.loads(open(os.path.join(home, ".local/share/io.sarvoketra.app/sarvoketra-config.json")).read())
            return [v["name"] for v in data.get("vaultList", [])]
        check("the library stores the new display name", wait_for(lambda: library_names() == ["Notes", "Second Brain"], 5), library_names())
        s.run("document.dispatchEvent(new KeyboardEvent('keydown', {key: 'Escape', bubbles: true})); return true;")

        # ---- the authorization table -------------------------------------------------------
        picked = os.path.join(home, "Picked")
        os.makedirs(picked)
        s.answer_dialog(picked)
        s.call("plugin:dialog|open", {"directory": True, "title": "Pick"})
        ok, root = ok_value(s.call("authorize_windows_vault_root", {"path": picked}))
        check("a folder picked in the dialog is authorized", ok and root == picked, root)
        ok, root = ok_value(s.call("authorize_windows_vault_root", {"path": dropped_dir}))
        check("a dropped folder is authorized", ok and root == dropped_dir, root)

        outside = os.path.join(home, "Outside")
        os.makedirs(outside)
        os.makedirs(os.path.join(home, ".ssh"))
        os.symlink(outside, os.path.join(notes, "link-out"))
        never = os.path.join(home, "Never chosen")
        os.makedirs(never)
        refusals = [("$HOME", home), ("$HOME/.ssh", os.path.join(home, ".ssh")), ("/", "/"), ("/etc", "/etc"),
                    ("a link inside a Vault leading out", os.path.join(notes, "link-out")),
                    ("a folder never chosen", never)]
        for name, path in refusals:
            ok, err = ok_value(s.call("authorize_windows_vault_root", {"path": path}))
            listing = s.call("plugin:fs|read_dir", {"path": path})
            probe_write = s.call("plugin:fs|write_text_file", {"path": os.path.join(path, "sv-probe.txt"), "contents": "x"})
            ok_w, err_w = ok_value(s.call("copy_welcome_bundle", {"vaultPath": os.path.join(path, "New")}))
            check(f"authorization refuses {name}",
                  not ok and str(err).startswith("WINDOWS_VAULT_AUTHORITY_SCOPE_DENIED: ")
                  and listing[0] == "0" and probe_write[0] == "0"
                  and not ok_w and str(err_w).startswith("WINDOWS_VAULT_AUTHORITY_SCOPE_DENIED: ")
                  and not os.path.exists(os.path.join(path, "New")),
                  f"{err} | {listing[:80]} | {probe_write[:80]} | {err_w}")

        # ---- the Markdown editor and the tree's file operations --------------------------------
        def drop_at(uri, css):
            win = request(port, "GET", f"/session/{s.sid}/window/rect")["value"]
            r = element_rect(port, s.sid, css)
            x, y = int(win["x"] + r["x"] + r["width"] / 2), int(win["y"] + r["y"] + r["height"] / 2)
            d = subprocess.run([drag_source, uri, str(x), str(y)], env=env, capture_output=True, text=True, timeout=30)
            return d.returncode == 0, f"{d.stdout.strip()} {d.stderr.strip()[-300:]}"
        editor_and_tree(s, notes, shots, check, drop_at)
        # the desktop asks the program to end (as on log-out): the page writes its edits first
        pid = app_pid(driver.pid, app)
        check("the program runs under the driver", pid is not None)
        if pid:
            os.kill(pid, signal.SIGTERM)
            deadline = time.time() + 10
            while os.path.exists(f"/proc/{pid}") and time.time() < deadline:
                time.sleep(0.05)
        s.close()
        s = Session(port, app)
        check("after the program ended the Vault opens again", s.wait_vault("Notes", 30))
        with open(os.path.join(notes, "Journal", "Today.md"), encoding="utf-8") as f:
            check("text typed just before the program was asked to end is on disk", "closing words" in f.read())

        # killed during a save: the note is the old text or the new one, whole
        big = os.path.join(notes, "Big.md")
        old_text = "# Big\n" + ("lorem ipsum dolor sit amet " * 38 + "\n") * 1000
        with open(big, "w", encoding="utf-8") as f:
            f.write(old_text)
        if not s.run("return !!document.querySelector('.slide--view:not(.slide--hidden) #files-view');"):
            s.click('[data-card="files"]')
        check("a 1 MiB note shows in the tree", s.wait_present(f'#file-tree [data-path="{big}"]', 15))
        s.click(f'#file-tree [data-path="{big}"]')
        s.wait_present('#markdown-editor [aria-label="Big.md"]', 15)
        s.type("#markdown-editor .cm-content", "\ue009\ue010")
        s.type("#markdown-editor .cm-content", "\nnew tail")
        time.sleep(1.05)
        kill_app(driver.pid, app)
        after_kill = disk(big)
        check("a note killed during its save is the old or the new text, whole",
              after_kill == old_text or (after_kill is not None and after_kill.startswith(old_text.rstrip("\n"))
                                         and after_kill.endswith("new tail") and len(after_kill) - len(old_text) < 12),
              (len(after_kill or ""), (after_kill or "")[-30:]))
        s.close()
        s = Session(port, app)
        check("after the kill the Vault opens again", s.wait_vault("Notes", 30))

        # killed while it saves the settings file: the file is the old document or the new one, whole
        s.run(SAVE_LOOP)
        deadline = time.time() + 20
        while time.time() < deadline and (s.run("return window.svSaves;") or 0) < 3:
            time.sleep(0.05)
        time.sleep(0.137)
        kill_app(driver.pid, app)
        config_dir = os.path.dirname(config)
        try:
            after_kill = json.loads(open(config, encoding="utf-8").read())
        except ValueError as e:
            after_kill = {"unreadable": str(e)}
        bulk = after_kill.get("e2eBulk", "")
        check("a settings file killed during its save is one whole document",
              len(bulk) == 3 << 20 and bulk in ("a" * (3 << 20), "b" * (3 << 20)) and after_kill.get("vaultPath") == notes,
              {k: (v[:20] if isinstance(v, str) else v) for k, v in after_kill.items()})
        check("nothing was kept aside after the kill",
              [n for n in os.listdir(config_dir) if ".corrupt-" in n] == aside, os.listdir(config_dir))
        s.close()
        s = Session(port, app)
        check("after the kill during a settings save the Vault opens again", s.wait_vault("Notes", 30))
        check("and no notice is shown", not s.wait_present("#settings-file-notice", 2))

        # ---- after a restart: the saved Vault opens and stays authorized --------------------
        s.close()
        # with its library entry gone from the settings file: the library lists it again
        wait_for(lambda: app_pid(driver.pid, app) is None, 10)
        stored = json.loads(open(config, encoding="utf-8").read())
        stored["vaultList"] = [v for v in stored.get("vaultList", []) if v["path"] != notes]
        with open(config, "w", encoding="utf-8") as f:
            json.dump(stored, f)
        s = Session(port, app)
        check("after a restart the saved Vault opens", s.wait_vault("Notes", 30))

        def listed():
            try:
                return [(v["path"], v["name"]) for v in json.loads(open(config, encoding="utf-8").read()).get("vaultList", [])]
            except ValueError:
                return []
        check("a saved Vault the library lacks joins it under its folder name",
              wait_for(lambda: (notes, "Notes") in listed(), 10), listed())
        ok, root = ok_value(s.call("authorize_windows_vault_root", {"path": second}))
        check("a Vault authorized in an earlier run is authorized again", ok and root == second, root)
        # ---- the crash screen -----------------------------------------------------------------
        s.run("window.__sarvoketra_testCrash(); return true;")
        check("a render error shows the crash screen", s.wait_present("#crash-screen"))
        shown = s.screenshot(os.path.join(shots, "crash.png"), ["#crash-screen h1", "#crash-screen .btn--primary"])
        check("the crash screen shows its text", all(ok for _, ok in shown), shown)
    except Exception as e:  # a failed step fails the test with what it saw so far
        check("the run completes", False, repr(e))
    finally:
        if s:
            s.close()
        stop_driver(driver)
    failures = report("e2e", checks, shots)
    if not failures:
        shutil.rmtree(home, ignore_errors=True)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
