#!/usr/bin/env python3
"""A new Vault in the home folder, in the real window through WebKitWebDriver.
Run under xvfb-run and dbus-run-session:  e2e_new_vault.py APP SHOT_DIR
"New Vault" with the home folder picked as its location (through the dialog
seam) makes the Vault and opens it; the page can then read the new Vault but
neither the home folder nor a sibling folder of the Vault, and after a restart
the Vault opens again while the home folder is still refused. It runs on a
1366 x 768 screen: the first window fits it and the editor keeps its width.
"""
import os
import re
import shutil
import subprocess
import sys

from e2e_webdriver import Session, isolated_home, ok_value, report, start_driver, stop_driver

REFUSED = "forbidden path"


def main_window_geometry():
    """The main window's (width, height) on the X screen, and the screen's."""
    tree = subprocess.run(["xwininfo", "-root", "-tree"], capture_output=True, text=True, timeout=10).stdout
    screen = re.search(r"^\s*Width: (\d+)\s*\n\s*Height: (\d+)", subprocess.run(["xwininfo", "-root"], capture_output=True, text=True, timeout=10).stdout, re.M)
    for m in re.finditer(r'^\s*0x[0-9a-f]+ "SARVOKETRA": \(.*?\)\s+(\d+)x(\d+)\+', tree, re.M):
        return (int(m.group(1)), int(m.group(2))), (int(screen.group(1)), int(screen.group(2)))
    return None, None


def window_icon_sizes():
    """The icon sizes the main window offers the desktop's window list (_NET_WM_ICON)."""
    tree = subprocess.run(["xwininfo", "-root", "-tree"], capture_output=True, text=True, timeout=10).stdout
    sizes = []
    for wid in re.findall(r"^\s*(0x[0-9a-f]+) \"SARVOKETRA\"", tree, re.M):
        prop = subprocess.run(["xprop", "-id", wid, "_NET_WM_ICON"], capture_output=True, text=True, timeout=10).stdout
        sizes += re.findall(r"Icon \((\d+ x \d+)\)", prop)
    return sizes


def main():
    app, shots = sys.argv[1], sys.argv[2]
    os.makedirs(shots, exist_ok=True)
    home, env = isolated_home("sv-e2e-home-vault-")
    sibling = os.path.join(home, "Private letters")
    os.makedirs(sibling)
    with open(os.path.join(sibling, "letter.md"), "w", encoding="utf-8") as f:
        f.write("not for the page")
    with open(os.path.join(home, "loose.md"), "w", encoding="utf-8") as f:
        f.write("not for the page either")
    port, driver = start_driver(env)
    s = None
    checks = []
    check = lambda name, ok, detail="": checks.append((name, bool(ok), detail))

    def page_reads(path, directory=False):
        reply = s.call("plugin:fs|read_dir" if directory else "plugin:fs|read_text_file", {"path": path})
        return reply[0] == "1", reply[1:160]

    def door_lists(path):
        reply = s.call("vault_file_read_dir", {"path": path})
        return reply[0] == "1", reply[1:160]

    def refused_everywhere(when):
        for name, path, directory in [("the home folder", home, True), ("a file in the home folder", os.path.join(home, "loose.md"), False),
                                      ("a sibling folder of the Vault", sibling, True),
                                      ("a note in the sibling folder", os.path.join(sibling, "letter.md"), False)]:
            ok, detail = page_reads(path, directory)
            check(f"{when}: the page cannot read {name}", not ok and REFUSED in detail, detail)
        ok, err = ok_value(s.call("authorize_windows_vault_root", {"path": home}))
        check(f"{when}: the home folder is refused as a Vault",
              not ok and str(err).startswith("WINDOWS_VAULT_AUTHORITY_SCOPE_DENIED: "), err)

    try:
        s = Session(port, app)
        s.wait_text(".selector__brand", lambda t: t == "SARVOKETRA")
        s.click("#new-vault")
        s.type("#vault-name-input", "Home Notes")
        s.answer_dialog(home)
        s.click("#browse-location")
        s.wait_text("#vault-location", lambda t: t == home)
        s.click("#create-vault-submit")
        vault = os.path.join(home, "Home Notes")
        size, screen = main_window_geometry()
        check("the first window fits the screen", size and screen and size[0] <= screen[0] and size[1] <= screen[1], (size, screen))
        sizes = window_icon_sizes()
        check("the window shows the program's icon to the desktop", "32 x 32" in sizes, sizes)
        check("New Vault in the home folder opens the Vault", s.wait_vault("Home Notes", 30), s.text(".selector__error"))
        check("the Vault folder is made in the home folder with the welcome files",
              os.path.isdir(os.path.join(vault, "SARVOKETRA")), os.listdir(home))
        ok, listing = door_lists(vault)
        check("the page reads the new Vault", ok, listing)
        refused_everywhere("after creating")
        column = s.run("return Math.round(document.querySelector('#workspace .editor-area').getBoundingClientRect().width);")
        check("the editor column keeps a usable width beside both panels", column >= 480, column)
        s.screenshot(os.path.join(shots, "home-vault.png"), [])

        s.close()
        s = Session(port, app)
        check("after a restart the Vault in the home folder opens", s.wait_vault("Home Notes", 30))
        ok, listing = door_lists(vault)
        check("after a restart the page reads the Vault", ok, listing)
        refused_everywhere("after a restart")
        remembered = os.path.join(home, ".local/state/io.sarvoketra.app/authorized-vaults.json")
        text = open(remembered, encoding="utf-8").read() if os.path.exists(remembered) else ""
        check("only the new Vault is remembered", text == '["' + vault + '"]', text)
    except Exception as e:  # a failed step fails the test with what it saw so far
        check("the run completes", False, repr(e))
    finally:
        if s:
            s.close()
        stop_driver(driver)
    failures = report("e2e-new-vault", checks, shots)
    if not failures:
        shutil.rmtree(home, ignore_errors=True)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
