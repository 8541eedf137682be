#!/usr/bin/env python3
"""Zudavod, the local models and the spoken brief in the real window.

Run under xvfb-run and dbus-run-session:
    e2e_recording.py APP NODE STANDIN_MAIN MODEL_SERVER SHOT_DIR
The machine has no microphone: the program runs with its test flag, under which
the web view offers WebKit's mock capture devices (a fixed tone with bursts; no
sound server is needed). The window test therefore checks segment counts and
lengths of what that source gives; the recorder's arithmetic on a known signal
is checked in the same web view by rendering a fixture offline through the same
worklet and segment code and comparing with this test's own downsample.

  - 65 s recorded with a note and a pause: three segments, one WAV of 65 s in
    Zudavod/, then the transcription notice leaves the session in error with retry;
  - the program is killed mid-recording; the session is offered on restart, resumed
    and ended, and the WAV holds every segment;
  - a model is downloaded from a loopback model server with progress, then removed;
  - against the cloud stand-in: a brief lands its audio and script in
    SARVOKETRA_Audio/ and plays, a dropped stream falls back to polling, a selected
    private file is not read; no request reaches the stand-in while recording,
    archiving or transcribing, and no brief request carries the private text.
Screenshots: recording, transcription, model manager, brief panel, now playing.
"""
import base64
import json
import math
import os
import shutil
import struct
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e_webdriver import Session, isolated_home, request, kill_app, ok_value, report, start_driver, stop_driver, wait_for  # noqa: E402
from e2e_cloud import Standin  # noqa: E402

PROBE = "const done = arguments[arguments.length - 1]; window.__sarvoketraRecording().then((p) => { window.__rec = p; done(true); }, (e) => done(String(e)));"
AUDIO = "const done = arguments[arguments.length - 1]; window.__sarvoketraAudio().then((p) => { window.__aud = p; done(true); }, (e) => done(String(e)));"
STATE = "const s = window.__rec.store.getState().session; return s && {state: s.state, elapsed: s.elapsedSec, error: s.error, audioPath: s.audioPath, notes: s.notes};"
# Ends the recording in the page the moment it holds `arguments[0]` seconds.
STOP_AT = """
const [at, done] = arguments;
const store = window.__rec.store;
const check = () => { const s = store.getState().session; return s && s.elapsedSec >= at; };
if (check()) { store.getState().stop().then(() => done(true)); return; }
const off = store.subscribe(() => { if (check()) { off(); store.getState().stop().then(() => done(true), (e) => done(String(e))); } });
"""
WAIT_ELAPSED = """
const [at, done] = arguments;
const store = window.__rec.store;
const ok = () => (store.getState().session?.elapsedSec ?? 0) >= at;
if (ok()) return done(true);
const off = store.subscribe(() => { if (ok()) { off(); done(true); } });
"""
SECRET = "otter-canary-private-5b1e"


def wav_info(path):
    with open(path, "rb") as f:
        data = f.read()
    assert data[:4] == b"RIFF" and data[8:12] == b"WAVE", data[:12]
    rate, = struct.unpack_from("<I", data, 24)
    size, = struct.unpack_from("<I", data, 40)
    return rate, size // 2, data


