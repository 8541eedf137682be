#!/usr/bin/env python3
"""The Vorir library on a Vault of generated images, in the real window.

  xvfb-run -a -s "-screen 0 1920x1200x24" dbus-run-session -- python3 bench/media/library_bench.py BUILD_DIR [COUNT]

BUILD_DIR holds src/app/sarvoketra, tools/sarvoketra-invoke and tests/facet_media/media_fixture_video;
node runs the loopback cloud stand-in. COUNT defaults to 5000. Prints, from one run:
  first_screen_s      from opening the library (catalogue warm, thumbnail cache cold) to the first
                      screen of decoded tiles, timed in the page (checked once per frame)
  native_thumbs_s     the same number of facet_media_thumbnail calls (each after its observation),
                      3 in flight, on the same files through the headless host, cold cache
  ratio               first_screen_s / native_thumbs_s (goal: at most 1.5)
  scroll_p95_ms       the 95th percentile of frame times while the mosaic scrolls top to bottom at
                      a fixed speed (goal: under 16.7), with p50, the frame count and the late frames
  idle_p95_ms         the same window's frame times with nothing moving, once the library is quiet
                      (every mounted tile drawn, the reopening's pass over the Vault done)
  bare_p95_ms         a bare page in the same web view (only a frame loop): the frame clock itself
  bare_scroll_p95_ms  plain painted rows scrolled at the same speed in a box of the mosaic's size on
                      that bare page: what scrolling costs here before the library does anything

Frame times are the differences of animation-frame timestamps, which the web view gives in whole
milliseconds: a frame on a 60 Hz clock reads 16 or 17, so a p95 of 17 is the clock itself. A frame
counts as late above 17.5 ms.
"""
import json
import os
import shutil
import subprocess
import sys
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "tests", "app"))
from e2e_webdriver import Session, isolated_home, request, start_driver, stop_driver  # noqa: E402
from e2e_media import CONFIGURE, Standin, make_vault, wait_for  # noqa: E402

DECODED = "return document.querySelectorAll('.facet-tile__img').length;"
# Tiles whose row lies in the viewport (the first screen).
ON_SCREEN = """
const m = document.querySelector('[data-testid=facet-mosaic]');
if (!m) return [0, 0];
const box = m.getBoundingClientRect();
let tiles = 0, shown = 0;
for (const t of m.querySelectorAll('.facet-tile')) {
  const r = t.getBoundingClientRect();
  if (r.bottom <= box.top || r.top >= box.bottom) continue;
  tiles++;
  const img = t.querySelector('.facet-tile__img');
  if (img && img.complete && img.naturalWidth > 0) shown++;
}
return [tiles, shown];
"""
# Opens the library and answers [ms, tiles] at the first frame in which every tile
# whose row lies in view shows its decoded picture (null after the time limit).
OPEN_TIMED = """
const [limitMs, done] = arguments;
const onScreen = () => {%s};
const t0 = performance.now();
window.dispatchEvent(new CustomEvent('facet:open-workstation', { detail: {} }));
const check = () => {
  const [tiles, shown] = onScreen();
  if (tiles > 0 && shown === tiles) return done([performance.now() - t0, tiles]);
  if (performance.now() - t0 > limitMs) return done(null);
  requestAnimationFrame(check);
};
requestAnimationFrame(check);
""" % ON_SCREEN
# The same window's frames with nothing moving: the floor that rendering sets here.
IDLE = """
const [count, done] = arguments;
const frames = [];
let last = null;
const step = (t) => {
  if (last !== null) frames.push(t - last);
  last = t;
  if (frames.length >= count) return done({frames});
  requestAnimationFrame(step);
};
requestAnimationFrame(step);
"""
# Waits until the library is quiet: no mounted tile waiting for its thumbnail, no
# discovery shown, and nothing in the library changed for 2 s (the reopening's own
# pass over the Vault goes on for seconds after the first screen). Answers the wait.
QUIET = """
const [limitMs, done] = arguments;
const lib = document.querySelector('[data-testid=facet-library]');
const start = performance.now();
let changed = start;
const mo = new MutationObserver(() => { changed = performance.now(); });
mo.observe(lib, {subtree: true, childList: true, attributes: true, characterData: true});
const busy = () => !!lib.querySelector('.facet-tile__loading, [data-testid=facet-discovering]');
const check = () => {
  const now = performance.now();
  if (busy()) changed = now;
  if (now - changed >= 2000 || now - start >= limitMs) { mo.disconnect(); return done({waitedMs: now - start, quiet: now - changed >= 2000}); }
  setTimeout(check, 100);
};
check();
"""
# Plain rows on the bare page, in a scroll box of the mosaic's size, for the same scroll.
PLAIN_ROWS = """
const [w, h, rowHeight, rows] = arguments;
document.body.textContent = '';
document.body.style.margin = '0';
const m = document.createElement('div');
m.setAttribute('data-testid', 'facet-mosaic');
m.style.cssText = `width:${w}px;height:${h}px;overflow-y:auto;contain:strict`;
const inner = document.createElement('div');
inner.style.cssText = `position:relative;height:${rows * (rowHeight + 8)}px`;
for (let i = 0; i < rows; i++) {
  const r = document.createElement('div');
  r.style.cssText = `position:absolute;left:0;right:0;top:${i * (rowHeight + 8)}px;height:${rowHeight}px;display:flex;gap:8px`;
  for (let j = 0; j < 4; j++) {
    const c = document.createElement('div');
    c.style.cssText = `flex:1;border-radius:6px;background:hsl(${(i * 37 + j * 91) % 360} 55% 50%)`;
    r.appendChild(c);
  }
  inner.appendChild(r);
}
m.appendChild(inner);
document.body.appendChild(m);
return true;
"""
SCROLL = """
const [speed, limitMs, done] = arguments;
const m = document.querySelector('[data-testid=facet-mosaic]');
m.scrollTop = 0;
const frames = [];
let last = null, start = null;
const step = (t) => {
  if (last !== null) frames.push(t - last);
  last = t;
  if (start === null) start = t;
  const target = ((t - start) / 1000) * speed;
  m.scrollTop = target;
  const end = m.scrollTop + m.clientHeight >= m.scrollHeight - 2;
  if (end || t - start > limitMs) return done({frames, height: m.scrollHeight, reached: m.scrollTop + m.clientHeight, end, ms: t - start, mounted: document.querySelectorAll('.facet-tile').length});
  requestAnimationFrame(step);
};
requestAnimationFrame(step);
"""


