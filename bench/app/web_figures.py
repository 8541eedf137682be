#!/usr/bin/env python3
"""The Files view and the editor in the real window, beside their references.

Run under a display (in CI: xvfb-run -a dbus-run-session --):
    bench/app/web_figures.py [--scroll] BUILD_DIR [KEYS_PER_TURN]   (4 turns each; default 40)
(--scroll: stop after the tree's scroll figures.)
Builds a temporary Vault of 50,000 notes in 50 folders (saved as expanded) and a
1 MiB note, opens it in the program through WebKitWebDriver and prints, from one run:
- the manifest walk (from its request to its entries built on the page), the Files
  view's listing of the expanded tree and the tags read as the Vault opens, each
  beside `find` (or `find | xargs cat` for the tags) over the same folder, when the
  manifest was stored beside the Files view's load, and the first paint of the expanded tree after Files is opened
  (once the Vault's start-up has settled);
- the frame intervals while the expanded tree scrolls, beside the idle frame
  interval of the same window and beside plain rows of text scrolled the same way
  (the floor of scrolling in this window), and each frame's own work on the page's
  main thread (frame start to the end of its rendering) for both;
- keystroke-to-paint latency (p50, p99) in the 1 MiB note, beside a bare
  CodeMirror Markdown editor laid over it in the same page, typed in turns.
Keys go through WebDriver's keyboard path one at a time; each is timed from its
keydown to the end of the first frame after it. Nothing here is asserted.
"""
import json
import os
import shutil
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "app"))
from e2e_webdriver import Session, isolated_home, request, start_driver, stop_driver  # noqa: E402

FOLDERS, PER_FOLDER = 50, 1000

# Keys timed from keydown to the end of the next painted frame, per label. The end
# of the frame is a message the frame's animation callback posts to the window: it
# runs as the first task after the frame. (A MessageChannel is no use here: WebKit
# carries its messages through another process, which took 50 ms on a busy machine.)
# A key over SLOW_KEY_MS is kept with its place in the turn (`__latTurn` starts one),
# its time to the frame's start and in the frame, and the bridge's answers and events
# the page took in meanwhile (what the native core handed the page while it waited).
SLOW_KEY_MS = 40
RECORD_KEYS = """
const slowMs = arguments[0];
window.__lat = {ours: [], bare: []};
window.__slowKeys = [];
window.__latLabel = 'ours';
let turnAt = performance.now(), index = 0;
window.__latTurn = (label) => { window.__latLabel = label; turnAt = performance.now(); index = 0; };
const calls = new Map(), bridge = [];
window.addEventListener('sarvoketra:invoke', (e) => {
  const call = String(e.detail?.call ?? '');
  calls.set(e.detail?.id, call.split('\\n', 1)[0]);
}, true);
window.addEventListener('sarvoketra:reply', (e) => {
  bridge.push([performance.now(), calls.get(e.detail?.id) ?? 'reply']);
  calls.delete(e.detail?.id);
}, true);
window.addEventListener('sarvoketra:event', (e) => bridge.push([performance.now(), 'event ' + String(e.detail?.event).split(':')[0]]), true);
const ends = [];
window.addEventListener('message', (e) => {
  if (e.source === window && e.data === 'sv-bench:frame-end') ends.shift()?.();
});
window.addEventListener('keydown', (e) => {
  const now = performance.now();
  const start = e.timeStamp > now - 1000 && e.timeStamp <= now ? e.timeStamp : now;
  const label = window.__latLabel, into = window.__lat[label], at = [index++, start - turnAt];
  requestAnimationFrame(() => {
    const frame = performance.now();
    ends.push(() => {
      const end = performance.now();
      into.push(end - start);
      while (bridge.length && bridge[0][0] < start - 50) bridge.shift();
      if (end - start > slowMs) {
        window.__slowKeys.push([label, ...at, frame - start, end - frame, bridge.filter(([t]) => t <= end).map(([, what]) => what)]);
      }
    });
    window.postMessage('sv-bench:frame-end', '*');
  });
}, true);
return true;
"""

