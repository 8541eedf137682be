"""End-to-end test of the chat panel in the real window against the cloud stand-in.

Run under xvfb-run and dbus-run-session:  e2e_chat.py APP NODE STANDIN_MAIN SHOT_DIR
Points the page at the loopback stand-in, creates a Vault, sends a message whose
answer asks to write a note, checks the confirmation card (and the waiting run in
the Dodi), approves it, and finds the note on disk with the approved bytes and the
conversation saved in the Vault. An answer linking a crystal and a note shows the
crystal's text on hover, lists its sources and opens the crystal on click. Another
answer carrying a remote image, a script and a javascript: link renders inert, and
nothing fetches the image. The program is killed mid-answer, at a continuity decision
and at a write's confirmation; after each restart the turn is finished, the decision
goes on with the user's option, or the write is approved and lands.
"""
import base64
import json
import os
import struct
import zlib
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e_cloud import Standin  # noqa: E402

from e2e_webdriver import Session, free_port, kill_app, isolated_home, report, request, start_driver, stop_driver  # noqa: E402

CONFIGURE = "window.__sarvoketra_testDrive.configure(arguments[0]); return true;"
NOTE = "# Weekly plan\n\n- Monday: write the report\n- Friday: review\n"


def tool_turn(*requests):
    return {"status": "requires_action", "frames": [{"type": "text", "content": "Let me put that in a note."}],
            "result": {"outcome": "requires_action", "response_text": "Let me put that in a note.", "tool_requests": list(requests)}}


def final_turn(chunks, interval=20):
    text = "".join(chunks)
    return {"status": "done", "frames": [{"type": "text", "content": c} for c in chunks], "frameIntervalMs": interval,
            "result": {"outcome": "completed", "response_text": text, "tool_requests": []}}


