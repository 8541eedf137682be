#!/usr/bin/env python3
"""The chat panel's streaming render cost in the real window: frame intervals, and each
frame's own work on the page's main thread (from the start of its animation callbacks to
the end of its rendering), while TOKENS tokens arrive at RATE per second into an answer
below a conversation of MESSAGES messages, beside the goal of a p95 frame under 16 ms.

  xvfb-run -a dbus-run-session -- bench/assistant/chat_stream.py BUILD_DIR [MESSAGES] [TOKENS] [RATE] [--no-compositing] [--shot=PNG]

Beside the streaming phase it measures, in the same web view: the answer waiting (the
conversation shown, only the waiting dots moving: every frame is drawn, none of the
answer's work runs), the rest of the answer revealed after the last token, and a bare
page (the document emptied). For each phase it gives the web process's CPU time per
frame: its main thread (scripts, style, layout, painting lists), the GL rasterizer's
threads (llvmpipe under Xvfb: the work a graphics card does on a desktop) and the rest.
--no-compositing runs the web view without accelerated compositing (everything painted
on the main thread by the CPU), which takes the software GL rasterizer out of the figures.
--shot=PNG measures nothing: it saves a screenshot of the panel while an answer streams.
"""
import collections
import os
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "app"))
from e2e_webdriver import Session, isolated_home, request, start_driver, stop_driver  # noqa: E402

BENCH = """
const done = arguments[1];
window.__sarvoketra_benchChat(arguments[0]).then(done, (e) => done({error: String(e)}));
"""
BARE = """
const done = arguments[1];
document.body.replaceChildren();
for (const e of document.head.querySelectorAll('style, link[rel=stylesheet]')) e.remove();
window.__sarvoketra_benchFrames(arguments[0]).then(done, (e) => done({error: String(e)}));
"""


def descendants(root):
    todo, out = [root], []
    while todo:
        pid = todo.pop()
        out.append(pid)
        try:
            for task in os.listdir(f"/proc/{pid}/task"):
                with open(f"/proc/{pid}/task/{task}/children") as f:
                    todo.extend(int(c) for c in f.read().split())
        except OSError:
            continue
    return out


def web_processes(root):
    out = []
    for pid in descendants(root):
        try:
            with open(f"/proc/{pid}/comm") as f:
                if f.read().startswith("WebKitWebProces"):
                    out.append(pid)
        except OSError:
            continue
    return out


class CpuSampler:
    """The CPU time of the web processes by thread group, sampled ten times a second.
    The figures are those of the page's process: the one busiest while tokens arrive."""

    def __init__(self, pids):
        self.pids, self.pid, self.samples, self.stop = pids, None, [], threading.Event()
        self.tick = os.sysconf("SC_CLK_TCK")
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def snapshot(self, pid):
        groups = collections.Counter()
        for task in os.listdir(f"/proc/{pid}/task"):
            try:
                with open(f"/proc/{pid}/task/{task}/stat") as f:
                    stat = f.read()
            except OSError:
                continue
            name = stat[stat.index("(") + 1:stat.rindex(")")]
            fields = stat[stat.rindex(")") + 2:].split()
            group = "main" if int(task) == pid else "gl" if name.startswith("llvmpipe") else "other"
            groups[group] += (int(fields[11]) + int(fields[12])) * 1000.0 / self.tick
        return groups

    def run(self):
        while not self.stop.is_set():
            try:
                self.samples.append((time.time() * 1000, {pid: self.snapshot(pid) for pid in self.pids}))
            except OSError:
                return
            time.sleep(0.1)

    def choose(self, start, end):
        inside = [s for s in self.samples if start <= s[0] <= end]
        if len(inside) >= 2:
            self.pid = max(self.pids, key=lambda p: sum(inside[-1][1][p].values()) - sum(inside[0][1][p].values()))

    def between(self, start, end):
        """CPU ms by group between two epoch-ms instants, and the span the samples cover."""
        inside = [s for s in self.samples if start <= s[0] <= end]
        if len(inside) < 2 or self.pid is None:
            return None, 0
        a, b = inside[0], inside[-1]
        return {g: b[1][self.pid][g] - a[1][self.pid][g] for g in ("main", "gl", "other")}, b[0] - a[0]

    def close(self):
        self.stop.set()
        self.thread.join()


