#!/usr/bin/env python3
"""The index drive's time to "ready" on a generated Vault, beside the native commands alone.

  xvfb-run -a dbus-run-session -- python3 bench/index_drive/drive_bench.py BUILD_DIR [NOTES]

BUILD_DIR holds src/app/sarvoketra and tools/sarvoketra-invoke; node and the loopback cloud
stand-in (tests/cloud-standin/main.mjs) give the embeddings. Prints:
  drive_ready_s      from opening the Vault in the real window to every index "ready"
  native_ready_s     the same work as native commands run back to back through the headless
                     host on a copy of the Vault (embeddings from the same stand-in), no interface
  ratio              drive_ready_s / native_ready_s (goal: at most 1.3)
  incremental_s      from one note changed on disk to the full-text search finding its new text
With --profile, also prints the page's bridge calls by command (count, total and mean time), the
cloud requests, the longest stalls of the page's event loop and the embedding rate over the run.
A screenshot of the progress while the drive runs is saved next to the script's output folder.
"""
import json
import os
import shutil
import subprocess
import sys
import time
import urllib.request

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "tests", "app"))
from e2e_webdriver import Session, isolated_home, ok_value, request, start_driver, stop_driver  # noqa: E402

WORDS = ("tide harbour lantern quarry meadow cipher orbit ember willow glacier "
         "saffron beacon thistle marble falcon cobalt prairie summit velvet juniper").split()


# Installed in the page before the Vault opens: times every bridge call by command (from the
# invoke event to its reply event), every fetch, and the page's event-loop stalls.
PROFILE = """
const P = window.__driveProfile = {calls: {}, started: new Map(), fetch: {n: 0, ms: 0}, lag: [], t0: performance.now()};
window.addEventListener('sarvoketra:invoke', (e) => {
  const d = e.detail;
  if (d && typeof d.call === 'string') P.started.set(d.id, [d.call.slice(0, d.call.indexOf('\\n')), performance.now()]);
}, true);
window.addEventListener('sarvoketra:reply', (e) => {
  const s = P.started.get(e.detail && e.detail.id);
  if (!s) return;
  P.started.delete(e.detail.id);
  const c = P.calls[s[0]] ??= {n: 0, ms: 0};
  c.n++;
  c.ms += performance.now() - s[1];
}, true);
const f = window.fetch;
window.fetch = async (...a) => {
  const t = performance.now();
  try { return await f(...a); } finally { P.fetch.n++; P.fetch.ms += performance.now() - t; }
};
let last = performance.now();
setInterval(() => {
  const now = performance.now();
  if (now - last > 150) P.lag.push([Math.round(now - P.t0), Math.round(now - last - 50)]);
  last = now;
}, 50);
return true;
"""


def print_profile(p, rate):
    print("profile: bridge calls by total time (count, total s, mean ms)")
    for cmd, c in sorted(p["calls"].items(), key=lambda kv: -kv[1]["ms"])[:20]:
        print(f"  {cmd:45s} {c['n']:7d} {c['ms'] / 1000:8.2f} {c['ms'] / max(1, c['n']):8.2f}")
    f = p["fetch"]
    print(f"  fetch {f['n']} requests, {f['ms'] / 1000:.2f} s, mean {f['ms'] / max(1, f['n']):.2f} ms")
    lag = sorted(p["lag"], key=lambda x: -x[1])
    print(f"profile: event-loop stalls over 100 ms: {len(lag)}, total {sum(x[1] for x in lag) / 1000:.2f} s; longest (at ms, ms):",
          lag[:8])
    print("profile: embedded files per second, by 10% of the run:", rate)


