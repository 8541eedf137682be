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
A screenshot of the progress while the drive runs is saved next to the script's output folder.
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import urllib.request

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "tests", "app"))
from e2e_webdriver import Session, free_port, ok_value, request  # noqa: E402

WORDS = ("tide harbour lantern quarry meadow cipher orbit ember willow glacier "
         "saffron beacon thistle marble falcon cobalt prairie summit velvet juniper").split()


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
    build = sys.argv[1]
    notes = int(sys.argv[2]) if len(sys.argv) > 2 else 10_000
    app = os.path.join(build, "src/app/sarvoketra")
    invoke = os.path.join(build, "tools/sarvoketra-invoke")
    node = shutil.which("node")
    for need in (app, invoke, node):
        if not need or not os.path.exists(need):
            print(f"drive_bench: {need} is missing", file=sys.stderr)
            return 2
    home = tempfile.mkdtemp(prefix="sv-drive-bench-")
    env = dict(os.environ, HOME=home, XDG_DATA_HOME=os.path.join(home, ".local/share"),
               XDG_CACHE_HOME=os.path.join(home, ".cache"), XDG_CONFIG_HOME=os.path.join(home, ".config"),
               XDG_STATE_HOME=os.path.join(home, ".local/state"))
    vault = os.path.join(home, "Vaults", "Bench")
    make_vault(vault, notes)
    copy = os.path.join(home, "Vaults", "BenchNative")
    shutil.copytree(vault, copy)
    shots = os.path.join(os.getcwd(), "drive-bench-shots")
    os.makedirs(shots, exist_ok=True)
    standin = Standin(node, os.path.join(ROOT, "tests/cloud-standin/main.mjs"))
    port = free_port()
    driver = subprocess.Popen(["WebKitWebDriver", f"--port={port}"], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.STDOUT)
    s = None
    try:
        for _ in range(100):
            try:
                request(port, "GET", "/status", timeout=2)
                break
            except OSError:
                time.sleep(0.1)
        s = Session(port, app)
        s.wait_text(".selector__brand", lambda t: t == "SARVOKETRA")
        s.run("window.__sarvoketra_testDrive.configure(arguments[0]); return true;", {"serverUrl": standin.url, "apiKey": "sk-bench"})
        s.answer_dialog(vault)
        t0 = time.perf_counter()
        s.click("#open-local-vault")
        shot = False
        embed_start = None
        while True:
            st = s.run("return window.__sarvoketra_testDrive.status();")
            phases = {n: v["phase"] for n, v in st["indexes"].items()}
            if embed_start is None and phases["embedding"] == "running":
                embed_start = time.perf_counter() - t0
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
        driver.terminate()
        driver.wait(timeout=10)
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
    return 0


if __name__ == "__main__":
    sys.exit(main())
