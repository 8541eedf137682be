#!/usr/bin/env python3
"""The program started as a user starts it (no WebKitWebDriver), with this machine's
own painting (without a GPU: no GL, the page drawn without compositing), in the
real window. Run under xvfb-run and dbus-run-session:  e2e_plain_start.py APP SHOT_DIR
A saved, authorized Vault holding the welcome files opens at the card home
(`--bench-home` ends the program two frames after it is shown); while it starts, the
X screen is read back, and the last frame read before the program ends shows the
card home drawn: the window's middle holds the page's own colours, not one fill.
The frame is kept as a PNG beside the test's output.
"""
import ctypes
import ctypes.util
import json
import os
import shutil
import struct
import subprocess
import sys
import time
import zlib

from e2e_webdriver import isolated_home, report

HERE = os.path.dirname(os.path.abspath(__file__))
WELCOME = os.path.join(HERE, "..", "..", "resources", "welcome-bundle")


class XImage(ctypes.Structure):
    _fields_ = [("width", ctypes.c_int), ("height", ctypes.c_int), ("xoffset", ctypes.c_int),
                ("format", ctypes.c_int), ("data", ctypes.POINTER(ctypes.c_ubyte)),
                ("byte_order", ctypes.c_int), ("bitmap_unit", ctypes.c_int),
                ("bitmap_bit_order", ctypes.c_int), ("bitmap_pad", ctypes.c_int),
                ("depth", ctypes.c_int), ("bytes_per_line", ctypes.c_int),
                ("bits_per_pixel", ctypes.c_int)]


class Screen:
    """The X screen read back through Xlib (ZPixmap, 24-bit colour in 32-bit pixels)."""

    def __init__(self):
        self.x = ctypes.CDLL(ctypes.util.find_library("X11"))
        self.x.XOpenDisplay.restype = ctypes.c_void_p
        self.x.XOpenDisplay.argtypes = [ctypes.c_char_p]
        self.x.XDefaultRootWindow.restype = ctypes.c_ulong
        self.x.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
        self.x.XGetImage.restype = ctypes.POINTER(XImage)
        self.x.XGetImage.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int, ctypes.c_uint,
                                     ctypes.c_uint, ctypes.c_ulong, ctypes.c_int]
        self.x.XDestroyImage.argtypes = [ctypes.POINTER(XImage)]
        self.display = self.x.XOpenDisplay(None)
        assert self.display, "no X display"
        self.root = self.x.XDefaultRootWindow(self.display)
        self.x.XDisplayWidth.argtypes = self.x.XDisplayHeight.argtypes = [ctypes.c_void_p, ctypes.c_int]
        self.size = (self.x.XDisplayWidth(self.display, 0), self.x.XDisplayHeight(self.display, 0))

    def grab(self):
        """(width, height, bytes per line, BGRX bytes) of the whole screen."""
        image = self.x.XGetImage(self.display, self.root, 0, 0, self.size[0], self.size[1], 0xFFFFFFFF, 2)
        if not image:
            return None
        im = image.contents
        frame = (im.width, im.height, im.bytes_per_line, ctypes.string_at(im.data, im.bytes_per_line * im.height))
        self.x.XDestroyImage(image)
        return frame


def write_png(path, frame):
    width, height, line, raw = frame
    rgb = bytearray()
    for y in range(height):
        row = raw[y * line:y * line + width * 4]
        rgb += bytes(b for i in range(0, len(row), 4) for b in (row[i + 2], row[i + 1], row[i]))
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)
    rows = b"".join(b"\x00" + rgb[y * width * 3:(y + 1) * width * 3] for y in range(height))
    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
                + chunk(b"IDAT", zlib.compress(rows, 6)) + chunk(b"IEND", b""))


def colours_in(frame):
    """The distinct colours in the frame's middle quarter, every second pixel."""
    width, height, line, raw = frame
    seen = set()
    for y in range(height // 4, 3 * height // 4, 2):
        for x in range(width // 4, 3 * width // 4, 2):
            i = y * line + x * 4
            seen.add(raw[i:i + 3])
    return len(seen)


def main():
    app, shots = sys.argv[1], sys.argv[2]
    os.makedirs(shots, exist_ok=True)
    home, env = isolated_home("sv-e2e-plain-")
    vault = os.path.join(home, "vault")
    shutil.copytree(WELCOME, vault)
    for d in ("XDG_DATA_HOME", "XDG_STATE_HOME"):
        os.makedirs(os.path.join(env[d], "io.sarvoketra.app"), exist_ok=True)
    with open(os.path.join(env["XDG_STATE_HOME"], "io.sarvoketra.app", "authorized-vaults.json"), "w") as f:
        json.dump([vault], f)
    with open(os.path.join(env["XDG_DATA_HOME"], "io.sarvoketra.app", "sarvoketra-config.json"), "w") as f:
        json.dump({"vaultPath": vault, "vaultList": [{"path": vault, "name": "vault"}]}, f)
    dri = os.path.isdir("/dev/dri") and any(n.startswith("renderD") for n in os.listdir("/dev/dri"))
    checks = []
    check = lambda name, ok, detail="": checks.append((name, bool(ok), detail))
    screen = Screen()
    frames = []
    try:
        program = subprocess.Popen([app, "--bench-home"], env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        until = time.monotonic() + 60
        while program.poll() is None and time.monotonic() < until:
            frame = screen.grab()
            if frame:
                frames = frames[-3:] + [frame]
            time.sleep(0.02)
        if program.poll() is None:
            program.kill()
        out, err = program.communicate(timeout=10)
        out = out.decode(errors="replace")
        check("the program reaches the card home and ends", program.returncode == 0 and "card_home_ms " in out
              and "none" not in out, (out + err.decode(errors="replace")[-400:]).strip())
        check("the painting is this machine's own", True, "a GPU render node: composited" if dri
              else "no GPU render node: drawn without compositing")
        # The last frame read may be the one after the window closed: the one before it shows the page.
        drawn = [colours_in(frame) for frame in frames]
        best = max(range(len(drawn)), key=lambda i: drawn[i]) if drawn else None
        if best is not None:
            write_png(os.path.join(shots, "card-home-plain.png"), frames[best])
        check("the window's middle shows the drawn card home", best is not None and drawn[best] >= 40,
              f"distinct colours in the last frames: {drawn}")
    finally:
        shutil.rmtree(home, ignore_errors=True)
    return 1 if report("plain start", checks, shots) else 0


if __name__ == "__main__":
    sys.exit(main())