def embedding_rate(samples):
    """Files per second in each tenth of the embedding run (from the status samples)."""
    total = max((x[2] for x in samples), default=0)
    if not total:
        return []
    out, prev_t, prev_done = [], samples[0][0], samples[0][1]
    for k in range(1, 11):
        mark = next((x for x in samples if x[1] >= total * k // 10), samples[-1])
        out.append(round((mark[1] - prev_done) / max(1e-3, mark[0] - prev_t)))
        prev_t, prev_done = mark[0], mark[1]
    return out


def make_vault(root, notes):
    for i in range(notes):
        folder = os.path.join(root, f"area-{i % 50:02d}", f"topic-{(i // 50) % 20:02d}")
        os.makedirs(folder, exist_ok=True)
        body = " ".join(WORDS[(i * 7 + k) % len(WORDS)] for k in range(60))
        with open(os.path.join(folder, f"note-{i:05d}.md"), "w") as f:
            f.write(f"# Note {i}\n\n{body}\n\nNumber {i}.\n")


class Standin:
    def __init__(self, node, main):
        self.proc = subprocess.Popen([node, main, json.dumps({"apiKey": "sk-bench", "lifetimeMs": 3_600_000, "maxRequests": 1_000_000})],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.info = json.loads(self.proc.stdout.readline())
        self.url = self.info["url"]

    def embed(self, text):
        req = urllib.request.Request(self.url + "/api/embedding/embed_text", method="POST",
                                     data=json.dumps({"text": text, "purpose": "document", "embedding_event_id": "embedding_" + "0" * 32,
                                                      "vault_context": {"namespace": "master"}}).encode(),
                                     headers={"Authorization": "Bearer sk-bench", "Content-Type": "application/json"})
        with urllib.request.urlopen(req, timeout=30) as r:
            return json.loads(r.read())

    def close(self):
        try:
            self.proc.stdin.close()
            self.proc.wait(timeout=10)
        except Exception:
            self.proc.kill()


class Host:
    """One sarvoketra-invoke process; call() answers a command's value or raises its error."""

    def __init__(self, exe, vault, env):
        self.proc = subprocess.Popen([exe, "--authorize", vault], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL, text=True, env=env)

    def call(self, cmd, args=None):
        self.proc.stdin.write(json.dumps({"cmd": cmd, "args": args or {}}) + "\n")
        self.proc.stdin.flush()
        reply = json.loads(self.proc.stdout.readline())
        if "err" in reply:
            raise RuntimeError(f"{cmd}: {reply['err']}")
        return reply["ok"]

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=30)


def native_run(exe, standin, vault, env):
    """The drive's work without the interface: readiness, the four indexes, every note embedded."""
    import hashlib
    paths = sorted(os.path.join(d, f) for d, _, fs in os.walk(vault) for f in fs if f.endswith(".md") and "/." not in d)
    t0 = time.perf_counter()
    h = Host(exe, vault, env)
    ticket = h.call("cfp_begin_sanctum_rebind", {"vaultPath": vault})
    h.call("sanctum_registry_ensure", {"vaultPath": vault})
    h.call("cfp_refresh_sanctum_roots", {"vaultPath": vault, "generation": ticket["generation"]})
    h.call("search_build_index", {"vaultPath": vault})
    h.call("crystal_index_open_vault", {"vaultPath": vault})
    h.call("crystal_index_build")
    h.call("isotope_index_open_vault", {"vaultPath": vault})
    h.call("isotope_index_seed", {"filePaths": paths})
    h.call("embedding_open_vault", {"vaultPath": vault})
    t_embed = time.perf_counter()
    plan = h.call("embedding_plan_scan", {"filePaths": paths})
    for p in plan["needs_work"]:
        with open(p, encoding="utf-8") as f:
            text = f.read()
        digest = hashlib.sha256(text.encode()).hexdigest()
        if h.call("embedding_check_skip", {"filePath": p, "contentHash": digest}):
            continue
        e = standin.embed(text)
        h.call("embedding_upsert", {"record": {"file_path": p, "content_hash": digest, "vector": e["vector"], "model_id": e["model_id"],
                                               "vault_namespace": "master", "embedded_at": "2026-01-01T00:00:00Z",
                                               "token_count": e.get("token_count", 0), "media_type": "text", "mime_type": None},
                                    "deleted": False})
        h.call("embedding_record_stat_native", {"filePath": p, "contentHash": digest})
    elapsed = time.perf_counter() - t0
    h.close()
    return elapsed, len(paths), elapsed - (t_embed - t0)


def main():
    args = [a for a in sys.argv[1:] if a != "--profile"]
    profile = "--profile" in sys.argv[1:]
    build = args[0]
    notes = int(args[1]) if len(args) > 1 else 10_000
    app = os.path.join(build, "src/app/sarvoketra")
    invoke = os.path.join(build, "tools/sarvoketra-invoke")
    node = shutil.which("node")
    for need in (app, invoke, node):
        if not need or not os.path.exists(need):
            print(f"drive_bench: {need} is missing", file=sys.stderr)
            return 2
    home, env = isolated_home("sv-drive-bench-")
    vault = os.path.join(home, "Vaults", "Bench")
    make_vault(vault, notes)
    copy = os.path.join(home, "Vaults", "BenchNative")
    shutil.copytree(vault, copy)
    shots = os.path.join(os.getcwd(), "drive-bench-shots")
    os.makedirs(shots, exist_ok=True)
    standin = Standin(node, os.path.join(ROOT, "tests/cloud-standin/main.mjs"))
    port, driver = start_driver(env)
    s = None
    try:
        s = Session(port, app)
        s.wait_text(".selector__brand", lambda t: t == "SARVOKETRA")
        s.run("window.__sarvoketra_testDrive.configure(arguments[0]); return true;", {"serverUrl": standin.url, "apiKey": "sk-bench"})
        if profile:
            s.run(PROFILE)
        s.answer_dialog(vault)
        t0 = time.perf_counter()
        samples = []
        s.click("#open-local-vault")
        shot = False
        embed_start = None
        while True:
            st = s.run("return window.__sarvoketra_testDrive.status();")
            phases = {n: v["phase"] for n, v in st["indexes"].items()}
            if embed_start is None and phases["embedding"] == "running":
                embed_start = time.perf_counter() - t0
            if phases["embedding"] == "running":
                samples.append((time.perf_counter() - t0, st["indexes"]["embedding"]["done"], st["indexes"]["embedding"]["total"]))
            if st["vaultPath"] and all(p == "ready" for p in phases.values()):
                break
            if any(p == "failed" for p in phases.values()):
                print(f"drive_bench: an index failed: {st['indexes']}", file=sys.stderr)
                return 1
            if not shot and st["indexes"]["embedding"]["phase"] == "running" and st["indexes"]["embedding"]["done"] > notes // 10:
                s.click("#index-status-pill")
                s.screenshot(os.path.join(shots, "progress.png"), ["#index-status-pill"])
                shot = True
            if time.perf_counter() - t0 > 1800:
                print(f"drive_bench: not ready after 30 minutes: {phases}", file=sys.stderr)
                return 1
            time.sleep(0.1)
        drive = time.perf_counter() - t0
        prof = s.run("return window.__driveProfile ? {calls: window.__driveProfile.calls, fetch: window.__driveProfile.fetch, "
                     "lag: window.__driveProfile.lag} : null;") if profile else None

        target = os.path.join(vault, "area-00", "topic-00", "note-00000.md")
        t1 = time.perf_counter()
        with open(target, "a") as f:
            f.write("\nzircon-incremental-word\n")
        while True:
            ok, hits = ok_value(s.call("search_query", {"query": "zircon-incremental-word", "limit": 5}))
            if ok and hits:
                break
            if time.perf_counter() - t1 > 60:
                print("drive_bench: the edit was not found within 60 s", file=sys.stderr)
                return 1
            time.sleep(0.05)
        incremental = time.perf_counter() - t1
    finally:
        if s:
            s.close()
        stop_driver(driver)
    native, count, native_embed = native_run(invoke, standin, copy, env)
    standin.close()
    shutil.rmtree(home, ignore_errors=True)
    print(f"notes {count}")
    print(f"drive_ready_s {drive:.2f}")
    print(f"native_ready_s {native:.2f}")
    print(f"ratio {drive / native:.2f}")
    print(f"drive_embedding_s {drive - (embed_start or 0):.2f} (from the embedding run's start)")
    print(f"native_embedding_s {native_embed:.2f}")
    print(f"incremental_s {incremental:.2f}")
    if prof:
        print_profile(prof, embedding_rate(samples))
    return 0


if __name__ == "__main__":
    sys.exit(main())
