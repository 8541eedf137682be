#!/usr/bin/env python3
"""Time from choosing a Vault in the library to its file tree shown, in the shipped program
and in the program built with every settings switch on, on the same two Vaults, in one run.

  xvfb-run -a dbus-run-session -- python3 bench/settings/vault_switch.py BUILD_DIR [NOTES] [SWITCHES]

BUILD_DIR holds src/app/sarvoketra and src/app/sarvoketra-all-on. Two Vaults of NOTES notes each
(default 5000, in folders of 100) are made once; each program gets its own home, opens both, and
then switches between them SWITCHES times (default 10) from the library. One switch is timed in
the page, from the click on the library row to the first frame in which the sidebar names the
Vault and the file tree lists that Vault's folders. Prints p50 and p95 for each program and the
ratio all-on / shipped (goal: at most 1.2).
"""
import os
import shutil
import statistics
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "tests", "app"))
from e2e_webdriver import Session, isolated_home, start_driver, stop_driver  # noqa: E402

# Clicks the library row, then waits frame by frame for the sidebar and the tree of that Vault.
TIMED_SWITCH = """
const [path, name, folder, done] = [arguments[0], arguments[1], arguments[2], arguments[arguments.length - 1]];
const row = document.querySelector(`#vault-library [data-path="${path}"]`);
if (!row) return done(-1);
const t0 = performance.now();
row.click();
const shown = () => document.querySelector('#sidebar-header')?.dataset.vault === name
  && !!document.querySelector(`#file-tree [data-path="${folder}"]`);
const tick = () => (shown() ? done(performance.now() - t0) : performance.now() - t0 > 15000 ? done(-2) : requestAnimationFrame(tick));
requestAnimationFrame(tick);
"""


def make_vault(root, name, notes):
    v = os.path.join(root, name)
    for i in range(notes):
        d = os.path.join(v, f"folder-{i // 100:03}")
        os.makedirs(d, exist_ok=True)
        with open(os.path.join(d, f"note-{i:05}.md"), "w", encoding="utf-8") as f:
            f.write(f"# {name} {i}\n\nA note of the {name} Vault, number {i}.\n")
    return v


def measure(app, vaults, switches):
    home, env = isolated_home("sv-bench-switch-")
    port, driver = start_driver(env)
    s = None
    times = []
    try:
        s = Session(port, app)
        s.wait_text(".selector__brand", lambda t: t == "SARVOKETRA")
        a, b = vaults
        s.answer_dialog(a)
        s.click("#open-local-vault")
        s.wait_vault(os.path.basename(a), 60)
        s.click('[data-card="files"]')
        s.wait_present(f'#file-tree [data-path="{os.path.join(a, "folder-000")}"]', 60)
        s.click("#open-library")
        s.wait_present(".library--open")
        s.answer_dialog(b)
        s.click("#library-open-local")
        s.wait_vault(os.path.basename(b), 60)
        time.sleep(2)
        for i in range(switches + 1):
            target = vaults[i % 2]
            s.click("#open-library")
            s.wait_present(f'#vault-library [data-path="{target}"]')
            ms = s.run_async(TIMED_SWITCH, target, os.path.basename(target), os.path.join(target, "folder-000"))
            if ms < 0:
                raise RuntimeError(f"switch to {target} did not show its tree ({ms})")
            if i > 0:  # the first switch warms the page up
                times.append(ms)
            time.sleep(0.5)
    finally:
        if s:
            s.close()
        stop_driver(driver)
        shutil.rmtree(home, ignore_errors=True)
    return times


def pct(values, p):
    v = sorted(values)
    return v[min(len(v) - 1, int(round(p / 100 * (len(v) - 1))))]


def main():
    build = sys.argv[1]
    notes = int(sys.argv[2]) if len(sys.argv) > 2 else 5000
    switches = int(sys.argv[3]) if len(sys.argv) > 3 else 10
    shipped = os.path.join(build, "src/app/sarvoketra")
    all_on = os.path.join(build, "src/app/sarvoketra-all-on")
    root = tempfile.mkdtemp(prefix="sv-bench-vaults-")
    try:
        vaults = (make_vault(root, "Alpha", notes), make_vault(root, "Beta", notes))
        print(f"two Vaults of {notes} notes, {switches} timed switches each; load average {os.getloadavg()[0]:.1f}")
        figures = {}
        for name, app in (("shipped", shipped), ("all-on", all_on)):
            t = measure(app, vaults, switches)
            figures[name] = t
            print(f"{name:8} choose -> tree shown  p50 {statistics.median(t):7.1f} ms  p95 {pct(t, 95):7.1f} ms")
        r50 = statistics.median(figures["all-on"]) / statistics.median(figures["shipped"])
        r95 = pct(figures["all-on"], 95) / pct(figures["shipped"], 95)
        print(f"ratio all-on / shipped  p50 {r50:.2f}x  p95 {r95:.2f}x  (goal: at most 1.2x)")
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
