#!/usr/bin/env python3
"""Zudavod's archive of a 60-minute session, beside sox concatenating the same segments.

  xvfb-run -a dbus-run-session -- python3 bench/recording/archive_bench.py BUILD_DIR

A session of 120 segments of 30 s (16 kHz mono 16-bit, as the recorder writes them) is
placed in the program's sessions folder; the real window archives it as "End" does
(every segment read, merged and written into the Vault's Zudavod/ folder through the
Vault's file door: the core merges the segment files straight into the Vault's WAV,
under the Vault's write rules, synced). Prints:
  archive_s   from the start of the archive to the WAV in the Vault
  sox_s       `sox` concatenating the same 120 files into one WAV, in the same run
  ratio       archive_s / sox_s (goal: at most 3)
and the load average.
"""
import json
import os
import shutil
import struct
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "tests", "app"))
from e2e_webdriver import Session, isolated_home, request, start_driver, stop_driver  # noqa: E402

SEGMENTS = 120
SAMPLES = 30 * 16000


def segment(i):
    body = bytes(((j * 7 + i) & 255) for j in range(4096)) * (SAMPLES * 2 // 4096) + bytes(SAMPLES * 2 % 4096)
    head = b"RIFF" + struct.pack("<I", 36 + len(body)) + b"WAVEfmt " + struct.pack("<IHHIIHH", 16, 1, 1, 16000, 32000, 2, 16)
    return head + b"data" + struct.pack("<I", len(body)) + body


def main():
    build = sys.argv[1]
    app = os.path.join(build, "src/app/sarvoketra")
    home, env = isolated_home("sv-bench-archive-")
    folder = os.path.join(home, ".local/share/io.sarvoketra.app/MinutesSessions/bench-0001")
    os.makedirs(folder)
    names = [f"seg-{i:03d}.wav" for i in range(SEGMENTS)]
    for i, n in enumerate(names):
        with open(os.path.join(folder, n), "wb") as f:
            f.write(segment(i))
    manifest = {"id": "bench-0001", "mode": "meeting", "startedAt": int(time.time() * 1000), "elapsedSec": SEGMENTS * 30,
                "segments": [{"file": n, "seconds": 30, "samples": SAMPLES} for n in names], "notes": [], "closed": True}
    with open(os.path.join(folder, "session.json"), "w") as f:
        json.dump(manifest, f, indent=2)
    port, driver = start_driver(env)
    s = None
    try:
        s = Session(port, app)
        s.wait_text(".selector__brand", lambda t: t == "SARVOKETRA")
        vault, _ = s.create_vault(home, "Bench")
        r = request(port, "POST", f"/session/{s.sid}/execute/async", {"script": """
            const [folder, done] = arguments;
            window.__sarvoketraRecording().then((p) => p.archiveFolder(folder)).then(done, (e) => done({error: String(e)}));""",
                                                                          "args": [folder]}, timeout=600)["value"]
        if "error" in r:
            raise SystemExit(f"archive failed: {r['error']}")
        wav = os.path.join(vault, r["path"])
        assert os.path.getsize(wav) == 44 + SEGMENTS * SAMPLES * 2, os.path.getsize(wav)
        out = os.path.join(home, "sox.wav")
        t0 = time.perf_counter()
        subprocess.run(["sox"] + [os.path.join(folder, n) for n in names] + [out], check=True)
        sox_s = time.perf_counter() - t0
        archive_s = r["ms"] / 1000
        print(f"archive_s {archive_s:.2f}")
        print(f"sox_s     {sox_s:.2f}")
        print(f"ratio     {archive_s / sox_s:.2f} (goal: at most 3)")
        print(f"loadavg   {' '.join(open('/proc/loadavg').read().split()[:3])}")
    finally:
        if s:
            s.close()
        stop_driver(driver)
        shutil.rmtree(home, ignore_errors=True)


if __name__ == "__main__":
    main()
