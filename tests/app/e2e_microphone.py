#!/usr/bin/env python3
"""Zudavod recording from a real capture source: a PulseAudio pipe source the test feeds.

Run under xvfb-run and dbus-run-session:  e2e_microphone.py APP SHOT_DIR
Starts its own PulseAudio daemon (a private runtime folder) whose default source is a
pipe; espeak-ng speaks a fixed text, sox turns it into 65 s of mono 48 kHz audio with
silences, and the test writes it into the pipe at real-time pace. The program runs with
its test flag and --real-microphone (the system's capture devices instead of WebKit's
mock ones). Checks that the web view lists that source, records from it into segments,
and archives one WAV whose loudness follows the fixture (the envelope of the WAV against
the fixture's, at the best lag): 65 s with a note and a pause, three segments.
"""
import json
import math
import os
import shutil
import struct
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e_webdriver import Session, isolated_home, report, request, start_driver, stop_driver, wait_for  # noqa: E402

RATE = 48000
TEXT = "Sarvoketra keeps every word of this meeting. The budget is agreed, and the review is on Friday."
SECONDS = 65


class RealMicSession(Session):
    def __init__(self, port, app):  # the program with the system's capture devices
        caps = {"capabilities": {"alwaysMatch": {"webkitgtk:browserOptions": {"binary": app, "args": ["--automation", "--real-microphone"]}}}}
        self.port = port
        self.sid = request(port, "POST", "/session", caps, timeout=60)["value"]["sessionId"]
        request(port, "POST", f"/session/{self.sid}/timeouts", {"script": 150000, "implicit": 5000})


def fixture(home):
    """65 s of mono 48 kHz s16 audio: the spoken text, 1.5 s of silence, again and again."""
    speech = os.path.join(home, "speech.wav")
    raw = os.path.join(home, "speech.raw")
    subprocess.run(["espeak-ng", "-w", speech, TEXT], check=True)
    subprocess.run(["sox", speech, "-r", str(RATE), "-c", "1", "-b", "16", "-e", "signed", "-t", "raw", raw, "pad", "0", "1.5"], check=True)
    one = open(raw, "rb").read()
    out = b""
    while len(out) < 65 * RATE * 2:
        out += one
    return out[:65 * RATE * 2]


def envelope(pcm, rate, width=0.25):
    n = int(rate * width)
    count = len(pcm) // 2
    vals = struct.unpack(f"<{count}h", pcm[:count * 2])
    return [math.sqrt(sum(v * v for v in vals[i:i + n]) / n) for i in range(0, count - n + 1, n)]


def correlation(a, b):
    n = min(len(a), len(b))
    a, b = a[:n], b[:n]
    ma, mb = sum(a) / n, sum(b) / n
    num = sum((x - ma) * (y - mb) for x, y in zip(a, b))
    den = math.sqrt(sum((x - ma) ** 2 for x in a) * sum((y - mb) ** 2 for y in b)) or 1
    return num / den


