#!/usr/bin/env python3
"""End-to-end test of the Vorir media library in the real window.

Run under xvfb-run and dbus-run-session:
    e2e_media.py APP VIDEO_TOOL NODE STANDIN_MAIN SHOT_DIR [COUNT]
Prepares a Vault of COUNT (default 5000) generated images, a small video, a public
reference image and a sealed private folder with a canary image; opens the Vault
in the real executable against the loopback cloud stand-in. The library must fill
with every Asset; a second runtime (a new API key) reopens it warm without hashing
anything; a file renamed outside the program keeps its Asset id; an image opens in
the viewer and the video plays and seeks; a generation commits one generated
Asset; "Create with reference" is not offered for the private image; and no
request to the cloud carries the private image as bytes, Base64 or path.
Screenshots: library, inspector, viewer, video, create sheet, committed run page.
"""
import base64
import json
import os
import re
import shutil
import subprocess
import sys
import time
import urllib.request
import uuid

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e_webdriver import Session, isolated_home, png, start_driver, stop_driver  # noqa: E402

CANARY = b"vorir-canary-6c1e0f"
CANARY_NAME = "egret-canary-31aa"

# Counts the page's native calls by name (the bridge dispatches one window event per call).
COUNT_CALLS = """
if (!window.__facetCalls) {
  window.__facetCalls = {};
  window.addEventListener('sarvoketra:invoke', (e) => {
    const name = String(e.detail && e.detail.call || '').split('\\n')[0];
    window.__facetCalls[name] = (window.__facetCalls[name] || 0) + 1;
  });
}
window.__facetCalls = Object.assign(window.__facetCalls, {});
for (const k of Object.keys(window.__facetCalls)) window.__facetCalls[k] = 0;
return true;
"""
CALLS = "return window.__facetCalls || {};"
OPEN_VORIR = "window.dispatchEvent(new CustomEvent('facet:open-workstation', { detail: {} })); return true;"
CONFIGURE = "window.__sarvoketra_testDrive.configure(arguments[0]); return true;"


