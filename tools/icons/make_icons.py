#!/usr/bin/python3
"""Draws the program's bundle icons and its default window icon from src/app/icons/mark.svg.
Run with Debian's python3 (python3-gi, gir1.2-gdkpixbuf-2.0, the librsvg pixbuf loader):
    /usr/bin/python3 tools/icons/make_icons.py
Writes 32x32.png, 128x128.png, 128x128@2x.png, icon.icns and icon.ico beside the mark,
and window_icon.inc (the 32 x 32 image as raw RGBA, 4,096 bytes) for the shell; the
outputs are committed, so a build needs none of this.
"""
import os
import struct

import gi

gi.require_version("GdkPixbuf", "2.0")
from gi.repository import GdkPixbuf  # noqa: E402

HERE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "src", "app", "icons")


def render(size):
    pb = GdkPixbuf.Pixbuf.new_from_file_at_scale(os.path.join(HERE, "mark.svg"), size, size, False)
    assert pb.get_width() == size and pb.get_height() == size and pb.get_has_alpha()
    return pb


def png_bytes(pb):
    ok, data = pb.save_to_bufferv("png", [], [])
    assert ok
    return bytes(data)


def rgba(pb):
    """Rows without padding, 4 bytes a pixel."""
    raw, stride, w = pb.get_pixels(), pb.get_rowstride(), pb.get_width()
    return b"".join(raw[y * stride:y * stride + w * 4] for y in range(pb.get_height()))


def main():
    sizes = {"32x32.png": 32, "128x128.png": 128, "128x128@2x.png": 256}
    for name, size in sizes.items():
        with open(os.path.join(HERE, name), "wb") as f:
            f.write(png_bytes(render(size)))
    # icns: PNG chunks for 128 (ic07), 256 (ic08) and 512 (ic09) pixels
    chunks = b""
    for kind, size in ((b"ic07", 128), (b"ic08", 256), (b"ic09", 512)):
        data = png_bytes(render(size))
        chunks += kind + struct.pack(">I", len(data) + 8) + data
    with open(os.path.join(HERE, "icon.icns"), "wb") as f:
        f.write(b"icns" + struct.pack(">I", len(chunks) + 8) + chunks)
    # ico: PNG images of 16, 32, 48 and 256 pixels
    images = [(s, png_bytes(render(s))) for s in (16, 32, 48, 256)]
    head = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    table, body = b"", b""
    for size, data in images:
        dim = 0 if size == 256 else size
        table += struct.pack("<BBBBHHII", dim, dim, 0, 0, 1, 32, len(data), offset + len(body))
        body += data
    with open(os.path.join(HERE, "icon.ico"), "wb") as f:
        f.write(head + table + body)
    pixels = rgba(render(32))
    assert len(pixels) == 4096
    lines = [", ".join(f"0x{b:02x}" for b in pixels[i:i + 16]) + "," for i in range(0, len(pixels), 16)]
    with open(os.path.join(HERE, "window_icon.inc"), "w") as f:
        f.write("// The 32 x 32 window icon as raw RGBA, drawn by tools/icons/make_icons.py from mark.svg.\n")
        f.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
