#!/usr/bin/env python3
"""End-to-end test of document export in the real window, through WebKitWebDriver.

Run under xvfb-run and dbus-run-session:  e2e_export.py APP SHOT_DIR
Creates a Vault through the dialog seam, opens a note with CJK text, a table,
math, a code block and an image, opens "Export Document" from the editor's
Commands menu, and exports it: to PDF on A4 and on US Letter (checked with
pdfinfo, rendered with pdftoppm into SHOT_DIR), and to DOCX (unzipped, its XML
checked). Then the failures that must leave an existing file untouched: a
destination open in an office program (its lock file beside it) and a folder
that cannot be written; and a cancelled dialog. Every request has a time limit.
"""
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import time
import zipfile
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e_webdriver import Session, free_port, isolated_home, report, request, start_driver, stop_driver  # noqa: E402

NOTE = """# 季度报告：Export check

这是一段中文正文，用来检查导出的字体与排版。The second sentence is English.

| 项目 | Owner | Done |
|:-----|:-----:|-----:|
| 草稿 | Ana | 40% |
| Review | Ben | 75% |

The energy relation $E = mc^2$ holds, and in display form:

$$\\int_0^1 x^2\\,dx = \\frac{1}{3}$$

```python
def greet(name):
    return f"hello {name}"
```

![[chart.png]]

- first point
- second point
"""


def chart_png(width=240, height=120):
    """A colour gradient with a dark band, easy to spot on a rendered page."""
    rows = []
    for y in range(height):
        line = bytearray(b"\x00")
        for x in range(width):
            band = 40 <= y < 80
            line += bytes([30 if band else 200 * x // width + 40, 80 if band else 120, 160 if band else 255 - 200 * y // height])
        rows.append(bytes(line))

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(b"".join(rows))) + chunk(b"IEND", b""))


def pdfinfo(path):
    out = subprocess.run(["pdfinfo", path], capture_output=True, text=True, timeout=30).stdout
    info = {}
    for line in out.splitlines():
        key, _, value = line.partition(":")
        info[key.strip()] = value.strip()
    return info


def set_select(s, css, value):
    s.run("const e = document.querySelector(arguments[0]);"
          " const set = Object.getOwnPropertyDescriptor(HTMLSelectElement.prototype, 'value').set;"
          " set.call(e, arguments[1]); e.dispatchEvent(new Event('change', {bubbles: true})); return true;", css, value)


def export(s, answer, limit=120):
    """Answers the save dialog with `answer`, runs the export, and returns the final status (state, text)."""
    s.answer_dialog(answer)
    s.click("#export-run")
    deadline = time.time() + limit
    state = None
    while time.time() < deadline:
        state = s.run("const e = document.querySelector('#export-status'); return e ? [e.dataset.state, e.textContent] : null;")
        if state and state[0] not in ("idle", "running"):
            return state
        time.sleep(0.2)
    return state


def read(path):
    with open(path, "rb") as f:
        return f.read()


