"""End-to-end test of a chat turn's frames, the chat mode and conversation switching in the real window.

Run under xvfb-run and dbus-run-session:  e2e_chat_turns.py APP NODE STANDIN_MAIN SHOT_DIR
Points the page at the loopback stand-in and creates a Vault with a note. Picks a chat mode
from the composer (the request carries it, the conversation file keeps it, the list shows it),
turns the memory mode to "always" and sees the memory indicator when recall brings the note,
and sees a service "error" frame's text, a status phase and the reasoning in the answer. Then
it opens the first conversation while a second one's answer still streams, reopens both, and
finds each file with its own messages (the first byte for byte as before). Screenshots of
each step are saved in SHOT_DIR and checked to show their text.
"""
import json
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e_cloud import Standin  # noqa: E402

from e2e_webdriver import Session, isolated_home, report, start_driver, stop_driver  # noqa: E402

CONFIGURE = "window.__sarvoketra_testDrive.configure(arguments[0]); return true;"
LAST_ANSWER = "#assistant-panel .chat-msg--assistant:last-child .chat-answer__text"


def final_turn(chunks, interval=20, frames=None):
    text = "".join(chunks)
    return {"status": "done", "frameIntervalMs": interval,
            "frames": (frames or []) + [{"type": "text", "content": c} for c in chunks],
            "result": {"outcome": "completed", "response_text": text, "tool_requests": []}}


def history_files(history):
    return sorted(f for f in os.listdir(history) if f[:8].isdigit()) if os.path.isdir(history) else []


def submitted(standin):
    return [json.loads(r["body"])["params"] for r in standin.log() if r["method"] == "POST" and "submit" in r["url"]]