class Host:
    """The headless command host on its own home (a cold thumbnail cache)."""

    def __init__(self, binary, vault):
        self.home = isolated_home("sv-media-bench-host-")[0]
        env = dict(os.environ, HOME=self.home, XDG_DATA_HOME=os.path.join(self.home, "data"), XDG_CACHE_HOME=os.path.join(self.home, "cache"))
        self.proc = subprocess.Popen([binary, "--authorize", vault], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, env=env)
        self.next = 1
        self.lock = threading.Lock()
        self.waiting = {}
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for line in self.proc.stdout:
            reply = json.loads(line)
            ev = self.waiting.pop(reply.get("id"), None)
            if ev:
                ev[1].append(reply)
                ev[0].set()

    def call(self, cmd, args):
        with self.lock:
            i = self.next
            self.next += 1
            ev = (threading.Event(), [])
            self.waiting[i] = ev
            self.proc.stdin.write(json.dumps({"id": i, "cmd": cmd, "args": args}) + "\n")
            self.proc.stdin.flush()
        ev[0].wait(120)
        reply = ev[1][0]
        if "ok" not in reply:
            raise RuntimeError(f"{cmd}: {reply.get('err')}")
        return reply["ok"]

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=20)
        shutil.rmtree(self.home, ignore_errors=True)