def fixture(rate, seconds):
    """440 Hz at half scale, silent every other quarter second (as float32)."""
    out = []
    for i in range(int(rate * seconds)):
        v = 0.0 if (i // (rate // 4)) % 2 else 0.5 * math.sin(2 * math.pi * 440 * i / rate)
        out.append(struct.unpack("<f", struct.pack("<f", v))[0])
    return out


def downsample(x, rate):
    r = rate / 16000
    n = len(x)
    out = []
    for i in range(int(n // r)):
        pos = i * r
        k = int(pos)
        f = pos - k
        out.append(x[k] * (1 - f) + x[min(k + 1, n - 1)] * f)
    return out


def tone_wav(seconds=2, rate=16000):
    samples = b"".join(struct.pack("<h", int(12000 * math.sin(2 * math.pi * 440 * i / rate))) for i in range(seconds * rate))
    head = b"RIFF" + struct.pack("<I", 36 + len(samples)) + b"WAVEfmt " + struct.pack("<IHHIIHH", 16, 1, 1, rate, rate * 2, 2, 16)
    return head + b"data" + struct.pack("<I", len(samples)) + samples


def sessions_dir(home):
    return os.path.join(home, ".local/share/io.sarvoketra.app/MinutesSessions")


def long_scripts(s):
    """Page scripts may wait for the recording (a minute and more)."""
    request(s.port, "POST", f"/session/{s.sid}/timeouts", {"script": 150000, "implicit": 5000})
    return s


def run_long(s, script, *args):
    """An asynchronous page script that may take minutes."""
    return request(s.port, "POST", f"/session/{s.sid}/execute/async", {"script": script, "args": list(args)}, timeout=160)["value"]


def main():
    app, node, standin_main, model_server, shots = sys.argv[1:6]
    os.makedirs(shots, exist_ok=True)
    home, env = isolated_home("sv-e2e-recording-")
    data = os.path.join(home, ".local/share/io.sarvoketra.app")
    os.makedirs(data, exist_ok=True)
    models_log = os.path.join(home, "models.log")
    server = subprocess.Popen([sys.executable, model_server, "--size", "6000000", "--log", models_log], stdout=subprocess.PIPE, text=True)
    model_port = int(server.stdout.readline())
    with open(os.path.join(data, "local-models.json"), "w") as f:
        json.dump({"endpoint": f"http://127.0.0.1:{model_port}/slow", "models": {"whisper-small": {"sizeBytes": 6000000}}}, f)
    standin = Standin(node, standin_main)
    port, driver = start_driver(env)
    s = None
    checks = []
    check = lambda name, ok, detail="": checks.append((name, bool(ok), detail))

    def shot(name, css):
        shown = s.screenshot(os.path.join(shots, name), css)
        check(f"the {name} screenshot shows its text", all(ok for _, ok in shown), shown)

    def cloud_requests():
        return [r for r in standin.log() if not r["url"].startswith("/__standin")]

    try:
        s = long_scripts(Session(port, app))
        s.wait_text(".selector__brand", lambda t: t == "SARVOKETRA")
        vault, opened = s.create_vault(home, "Sounds")
        check("the new Vault opens", opened)
        check("the page reaches the recording and audio stores", s.run_async(PROBE) is True and s.run_async(AUDIO) is True)

        # ---- the worklet and the recorder on a known signal, offline in the web view -------------
        rate = 48000
        segs = s.run_async("const [n, r, done] = arguments; const x = []; for (let i = 0; i < n; i++) x.push(Math.floor(i / (r / 4)) % 2 ? 0 : 0.5 * Math.sin(2 * Math.PI * 440 * i / r));"
                           "window.__rec.offline(x, r).then(done, (e) => done(String(e)));", rate * 3, rate)
        want = downsample(fixture(rate, 3), rate)
        got = [v for seg in segs for v in seg] if isinstance(segs, list) else []
        worst = max((abs(a - b) for a, b in zip(got, want)), default=1)
        check("the worklet and recorder render the fixture into segments matching this test's downsample within one 16-bit step",
              len(got) == len(want) and worst <= 1 / 32767 + 1e-6, (len(got), len(want), worst))

        # ---- a model from the loopback server (transcription needs one installed) ------------------------------------------
        s.run("window.__rec.models.openManager(); return true;")
        check("the model manager opens", s.wait_present("#local-model-manager [data-model=whisper-small] [data-action=download]", 20))
        s.click("#local-model-manager [data-model=whisper-small] [data-action=download]")
        check("the download shows its progress", s.wait_present("#local-model-manager [data-model=whisper-small] .model-card__download", 10))
        wait_for(lambda: "%" in (s.text("#local-model-manager [data-model=whisper-small] .model-card__pct") or "") and not (s.text("#local-model-manager [data-model=whisper-small] .model-card__pct") or "").startswith("0%"), 5)
        shot("model-manager.png", ["#local-model-manager .model-panel__head", "#local-model-manager [data-model=whisper-small]"])
        model = os.path.join(data, "Models", "ggml-small.bin")
        check("the model is downloaded and installed", wait_for(lambda: os.path.exists(model), 30) and os.path.getsize(model) == 6000000,
              os.listdir(os.path.join(data, "Models")) if os.path.isdir(os.path.join(data, "Models")) else None)
        check("the installed model is the one in use", s.wait_present("#local-model-manager [data-model=whisper-small].model-card--active", 10))
        s.run("window.__rec.models.closeManager(); return true;")
        # The settings centre's models section shows the family and opens the manager.
        s.click("#open-settings")
        s.click("#settings-nav-models")
        row = s.wait_text("#settings-local-models", lambda t: "1 of 2 installed" in t, 10)
        check("the settings centre's models section shows the installed model in use", "Small" in row, row)
        shot("settings-models.png", ["#settings-local-models .settings__title", "#settings-local-models .settings-models__row"])
        s.click("#settings-manage-models")
        check("Manage models opens the model manager", s.wait_present("#local-model-manager", 10))
        s.run("window.__rec.models.closeManager(); return true;")
        s.click("#settings-close")

        # ---- 65 s with a note and a pause ------------------------------------------------------------
        before = len(cloud_requests())
        s.click('[data-card="minutes"]')
        s.wait_present("#sidebar-minutes")
        s.click("#minutes-new")
        check("the recording view opens and records from the (mock) microphone", s.wait_present("#rec-recording[data-state=recording]", 20), s.run(STATE))
        run_long(s, WAIT_ELAPSED, 3)
        shot("recording.png", ["#rec-elapsed", "#rec-stop"])
        # The note is typed first and added at 20 s; it is stamped with the second it is added at,
        # which on a loaded machine may fall a second later than the moment the page reached 20 s.
        s.type("#rec-note-input", "budget agreed")
        run_long(s, WAIT_ELAPSED, 20)
        noted = [math.floor(s.run(STATE)["elapsed"])]
        s.click("#rec-note-add")
        noted.append(math.floor(s.run(STATE)["elapsed"]))
        s.click("#rec-pause")
        folder = wait_for(lambda: len(os.listdir(sessions_dir(home))) == 1, 5) and os.path.join(sessions_dir(home), os.listdir(sessions_dir(home))[0])
        manifest = lambda: json.load(open(os.path.join(folder, "session.json")))
        check("pausing writes the partial segment at once", wait_for(lambda: len(manifest()["segments"]) == 1, 5), manifest() if folder else None)
        time.sleep(1.5)
        s.click("#rec-resume")
        run_long(s, STOP_AT, 65.0)
        check("ending the recording leaves the session in error with the transcription notice and a retry",
              s.wait_present("#rec-error #rec-retry", 30) and "whisper.cpp" in (s.text("#rec-error") or ""), s.run(STATE))
        m = manifest()
        secs = [x["seconds"] for x in m["segments"]]
        check("three segments: the paused part (20 s and the moments of the note), 30 s, and the rest to 65 s",
              len(secs) == 3 and 20 <= secs[0] < 23 and abs(secs[1] - 30) < 0.01 and abs(sum(secs) - 65) < 0.1 and m["closed"], m["segments"])
        check("the note is kept at the second it was added", len(m["notes"]) == 1 and m["notes"][0]["text"] == "budget agreed"
              and noted[0] <= m["notes"][0]["atSec"] <= noted[1], (m["notes"], noted))
        zud = os.path.join(vault, "Zudavod")
        wavs = [n for n in os.listdir(zud) if n.endswith(".wav")] if os.path.isdir(zud) else []
        check("one WAV in Zudavod/ named after the record", len(wavs) == 1 and wavs[0].startswith("Quick note "), wavs)
        if wavs:
            wrate, count, _ = wav_info(os.path.join(zud, wavs[0]))
            check("the WAV is 65 s long (± 0.1 s) at 16 kHz", wrate == 16000 and abs(count / 16000 - 65) <= 0.1, count / 16000)
            check("the WAV holds every segment", count == sum(x["samples"] for x in m["segments"]), (count, [x["samples"] for x in m["segments"]]))
            ok, uploads = ok_value(s.call("plugin:automation|upload_log"))
            size = os.path.getsize(os.path.join(zud, wavs[0]))
            # The core merges the segments into the Vault's WAV: the page sent only
            # the segments (as request bodies), never the WAV, and no Vault write.
            check("the WAV's bytes never crossed from the page: only the segments did",
                  ok and uploads and all(u["call"] == "plugin:fs|write_file" and u["bytes"] < size for u in uploads)
                  and sum(u["bytes"] for u in uploads) == sum(44 + 2 * x["samples"] for x in m["segments"]), uploads)
        check("no record note is written without a transcript", not any(n.endswith(".md") for n in os.listdir(zud)), os.listdir(zud))
        shot("transcription.png", ["#rec-transcription .rec__title", "#rec-error"])
        check("no request reached the cloud while recording, archiving and transcribing", len(cloud_requests()) == before, cloud_requests()[before:])
        s.click("#rec-retry")
        check("retry runs the transcription again and ends in the notice", s.wait_present("#rec-error #rec-retry", 20))
        check("the session folder stays while the recording is not transcribed", os.path.isdir(folder))

        # ---- a record note opens in the archive view ---------------------------------------------
        record = os.path.join(zud, "Meeting 20250502-090507.md")
        with open(record, "w") as f:
            f.write('---\ntitle: Meeting 20250502-090507\n"sarv:minutes_role": record\n"sarv:minutes_status": draft\n"sarv:minutes_mode": meeting\n'
                    '"sarv:minutes_date": "2025-05-02 09:05"\n"sarv:minutes_duration_sec": 65\n"sarv:minutes_attendees": []\n---\n\n'
                    '## Meeting\n\nWe agreed the **budget**.<img src=x onerror="window.__pwned=1">\n\n## Notes\n\n- ▶ 00:20 — budget agreed\n')
        s.run_async("const [v, done] = arguments; window.__rec.list.getState().load(v).then(() => done(true));", vault)
        s.click(f'#minutes-list [data-path="{record}"]')
        check("a note whose Zudavod role is record opens in the archive view", s.wait_present("#minutes-archive .minutes-archive__section", 10))
        check("the archive view shows its sections through the sanitizing renderer",
              "We agreed the budget." in (s.text("#minutes-archive") or "") and not s.run("return !!window.__pwned || !!document.querySelector('#minutes-archive [onerror]');"),
              s.text("#minutes-archive"))
        shot("archive-view.png", ["#minutes-archive .minutes-archive__title", "#minutes-archive .minutes-archive__section"])

        # ---- killed mid-recording; offered on restart and resumed -------------------------------
        shutil.rmtree(folder)
        s.run("window.__rec.store.setState({ session: null }); return true;")
        s.click("#minutes-new")
        if not s.wait_present("#rec-recording[data-state=recording]", 20):
            raise AssertionError(f"a second recording did not start: {s.run(STATE)} {s.text('#minutes-start-error')} {s.text('#editor')}")
        run_long(s, WAIT_ELAPSED, 3)
        s.click("#rec-pause")
        live = os.path.join(sessions_dir(home), os.listdir(sessions_dir(home))[0])
        wait_for(lambda: len(json.load(open(os.path.join(live, "session.json")))["segments"]) == 1, 5)
        s.click("#rec-resume")
        run_long(s, WAIT_ELAPSED, 5)
        kill_app(driver.pid, app)
        s.close()
        s = long_scripts(Session(port, app))
        check("after the kill the Vault opens again", s.wait_vault("Sounds", 30))
        s.run_async(PROBE)
        s.run_async(AUDIO)
        if s.run("return !!document.querySelector('[data-card=\"minutes\"]');"):
            s.click('[data-card="minutes"]')
        check("the unfinished session is offered on restart", s.wait_present("#minutes-recover #minutes-recover-resume", 20))
        kept = json.load(open(os.path.join(live, "session.json")))
        s.click("#minutes-recover-resume")
        check("resuming records into the same session", s.wait_present("#rec-recording[data-state=recording]", 20))
        base = kept["elapsedSec"]
        run_long(s, STOP_AT, base + 2)
        s.wait_present("#rec-error", 30)
        m = json.load(open(os.path.join(live, "session.json")))
        check("the resumed session keeps its first segment and adds the rest", len(m["segments"]) >= 2 and m["segments"][0] == kept["segments"][0] and m["closed"], m["segments"])
        wavs = sorted(n for n in os.listdir(zud) if n.endswith(".wav"))
        newest = max((os.path.join(zud, n) for n in wavs), key=os.path.getmtime)
        _, count, _ = wav_info(newest)
        check("the resumed recording's WAV holds every segment", count == sum(x["samples"] for x in m["segments"]), (count, m["segments"]))

        # ---- the model removed; a transcription without a model says so ------------------------
        s.run("window.__rec.models.openManager(); return true;")
        s.wait_present("#local-model-manager [data-model=whisper-small] [data-action=remove]", 10)
        s.click("#local-model-manager [data-model=whisper-small] [data-action=remove]")
        s.click("#local-model-remove-yes")
        check("removing the model deletes its file", wait_for(lambda: not os.path.exists(model), 10))
        s.run("window.__rec.models.closeManager(); return true;")

        s.click("#rec-retry")
        check("without an installed model the retry says to download one",
              wait_for(lambda: "No transcription model yet" in (s.text("#rec-error") or ""), 15), s.text("#rec-error"))

        # ---- the spoken brief against the cloud stand-in ------------------------------------------
        os.makedirs(os.path.join(vault, "Diary"))
        with open(os.path.join(vault, "Diary", "secret.md"), "w") as f:
            f.write(f"# Secret\n\n{SECRET}\n")
        with open(os.path.join(vault, "Plan.md"), "w") as f:
            f.write("# Plan\n\nShip the audio engine.\n")
        s.run("window.__sarvoketra_testCloud.useService(arguments[0], arguments[1]); return true;", standin.url, standin.api_key)
        # Seal the folder in the Private panel, as the user does.
        s.click("#sidebar-header .icon-btn")
        s.click('[data-card="private"]')
        # The seal button takes clicks once the panel has read the Vault's private folders.
        s.wait_text("#private-panel", lambda t: "No private folders yet." in t)
        s.click("#private-seal")
        s.type("#private-picker .priv__filter", "dia")
        s.wait_text("#private-picker .priv__folders", lambda t: t == "Diary")
        s.click("#private-picker .priv__folder")
        s.wait_text("#private-confirm", lambda t: "Seal this folder as Private?" in t)
        s.click("#private-confirm-button")
        check("the Diary folder is sealed as private", wait_for(lambda: os.path.exists(os.path.join(vault, "Diary", ".sanctum")), 10))
        s.click("#sidebar-header .icon-btn")
        s.run("window.__aud.store.useAudioStore.setState({ selectedFiles: ['Plan.md', 'Diary/secret.md'], inputText: 'Two hosts, five minutes' }); return true;")
        scenario = {"frames": [{"type": "progress"}, {"type": "partial"}], "frameIntervalMs": 30, "dropStreamAtSeq": 1,
                    "resultBase64": base64.b64encode(tone_wav()).decode(), "resultContentType": "audio/wav",
                    "aux": {"meta.json": json.dumps({"title": "Plan review", "script": "HOST: Welcome to the plan.\nGUEST: Thanks, glad to be here.", "duration_seconds": 2})}}
        standin.control("/__standin/scenario", scenario)
        s.click('[data-card="audio"]')
        s.wait_present("#audio-engine", 20)
        s.click("#audio-open-brief")
        check("the Brief panel opens in the side panel", s.wait_present("#brief-panel", 20))
        shot("brief-panel.png", ["#brief-files", "#brief-transmit"])
        s.click("#brief-transmit")
        audio_dir = os.path.join(vault, "SARVOKETRA_Audio")
        landed = lambda: [n for n in os.listdir(audio_dir) if n.startswith("Plan_review_")] if os.path.isdir(audio_dir) else []
        check("the brief lands its audio and script in SARVOKETRA_Audio/", wait_for(lambda: len(landed()) == 2, 40), landed())
        check("the audio is stored as a WAV and the script beside it", sorted(n.rsplit(".", 1)[1] for n in landed()) == ["md", "wav"], landed())
        log = cloud_requests()
        brief = [r for r in log if "/api/task/" in r["url"]]
        check("the dropped stream fell back to polling", any("/poll" in r["url"] for r in brief), [r["url"] for r in brief])
        check("the private file was announced as skipped", "secret.md" in (s.text("#brief-notice") or ""), s.text("#brief-notice"))
        check("no brief request carries the private text", brief and not any(SECRET in (r.get("body") or "") or SECRET in r["url"] for r in brief), len(brief))
        submit = [json.loads(r["body"]) for r in brief if r["url"].endswith("/submit-async")]
        check("the brief sends the public note and the directive", submit and "Ship the audio engine." in submit[-1]["params"].get("content", "")
              and submit[-1]["params"].get("instruction") == "Two hosts, five minutes", submit)
        playing = wait_for(lambda: s.run("const a = window.__aud.store.useAudioStore.getState(); return a.isPlaying || a.currentTime > 0;"), 10)
        check("the brief plays", playing, s.run("const a = window.__aud.store.useAudioStore.getState(); return {url: a.currentAudioUrl, t: a.currentTime, p: a.isPlaying};"))
        s.click('#audio-engine [data-tab="now"]')
        check("now playing shows the script beside the sound", s.wait_present("#audio-script .audio-script__speaker", 10))
        shot("now-playing.png", ["#audio-np-title", "#audio-script"])
        history = json.load(open(os.path.join(audio_dir, "audio-history.json")))
        check("the history file records the brief with Vault-relative paths",
              any(i.get("filePath", "").startswith("SARVOKETRA_Audio/Plan_review_") and i.get("scriptPath", "").endswith(".md") for i in history["items"]), history)
    except Exception as e:  # a failed step fails the test with what it saw so far
        check("the run completes", False, repr(e))
    finally:
        if s:
            s.close()
        stop_driver(driver)
        standin.close()
        server.terminate()
    failures = report("e2e recording", checks, shots)
    if not failures:
        shutil.rmtree(home, ignore_errors=True)
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
