#!/usr/bin/env python3
"""End-to-end test of the desktop program through WebKitWebDriver.

Run under xvfb-run and dbus-run-session:  e2e_webdriver.py APP SCREENSHOT_PNG
Starts the real executable with --automation, checks the bridge answer of
test_ping, that a sandboxed frame is refused, that the menu event reaches the
page, and saves a screenshot. Every request has a time limit.
"""
import base64
import json
import os
import socket
import subprocess
import sys
import tempfile
import time
import urllib.request

TOKEN = "pong_from_sarvoketra_v2"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def request(port, method, path, body=None, timeout=30):
    data = json.dumps(body).encode() if body is not None else None
    req = urllib.request.Request(f"http://127.0.0.1:{port}{path}", data=data, method=method,
                                 headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(req, timeout=timeout) as r:
        return json.loads(r.read() or b"null")


def text_of(port, sid, css):
    el = request(port, "POST", f"/session/{sid}/element", {"using": "css selector", "value": css})
    eid = next(iter(el["value"].values()))
    return request(port, "GET", f"/session/{sid}/element/{eid}/text")["value"]


def wait_text(port, sid, css, want, limit=20):
    deadline = time.time() + limit
    last = None
    while time.time() < deadline:
        last = text_of(port, sid, css)
        if want(last):
            return last
        time.sleep(0.2)
    raise AssertionError(f"{css}: unexpected text {last!r}")


def main():
    app, shot = sys.argv[1], sys.argv[2]
    home = tempfile.mkdtemp(prefix="sv-e2e-")
    env = dict(os.environ, HOME=home, XDG_DATA_HOME=os.path.join(home, "data"),
               XDG_CACHE_HOME=os.path.join(home, "cache"), XDG_CONFIG_HOME=os.path.join(home, "config"))
    port = free_port()
    driver = subprocess.Popen(["WebKitWebDriver", f"--port={port}"], env=env,
                              stdout=subprocess.DEVNULL, stderr=subprocess.STDOUT)
    sid = None
    failures = 0
    try:
        for _ in range(100):
            try:
                request(port, "GET", "/status", timeout=2)
                break
            except OSError:
                time.sleep(0.1)
        caps = {"capabilities": {"alwaysMatch": {"webkitgtk:browserOptions": {"binary": app, "args": ["--automation"]}}}}
        sid = request(port, "POST", "/session", caps, timeout=60)["value"]["sessionId"]
        request(port, "POST", f"/session/{sid}/timeouts", {"script": 15000, "implicit": 5000})

        checks = []
        ping = wait_text(port, sid, "#ping", lambda t: t not in ("", "…"))
        checks.append(("test_ping answers through the bridge", ping == TOKEN, ping))

        probe = wait_text(port, sid, "#frame-probe", lambda t: t not in ("", "…"))
        checks.append(("a sandboxed frame is refused", probe == "refused", probe))

        request(port, "POST", f"/session/{sid}/execute/sync", {
            "script": "window.dispatchEvent(new CustomEvent('sarvoketra:invoke', {detail: {id: 1e9,"
                      " call: 'plugin:automation|menu_event\\n' + JSON.stringify({id: 'check_for_updates'})}}));"
                      " return true;", "args": []})
        events = wait_text(port, sid, "#events", lambda t: "menu:check-for-updates" in t)
        checks.append(("the menu event reaches the page", "menu:check-for-updates" in events, events))

        title = request(port, "GET", f"/session/{sid}/title")["value"]
        checks.append(("the page is the interface", title == "SARVOKETRA", title))

        png = request(port, "GET", f"/session/{sid}/screenshot", timeout=30)["value"]
        with open(shot, "wb") as f:
            f.write(base64.b64decode(png))
        checks.append(("a screenshot was saved", os.path.getsize(shot) > 1000, shot))

        for name, ok, detail in checks:
            print(f"{'PASS' if ok else 'FAIL'}: {name} ({detail})")
            failures += 0 if ok else 1
        print(f"e2e: {len(checks) - failures} passed, {failures} failed")
    finally:
        if sid:
            try:
                request(port, "DELETE", f"/session/{sid}", timeout=15)
            except Exception as e:  # the session may already be gone
                print(f"closing the session: {e}")
        driver.terminate()
        try:
            driver.wait(timeout=10)
        except subprocess.TimeoutExpired:
            driver.kill()
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