def native_thumbnails(binary, vault, paths, target):
    host = Host(binary, vault)
    try:
        sid = host.call("facet_vault_authority_open", {"shellSelectedVaultRoot": vault})["authoritySessionId"]
        queue = list(enumerate(paths))
        lock = threading.Lock()

        def worker():
            while True:
                with lock:
                    if not queue:
                        return
                    i, p = queue.pop(0)
                h = host.call("facet_media_hash", {"authoritySessionId": sid, "vaultRelativePath": p, "requestId": f"bench-hash-{i:08d}"})
                print_ = h["sha256"] if h["sha256"].startswith("sha256:") else "sha256:" + h["sha256"]
                host.call("facet_media_thumbnail", {
                    "authoritySessionId": sid, "runtimeEpoch": "facet_runtime_epoch_1", "assetId": f"bench-asset-{i:08d}",
                    "vaultRelativePath": p, "verifiedFingerprint": print_, "expectedObservation": h["observationAfter"],
                    "mimeType": "image/png", "targetPhysicalPixels": target, "requestId": f"bench-thumb-{i:08d}"})

        start = time.time()
        threads = [threading.Thread(target=worker) for _ in range(3)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        return time.time() - start
    finally:
        host.close()


def thumbnail_cache_entries(home, vault):
    """The media service's thumbnail cache files of the program on HOME (outside the Vault)."""
    out = []
    for base, dirs, files in os.walk(home):
        if base == vault:
            dirs[:] = []
            continue
        if "facet-media" in base.split(os.sep):
            out += [os.path.join(base, f) for f in files if f.endswith(".entry")]
    return out


def frames_of(result):
    return sorted(result["frames"])


def pct(frames, q):
    return frames[int(q * (len(frames) - 1))] if frames else float("nan")


def late(frames):
    """The share of frames later than one refresh of a 60 Hz clock (17.5 ms in whole milliseconds)."""
    return f"{sum(1 for f in frames if f > 17.5) / len(frames):.0%}" if frames else "n/a"


def main():
    build = sys.argv[1]
    count = int(sys.argv[2]) if len(sys.argv) > 2 else 5000
    app = os.path.join(build, "src/app/sarvoketra")
    invoke = os.path.join(build, "tools/sarvoketra-invoke")
    video_tool = os.path.join(build, "tests/facet_media/media_fixture_video")
    home, env = isolated_home("sv-media-bench-")
    vault = os.path.join(home, "Vaults", "Studio")
    make_vault(vault, count, video_tool)
    total = count + 3
    standin = Standin(shutil.which("node"), os.path.join(ROOT, "tests/cloud-standin/main.mjs"))
    port, driver = start_driver(env)
    s = None
    try:
        s = Session(port, app)
        s.wait_text(".selector__brand", lambda t: t == "SARVOKETRA")
        s.run(CONFIGURE, {"serverUrl": standin.url, "apiKey": standin.api_key})
        s.answer_dialog(vault)
        s.click("#open-local-vault")
        s.wait_vault("Studio", limit=30)
        # The first opening builds the catalogue (every file hashed once).
        t0 = time.time()
        s.click('[data-card="facet"]')
        wait_for(lambda: s.text('[data-testid="facet-count"]') == f"{total} assets" and not s.run("return !!document.querySelector('[data-testid=facet-discovering]');"), 900, 0.5)
        scan_s = time.time() - t0
        s.run("document.querySelector('.facet-header .facet-btn--ghost').click(); return true;")  # Close
        time.sleep(1.0)
        # A cold thumbnail cache and a new runtime (a new key), then the timed opening.
        cached = thumbnail_cache_entries(home, vault)
        for f in cached:
            os.unlink(f)
        s.run(CONFIGURE, {"serverUrl": standin.url, "apiKey": standin.api_key + "-bench"})
        # Timed in the page, from the open event to the first frame in which every tile in
        # view shows its decoded picture (checked once per frame, not by the driver's polling).
        opened = s.run_async(OPEN_TIMED, 25_000)
        if not opened:
            raise AssertionError("the first screen of decoded tiles did not show within 25 s")
        first_screen_s = opened[0] / 1000
        tiles = opened[1]
        # The same files the first screen showed, natively.
        paths = s.run("""
const m = document.querySelector('[data-testid=facet-mosaic]'); const box = m.getBoundingClientRect();
return Array.from(m.querySelectorAll('.facet-tile')).filter(t => { const r = t.getBoundingClientRect(); return r.bottom > box.top && r.top < box.bottom; })
  .map(t => [t.dataset.assetId, t.getBoundingClientRect().width, t.getBoundingClientRect().height]);""")
        ids = {p[0] for p in paths}
        rel = {}
        assets_dir = os.path.join(vault, ".sarvoketra", "facet", "assets")
        for i in ids:
            text = open(os.path.join(assets_dir, f"{i}.md"), encoding="utf-8").read()
            line = next(l for l in text.splitlines() if "vault_relative_path:" in l)
            rel[i] = line.split(":", 1)[1].strip().strip('"')
        image_paths = [rel[i] for i in ids if rel[i].endswith(".png")]
        side = max((max(p[1], p[2]) for p in paths), default=256)
        target = 128 if side <= 128 else 256 if side <= 256 else 512 if side <= 512 else 1024
        native_s = native_thumbnails(invoke, vault, image_paths, target)
        load = os.getloadavg()
        print(f"vault: {total} Assets (first opening with hashing: {scan_s:.1f} s; {len(cached)} cached thumbnails removed before the timed opening)")
        print(f"first_screen_s  {first_screen_s:.3f}   ({tiles} tiles on the first screen, decoded)")
        print(f"native_thumbs_s {native_s:.3f}   ({len(image_paths)} facet_media_thumbnail calls at 3 in flight, target {target})")
        print(f"ratio           {first_screen_s / native_s:.2f}   (goal <= 1.5)")
        print(f"load average    {load[0]:.2f} {load[1]:.2f} {load[2]:.2f}", flush=True)
        # The same window with nothing moving: once the library is quiet (right after
        # the first screen the rows below it are still loading and the reopening's
        # pass over the Vault is still going on).
        request(port, "POST", f"/session/{s.sid}/timeouts", {"script": 75_000})
        quiet = s.run_async(QUIET, 60_000)
        idle = frames_of(s.run_async(IDLE, 300))
        box = s.run("const m = document.querySelector('[data-testid=facet-mosaic]'); return [m.clientWidth, m.clientHeight];")
        # Scrolling top to bottom at a fixed speed.
        # A large library scrolls for longer than the session's script limit (and grows
        # taller as its sizes are learnt): the scroll gets up to 110 s, then reports how
        # far it came.
        limit_ms = 110_000
        request(port, "POST", f"/session/{s.sid}/timeouts", {"script": limit_ms + 15_000})
        scroll = s.run_async(SCROLL, 6000, limit_ms)
        frames = sorted(scroll["frames"])
        load = os.getloadavg()
        # A bare page in the same web view: the program's answer for an address it does
        # not serve, a plain text document with none of the interface's code.
        request(port, "POST", f"/session/{s.sid}/url", {"url": "app://main/bench-bare-page"})
        time.sleep(1.0)
        bare = frames_of(s.run_async(IDLE, 300))
        s.run(PLAIN_ROWS, box[0], box[1], 240, 1700)
        time.sleep(0.5)
        bare_scroll = sorted(s.run_async(SCROLL, 6000, 20_000)["frames"])
        reached = "" if scroll["end"] else f"; stopped after {scroll['ms'] / 1000:.1f} s at {scroll['reached']:.0f} px"
        print(f"scroll_p95_ms   {pct(frames, 0.95):.1f}   (p50 {pct(frames, 0.5):.1f}, {late(frames)} late, {len(frames)} frames over {scroll['height']} px at 6000 px/s in {box[0]} x {box[1]} px{reached}; goal < 16.7)")
        settled = f"quiet after {quiet['waitedMs'] / 1000:.1f} s" if quiet["quiet"] else f"still changing after {quiet['waitedMs'] / 1000:.0f} s"
        print(f"idle_p95_ms     {pct(idle, 0.95):.1f}   (p50 {pct(idle, 0.5):.1f}, {late(idle)} late: the same window with nothing moving, {settled})")
        print(f"bare_p95_ms     {pct(bare, 0.95):.1f}   (p50 {pct(bare, 0.5):.1f}, {late(bare)} late: a bare page in the same web view)")
        print(f"bare_scroll_p95_ms {pct(bare_scroll, 0.95):.1f}   (p50 {pct(bare_scroll, 0.5):.1f}, {late(bare_scroll)} late: plain rows scrolled the same way on the bare page)")
        print(f"scroll / bare   {pct(frames, 0.95) / pct(bare, 0.95):.2f}   (p95 over the bare page's p95; scroll / bare scroll {pct(frames, 0.95) / pct(bare_scroll, 0.95):.2f})")
        print(f"load average    {load[0]:.2f} {load[1]:.2f} {load[2]:.2f}")
    finally:
        if s:
            s.close()
        stop_driver(driver)
        standin.close()
        shutil.rmtree(home, ignore_errors=True)


if __name__ == "__main__":
    main()
