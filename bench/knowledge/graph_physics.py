#!/usr/bin/env python3
"""The knowledge graph's physics in the real window, beside d3-force.

Run under a display (in CI: xvfb-run -a dbus-run-session --):
    bench/knowledge/graph_physics.py BUILD_DIR [ENTRIES] [FRAMES]   (default 2000 entries, 120 frames)
Opens the program through WebKitWebDriver on the "#bench-graph" address and, in that
page, builds the graph model of ENTRIES synthetic index entries, lays out every node
and times FRAMES animation frames of the graph's own spring simulation (4 steps of
1/240 s each), then d3-force doing the same work on the same graph (4 ticks per frame
of links as springs, collision and the pull towards the anchors). Prints both times
per frame and their ratio. Nothing here is asserted.
"""
import json
import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "app"))
from e2e_webdriver import Session, isolated_home, request, start_driver, stop_driver  # noqa: E402


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else "build/gcc"
    entries = int(sys.argv[2]) if len(sys.argv) > 2 else 2000
    frames = int(sys.argv[3]) if len(sys.argv) > 3 else 120
    app = os.path.join(build, "src", "app", "sarvoketra")
    if not os.path.exists(app):
        print(f"graph_physics.py: {app} is missing (build the target sarvoketra)", file=sys.stderr)
        return 2
    home, env = isolated_home("sv-bench-graph-")
    port, driver = start_driver(env)
    s = None
    try:
        s = Session(port, app)
        request(port, "POST", f"/session/{s.sid}/timeouts", {"script": 300000, "implicit": 5000})
        request(port, "POST", f"/session/{s.sid}/url", {"url": "app://main/index.html#bench-graph"})
        s.run("location.reload(); return true;")
        deadline = time.time() + 30
        while time.time() < deadline and not s.run("return !!window.__sarvoketra_graphBench;"):
            time.sleep(0.2)
        s.run("window.__sarvoketra_graphBench.run(200, 10); return true;")  # warm both up
        r = s.run("return window.__sarvoketra_graphBench.run(arguments[0], arguments[1]);", entries, frames)
        load = os.getloadavg()[0]
        print(json.dumps(r))
        print(f"graph physics, {entries} index entries ({r['nodes']} nodes, {r['edges']} edges): "
              f"{r['oursMsPerFrame']:.2f} ms per frame; d3-force on the same graph {r['d3MsPerFrame']:.2f} ms per frame; "
              f"ratio {r['oursMsPerFrame'] / r['d3MsPerFrame']:.2f}x (goal at most 1.0x); load average {load:.2f}")
        return 0
    finally:
        if s:
            s.close()
        stop_driver(driver)


if __name__ == "__main__":
    sys.exit(main())