def write_png(path, width, height):
    """A plain RGB PNG: a horizontal gradient, so a re-encoded copy is a real photo-like image."""
    row = b"\x00" + b"".join(bytes((x * 255 // width, 120, 255 - x * 255 // width)) for x in range(width))
    raw = row * height

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)
    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
                + chunk(b"IDAT", zlib.compress(raw, 6)) + chunk(b"IEND", b""))


def jpeg_size(data):
    """(width, height) from a JPEG's frame header, or None when it is not a JPEG."""
    if data[:2] != b"\xff\xd8":
        return None
    i = 2
    while i + 9 < len(data):
        if data[i] != 0xFF:
            return None
        marker, length = data[i + 1], struct.unpack(">H", data[i + 2:i + 4])[0]
        if marker in (0xC0, 0xC1, 0xC2):
            h, w = struct.unpack(">HH", data[i + 5:i + 9])
            return w, h
        i += 2 + length
    return None


def file_when_there(path, limit=20):
    """The text of PATH once it exists, or None after LIMIT s."""
    deadline = time.time() + limit
    while time.time() < deadline and not os.path.exists(path):
        time.sleep(0.2)
    return open(path, encoding="utf-8").read() if os.path.exists(path) else None


def saved_conversation(history, question, needle, limit=10):
    """The saved conversation holding QUESTION, once it also holds NEEDLE (or what there is after LIMIT s)."""
    deadline, saved = time.time() + limit, ""
    while time.time() < deadline and needle not in saved:
        for f in (f for f in os.listdir(history) if f[:8].isdigit()):
            text = open(os.path.join(history, f), encoding="utf-8").read()
            if question in text:
                saved = text
        time.sleep(0.2)
    return saved


def is_selection(value, decision_id, option_id):
    """The decision selection record a resubmitted step carries for the user's choice."""
    return (isinstance(value, dict) and set(value) == {"schema", "decision_id", "option_id", "selected_at"}
            and value["schema"] == "sarvoketra.conduit.decision-selection/v1" and value["decision_id"] == decision_id
            and value["option_id"] == option_id and isinstance(value["selected_at"], str) and value["selected_at"][:2] == "20")


def main():
    app, node, standin_main, shots = sys.argv[1:5]
    os.makedirs(shots, exist_ok=True)
    home, env = isolated_home("sv-e2e-chat-")
    standin = Standin(node, standin_main)
    port, driver = start_driver(env)
    s = None
    checks = []
    check = lambda name, ok, detail="": checks.append((name, bool(ok), detail))
    try:
        s = Session(port, app)
        s.wait_text(".selector__brand", lambda t: t == "SARVOKETRA")
        s.run(CONFIGURE, {"serverUrl": standin.url, "apiKey": "sk-e2e-key"})
        vault, opened = s.create_vault(home, "Talks")
        check("the new Vault opens", opened)
        standin.wait_for("/api/foundry/manifest")
        time.sleep(0.5)

        # ---- a turn that asks to write a note -----------------------------------------------
        standin.control("/__standin/scenario", [
            tool_turn({"call_id": "call_write_1", "capability_id": "sarv.vault.write",
                       "arguments": {"path": "Weekly plan.md", "content": NOTE}}),
            dict(final_turn(["I saved ", "your weekly ", "plan."]),
                 frames=[{"type": "text", "content": "I saved "}, {"type": "title_ready", "title": "Weekly plan in a note"},
                         {"type": "text", "content": "your weekly "}, {"type": "text", "content": "plan."}]),
        ])
        s.type("#chat-composer", "Write my weekly plan into a note")
        s.click("#chat-send")
        check("the assistant asks before it writes", s.wait_present("#assistant-panel .confirm-card", limit=30))
        question = s.text("#assistant-panel .confirm-card__question")
        check("the card asks to write a new note", question == "Write this new note?", question)
        check("nothing is written before the user's OK", not os.path.exists(os.path.join(vault, "Weekly plan.md")))
        shown = s.screenshot(os.path.join(shots, "chat-confirm.png"),
                             ["#assistant-panel .confirm-card__question", "#assistant-panel .chat-msg__bubble", "#assistant-panel .confirm-card__name"])
        check("the confirmation screenshot shows its text", all(ok for _, ok in shown), shown)
        s.click('[data-card="flow"]')
        waiting = s.wait_text("#flow-tasks-panel .dodi__summary", lambda t: "1 waiting" in t, limit=15)
        check("the Dodi shows the run waiting for the user", waiting and "1 waiting" in waiting, waiting)
        shown = s.screenshot(os.path.join(shots, "chat-dodi-waiting.png"), ["#flow-tasks-panel .dodi-card__title"])
        check("the Dodi screenshot shows its text", all(ok for _, ok in shown), shown)
        s.click("#sidebar-header > button.icon-btn:first-child")

        s.click('#assistant-panel .confirm-card [data-option="approve"]')
        note = os.path.join(vault, "Weekly plan.md")
        body = file_when_there(note)
        check("the approved note is in the Vault with the expected bytes", body == NOTE, repr(body))
        answer = s.wait_text("#assistant-panel .chat-msg--assistant:last-child .chat-answer__text", lambda t: "I saved your weekly plan." in t, limit=20)
        check("the answer streams to its end", answer and "I saved your weekly plan." in answer, answer)
        history = os.path.join(vault, "SARVOKETRA", "history")
        deadline, files, saved = time.time() + 10, [], ""
        while time.time() < deadline and "I saved your weekly plan." not in saved:
            files = sorted(f for f in os.listdir(history) if f[:8].isdigit()) if os.path.isdir(history) else []
            saved = open(os.path.join(history, files[0]), encoding="utf-8").read() if files else ""
            time.sleep(0.2)
        check("the title the service delivered names the conversation",
              s.wait_text("#chat-title", lambda t: t == "Weekly plan in a note", limit=10) == "Weekly plan in a note"
              and 'title: "Weekly plan in a note"' in saved, s.text("#chat-title"))
        check("the conversation is saved as a Markdown file in the Vault",
              "## User\nWrite my weekly plan into a note" in saved and "I saved your weekly plan." in saved, files)

        # ---- a note picked as context for the next message ---------------------------------
        s.click("#chat-add-context")
        s.wait_present("#assistant-panel .chat-picker .chat-picker__item:not([disabled])")
        picked = s.text("#assistant-panel .chat-picker .chat-picker__item:not([disabled]) .chat-history__title")
        s.click("#assistant-panel .chat-picker .chat-picker__item:not([disabled])")
        chip = s.wait_text("#assistant-panel .chat-chip", lambda t: len(t) > 0, limit=5)
        standin.control("/__standin/scenario", final_turn(["Noted."]))
        s.type("#chat-composer", "Use this note")
        s.click("#chat-send")
        s.wait_text("#assistant-panel .chat-msg--assistant:last-child .chat-answer__text", lambda t: "Noted." in t, limit=20)
        subs = [json.loads(r["body"]) for r in standin.control("/__standin/log") if r["method"] == "POST" and "submit" in r["url"]]
        last = subs[-1]["params"] if subs else {}
        check("a picked note travels as this turn's context", chip and "User-Provided Context" in (last.get("context") or ""),
              (picked, chip, (last.get("context") or "")[:80]))

        # ---- the answer inserted into the open note, after the user's OK -------------------
        s.click("#assistant-panel .chat-msg--assistant:last-child .chat-insert")
        s.wait_present("#assistant-panel .chat-msg--assistant:last-child .confirm-card", limit=10)
        q = s.text("#assistant-panel .chat-msg--assistant:last-child .confirm-card__question")
        s.click('#assistant-panel .chat-msg--assistant:last-child .confirm-card [data-option="approve"]')
        deadline, body = time.time() + 15, ""
        while time.time() < deadline and not body.endswith("\n\nNoted.\n"):
            body = open(note, encoding="utf-8").read()
            time.sleep(0.2)
        check("inserting an answer asks first, then appends it to the open note", q == "Append to this note?" and body == NOTE + "\n\nNoted.\n", (q, body[-40:]))

        # ---- the conversation's menu: rename ------------------------------------------------
        s.click("#chat-menu-toggle")
        s.click("#assistant-panel .chat-menu .chat-history__row")
        s.run("const i = document.querySelector('#assistant-panel .chat-menu__rename input');"
              "const set = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set;"
              "set.call(i, 'My week'); i.dispatchEvent(new Event('input', {bubbles: true}));"
              "i.form.requestSubmit(); return true;")
        renamed = s.wait_text("#chat-title", lambda t: t == "My week", limit=10)
        deadline, text = time.time() + 10, ""
        while time.time() < deadline and "title_manual: true" not in text:
            text = open(os.path.join(history, files[0]), encoding="utf-8").read() if files else ""
            time.sleep(0.2)
        check("renaming from the menu names the conversation by hand", renamed == "My week"
              and 'title: "My week"' in text and "title_manual: true" in text, renamed)

        # ---- a photo from outside the Vault, attached through the file dialog -----------------
        photo = os.path.join(home, "Pictures", "beach.png")
        os.makedirs(os.path.dirname(photo), exist_ok=True)
        write_png(photo, 1600, 800)
        s.click("#chat-add-context")
        s.answer_dialog([photo])
        s.click("#chat-attach-files")
        chip = s.wait_text("#assistant-panel .chat-chips .chat-chip", lambda t: "beach.png" in t, limit=10)
        standin.control("/__standin/scenario", final_turn(["A sunny beach."]))
        s.type("#chat-composer", "What is in this photo?")
        s.click("#chat-send")
        s.wait_text("#assistant-panel .chat-msg--assistant:last-child .chat-answer__text", lambda t: "A sunny beach." in t, limit=20)
        subs = [json.loads(r["body"]) for r in standin.control("/__standin/log") if r["method"] == "POST" and "submit" in r["url"]]
        sent = (subs[-1]["params"].get("files") or []) if subs else []
        size = jpeg_size(base64.b64decode(sent[0]["data"])) if sent else None
        check("an attached photo reaches the request re-encoded as JPEG, 1200 pixels wide",
              chip and len(sent) == 1 and sent[0]["mimeType"] == "image/jpeg" and size == (1200, 600),
              ([(f["name"], f["mimeType"]) for f in sent], size))
        assets = os.path.join(history, "assets")
        stored = sorted(os.listdir(assets)) if os.path.isdir(assets) else []
        stored_size = jpeg_size(open(os.path.join(assets, stored[0]), "rb").read()) if stored else None
        deadline, text = time.time() + 10, ""
        while time.time() < deadline and "What is in this photo?" not in text:
            text = open(os.path.join(history, files[0]), encoding="utf-8").read()
            time.sleep(0.2)
        check("the photo is kept in the history's assets and referenced from the saved message",
              len(stored) == 1 and stored[0].startswith("img_") and stored[0].endswith(".jpg") and stored_size == (1200, 600)
              and f"![beach.png](<assets/{stored[0]}>)\nWhat is in this photo?" in text, (stored, stored_size, text[-160:]))
        shown_img = s.run_async("""const done = arguments[0]; const t0 = Date.now();
          (function poll() { const i = document.querySelector('#assistant-panel .chat-msg--user:nth-last-child(2) img.chat-attach__image');
            if (i && i.complete && i.naturalWidth) return done(i.naturalWidth);
            if (Date.now() - t0 > 8000) return done(0); setTimeout(poll, 100); })();""")
        check("the user's message shows the photo inline", shown_img == 1200, shown_img)
        shown = s.screenshot(os.path.join(shots, "chat-photo.png"), ["#assistant-panel .chat-msg--assistant:last-child .chat-answer__text"])
        check("the photo screenshot shows the answer", all(ok for _, ok in shown), shown)

        # ---- a voice message recorded through the web view's microphone (WebKit's mock one) ---
        standin.control("/__standin/scenario", final_turn(["I heard you."]))
        s.click("#chat-voice")
        recording = s.wait_present("#chat-voice-bar", limit=10)
        s.wait_text("#chat-voice-time", lambda t: t >= "00:02", limit=10) if recording else None
        shown = s.screenshot(os.path.join(shots, "chat-voice-recording.png"), ["#chat-voice-time"]) if recording else []
        s.click("#chat-voice-send")
        s.wait_text("#assistant-panel .chat-msg--assistant:last-child .chat-answer__text", lambda t: "I heard you." in t, limit=20)
        subs = [json.loads(r["body"]) for r in standin.control("/__standin/log") if r["method"] == "POST" and "submit" in r["url"]]
        params = subs[-1]["params"] if subs else {}
        voice = params.get("files") or []
        check("a voice message is recorded and sent as the turn's only file, with the listening request",
              recording and len(voice) == 1 and voice[0]["mimeType"] == "audio/mp4" and voice[0]["name"].startswith("voice_")
              and voice[0]["name"].endswith(".m4a") and len(base64.b64decode(voice[0]["data"])) > 1000
              and params.get("message") == "Please listen to my voice message and respond." and params.get("mode") == "omni_context",
              (recording, [(f["name"], f["mimeType"], len(base64.b64decode(f["data"]))) for f in voice], params.get("message"), params.get("mode")))
        check("the recording screenshot shows the timer", shown and all(ok for _, ok in shown), shown)
        played = s.run_async("""const done = arguments[0]; const t0 = Date.now();
          (function poll() { const a = document.querySelector('#assistant-panel .chat-msg--user:nth-last-child(2) audio.chat-attach__audio');
            if (a && a.readyState >= 1 && a.duration > 0) return done(a.duration);
            if (Date.now() - t0 > 8000) return done(a ? -1 : 0); setTimeout(poll, 100); })();""")
        check("the voice message shows an audio player that can play the recording", played and played > 0.5, played)
        shown = s.screenshot(os.path.join(shots, "chat-voice.png"), ["#assistant-panel .chat-msg--assistant:last-child .chat-answer__text"])
        check("the voice message screenshot shows the answer", all(ok for _, ok in shown), shown)
        audio = sorted(f for f in os.listdir(assets) if f.startswith("audio_"))
        deadline, text = time.time() + 10, ""
        while time.time() < deadline and "I heard you." not in text:
            text = open(os.path.join(history, files[0]), encoding="utf-8").read()
            time.sleep(0.2)
        check("the recording is kept in the assets and the saved message links it as a voice message",
              len(audio) == 1 and audio[0].endswith(".m4a") and f"(<assets/{audio[0]}>)" in text and "## User\n[🎙 Voice (0:0" in text,
              (audio, text[-200:]))

        # ---- the conversation list: search with Ctrl+F, rename and delete a row -------------
        s.click("#chat-new")
        standin.control("/__standin/scenario", final_turn(["Sure."]))
        s.type("#chat-composer", "A second talk about gardening")
        s.click("#chat-send")
        s.wait_text("#assistant-panel .chat-msg--assistant:last-child .chat-answer__text", lambda t: "Sure." in t, limit=20)
        deadline = time.time() + 10
        while time.time() < deadline and len([f for f in os.listdir(history) if f[:8].isdigit()]) < 2:
            time.sleep(0.2)
        second = sorted(f for f in os.listdir(history) if f[:8].isdigit() and f != files[0])
        s.type("#chat-composer", "\ue009f\ue000")
        focused = s.wait_present("#chat-history-menu", limit=5) and s.run(
            "return document.activeElement && document.activeElement.id === 'chat-history-search';")
        s.type("#chat-history-search", "WEEK")
        rows = s.run("return [...document.querySelectorAll('#chat-history-menu .chat-history__item')].map(r => r.dataset.filename);")
        check("Ctrl+F in the panel opens the conversation search and a query narrows the list",
              focused and rows == [files[0]], (focused, rows))
        s.click(f'#chat-history-menu .chat-history__item[data-filename="{files[0]}"] .chat-history__rename-btn')
        s.run("const i = document.querySelector('#chat-history-menu .chat-history__rename input');"
              "const set = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set;"
              "set.call(i, 'Week ahead'); i.dispatchEvent(new Event('input', {bubbles: true}));"
              "i.form.requestSubmit(); return true;")
        deadline, text = time.time() + 10, ""
        while time.time() < deadline and 'title: "Week ahead"' not in text:
            text = open(os.path.join(history, files[0]), encoding="utf-8").read()
            time.sleep(0.2)
        row = s.wait_text(f'#chat-history-menu .chat-history__item[data-filename="{files[0]}"] .chat-history__title',
                          lambda t: t == "Week ahead", limit=10)
        check("renaming a row of the list rewrites that conversation's title by hand",
              'title: "Week ahead"' in text and "title_manual: true" in text and row == "Week ahead", row)
        s.run("const i = document.querySelector('#chat-history-search');"
              "const set = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set;"
              "set.call(i, ''); i.dispatchEvent(new Event('input', {bubbles: true})); return true;")
        s.wait_present(f'#chat-history-menu .chat-history__item[data-filename="{second[0]}"]' if second else "#none", limit=5)
        shown = s.screenshot(os.path.join(shots, "chat-history.png"), ["#chat-history-menu .chat-history__item .chat-history__title"])
        check("the conversation list screenshot shows its rows", all(ok for _, ok in shown), shown)
        s.click(f'#chat-history-menu .chat-history__item[data-filename="{second[0]}"] .chat-history__delete')
        s.click(f'#chat-history-menu .chat-history__confirm[data-filename="{second[0]}"] .chat-history__confirm-yes')
        deadline = time.time() + 10
        while time.time() < deadline and os.path.exists(os.path.join(history, second[0])):
            time.sleep(0.2)
        emptied = s.run("return document.querySelectorAll('#assistant-panel .chat-msg').length;") == 0
        if not s.run("return !!document.querySelector('#chat-history-menu');"):
            s.click("#chat-history-toggle")
        s.wait_present("#chat-history-menu .chat-history__item", limit=5)
        left = s.run("return [...document.querySelectorAll('#chat-history-menu .chat-history__item')].map(r => r.dataset.filename)"
                     ".filter(f => /^\\d{8}_/.test(f));")
        check("deleting the open conversation's row removes its file and starts a new conversation",
              len(second) == 1 and not os.path.exists(os.path.join(history, second[0])) and left == [files[0]] and emptied,
              (second, left, emptied))
        s.click("#chat-history-toggle")

        # ---- an answer with a crystal link, a note link and its sources --------------------
        crystals = os.path.join(vault, "SARVOKETRA", "crystals")
        os.makedirs(crystals, exist_ok=True)
        with open(os.path.join(crystals, "Crystal_Sleep rhythm.md"), "w", encoding="utf-8") as f:
            f.write("---\ntype: crystal\norigin_source: Notes/sleep.md\n---\n\nSleep before midnight keeps the next morning clear. "
                    "Three late nights in a row cost a full day of focus.\n")
        cited = "Your notes agree: [[Crystal_Sleep rhythm]] says to sleep early, and [[Weekly plan]] leaves Friday for review."
        standin.control("/__standin/scenario", dict(final_turn([cited[:40], cited[40:]]), result={
            "outcome": "completed", "response_text": cited, "tool_requests": [],
            "provider_citations": {"provider": "anthropic", "citations": [
                {"type": "page_location", "document_title": "Sleep and focus (study)", "cited_text": "Participants who slept before midnight scored higher.",
                 "start_page_number": 4, "end_page_number": 6},
                {"type": "web_search_result_location", "title": "How sleep shapes attention", "url": "https://sleep.example.org/attention",
                 "cited_text": "Attention drops after short nights."}]}}))
        s.type("#chat-composer", "What do my notes say about sleep?")
        s.click("#chat-send")
        last = "#assistant-panel .chat-msg--assistant:last-child"
        s.wait_text(f"{last} .chat-answer__text", lambda t: "Friday for review" in t, limit=20)
        links = s.run(f"""return [...document.querySelectorAll('{last} a[data-ref-name]')].map(a => [a.dataset.refKind, a.textContent]);""")
        check("a crystal link and a note link render as links", links == [["crystal", "⬡ Crystal_Sleep rhythm"], ["note", "◦ Weekly plan"]], links)
        s.run("const b = document.querySelector('#assistant-panel .chat__body'); b.scrollTop = b.scrollHeight; return true;")
        time.sleep(0.3)
        s.run(f"""const a = document.querySelector('{last} a[data-ref-kind="crystal"]');
                  a.dispatchEvent(new MouseEvent('mouseover', {{bubbles: true, relatedTarget: document.body}})); return true;""")
        hover = s.wait_text(".answer-ref-card__body", lambda t: "Sleep before midnight" in t, limit=10)
        check("hovering a crystal link shows the start of its body, without front matter",
              hover and hover.startswith("Sleep before midnight") and "origin_source" not in hover, hover)
        rows = s.run(f"""return [...document.querySelectorAll('{last} .chat-citation')].map(li => [
                  li.querySelector('.chat-citation__number').textContent, li.querySelector('.chat-citation__title').textContent,
                  (li.querySelector('.chat-citation__location') || {{}}).textContent || null]);""")
        check("the answer lists its sources in order with their location",
              rows == [["1", "Sleep and focus (study)", "Pages 4–6"], ["2", "How sleep shapes attention", None]], rows)
        on_top = s.run("""const c = document.querySelector('.answer-ref-card'); const r = c.getBoundingClientRect();
                          const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
                          return {inView: r.top >= 0 && r.bottom <= innerHeight && r.left >= 0 && r.right <= innerWidth,
                                  onTop: c.contains(hit), hit: hit ? hit.className : null};""")
        check("the hover card lies on top, inside the window", on_top["inView"] and on_top["onTop"], on_top)
        shown = s.screenshot(os.path.join(shots, "chat-crystal-hover.png"), [f"{last} .chat-citation__title"])
        check("the hover and sources screenshot shows its text", all(ok for _, ok in shown), shown)
        s.run(f"""const a = document.querySelector('{last} a[data-ref-kind="crystal"]');
                  a.dispatchEvent(new MouseEvent('mouseout', {{bubbles: true, relatedTarget: document.body}})); a.click(); return true;""")
        opened = s.wait_text(".cm-content", lambda t: "Sleep before midnight" in t, limit=10)
        check("clicking a crystal link opens the crystal file", opened and "Sleep before midnight" in opened, opened)
        saved = saved_conversation(history, "What do my notes say about sleep?", "provider-citations")
        check("the sources are kept with the answer in the conversation file", "sarvoketra:provider-citations:v1:" in saved, saved[-200:])

        # ---- the conversation outgrew the window: the user chooses how it goes on -------
        plan = {"schema": "sarvoketra.conduit.context-continuity-plan/v1", "decision_id": "decision_" + "ab" * 20,
                "initial_provider_request_sha256": "c" * 64, "context_policy_revision": "policy-1",
                "resolved_model": "gpt-5.6-sol", "resolved_provider": "openai", "compiler_model": "gpt-5.6-sol",
                "compiler_provider": "openai", "estimated_segment_count": 2, "recent_start_ordinal": 3,
                "source_message_count": 9, "available_option_ids": ["recent_only", "atlas"]}
        standin.control("/__standin/scenario", [
            {"status": "done", "frames": [], "result": {"response_text": "", "context_continuity_plan": plan}},
            final_turn(["Continuing with ", "a long-term index."])])
        s.type("#chat-composer", "Let us keep going")
        s.click("#chat-send")
        s.wait_present(f"{last} .decision-card [data-option=atlas]", limit=20)
        options = s.run(f"""return [...document.querySelectorAll('{last} .decision-option')].map(b => [b.dataset.option, b.disabled]);""")
        check("the decision card offers the recent part and the long-term index", options == [["recent_only", False], ["atlas", False]], options)
        shown = s.screenshot(os.path.join(shots, "chat-continuity-decision.png"), [f"{last} .decision-card__head", f"{last} .decision-option__title"])
        check("the decision screenshot shows its text", all(ok for _, ok in shown), shown)
        s.click(f"{last} .decision-card [data-option=atlas]")
        s.wait_text(f"{last} .chat-answer__text", lambda t: "a long-term index." in t, limit=20)
        subs = [json.loads(r["body"]) for r in standin.control("/__standin/log") if r["method"] == "POST" and "submit" in r["url"]]
        selection = subs[-1]["params"].get("context_continuity_selection") if subs else None
        check("the turn goes on with the chosen option's selection record", is_selection(selection, plan["decision_id"], "atlas"), selection)
        atlas_root = os.path.join(vault, ".sarvoketra", "conduit", "context-atlas")
        deadline, manifests = time.time() + 10, []
        kept = lambda ms: any('"context_continuity_policy":"atlas"' in m for m in ms)
        while time.time() < deadline and not kept(manifests):
            manifests = []
            for d in (os.listdir(atlas_root) if os.path.isdir(atlas_root) else []):
                f = os.path.join(atlas_root, d, "manifest.md")
                if os.path.exists(f):
                    manifests.append(open(f, encoding="utf-8").read())
            time.sleep(0.2)
        check("the choice is kept as the conversation's continuity policy",
              kept(manifests), [m[-300:] for m in manifests])
        s.click("#chat-menu-toggle")
        chosen = s.wait_text("#chat-atlas-menu .chat-history__row--chosen", lambda t: len(t) > 0, limit=10)
        check("the conversation menu shows the kept policy", chosen == "Long-term index", chosen)
        s.click("#chat-menu-toggle")

        # ---- an answer that streams slowly, with inert hostile content ------------------
        leak = standin.url + "/leak-canary.png"
        standin.control("/__standin/scenario", final_turn([
            "Here is a picture: ", f"![chart]({leak}) ", "and <script>window.__pwned = 1</script> ",
            "a [link](javascript:window.__pwned=2) ", "and more text.\n\n| day | task |\n|---|---|\n| Mon | report |\n\n", "to finish."], interval=900))
        s.type("#chat-composer", "Show me something")
        s.click("#chat-send")
        s.wait_text("#assistant-panel .chat-msg--assistant:last-child .chat-answer__text", lambda t: "Here is a picture" in t, limit=20)
        shown = s.screenshot(os.path.join(shots, "chat-streaming.png"), ["#assistant-panel .chat-msg--assistant:last-child .chat-answer__text"])
        check("the mid-stream screenshot shows the answer so far", all(ok for _, ok in shown), shown)
        s.wait_text("#assistant-panel .chat-msg--assistant:last-child .chat-answer__text", lambda t: "to finish." in t, limit=20)
        inert = s.run("""
          const a = document.querySelector('#assistant-panel .chat-msg--assistant:last-child .chat-answer__text');
          return { scripts: a.querySelectorAll('script').length, remoteImages: [...a.querySelectorAll('img')].map(i => i.src),
                   jsLinks: [...a.querySelectorAll('a')].filter(x => (x.getAttribute('href') || '').startsWith('javascript')).length,
                   gate: a.querySelectorAll('button.answer-image-gate').length, pwned: window.__pwned || 0,
                   tables: a.querySelectorAll('table td').length };""")
        check("a model answer's script, remote image and javascript: link stay inert",
              inert["scripts"] == 0 and inert["remoteImages"] == [] and inert["jsLinks"] == 0 and inert["gate"] == 1 and inert["pwned"] == 0, inert)
        check("an answer's table renders as a table", inert["tables"] == 2, inert)
        time.sleep(0.5)
        fetched = [r["url"] for r in standin.control("/__standin/log") if "leak-canary" in r["url"]]
        check("the remote image is not fetched until the reader asks", fetched == [], fetched)

        # ---- the program is killed mid-turn; the next start finishes the turn ------------
        words = ["The ", "recovered ", "answer ", "arrives ", "after ", "the ", "restart ", "intact."]
        standin.control("/__standin/scenario", final_turn(words, interval=700))
        s.type("#chat-composer", "Tell me a long story")
        s.click("#chat-send")
        s.wait_text("#assistant-panel .chat-msg--assistant:last-child .chat-answer__text", lambda t: "recovered" in t, limit=20)
        kill_app(driver.pid, app)
        s.close()
        s = Session(port, app)
        check("after the kill the Vault opens again", s.wait_vault("Talks", 30))
        s.run(CONFIGURE, {"serverUrl": standin.url, "apiKey": "sk-e2e-key"})
        done = s.wait_text("#assistant-panel .chat-msg--assistant:last-child .chat-answer__text",
                           lambda t: "".join(words) in t, limit=30)
        check("the interrupted turn is recovered after the restart", done and "".join(words) in done, done)
        saved = saved_conversation(history, "Tell me a long story", "".join(words))
        check("the recovered answer is saved in its conversation, once",
              saved.count("## User\nTell me a long story") == 1 and "".join(words) in saved, saved[-300:])
        shown = s.screenshot(os.path.join(shots, "chat-recovered.png"), ["#assistant-panel .chat-msg--assistant:last-child .chat-answer__text"])
        check("the recovered conversation screenshot shows its text", all(ok for _, ok in shown), shown)

        # ---- the program is killed while a continuity decision waits; the choice goes on after the restart
        waiting_plan = dict(plan, decision_id="decision_" + "cd" * 20)
        standin.control("/__standin/scenario", [
            {"status": "requires_action", "frames": [], "result": {"response_text": "", "context_continuity_plan": waiting_plan}},
            final_turn(["Going on with ", "the recent part."])])
        s.type("#chat-composer", "Where were we with the garden plan?")
        s.click("#chat-send")
        check("the decision card waits before the restart", s.wait_present(f"{last} .decision-card [data-option=recent_only]", limit=20))
        kill_app(driver.pid, app)
        s.close()
        s = Session(port, app)
        check("after the second kill the Vault opens again", s.wait_vault("Talks", 30))
        s.run(CONFIGURE, {"serverUrl": standin.url, "apiKey": "sk-e2e-key"})
        check("the waiting decision shows again on the recovered answer",
              s.wait_present(f"{last} .decision-card [data-option=recent_only]", limit=30))
        asked = s.run("const u = [...document.querySelectorAll('#assistant-panel .chat-msg--user')]; return u.length ? u[u.length - 1].textContent : '';")
        check("the recovered answer follows its question", "Where were we with the garden plan?" in (asked or ""), asked)
        shown = s.screenshot(os.path.join(shots, "chat-recovered-decision.png"), [f"{last} .decision-card__head", f"{last} .decision-option__title"])
        check("the recovered decision screenshot shows its text", all(ok for _, ok in shown), shown)
        s.click(f"{last} .decision-card [data-option=recent_only]")
        done = s.wait_text(f"{last} .chat-answer__text", lambda t: "Going on with the recent part." in t, limit=30)
        check("the chosen option continues the recovered turn into the same answer", done and "Going on with the recent part." in done, done)
        subs = [json.loads(r["body"]) for r in standin.control("/__standin/log") if r["method"] == "POST" and "submit" in r["url"]]
        again = subs[-1] if subs else {}
        check("the stored step goes out again with the choice",
              is_selection(again.get("params", {}).get("context_continuity_selection"), waiting_plan["decision_id"], "recent_only")
              and again.get("nonce") == f"context-continuity-{waiting_plan['decision_id']}-recent_only"
              and again.get("params", {}).get("message") == "Where were we with the garden plan?",
              {k: again.get(k) for k in ("nonce", "step_n")})
        saved = saved_conversation(history, "Where were we with the garden plan?", "Going on with the recent part.")
        check("the continued answer is saved in its conversation, once",
              saved.count("## User\nWhere were we with the garden plan?") == 1 and "Going on with the recent part." in saved, saved[-300:])
        deadline, manifests = time.time() + 10, []
        while time.time() < deadline and not any('"context_continuity_policy":"recent_only"' in m for m in manifests):
            manifests = [open(os.path.join(atlas_root, d, "manifest.md"), encoding="utf-8").read()
                         for d in os.listdir(atlas_root) if os.path.exists(os.path.join(atlas_root, d, "manifest.md"))]
            time.sleep(0.2)
        check("the recovered choice is kept as the continuity policy",
              any('"context_continuity_policy":"recent_only"' in m for m in manifests), [m[-200:] for m in manifests])
        left = s.run_async("""const done = arguments[0];
            const req = indexedDB.open('sarvoketra-conduit-private', 1);
            req.onsuccess = () => { const r = req.result.transaction('continuity-resume-v1').objectStore('continuity-resume-v1').count();
                                    r.onsuccess = () => done({records: r.result, pending: localStorage.getItem('sarvoketra.chat.turn.pending_ctx')}); };
            req.onerror = () => done({error: String(req.error)});""")
        check("no continuation or pending turn is left once the turn finished", left == {"records": 0, "pending": None}, left)

        # ---- the program is killed while a write waits for the user's OK; the card and the answer stay
        garden = "# Garden\n\n- Tomatoes along the fence\n"
        standin.control("/__standin/scenario", [tool_turn({"call_id": "call_garden", "capability_id": "sarv.vault.write",
                                                            "arguments": {"path": "Garden.md", "content": garden}})])
        # The restarts above left the page without the capability contract (the key came after the start).
        pulls = len([r for r in standin.control("/__standin/log") if "/api/foundry/manifest" in r["url"]])
        s.run("return window.__sarvoketra_testCloud.pullContract();")
        deadline = time.time() + 15
        while time.time() < deadline and len([r for r in standin.control("/__standin/log") if "/api/foundry/manifest" in r["url"]]) == pulls:
            time.sleep(0.2)
        time.sleep(0.5)
        s.type("#chat-composer", "Put the garden plan in a note")
        s.click("#chat-send")
        check("the write waits for the user's OK before the restart", s.wait_present(f"{last} .confirm-card", limit=20))
        # The paused answer is saved right after its card shows; the program goes away after that.
        saved = saved_conversation(history, "Put the garden plan in a note", "Put the garden plan in a note\n\n## Assistant\nLet me put that in a note.")
        kill_app(driver.pid, app)
        s.close()
        s = Session(port, app)
        check("after the third kill the Vault opens again", s.wait_vault("Talks", 30))
        s.run(CONFIGURE, {"serverUrl": standin.url, "apiKey": "sk-e2e-key"})
        s.run("return window.__sarvoketra_testCloud.pullContract();")
        check("the waiting write shows its card again", s.wait_present(f'{last} .confirm-card [data-option="approve"]', limit=30))
        time.sleep(1.0)
        kept = s.text(f"{last} .chat-answer__text")
        check("the answer before the card stays as it was saved", kept == "Let me put that in a note.", kept)
        s.click(f'{last} .confirm-card [data-option="approve"]')
        body = file_when_there(os.path.join(vault, "Garden.md"))
        check("the write approved after the restart lands with the approved bytes", body == garden, repr(body))
        saved_to = s.wait_text(f"{last} .chat-answer__text", lambda t: "Garden.md" in t, limit=15)
        check("the answer says where it was saved", saved_to and "Garden.md" in saved_to, saved_to)
        pending = s.run("return localStorage.getItem('sarvoketra.chat.turn.pending_ctx');")
        check("no pending turn is left for the settled write", pending is None, pending)
    except Exception as e:  # a failed step fails the test with what it saw so far
        check("the run completes", False, repr(e))
    finally:
        if s:
            s.close()
        stop_driver(driver)
        standin.close()
    failures = report("e2e chat", checks, shots)
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