def line(name, phase, cpu):
    text = f"  {name:<30} {phase['frames']:5d} frames  p50 {phase['p50']:5.1f}  p95 {phase['p95']:5.1f}  max {phase['max']:6.1f} ms"
    used, span = cpu.between(phase["from"], phase["to"]) if cpu else (None, 0)
    if used and phase["frames"]:
        per = span / ((phase["to"] - phase["from"]) / phase["frames"])  # frames inside the sampled span
        text += "  | CPU per frame: main {main:4.1f}  GL {gl:5.1f}  other {other:4.1f} ms".format(**{g: v / per for g, v in used.items()})
    print(text)
    w = phase["work"]
    print(f"  {'':<30} {'':5}  main-thread work per frame: p50 {w['p50']:5.1f}  p95 {w['p95']:5.1f}  max {w['max']:6.1f} ms"
          f"  mean {w['mean']:4.1f}  (animation callbacks: p95 {phase['scripts']['p95']:4.1f}  mean {phase['scripts']['mean']:4.1f})")


def load():
    with open("/proc/loadavg") as f:
        return f.read().split()[0]


def main():
    args = [a for a in sys.argv[1:] if not a.startswith("--")]
    flat = "--no-compositing" in sys.argv
    shot = next((a.split("=", 1)[1] for a in sys.argv[1:] if a.startswith("--shot=")), None)
    build = args[0]
    messages, tokens, rate = (int(a) for a in (args[1:4] + ["200", "5000", "200"][len(args[1:4]):]))
    app = os.path.join(build, "src", "app", "sarvoketra")
    home, env = isolated_home("sv-bench-chat-")
    if flat:
        env["WEBKIT_DISABLE_COMPOSITING_MODE"] = "1"
    port, driver = start_driver(env)
    s = cpu = None
    try:
        s = Session(port, app)
        s.wait_text(".selector__brand", lambda t: t == "SARVOKETRA")
        s.create_vault(home, "Bench")
        request(port, "POST", f"/session/{s.sid}/timeouts", {"script": 600000})
        if shot:
            request(port, "POST", f"/session/{s.sid}/execute/async",
                    {"script": BENCH, "args": [{"messages": messages, "tokens": 300, "rate": rate, "hold": True}]}, timeout=60)
            shown = s.screenshot(shot, ["#assistant-panel .chat-msg--streaming .chat-answer__text"])
            print(f"{shot}: the streaming answer {'shows' if all(ok for _, ok in shown) else 'does NOT show'} its text")
            return 0
        pids = web_processes(driver.pid)
        cpu = CpuSampler(pids) if pids else None
        before = load()
        r = request(port, "POST", f"/session/{s.sid}/execute/async",
                    {"script": BENCH, "args": [{"messages": messages, "tokens": tokens, "rate": rate}]}, timeout=600)["value"]
        if "error" in r:
            print("chat_stream: " + r["error"], file=sys.stderr)
            return 1
        bare = request(port, "POST", f"/session/{s.sid}/execute/async", {"script": BARE, "args": [3000]}, timeout=60)["value"]
        st = r["streaming"]
        if cpu:
            cpu.choose(st["from"], st["to"])
        print(f"streaming {tokens} tokens at {rate}/s into {messages} messages"
              f" ({'no compositing' if flat else 'accelerated compositing'}; load average {before} before, {load()} after):")
        line("bare page", bare, cpu)
        line("answer waiting", r["waiting"], cpu)
        line("tokens arriving", st, cpu)
        line(f"rest revealed ({r['chars']} chars)", r["finishing"], cpu)
        print(f"  p95 while tokens arrive beside the 16 ms goal: {st['p95'] / 16:.2f}x")
        print(f"  p95 of the main thread's work per frame while tokens arrive beside the 16 ms goal:"
              f" {st['work']['p95']:.1f} ms, {st['work']['p95'] / 16:.2f}x")
        return 0
    finally:
        if cpu:
            cpu.close()
        if s:
            s.close()
        stop_driver(driver)


if __name__ == "__main__":
    sys.exit(main())