def main():
    app, shots = sys.argv[1], sys.argv[2]
    os.makedirs(shots, exist_ok=True)
    home, env = isolated_home("sv-e2e-export-")
    port, driver = start_driver(env)
    s = None
    checks = []
    check = lambda name, ok, detail="": checks.append((name, bool(ok), detail))
    readonly = os.path.join(home, "Read-only")
    try:
        s = Session(port, app)
        s.wait_text(".selector__brand", lambda t: t == "SARVOKETRA")

        # ---- a Vault with the note ------------------------------------------------------
        notes, opened = s.create_vault(home, "Notes")
        if not opened or not s.wait_present("#card-home"):
            raise AssertionError("the new Vault did not open")
        with open(os.path.join(notes, "chart.png"), "wb") as f:
            f.write(chart_png())
        note = os.path.join(notes, "Export check.md")
        with open(note, "w", encoding="utf-8") as f:
            f.write(NOTE)
        s.click('[data-card="files"]')
        row = f'#file-tree [data-path="{note}"]'
        if not s.wait_present(row, 15):
            raise AssertionError("the note does not show in the tree")
        s.click(row)
        s.wait_present("#markdown-editor .cm-table", 15)

        # ---- the panel from the Commands menu -------------------------------------------------
        s.click("#editor-commands")
        s.click("#editor-export")
        check("Export Document opens the export panel", s.wait_present("#export-panel"))
        check("the panel previews the document", s.wait_present('#export-preview[data-state="ready"] iframe', 30),
              s.text("#export-preview"))
        title = s.text("#export-title")
        check("the panel's header names the format", title == "PDF Export", title)
        time.sleep(1.0)  # the frame paints its document
        shown = s.screenshot(os.path.join(shots, "export-panel.png"), ["#export-title", ".export__summary"])
        check("the panel screenshot shows its text", all(ok for _, ok in shown), shown)

        out = os.path.join(home, "Exports")
        os.makedirs(out)

        # ---- PDF on A4 and on US Letter -----------------------------------------------------------
        for paper, want, name in [("a4", "(A4)", "a4.pdf"), ("us-letter", "(letter)", "letter.pdf")]:
            set_select(s, "#export-paper", paper)
            path = os.path.join(out, name)
            state = export(s, path)
            check(f"the {paper} PDF export reports it saved", state and state[0] == "saved", state)
            info = pdfinfo(path) if os.path.exists(path) else {}
            pages = int(info.get("Pages", "0") or 0)
            check(f"the {paper} PDF has pages", pages >= 1, info)
            check(f"the {paper} PDF has the page size of its page rule", want in info.get("Page size", ""), info.get("Page size"))
            check(f"the panel counts the {paper} PDF's pages", state and f"pages: {pages}" in state[1], state)
            if os.path.exists(path):
                subprocess.run(["pdftoppm", "-r", "60", "-png", "-f", "1", "-l", "2", path, os.path.join(shots, f"pdf-{paper}")],
                               timeout=60, check=False)
        fonts = subprocess.run(["pdffonts", os.path.join(out, "a4.pdf")], capture_output=True, text=True, timeout=30).stdout
        check("the PDF embeds a CJK font", "WenQuanYi" in fonts or "CJK" in fonts or "Han" in fonts, fonts)
        text = subprocess.run(["pdftotext", os.path.join(out, "a4.pdf"), "-"], capture_output=True, text=True, timeout=30).stdout
        check("the PDF carries the CJK text, the table and the code", all(w in text for w in ("季度报告", "草稿", "greet")), text[:300])
        images = subprocess.run(["pdfimages", "-list", os.path.join(out, "a4.pdf")], capture_output=True, text=True, timeout=30).stdout
        check("the PDF holds the note's image", any(line.split()[3:5] == ["240", "120"] for line in images.splitlines()[2:] if len(line.split()) > 4), images)

        # ---- DOCX -------------------------------------------------------------------------------
        s.click("#export-format-docx")
        s.wait_text("#export-title", lambda t: t == "DOCX Export")
        set_select(s, "#export-paper", "a4")
        docx = os.path.join(out, "note.docx")
        state = export(s, docx)
        check("the DOCX export reports it saved", state and state[0] == "saved", state)
        try:
            with zipfile.ZipFile(docx) as z:
                names = z.namelist()
                xml = z.read("word/document.xml").decode("utf-8")
                core = z.read("docProps/core.xml").decode("utf-8")
            check("the DOCX holds its parts and the image", "[Content_Types].xml" in names and any(n.startswith("word/media/") for n in names), names)
            check("the DOCX text has the CJK heading and paragraph", "季度报告" in xml and "这是一段中文正文" in xml)
            check("the DOCX has the table, math, code and image", all(t in xml for t in ("<w:tbl>", "<m:oMath>", "def greet(name):", "<w:drawing>")))
            check("the DOCX page is A4", '<w:pgSz w:w="11906" w:h="16838"' in xml)
            check("the DOCX names its title", "季度报告：Export check" in core, core[:200])
        except (OSError, zipfile.BadZipFile, KeyError) as e:
            check("the DOCX opens as a ZIP", False, e)

        # ---- failures that leave the existing file alone ---------------------------------------------
        before = read(docx)
        lock = os.path.join(out, ".~lock.note.docx#")
        with open(lock, "w") as f:
            f.write("someone,host,/home/someone;26.12.2026 10:00;")
        state = export(s, docx)
        check("an export onto a file open elsewhere fails with a clear error", state and state[0] == "failed" and "其他程序" in state[1], state)
        check("the file open elsewhere is untouched", read(docx) == before)
        os.remove(lock)
        shown = s.screenshot(os.path.join(shots, "export-failed.png"), ["#export-status"])
        check("the failure shows in the panel", all(ok for _, ok in shown), shown)

        os.makedirs(readonly)
        kept = os.path.join(readonly, "note.pdf")
        with open(kept, "wb") as f:
            f.write(b"old contents")
        os.chmod(readonly, 0o555)
        if os.geteuid() == 0:  # root writes through mode bits; the immutable flag stops it
            subprocess.run(["chattr", "+i", readonly], check=False, timeout=10)
        s.click("#export-format-pdf")
        state = export(s, kept)
        check("an export into a read-only folder fails with a clear error", state and state[0] == "failed" and "Export failed:" in state[1], state)
        check("the file in the read-only folder is untouched", read(kept) == b"old contents")
        state = export(s, None)
        check("a cancelled dialog answers cancelled", state and state[0] == "cancelled", state)

        # ---- a long note is printed whole -----------------------------------------------------------
        s.click(".export__close")
        long_note = os.path.join(notes, "Long.md")
        with open(long_note, "w", encoding="utf-8") as f:
            f.write("# Long\n\n" + "".join(f"## Part {i}\n\n" + "A sentence that fills the page. " * 60 + "\n\n" for i in range(1, 41)))
        row = f'#file-tree [data-path="{long_note}"]'
        if not s.wait_present(row, 15):
            raise AssertionError("the long note does not show in the tree")
        s.click(row)
        s.wait_text("#editor-file-name", lambda t: t == "Long", 15)
        s.click("#editor-commands")
        s.click("#editor-export")
        s.wait_present('#export-preview[data-state="ready"]', 30)
        long_pdf = os.path.join(out, "long.pdf")
        state = export(s, long_pdf)
        pages = int(pdfinfo(long_pdf).get("Pages", "0") or 0) if os.path.exists(long_pdf) else 0
        last = subprocess.run(["pdftotext", "-f", str(pages), "-l", str(pages), long_pdf, "-"], capture_output=True, text=True,
                              timeout=30).stdout if pages else ""
        check("a long note is printed whole", state and state[0] == "saved" and pages >= 20 and "Part 40" in last, (state, pages, last[-120:]))
    except Exception as e:  # a step that could not run fails the test
        check("the scenario ran to the end", False, repr(e))
        if s:
            try:
                s.screenshot(os.path.join(shots, "export-error.png"), [])
            except Exception:
                pass
    finally:
        if os.path.isdir(readonly) and os.geteuid() == 0:
            subprocess.run(["chattr", "-i", readonly], check=False, timeout=10)
        if os.path.isdir(readonly):
            os.chmod(readonly, 0o755)
        if s:
            s.close()
        stop_driver(driver)
    failures = report("e2e export", checks, shots)
    if not failures:
        shutil.rmtree(home, ignore_errors=True)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