def main():
    app, shots = sys.argv[1:3]
    os.makedirs(shots, exist_ok=True)
    home, env = isolated_home("sv-e2e-microphone-")
    run = os.path.join(home, "run")
    os.makedirs(run, mode=0o700)
    env["XDG_RUNTIME_DIR"] = run
    pipe = os.path.join(home, "microphone.fifo")
    pulse = subprocess.Popen(["pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no", "-F", "/dev/null",
                              "--load=module-native-protocol-unix",
                              f"--load=module-pipe-source source_name=fixture file={pipe} format=s16le rate={RATE} channels=1",
                              "--load=module-null-sink sink_name=speakers"], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.STDOUT)
    checks = []
    check = lambda name, ok, detail="": checks.append((name, bool(ok), detail))
    feeding = {"audio": b"", "at": 0, "stop": False, "hold": False}

    def feed():
        """Writes 10 ms at a time at real-time pace: the fixture once started, silence otherwise."""
        with open(pipe, "wb", buffering=0) as f:
            step = RATE // 100 * 2
            t0 = time.monotonic()
            k = 0
            while not feeding["stop"]:
                chunk = b"" if feeding["hold"] else feeding["audio"][feeding["at"]:feeding["at"] + step]
                feeding["at"] += len(chunk)
                f.write(chunk + bytes(step - len(chunk)))
                k += 1
                delay = t0 + k * 0.01 - time.monotonic()
                if delay > 0:
                    time.sleep(delay)

    s = None
    port, driver = None, None
    writer = None
    try:
        check("the test's PulseAudio source is up", wait_for(lambda: os.path.exists(pipe), 10))
        subprocess.run(["pactl", "set-default-source", "fixture"], env=env, check=True)
        writer = threading.Thread(target=feed, daemon=True)
        writer.start()
        audio = fixture(home)
        port, driver = start_driver(env)
        s = RealMicSession(port, app)
        s.wait_text(".selector__brand", lambda t: t == "SARVOKETRA")
        vault, opened = s.create_vault(home, "Mic")
        check("the new Vault opens", opened)
        devices = s.run_async("""const done = arguments[0];
            navigator.mediaDevices.getUserMedia({audio: true}).then((st) => { st.getTracks().forEach((t) => t.stop());
              return navigator.mediaDevices.enumerateDevices(); })
            .then((d) => done(d.filter((x) => x.kind === 'audioinput').map((x) => x.label)), (e) => done(String(e)));""")
        check("the web view lists the test's capture source", isinstance(devices, list) and len(devices) > 0 and not any("Mock" in d for d in devices), devices)
        s.run_async("const done = arguments[0]; window.__sarvoketraRecording().then((p) => { window.__rec = p; done(true); });")
        s.click('[data-card="minutes"]')
        s.click("#minutes-new")
        check("recording starts from the source", s.wait_present("#rec-recording[data-state=recording]", 20))
        feeding["audio"], feeding["at"] = audio, 0
        wait_elapsed = """const [at, done] = arguments; const store = window.__rec.store;
            const ok = () => (store.getState().session?.elapsedSec ?? 0) >= at;
            if (ok()) return done(true); const off = store.subscribe(() => { if (ok()) { off(); done(true); } });"""
        long = lambda script, *a: request(port, "POST", f"/session/{s.sid}/execute/async", {"script": script, "args": list(a)}, timeout=120)
        # The note is typed first and added at 20 s; it is stamped with the second it is added at,
        # which on a loaded machine may fall a second later than the moment the page reached 20 s.
        s.type("#rec-note-input", "budget agreed")
        long(wait_elapsed, 20)
        elapsed = "return Math.floor(window.__rec.store.getState().session.elapsedSec);"
        noted = [s.run(elapsed)]
        s.click("#rec-note-add")
        noted.append(s.run(elapsed))
        # The fixture holds while the recording pauses, so the recording is the fixture without a gap.
        feeding["hold"] = True
        s.click("#rec-pause")
        time.sleep(1.5)
        s.click("#rec-resume")
        feeding["hold"] = False
        stop_at = """const [at, done] = arguments; const store = window.__rec.store;
            const off = store.subscribe(() => { const x = store.getState().session; if (x && x.elapsedSec >= at) { off(); store.getState().stop().then(() => done(true)); } });"""
        long(stop_at, SECONDS)
        s.wait_present("#rec-error", 30)
        zud = os.path.join(vault, "Zudavod")
        wavs = [n for n in os.listdir(zud) if n.endswith(".wav")] if os.path.isdir(zud) else []
        check("one WAV is archived from the source", len(wavs) == 1, wavs)
        if wavs:
            data = open(os.path.join(zud, wavs[0]), "rb").read()
            rate, = struct.unpack_from("<I", data, 24)
            length = (len(data) - 44) / 2 / rate
            check(f"the WAV is {SECONDS} s long", abs(length - SECONDS) <= 0.1, length)
            folder = os.path.join(home, ".local/share/io.sarvoketra.app/MinutesSessions")
            m = json.load(open(os.path.join(folder, os.listdir(folder)[0], "session.json")))
            secs = [x["seconds"] for x in m["segments"]]
            check("three segments, the first ending at the pause", len(secs) == 3 and 20 <= secs[0] < 23 and abs(sum(secs) - SECONDS) < 0.1, secs)
            check("the note is kept at the second it was added", len(m["notes"]) == 1 and m["notes"][0]["text"] == "budget agreed"
                  and noted[0] <= m["notes"][0]["atSec"] <= noted[1], (m["notes"], noted))
            # Before and after the pause, each part's envelope against the fixture's at its best lag.
            cut = int(secs[0] * rate) * 2 if secs else 0
            ref = envelope(audio, RATE)
            parts = []
            for part in (data[44:44 + cut], data[44 + cut:]):
                rec = envelope(part, rate)
                parts.append(max(((correlation(rec, ref[lag:lag + len(rec)]), lag) for lag in range(0, len(ref) - len(rec))), default=(0, 0)))
            check("the WAV's loudness follows the fixture before and after the pause",
                  all(c > 0.8 for c, _ in parts) and max(envelope(data[44:], rate)) > 300, [(round(c, 3), lag * 0.25) for c, lag in parts])
        shown = s.screenshot(os.path.join(shots, "microphone-transcription.png"), ["#rec-transcription .rec__title"])
        check("the screenshot shows its text", all(ok for _, ok in shown), shown)
    except Exception as e:  # a failed step fails the test with what it saw so far
        check("the run completes", False, repr(e))
    finally:
        feeding["stop"] = True
        if s:
            s.close()
        if driver:
            stop_driver(driver)
        pulse.terminate()
        try:
            pulse.wait(timeout=10)
        except subprocess.TimeoutExpired:
            pulse.kill()
    failures = report("e2e microphone", checks, shots)
    if not failures:
        shutil.rmtree(home, ignore_errors=True)
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