# Over `frames` frames, scrolling the tree by `step` pixels a frame (0: idle): the frame
# intervals (animation callback to animation callback) and each frame's own work on
# the page's main thread, from the frame's start (the callback's time stamp, taken
# as the frame's rendering begins, so the scroll event it runs first is counted) to
# the end of its rendering (a message posted from the callback runs as the first
# task after the frame). Returns [intervals, work].
FRAMES = """
const [frames, step, done] = arguments;
const el = document.querySelector('#file-tree');
const out = [], work = [], starts = [];
let last = null, n = 0;
const end = (e) => {
  if (e.source !== window || e.data !== 'sv-bench:scroll-frame-end') return;
  work.push(performance.now() - starts.shift());
  if (work.length === frames) {
    window.removeEventListener('message', end);
    done([out, work]);
  }
};
window.addEventListener('message', end);
const tick = (t) => {
  if (last !== null) {
    out.push(t - last);
    starts.push(t);
    window.postMessage('sv-bench:scroll-frame-end', '*');
  }
  last = t;
  if (step) el.scrollTop = (el.scrollTop + step) % (el.scrollHeight - el.clientHeight);
  if (++n <= frames) requestAnimationFrame(tick);
};
requestAnimationFrame(tick);
"""

# 3,000 rows of plain text, as tall as the tree's rows, over the tree's place.
BARE_LIST = """
const t = document.querySelector('#file-tree').getBoundingClientRect();
const d = document.createElement('div');
d.id = 'sv-bench-bare-list';
d.style.cssText = `position:fixed;left:${t.left}px;top:${t.top}px;width:${t.width}px;height:${t.height}px;` +
  'overflow:auto;z-index:9999;background:#15161c;color:#ddd;font:13px sans-serif';
let h = '';
for (let i = 0; i < 3000; i++) h += `<div style="height:28px;line-height:28px;padding-left:24px">note-${i}.md</div>`;
d.innerHTML = h;
document.body.appendChild(d);
return true;
"""

MARKS = """
const get = (n) => { const e = performance.getEntriesByName(n)[0]; return e ? e.startTime : null; };
return {load: get('files:load'), tree: get('files:tree'), painted: get('files:tree-painted'),
        manifest: get('files:manifest'), tags: get('files:tags'), opened: window.__filesOpenedAt ?? null,
        walk: get('manifest:walk'), walked: get('manifest:walked')};
"""


def pct(values, q):
    v = sorted(values)
    return v[min(len(v) - 1, int(q * (len(v) - 1) + 0.5))] if v else float("nan")


def spread(values):
    return f"p50 {pct(values, 0.5):.1f} / p95 {pct(values, 0.95):.1f} / max {max(values):.1f} ms"


def load():
    """The machine's load averages over 1, 5 and 15 minutes (the figures move with it)."""
    return " ".join(open("/proc/loadavg").read().split()[:3])


def ratio(a, b):
    return f"{a / b:.2f}" if b else "n/a"


def timed(cmd, runs=3):
    """The median wall time of a shell command, in ms."""
    times = []
    for _ in range(runs):
        t = time.perf_counter()
        subprocess.run(cmd, shell=True, check=True, stdout=subprocess.DEVNULL)
        times.append((time.perf_counter() - t) * 1000)
    return statistics.median(times)


def build_vault(home):
    vault = os.path.join(home, "Vault")
    folders = []
    for f in range(FOLDERS):
        d = os.path.join(vault, f"Area {f:02d}")
        os.makedirs(d)
        folders.append(d)
        for n in range(PER_FOLDER):
            with open(os.path.join(d, f"Note {n:04d}.md"), "w", encoding="utf-8") as out:
                out.write(f"# Note {n}\n\nA line about area {f}. #area{f % 7} #note\n")
    bench = os.path.join(vault, "Aa Bench")
    os.makedirs(bench)
    folders.insert(0, bench)
    block = ("## Section {i}\n\nSome **bold** text, some *emphasis*, `code`, a [[Note 0001]] link and "
             "a [site](https://example.org). #topic{t}\n\n- a list item with ==highlight==\n- [ ] a task\n\n"
             "> a quotation that runs on for a while to wrap the line in the editor's column.\n\n")
    text, i = "# Big note\n\n", 0
    while len(text) < 1 << 20:
        text += block.format(i=i, t=i % 13)
        i += 1
    big = os.path.join(bench, "Big.md")
    with open(big, "w", encoding="utf-8") as out:
        out.write(text)
    return vault, folders, big


def configure(home, vault, folders):
    data = os.path.join(home, ".local/share/io.sarvoketra.app")
    state = os.path.join(home, ".local/state/io.sarvoketra.app")
    os.makedirs(data)
    os.makedirs(state)
    with open(os.path.join(state, "authorized-vaults.json"), "w") as f:
        json.dump([vault], f)
    with open(os.path.join(data, "sarvoketra-config.json"), "w") as f:
        json.dump({"vaultPath": vault, "vaultList": [{"path": vault, "name": "Vault"}], "expandedPaths": folders}, f)


