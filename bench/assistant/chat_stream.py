#!/usr/bin/env python3
"""The chat panel's streaming render cost in the real window: frame intervals while
TOKENS tokens arrive at RATE per second into an answer below a conversation of
MESSAGES messages, beside the goal of a p95 frame under 16 ms.

  xvfb-run -a dbus-run-session -- bench/assistant/chat_stream.py BUILD_DIR [MESSAGES] [TOKENS] [RATE]
"""
import os
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "app"))
from e2e_webdriver import Session, free_port  # noqa: E402
import e2e_webdriver  # noqa: E402


def request(port, method, path, body=None, timeout=300):
    return e2e_webdriver.request(port, method, path, body, timeout=timeout)

BENCH = """
const done = arguments[1];
window.__sarvoketra_benchChat(arguments[0]).then(done, (e) => done({error: String(e)}));
"""


def main():
    build = sys.argv[1]
    messages, tokens, rate = (int(a) for a in (sys.argv[2:5] + ["200", "5000", "200"][len(sys.argv[2:5]):]))
    app = os.path.join(build, "src", "app", "sarvoketra")
    home = tempfile.mkdtemp(prefix="sv-bench-chat-")
    env = dict(os.environ, HOME=home, XDG_DATA_HOME=os.path.join(home, "data"), XDG_CACHE_HOME=os.path.join(home, "cache"),
               XDG_CONFIG_HOME=os.path.join(home, "config"), XDG_STATE_HOME=os.path.join(home, "state"))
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
        s.create_vault(home, "Bench")
        request(port, "POST", f"/session/{s.sid}/timeouts", {"script": 300000})
        r = request(port, "POST", f"/session/{s.sid}/execute/async",
                    {"script": BENCH, "args": [{"messages": messages, "tokens": tokens, "rate": rate}]})["value"]
        if "error" in r:
            print("chat_stream: " + r["error"], file=sys.stderr)
            return 1
        print(f"streaming {tokens} tokens at {rate}/s into {messages} messages: {r['frames']} frames over {r['seconds']:.1f} s")
        print(f"  frame p50 {r['p50']:.1f} ms  p95 {r['p95']:.1f} ms  max {r['max']:.1f} ms")
        print(f"  p95 beside the 16 ms goal: {r['p95'] / 16:.2f}x (the idle window's own p95 on this machine: {r['idleP95']:.1f} ms)")
        return 0
    finally:
        if s:
            s.close()
        driver.terminate()


if __name__ == "__main__":
    sys.exit(main())