def main():
    app, node, standin_main, shots = sys.argv[1:5]
    os.makedirs(shots, exist_ok=True)
    home, env = isolated_home("sv-e2e-chat-turns-")
    standin = Standin(node, standin_main)
    port, driver = start_driver(env)
    s = None
    checks = []
    check = lambda name, ok, detail="": checks.append((name, bool(ok), detail))
    try:
        s = Session(port, app)
        s.wait_text(".selector__brand", lambda t: t == "SARVOKETRA")
        s.run(CONFIGURE, {"serverUrl": standin.url, "apiKey": "sk-e2e-key"})
        vault, opened = s.create_vault(home, "Turns")
        check("the new Vault opens", opened)
        with open(os.path.join(vault, "Garden.md"), "w", encoding="utf-8") as f:
            f.write("# Garden\n\nThe tomatoes by the south fence need water every second morning; the basil likes shade.\n")
        standin.wait_for("/api/foundry/manifest")
        time.sleep(0.5)
        history = os.path.join(vault, "SARVOKETRA", "history")

        # ---- the chat mode, chosen from the composer ---------------------------------------
        s.click("#chat-mode-pill")
        s.wait_present("#assistant-panel .mode-pill__menu", limit=5)
        shown = s.screenshot(os.path.join(shots, "chat-mode-menu.png"),
                             ["#assistant-panel .mode-pill__row[data-mode='deep'] .mode-pill__label",
                              "#assistant-panel .mode-pill__row[data-mode='deep'] .mode-pill__desc"])
        check("the mode menu screenshot shows the modes with their descriptions", all(ok for _, ok in shown), shown)
        s.click("#assistant-panel .mode-pill__row[data-mode='deep']")
        pill = s.wait_text("#chat-mode-pill", lambda t: t == "Deep Research", limit=5)
        check("the pill names the chosen mode", pill == "Deep Research", pill)

        # ---- memory always on: recall brings the note and the indicator says so -----------
        s.click("#chat-add-context")
        s.wait_present("#chat-memory-cycle", limit=5)
        for _ in range(3):
            if s.run("return document.querySelector('#chat-memory-cycle').dataset.mode;") == "always":
                break
            s.click("#chat-memory-cycle")
            time.sleep(0.3)
        memory_mode = s.run("return document.querySelector('#chat-memory-cycle').dataset.mode;")
        s.click("#chat-add-context")
        check("the memory mode is turned to always", memory_mode == "always", memory_mode)

        # ---- frames of the answer: a status phase, the reasoning, an error frame -----------
        frames = [{"type": "status", "phase": "routing", "content": "Deep Research", "mode": "deep"},
                  {"type": "thinking", "content": "The note says every second morning."}]
        turn = final_turn(["Water the tomatoes ", "every second morning."], interval=60, frames=frames)
        turn["frames"].append({"type": "error", "message": "The research source timed out", "code": "source_timeout", "retried": True})
        standin.control("/__standin/scenario", turn)
        indicator = None
        deadline = time.time() + 60
        while time.time() < deadline and not indicator:
            # recall needs the note in the index: ask until the indicator names what came back
            s.type("#chat-composer", "When do my tomatoes need water?")
            s.click("#chat-send")
            indicator = s.wait_text("#chat-indicator", lambda t: t.startswith("Memory:"), limit=6)
            if not indicator:
                s.wait_text(LAST_ANSWER, lambda t: "timed out" in t, limit=20)
                standin.control("/__standin/scenario", turn)
        check("the memory indicator says what recall brought", indicator and indicator.startswith("Memory:"), indicator)
        if indicator:
            shown = s.screenshot(os.path.join(shots, "chat-memory-indicator.png"), ["#chat-indicator"])
            check("the memory indicator screenshot shows its text", all(ok for _, ok in shown), shown)
        answer = s.wait_text(LAST_ANSWER, lambda t: "The research source timed out" in t and "We tried 3 times" in t, limit=20)
        check("an error frame shows its message, its code and the retries",
              answer and "⚠️ The research source timed out (source_timeout)" in answer
              and "We tried 3 times before giving up. Tap to retry manually." in answer, answer)
        s.click("#assistant-panel .chat-msg--assistant:last-child .chat-thinking summary")
        shown = s.screenshot(os.path.join(shots, "chat-error-frame.png"),
                             [LAST_ANSWER, "#assistant-panel .chat-msg--assistant:last-child .chat-thinking__text",
                              "#assistant-panel .chat-msg--assistant:last-child .chat-answer__routed"])
        check("the error frame screenshot shows the answer, the reasoning and the routing", all(ok for _, ok in shown), shown)
        params = submitted(standin)
        check("the turn goes out in the chosen mode", params and all(p.get("mode") == "deep_trace" for p in params),
              [p.get("mode") for p in params])
        files = history_files(history)
        first = files[0] if files else None
        saved = open(os.path.join(history, first), encoding="utf-8").read() if first else ""
        check("the conversation file keeps the mode and the reasoning",
              "\nmode: deep\n" in saved and ":::thinking\nThe note says every second morning.\n:::" in saved
              and "<!-- routed: Deep Research -->" in saved, saved[:300])

        # ---- a second conversation, switched away from while its answer streams -------------
        before = open(os.path.join(history, first), "rb").read() if first else b""
        s.click("#chat-new")
        story = ["Once ", "upon ", "a time ", "a gardener ", "planted ", "tomatoes ", "by the ", "south fence, ",
                 "and every ", "second morning ", "she watered ", "them."]
        standin.control("/__standin/scenario", final_turn(story, interval=250))
        s.type("#chat-composer", "Tell me a garden story")
        s.click("#chat-send")
        s.wait_text(LAST_ANSWER, lambda t: t.startswith("Once"), limit=20)
        deadline = time.time() + 10
        while time.time() < deadline and len(history_files(history)) < 2:
            time.sleep(0.2)
        second = [f for f in history_files(history) if f != first]
        second = second[0] if second else None
        s.click("#chat-history-toggle")
        s.wait_present(f'#chat-history-menu .chat-history__item[data-filename="{first}"]', limit=5)
        mode_label = s.text(f'#chat-history-menu .chat-history__item[data-filename="{first}"] .chat-history__mode')
        check("the conversation list shows each conversation's mode", mode_label == "Deep Research", mode_label)
        shown = s.screenshot(os.path.join(shots, "chat-history-modes.png"), ["#chat-history-menu .chat-history__item .chat-history__mode"])
        check("the list screenshot shows the mode labels", all(ok for _, ok in shown), shown)
        s.click(f'#chat-history-menu .chat-history__item[data-filename="{first}"] .chat-history__row')
        back = s.wait_text("#assistant-panel .chat-msg--user .chat-msg__bubble", lambda t: "tomatoes" in t, limit=10)
        streaming = s.run("return !!document.querySelector('#assistant-panel .chat-msg--streaming');")
        check("opening the first conversation mid-answer shows it, not the streaming one", back and not streaming, (back, streaming))
        shown = s.screenshot(os.path.join(shots, "chat-switched-mid-answer.png"), [LAST_ANSWER])
        check("the switched screenshot shows the first conversation", all(ok for _, ok in shown), shown)

        # The second answer ends while the first is shown; its file gets it, the first stays as it was.
        deadline, text2 = time.time() + 30, ""
        while time.time() < deadline and "she watered them." not in text2:
            text2 = open(os.path.join(history, second), encoding="utf-8").read() if second else ""
            time.sleep(0.3)
        after = open(os.path.join(history, first), "rb").read() if first else b""
        check("the streamed answer is saved into its own conversation",
              "## User\nTell me a garden story" in text2 and "".join(story) in text2 and "garden story" not in after.decode(),
              text2[-200:])
        check("the first conversation's file is unchanged, byte for byte", after == before and before != b"", len(after))

        # Reopen both.
        for name, css_text, shot in ((second, "she watered them.", "chat-reopen-second.png"),
                                     (first, "every second morning.", "chat-reopen-first.png")):
            s.click("#chat-history-toggle")
            s.wait_present(f'#chat-history-menu .chat-history__item[data-filename="{name}"]', limit=5)
            s.click(f'#chat-history-menu .chat-history__item[data-filename="{name}"] .chat-history__row')
            shown_text = s.wait_text(LAST_ANSWER, lambda t, w=css_text: w in t, limit=10)
            users = s.run("return document.querySelectorAll('#assistant-panel .chat-msg--user').length;")
            check(f"reopening {shot[12:-4]} shows its own answer", shown_text and css_text in shown_text and users >= 1, (shown_text, users))
            shown = s.screenshot(os.path.join(shots, shot), [LAST_ANSWER, "#assistant-panel .chat-msg--user .chat-msg__bubble"])
            check(f"the {shot[12:-4]} screenshot shows the conversation", all(ok for _, ok in shown), shown)
    finally:
        if s:
            s.close()
        stop_driver(driver)
        standin.close()
    failures = report("e2e chat turns", checks, shots)
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