def wait(s, script, limit, *args, seen=None):
    deadline = time.time() + limit
    while time.time() < deadline:
        v = s.run(script, *args)
        if v:
            return v
        time.sleep(0.1)
    raise AssertionError(f"no result within {limit} s: {script[:60]}; last seen: {seen() if seen else None}")


def type_keys(s, css, keys):
    el = s.element(css)
    for k in keys:
        request(s.port, "POST", f"/session/{s.sid}/element/{el}/value", {"text": k})


def main():
    args = [a for a in sys.argv[1:] if a != "--scroll"]
    scroll_only = "--scroll" in sys.argv[1:]
    build = args[0]
    keys_per_turn = int(args[1]) if len(args) > 1 else 40
    app = os.path.join(build, "src/app/sarvoketra")
    if not os.access(app, os.X_OK):
        print(f"web_figures.py: {app} is missing (build the target sarvoketra)", file=sys.stderr)
        return 2
    home, env = isolated_home("sv-bench-")
    driver = None
    s = None
    try:
        vault, folders, big = build_vault(home)
        configure(home, vault, folders)
        entries = int(subprocess.run(f"find '{vault}' -mindepth 1 | wc -l", shell=True, capture_output=True, text=True).stdout)
        find_ms = timed(f"find '{vault}'")
        cat_ms = timed(f"find '{vault}' -name '*.md' -print0 | xargs -0 cat")

        port, driver = start_driver(env)
        s = Session(port, app)
        request(port, "POST", f"/session/{s.sid}/timeouts", {"script": 120000, "implicit": 5000})
        # The same page on the address that loads the bare editor; the Vault loads afresh.
        request(port, "POST", f"/session/{s.sid}/url", {"url": "app://main/index.html#bench-editor"})
        s.run("location.reload(); return true;")
        time.sleep(0.5)
        wait(s, "return !!document.querySelector('[data-card=\"files\"]') && !!window.__sarvoketra_bareEditor;", 30)
        # Files is opened once the Vault's start-up has settled (the tree listed, the
        # manifest walked and its tags read), as a person opens it after the window shows.
        wait(s, "return performance.getEntriesByName('files:tags').length > 0;", 240, seen=lambda: s.run(MARKS))
        time.sleep(1)
        s.run("window.__filesOpenedAt = performance.now(); document.querySelector('[data-card=\"files\"]').click(); return true;")
        marks = wait(s, "const m = (() => {" + MARKS + "})(); return m.painted && m.tags ? m : null;", 240,
                     seen=lambda: s.run(MARKS))
        rows = s.run("return document.querySelector('#file-tree .tree__spacer').offsetHeight / 28;")

        # The walk from its request to its entries built on the page (the Vault is
        # walked as soon as it is authorized, so it may be stored before Files loads).
        manifest = marks["walked"] - marks["walk"]
        stored = marks["manifest"] - marks["load"]
        listing = marks["tree"] - marks["load"]
        tags = marks["tags"] - marks["manifest"]
        after_open = marks["painted"] - marks["opened"]
        print(f"Vault: {entries} entries ({FOLDERS} folders of {PER_FOLDER} notes, a 1 MiB note); tree rows: {int(rows)}")
        print(f"manifest walk (asked for to built on the page): {manifest:.0f} ms; find: {find_ms:.0f} ms;"
              f" ratio {ratio(manifest, find_ms)} (goal <= 3)")
        print(f"the manifest stored {abs(stored):.0f} ms {'after' if stored >= 0 else 'before'} the Files view's load")
        print(f"the expanded tree listed by the Files view as the Vault opens: {listing:.0f} ms; find: {find_ms:.0f} ms;"
              f" ratio {ratio(listing, find_ms)}")
        print(f"first paint of the expanded tree after Files opened: {after_open:.0f} ms (goal <= 300 ms:"
              f" {'met' if after_open <= 300 else 'missed'})")
        print(f"tags read from every note: {tags:.0f} ms; find | xargs cat: {cat_ms:.0f} ms; ratio {ratio(tags, cat_ms)} (goal <= 1.5)")

        print(f"load average: {load()}")
        idle, idle_work = s.run_async(FRAMES, 120, 0)
        print(f"idle window frame interval: p50 {pct(idle, 0.5):.1f} ms, p95 {pct(idle, 0.95):.1f} ms;"
              f" main-thread work per frame: {spread(idle_work)}")
        # The floor of scrolling in this window: plain rows of text of the tree's height
        # and size, laid over the page, scrolled the same way.
        s.run(BARE_LIST)
        bare = {step: s.run_async(FRAMES.replace("#file-tree", "#sv-bench-bare-list"), 240, step) for step in (120, 600)}
        s.run("document.getElementById('sv-bench-bare-list').remove(); return true;")
        for step in (120, 600):  # a wheel's pace, and a fling
            scroll, work = s.run_async(FRAMES, 240, step)
            plain, plain_work = bare[step]
            over = sum(1 for v in scroll if v > 16.7 * 1.5)
            print(f"tree scroll frame interval ({len(scroll)} frames, {step} px a frame): p50 {pct(scroll, 0.5):.1f} ms,"
                  f" p95 {pct(scroll, 0.95):.1f} ms, max {max(scroll):.1f} ms, {over} frames late;"
                  f" p95 beside the idle p95: {ratio(pct(scroll, 0.95), pct(idle, 0.95))} (goal: p95 within one 16.7 ms frame)")
            print(f"  plain rows scrolled the same way: p50 {pct(plain, 0.5):.1f} ms, p95 {pct(plain, 0.95):.1f} ms;"
                  f" tree p95 beside it: {ratio(pct(scroll, 0.95), pct(plain, 0.95))}")
            print(f"  main-thread work per frame: tree {spread(work)}; plain rows {spread(plain_work)};"
                  f" tree p95 {pct(work, 0.95):.1f} ms beside the 16 ms goal: {'met' if pct(work, 0.95) <= 16 else 'missed'}")
        print(f"load average: {load()}")
        if scroll_only:
            return 0

        s.run("const t = document.querySelector('#file-tree'); t.scrollTop = 0; return true;")
        s.run_async("const d = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => d(1)));")
        s.click(f'#file-tree [data-path="{big}"]')
        wait(s, "return !!document.querySelector('#markdown-editor [aria-label=\"Big.md\"]');", 30)
        s.run_async("const d = arguments[1]; window.__sarvoketra_bareEditor.mount(arguments[0]).then(() => d(1));", big)
        s.run(RECORD_KEYS, SLOW_KEY_MS)
        text = "the quick brown fox jumps over the lazy dog "
        for turn in range(4):
            for label, css in (("ours", "#markdown-editor .cm-content"), ("bare", "#bare-editor .cm-content")):
                s.run("window.__sarvoketra_bareEditor.show(arguments[0] === 'bare'); window.__latLabel = arguments[0]; return true;", label)
                time.sleep(1.5)  # the last turn's auto-save and layout settle
                s.run("window.__latTurn(arguments[0]); return true;", label)
                start = (turn * keys_per_turn) % len(text)
                type_keys(s, css, (text * 4)[start:start + keys_per_turn])
        time.sleep(0.3)
        lat = s.run("return window.__lat;")
        o, b = lat["ours"], lat["bare"]
        print(f"keystroke to paint, 1 MiB note ({len(o)} and {len(b)} keys): editor p50 {pct(o, 0.5):.1f} ms, p99 {pct(o, 0.99):.1f} ms;"
              f" bare CodeMirror p50 {pct(b, 0.5):.1f} ms, p99 {pct(b, 0.99):.1f} ms;"
              f" ratio p50 {ratio(pct(o, 0.5), pct(b, 0.5))}, p99 {ratio(pct(o, 0.99), pct(b, 0.99))} (goal <= 1.2);"
              f" load {' '.join(open('/proc/loadavg').read().split()[:3])}")
        slow = s.run("return window.__slowKeys;")
        for who in ("ours", "bare"):
            mine = [k for k in slow if k[0] == who]
            print(f"  {'editor' if who == 'ours' else 'bare CodeMirror'}: {len(mine)} keys over {SLOW_KEY_MS} ms")
            for _, i, since, to_frame, in_frame, seen in mine:
                counts = {}
                for what in seen:
                    counts[what] = counts.get(what, 0) + 1
                took = ", ".join(f"{n}x {w}" if n > 1 else w for w, n in counts.items()) or "nothing"
                print(f"    key {i + 1} of its turn, {since / 1000:.2f} s in: {to_frame + in_frame:.0f} ms ({to_frame:.0f} to the"
                      f" frame, {in_frame:.0f} in it); the page took from the core meanwhile: {took}")
        return 0
    finally:
        if s:
            s.close()
        if driver:
            stop_driver(driver)
        shutil.rmtree(home, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