class Standin:
    def __init__(self, node, main, api_key="sk-e2e-media"):
        self.api_key = api_key
        opts = {"apiKey": api_key, "lifetimeMs": 600000, "imageGenerate": True, "maxRequests": 200000}
        self.proc = subprocess.Popen([node, main, json.dumps(opts)], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.info = json.loads(self.proc.stdout.readline())
        self.url = self.info["url"]

    def control(self, path, body=None):
        data = json.dumps(body).encode() if body is not None else None
        req = urllib.request.Request(self.url + path, data=data, method="POST" if data else "GET",
                                     headers={"X-Standin-Token": self.info["controlToken"], "Content-Type": "application/json"})
        with urllib.request.urlopen(req, timeout=10) as r:
            return json.loads(r.read() or b"null")

    def log(self):
        return self.control("/__standin/log")

    def close(self):
        try:
            self.proc.stdin.close()
            self.proc.wait(timeout=10)
        except Exception:
            self.proc.kill()


def make_vault(root, count, video_tool):
    pics = os.path.join(root, "Pictures")
    os.makedirs(pics)
    # Every picture differs from every other: the library keeps one Asset per
    # content, so two equal files would show as one tile. The shape, green and
    # blue repeat every 768 pictures; red also counts the rounds of 768.
    made = set()
    for i in range(count):
        w, h = (64, 40) if i % 3 == 0 else (40, 64) if i % 3 == 1 else (56, 56)
        r, g, b = (i * 37 + i // 768) % 256, (i * 91) % 256, (i * 13 + 80) % 256
        data = png(w, h, lambda x, y: (r, (g + x * 2) % 256, (b + y * 2) % 256))
        if data in made:
            raise AssertionError(f"picture {i} repeats an earlier one")
        made.add(data)
        with open(os.path.join(pics, f"gen-{i:05d}.png"), "wb") as f:
            f.write(data)
    clips = os.path.join(root, "0 Clips")
    os.makedirs(clips)
    subprocess.run([video_tool, os.path.join(clips, "harbour.mp4")], check=True)
    private = os.path.join(root, "1 Private")
    os.makedirs(private)
    with open(os.path.join(private, f"{CANARY_NAME}.png"), "wb") as f:
        f.write(png(60, 60, lambda x, y: (200, 40, 40)) + CANARY)
    refs = os.path.join(root, "2 Refs")
    os.makedirs(refs)
    with open(os.path.join(refs, "public-ref.png"), "wb") as f:
        f.write(png(80, 50, lambda x, y: (30, (x * 3) % 256, 160)))
    with open(os.path.join(root, "Welcome.md"), "w") as f:
        f.write("# Welcome\n")
    os.makedirs(os.path.join(root, ".sarvoketra"))
    marker = str(uuid.uuid4())
    with open(os.path.join(private, ".sanctum"), "w") as f:
        json.dump({"version": 1, "id": marker}, f)
    with open(os.path.join(root, ".sarvoketra", "sanctum_registry.json"), "w") as f:
        json.dump({"version": 1, "sanctum_roots": [private], "sanctum_ids": [marker]}, f)


def asset_records(vault):
    """Asset id → Vault-relative path, read from the record files."""
    out = {}
    d = os.path.join(vault, ".sarvoketra", "facet", "assets")
    if not os.path.isdir(d):
        return out
    for name in os.listdir(d):
        try:
            text = open(os.path.join(d, name), encoding="utf-8").read()
        except OSError:
            continue
        m = re.search(r"vault_relative_path: (.+)", text)
        if m:
            out[name[:-3]] = m.group(1).strip().strip('"')
    return out


def reveal_tile(s, asset_id, limit=60):
    """Scrolls the mosaic until the tile of ASSET_ID is mounted; answers whether it is."""
    sel = f'[data-asset-id="{asset_id}"]'
    s.run("document.querySelector('[data-testid=facet-mosaic]').scrollTop = 0; return true;")
    deadline = time.time() + limit
    while time.time() < deadline:
        time.sleep(0.15)
        if s.run("return !!document.querySelector(arguments[0]);", sel):
            s.run("document.querySelector(arguments[0]).scrollIntoView({block: 'center'}); return true;", sel)
            time.sleep(0.3)
            return True
        end = s.run("const m = document.querySelector('[data-testid=facet-mosaic]'); const before = m.scrollTop; m.scrollTop += m.clientHeight * 3; return m.scrollTop === before;")
        if end:
            time.sleep(0.3)
            return s.run("return !!document.querySelector(arguments[0]);", sel)
    return False


def open_tile(s, asset_id):
    reveal_tile(s, asset_id)
    s.run("document.querySelector(arguments[0]).dispatchEvent(new MouseEvent('dblclick', { bubbles: true })); return true;", f'[data-asset-id="{asset_id}"]')


def wait_for(fn, limit, step=0.25):
    deadline = time.time() + limit
    last = None
    while time.time() < deadline:
        last = fn()
        if last:
            return last
        time.sleep(step)
    return last


def main():
    app, video_tool, node, standin_main, shots = sys.argv[1:6]
    count = int(sys.argv[6]) if len(sys.argv) > 6 else 5000
    os.makedirs(shots, exist_ok=True)
    home, env = isolated_home("sv-media-")
    vault = os.path.join(home, "Vaults", "Studio")
    make_vault(vault, count, video_tool)
    total = count + 3
    standin = Standin(node, standin_main)
    port, driver = start_driver(env)
    s = None
    checks = []
    check = lambda name, ok, detail="": checks.append((name, bool(ok), detail))
    try:
        s = Session(port, app)
        s.wait_text(".selector__brand", lambda t: t == "SARVOKETRA")
        s.run(CONFIGURE, {"serverUrl": standin.url, "apiKey": standin.api_key})
        s.answer_dialog(vault)
        s.click("#open-local-vault")
        check("the prepared Vault opens", s.wait_vault("Studio", limit=30))
        s.run(COUNT_CALLS)

        # ---- the library fills ----
        started = time.time()
        s.click('[data-card="facet"]')
        check("the workstation opens", s.wait_present('[data-testid="facet-workstation"]', limit=10))
        filled = wait_for(lambda: s.text('[data-testid="facet-count"]') == f"{total} assets" and not s.run("return !!document.querySelector('[data-testid=facet-discovering]');"), 300, 0.5)
        check(f"the library fills with {total} Assets", filled, s.text('[data-testid="facet-count"]'))
        print(f"library filled in {time.time() - started:.1f} s")
        state = s.run("return document.querySelector('[data-testid=facet-degraded]') ? 'degraded' : 'ok';")
        check("the library is not degraded", state == "ok", s.text('[data-testid="facet-degraded"]'))
        first_calls = s.run(CALLS)
        check("every file was hashed once on the first opening", first_calls.get("facet_sha256_file_cancellable", 0) >= total, first_calls)
        mounted = s.run("return document.querySelectorAll('.facet-tile').length;")
        check("at most 120 tiles are mounted", 0 < mounted <= 120, mounted)
        decoded = wait_for(lambda: s.run("return document.querySelectorAll('.facet-tile__img').length;") >= 12, 30)
        check("the first screen shows decoded thumbnails", decoded, s.run("return document.querySelectorAll('.facet-tile__img').length;"))
        s.screenshot(os.path.join(shots, "library.png"), [])
        # Scroll to the middle: the window follows, still bounded.
        s.run("const m = document.querySelector('[data-testid=facet-mosaic]'); m.scrollTop = m.scrollHeight / 2; return true;")
        time.sleep(0.8)
        mid = s.run("return Array.from(document.querySelectorAll('.facet-tile')).map(t => +t.dataset.index);")
        check("scrolled to the middle, the mounted tiles are from the middle and at most 120",
              mid and len(mid) <= 120 and min(mid) > 100, (len(mid or []), min(mid or [0])))
        s.run("document.querySelector('[data-testid=facet-mosaic]').scrollTop = 0; return true;")
        time.sleep(0.5)

        # ---- inspector ----
        records = asset_records(vault)
        by_path = {p: i for i, p in records.items()}
        ref_id = by_path.get("2 Refs/public-ref.png")
        reveal_tile(s, ref_id)
        s.click(f'[data-asset-id="{ref_id}"]')
        check("a selected tile fills the inspector", s.wait_text('[data-testid="facet-inspector"] .facet-inspector__title', lambda t: t == "public-ref.png"))
        wait_for(lambda: s.run("return !!document.querySelector('[data-testid=facet-inspector] img');"), 10)
        s.screenshot(os.path.join(shots, "inspector.png"), [])

        # ---- a warm reopen hashes nothing ----
        s.run(COUNT_CALLS)
        s.run(CONFIGURE, {"serverUrl": standin.url, "apiKey": standin.api_key + "-2"})
        s.run(CONFIGURE, {"serverUrl": standin.url, "apiKey": standin.api_key})
        refilled = wait_for(lambda: s.text('[data-testid="facet-count"]') == f"{total} assets" and not s.run("return !!document.querySelector('[data-testid=facet-initializing]');"), 120, 0.5)
        check("a new runtime reopens the library", refilled, s.text('[data-testid="facet-count"]'))
        time.sleep(1.5)
        warm = s.run(CALLS)
        check("the warm reopen hashed nothing", warm.get("facet_sha256_file_cancellable", 0) == 0 and warm.get("facet_catalog_index_open", 0) >= 1, warm)

        # ---- a renamed file keeps its Asset id ----
        renamed_id = by_path.get("Pictures/gen-00007.png")
        os.rename(os.path.join(vault, "Pictures", "gen-00007.png"), os.path.join(vault, "Pictures", "renamed-harbour.png"))
        moved = wait_for(lambda: asset_records(vault).get(renamed_id) == "Pictures/renamed-harbour.png", 30)
        check("a file renamed outside the program keeps its Asset id", moved, asset_records(vault).get(renamed_id))
        check("the rename made no second Asset", len(asset_records(vault)) == total, len(asset_records(vault)))

        # ---- an image in the viewer ----
        open_tile(s, ref_id)
        shown = wait_for(lambda: s.run("const i = document.querySelector('[data-testid=facet-viewer-image]'); return !!i && i.complete && i.naturalWidth > 0;"), 20)
        check("an image opens in the viewer", shown)
        s.click(".facet-viewer .facet-btn--primary")  # Full Viewer
        check("the full viewer offers a reference for a public image", s.wait_present('[data-testid="facet-create-with-reference"]', limit=10))
        wait_for(lambda: s.run("const i = document.querySelector('[data-testid=facet-viewer-image]'); return !!i && i.complete && i.naturalWidth > 0;"), 20)
        s.screenshot(os.path.join(shots, "viewer.png"), [])
        s.run("window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' })); return true;")
        s.run("window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' })); return true;")
        s.run("window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' })); return true;")
        wait_for(lambda: s.run("return !!document.querySelector('[data-testid=facet-library]');"), 10)

        # ---- the private image: no reference offered ----
        private_id = by_path.get(f"1 Private/{CANARY_NAME}.png")
        open_tile(s, private_id)
        s.wait_present('[data-testid="facet-viewer"]')
        s.click(".facet-viewer .facet-btn--primary")
        s.wait_present('.facet-viewer .facet-tabs', limit=10)
        time.sleep(0.5)
        check("\"Create with reference\" is not offered for a private image", not s.run("return !!document.querySelector('[data-testid=facet-create-with-reference]');"))
        for _ in range(3):
            s.run("window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' })); return true;")
        wait_for(lambda: s.run("return !!document.querySelector('[data-testid=facet-library]');"), 10)

        # ---- a small video plays and seeks ----
        video_id = by_path.get("0 Clips/harbour.mp4")
        open_tile(s, video_id)
        ready = wait_for(lambda: s.run("const v = document.querySelector('[data-testid=facet-viewer-video]'); return !!v && v.readyState >= 2 && v.duration > 1;"), 30)
        check("the video loads in the viewer", ready, s.run("const v = document.querySelector('[data-testid=facet-viewer-video]'); return v ? [v.readyState, v.duration, v.error && v.error.code, v.src] : document.querySelector('.facet-viewer') && document.querySelector('.facet-viewer').textContent;"))
        if ready:
            s.click('[data-testid="facet-play"]')
            played = wait_for(lambda: s.run("const v = document.querySelector('[data-testid=facet-viewer-video]'); return v.currentTime > 0.3;"), 15)
            check("the video plays", played, s.run("return document.querySelector('[data-testid=facet-viewer-video]').currentTime;"))
            s.click('[data-testid="facet-play"]')  # pause
            # Seek through the position slider (committed on release, as a pointer would).
            seeked = s.run_async("""
const done = arguments[0];
const v = document.querySelector('[data-testid=facet-viewer-video]');
const t = setTimeout(() => done({ok: false, time: v.currentTime, seeking: v.seeking, ready: v.readyState}), 15000);
v.addEventListener('seeked', () => { clearTimeout(t); done({ok: v.currentTime >= 3.9, time: v.currentTime}); }, {once: true});
const slider = document.querySelector('[data-testid=facet-seek]');
const set = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set;
set.call(slider, '4.2');
slider.dispatchEvent(new Event('input', {bubbles: true}));
slider.dispatchEvent(new PointerEvent('pointerup', {bubbles: true}));
""")
            check("the video seeks", seeked and seeked.get("ok"), seeked)
            s.screenshot(os.path.join(shots, "video.png"), [])
        for _ in range(2):
            s.run("window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' })); return true;")
        wait_for(lambda: s.run("return !!document.querySelector('[data-testid=facet-library]');"), 10)

        # ---- a generation against the stand-in commits ----
        s.click('[data-testid="facet-create"]')
        s.wait_present('[data-testid="facet-prompt"]')
        enabled = wait_for(lambda: s.run("return document.querySelector('[data-testid=facet-create-phase]').textContent.includes('available');"), 20)
        check("the create preflight finds image.generate in the manifest", enabled, s.text('[data-testid="facet-create-phase"]'))
        s.type('[data-testid="facet-prompt"]', "A lighthouse above a quiet harbour at first light")
        s.screenshot(os.path.join(shots, "create.png"), [])
        s.click('[data-testid="facet-begin-run"]')
        committed = wait_for(lambda: s.run("const r = document.querySelector('[data-testid=facet-run]'); return r && r.dataset.runStatus === 'committed' && !!document.querySelector('.facet-run__preview img');"), 60, 0.5)
        check("a generation against the stand-in commits", committed, s.run("const r = document.querySelector('[data-testid=facet-run]'); return r ? r.textContent : null;"))
        s.screenshot(os.path.join(shots, "run-committed.png"), [])
        gen_dir = os.path.join(vault, "SARVOKETRA", "Vorir", "Generated")
        files = os.listdir(gen_dir) if os.path.isdir(gen_dir) else []
        check("one generated image is in the Vault", len(files) == 1, files)
        generated = [p for p in asset_records(vault).values() if p.startswith("SARVOKETRA/Vorir/Generated/")]
        check("one generated Asset records it", len(generated) == 1, generated)

        # ---- the privacy canary ----
        log = standin.log()
        tasks = [r for r in log if "/api/task/" in r.get("url", "")]
        check("the generation's task requests reached the stand-in", any("submit-async" in r["url"] for r in tasks), len(tasks))
        text = json.dumps(log)
        raw = open(os.path.join(vault, "1 Private", f"{CANARY_NAME}.png"), "rb").read()
        for name, secret in (("bytes", CANARY.decode()), ("Base64", base64.b64encode(raw).decode()[:40]),
                             ("Base64 of the canary", base64.b64encode(CANARY).decode()[:16]), ("name", CANARY_NAME), ("path", "1 Private")):
            check(f"no request carries the private image's {name}", secret not in text)
    except Exception as e:  # a failure of the run itself
        check("the run completes", False, repr(e))
    finally:
        if s:
            s.close()
        stop_driver(driver)
        standin.close()
        shutil.rmtree(home, ignore_errors=True)
    failures = [c for c in checks if not c[1]]
    for name, ok, detail in checks:
        print(("ok   " if ok else "FAIL ") + name + ("" if ok else f": {detail}"))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
