#!/usr/bin/env python3
"""End-to-end test of present mode, the exports, share links and the Gamma panel.

Run under xvfb-run and dbus-run-session:  e2e_decks_present.py APP NODE STANDIN_MAIN SHOT_DIR
Starts the real executable with --automation on a temporary home folder against the
cloud stand-in, creates a Vault with a sealed private folder, and writes a deck mixing
native, template and generated slides that also names a private image and an image
outside the Vault:
- the capture library reads a painted slide (its shadow root) and its canvas stays readable;
- present mode: keys, speaker notes, the timer, the black screen, typed slide numbers;
- the HTML page in SARVOKETRA_Prism/, opened in headless Chromium with no network:
  each slide shown alone, generated designs scaled to the window;
- the PDF (pdfinfo: one page of about 960 by 540 points per slide; pdftoppm renders it);
- the PPTX (its XML: slides, author, notes, text, images);
- share, then update: the slug and the address stay, the three fields are written once;
- the private and the outside image are in no export, and no request to the stand-in
  (share uploads, /gamma/forge, /gamma/status) carries the private folder's canaries;
- the Gamma panel: a forge frames a good link and no bad one, a timeout is polled to
  its link without a history entry, the history lists the results; the presentation
  service's origin (a stand-in on localhost with a test certificate) paints inside the
  frame without the program's bridge, and a frame on any other address stays refused;
- present mode plays a video slide's player from the video service's host (the same stand-in).
"""
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import zipfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from deck_fixtures import front_matter, mixed_deck, picture, write_pictures  # noqa: E402
from e2e_cloud import Standin  # noqa: E402
from e2e_webdriver import Session, element_rect, isolated_home, png_rows, report, request, start_driver, stop_driver  # noqa: E402

DECKS = "window.__sarvoketra_testDecks"
OPEN = f"const done = arguments[1]; {DECKS}.open(arguments[0]).then(done, (e) => done({{error: String(e)}}));"
PAINTED = f"const done = arguments[0]; {DECKS}.painted(30000).then(done, (e) => done({{error: String(e)}}));"
PROBE = f"const done = arguments[0]; {DECKS}.probeCapture().then(done, (e) => done({{ok: false, error: String(e)}}));"
SEAL = f"const done = arguments[2]; {DECKS}.sealFolder(arguments[0], arguments[1]).then(done, (e) => done('error: ' + e));"
GAMMA = f"const done = arguments[2]; {DECKS}.gammaSetup(arguments[0], arguments[1]).then(done, (e) => done('error: ' + e));"
PRESENT_STATE = """
const p = document.querySelector('#prism-present');
if (!p) return null;
const q = (s) => { const e = document.querySelector(s); return e ? e.textContent : null; };
const surface = p.querySelector('[data-prism-surface]');
return {slide: Number(p.dataset.slide), counter: q('#prism-present-counter'), timer: q('#prism-present-timer'),
        notes: q('#prism-present-notes'), black: !!document.querySelector('#prism-present-black'), digits: q('#prism-present-digits'),
        painted: !!(surface && surface.shadowRoot && surface.shadowRoot.querySelector('.prism-box > *')),
        fullscreen: !!document.fullscreenElement, cursor: getComputedStyle(p).cursor};
"""
DISPATCH = "window.dispatchEvent(new KeyboardEvent('keydown', {key: arguments[0], bubbles: true, cancelable: true})); return true;"
KEYS = {"ArrowRight": "\ue014", "ArrowLeft": "\ue012", "Enter": "\ue007", "Escape": "\ue00c", "Home": "\ue011", "End": "\ue010"}

CANARY_TEXT = "CANARY-PRIVATE-7f3a9c"
# The exported page steps through its slides and records what is shown (test copy only).
HARNESS = """<script>(function(){var all=document.querySelectorAll('.slide');var out=[];
for(var k=0;k<all.length;k++){var vis=[];for(var j=0;j<all.length;j++){if(getComputedStyle(all[j]).display!=='none')vis.push(j);}
var g=vis.length?all[vis[0]].querySelector('.prism-generative'):null;var r=g?g.getBoundingClientRect():null;
out.push({visible:vis,generated:!!g,transform:g?g.style.transform:'',width:r?Math.round(r.width):0,height:r?Math.round(r.height):0,
left:r?Math.round(r.left):0,top:r?Math.round(r.top):0,vw:innerWidth,vh:innerHeight,counter:document.querySelector('.counter').textContent});
document.dispatchEvent(new KeyboardEvent('keydown',{key:'ArrowRight'}));}
var pre=document.createElement('pre');pre.id='harness';pre.textContent=JSON.stringify(out);document.body.appendChild(pre);})();</script>"""
SHOW = "<script>(function(){for(var k=0;k<%d;k++)document.dispatchEvent(new KeyboardEvent('keydown',{key:'ArrowRight'}));})();</script>"


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb" if isinstance(data, bytes) else "w", **({} if isinstance(data, bytes) else {"encoding": "utf-8"})) as f:
        f.write(data)


def key(s, name):
    """A real key press through the driver's actions; a dispatched event where they are missing."""
    value = KEYS.get(name, name)
    try:
        request(s.port, "POST", f"/session/{s.sid}/actions",
                {"actions": [{"type": "key", "id": "kb", "actions": [{"type": "keyDown", "value": value}, {"type": "keyUp", "value": value}]}]})
        request(s.port, "DELETE", f"/session/{s.sid}/actions")
    except Exception:
        s.run(DISPATCH, name)
    time.sleep(0.15)


def wait(test, limit=20, step=0.2):
    deadline = time.time() + limit
    last = None
    while time.time() < deadline:
        last = test()
        if last:
            return last
        time.sleep(step)
    return last


def chromium(args, work):
    exe = shutil.which("chromium") or shutil.which("chromium-browser")
    if not exe:
        return None
    base = [exe, "--headless=new", "--disable-gpu", "--no-first-run", "--disable-background-networking", "--disable-component-update",
            "--disable-sync", "--disable-extensions", "--host-resolver-rules=MAP * ~NOTFOUND", "--proxy-server=127.0.0.1:9",
            f"--user-data-dir={os.path.join(work, 'chromium-profile')}", "--window-size=1280,720", "--hide-scrollbars"]
    if os.geteuid() == 0:
        base.append("--no-sandbox")
    return subprocess.run(base + args, capture_output=True, text=True, timeout=90)


def with_script(html, script):
    return html.replace("</body>", script + "\n</body>", 1)


def main():
    app, node, standin_main, shots = sys.argv[1:5]
    os.makedirs(shots, exist_ok=True)
    home, env = isolated_home("sv-e2e-present-")
    work = tempfile.mkdtemp(prefix="sv-present-work-")
    # The presentation service: the stand-in on localhost over https with a certificate
    # the program trusts for that host in automation mode only; the settings name its host.
    tls = {"key": os.path.join(work, "presentation.key"), "cert": os.path.join(work, "presentation.pem")}
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-subj", "/CN=localhost",
                    "-addext", "subjectAltName=DNS:localhost", "-keyout", tls["key"], "-out", tls["cert"]], check=True, capture_output=True)
    standin = Standin(node, standin_main, presentationTls=tls)
    live_host = standin.info["presentationBase"].split("://", 1)[1]
    env["SARVOKETRA_AUTOMATION_SERVICE_CERT"] = tls["cert"]
    write(os.path.join(home, ".local/share/io.sarvoketra.app/sarvoketra-config.json"), json.dumps({"sarvoketra.gamma.host": live_host, "sarvoketra.prism.videoHosts": {"embed": live_host}}))
    port, driver = start_driver(env)
    s = None
    checks = []
    check = lambda name, ok, detail="": checks.append((name, bool(ok), detail))
    try:
        s = Session(port, app)
        try:
            request(port, "POST", f"/session/{s.sid}/window/rect", {"x": 0, "y": 0, "width": 1920, "height": 1080})
        except Exception as e:
            print(f"resizing the window: {e}")
        s.wait_text(".selector__brand", lambda t: t == "SARVOKETRA")
        vault, opened = s.create_vault(home, "Present")
        check("the new Vault opens", opened)
        s.run("window.__sarvoketra_testCloud.useService(arguments[0], arguments[1]); return true;", standin.url, standin.api_key)

        # ---- the Vault: pictures, notes, a sealed folder with its canaries, a file outside ----
        prism = os.path.join(vault, "SARVOKETRA_Prism")
        pictures = write_pictures(os.path.join(prism, "assets"))
        private = os.path.join(vault, "Private")
        canary_png = picture((255, 0, 255), (0, 255, 0), (255, 255, 0), 64, 36)
        write(os.path.join(private, "canary-private.png"), canary_png)
        write(os.path.join(private, "secret.md"), f"# Secret\n\n{CANARY_TEXT}\n")
        outside_png = picture((0, 255, 255), (255, 0, 0), (0, 0, 255), 64, 40)
        outside = os.path.join(home, "outside", "outside-canary.png")
        write(outside, outside_png)
        write(os.path.join(vault, "Notes", "Quarterly plan.md"), "# Quarterly plan\n\nShip the pilot to twelve stores first.\n")
        sealed = s.run_async(SEAL, vault, private)
        check("the private folder is sealed", sealed is True, sealed)

        deck = os.path.join(prism, "Tour.md")
        text, sidecar = mixed_deck(10, pictures, deck)
        slides = text.split("\n\n---\n\n")
        slides[1] = slides[1] + "\n\n<!-- notes: Welcome everyone and set the scene. -->"
        extra = [
            "<!-- layout: image-right -->\n<!-- image: Private/canary-private.png -->\n# A private picture\n\nThis image stays home.",
            f"<!-- layout: image-left -->\n<!-- image: {outside} -->\n# An outside picture\n\nThis image is not in the Vault.",
            f"<!-- layout: title-hero -->\n<!-- image: {pictures[1]} -->\n# Over the picture\n\nA title and a shade drawn above an image.",
        ]
        text = "\n\n---\n\n".join(slides + extra) + "\n"
        write(deck, text)
        write(deck + ".render.json", sidecar)
        count = 13
        time.sleep(2.0)
        r = s.run_async(OPEN, deck)
        painted = s.run_async(PAINTED)
        check("the deck opens and every slide paints", r.get("ok") and painted.get("painted") == count, {"open": r, "painted": painted})
        for _ in range(40):
            if s.run("return !!Array.from(document.querySelectorAll('#prism-light-table [data-prism-surface]')).find((h) => h.shadowRoot.querySelector('.prism-generative'));"):
                break
            time.sleep(0.25)

        # ---- the capture library on the isolated slide ------------------------------------
        probe = s.run_async(PROBE)
        check("the capture library reads a painted slide and its canvas stays readable", probe.get("ok") and probe.get("inked", 0) > 50, probe)

        # ---- present mode -------------------------------------------------------------------
        s.click("#prism-present-open")
        st = wait(lambda: (lambda v: v if v and v["painted"] else None)(s.run(PRESENT_STATE)))
        check("present mode opens at the current slide with the pointer hidden", st and st["slide"] == 0 and st["counter"] == f"1 / {count}"
              and st["cursor"] == "none", st)
        print(f"full screen granted under Xvfb: {bool(st and st['fullscreen'])}")
        key(s, "ArrowRight")
        key(s, "n")
        key(s, "t")
        time.sleep(1.2)
        st = s.run(PRESENT_STATE)
        check("Right moves on; n shows the notes; t shows a running timer", st["slide"] == 1 and st["counter"] == f"2 / {count}"
              and "Welcome everyone" in (st["notes"] or "") and re.fullmatch(r"00:0[1-9]", st["timer"] or "") is not None, st)
        s.screenshot(os.path.join(shots, "present-notes-timer.png"), ["#prism-present-counter"])
        key(s, "b")
        st = s.run(PRESENT_STATE)
        check("b blacks the screen", st["black"] is True, st)
        s.screenshot(os.path.join(shots, "present-black.png"), [])
        key(s, " ")
        st = s.run(PRESENT_STATE)
        check("Space moves on and ends the black screen", st["slide"] == 2 and st["black"] is False, st)
        key(s, "1")
        key(s, "0")
        st = s.run(PRESENT_STATE)
        check("typed digits show large", st["digits"] == "10", st)
        key(s, "Enter")
        st = s.run(PRESENT_STATE)
        check("1, 0, Enter goes to slide 10", st["slide"] == 9 and st["digits"] is None, st)
        s.screenshot(os.path.join(shots, "present-slide-10.png"), ["#prism-present-counter"])
        key(s, "0")
        key(s, "Enter")
        key(s, "End")
        st = s.run(PRESENT_STATE)
        check("0, Enter does nothing; End goes to the last slide", st["slide"] == count - 1, st)
        key(s, "Escape")
        gone = wait(lambda: s.run(PRESENT_STATE) is None, 5)
        back = s.run(f"return {DECKS} && document.querySelector('#prism-light-table .prism-table__cell--current') ? document.querySelector('#prism-light-table .prism-table__cell--current').dataset.slideIndex : null;")
        check("Escape closes present mode; the editor keeps the slide it ended on", gone and back == str(count - 1), back)

        # ---- HTML export --------------------------------------------------------------------
        s.click("#prism-export-open")
        s.click("#prism-export-html")
        status = s.wait_text("#prism-export-status", lambda t: t.startswith("Exported") or "failed" in t, 60)
        check("the HTML export names its file and how many images it left out", status == "Exported → Mixed_deck_of_10_prism.html (2 images left out)", status)
        html_path = os.path.join(prism, "Mixed_deck_of_10_prism.html")
        html = open(html_path, encoding="utf-8").read() if os.path.exists(html_path) else ""
        check("the page is written into SARVOKETRA_Prism/", len(html) > 10000, len(html))
        b64 = lambda b: __import__("base64").b64encode(b).decode()
        check("the page holds neither the private nor the outside image", b64(canary_png) not in html and b64(outside_png) not in html
              and "canary" not in html.lower() and html.count("data:image/png;base64,") >= 6, html.count("data:image/png;base64,"))
        harness_page = os.path.join(work, "page-harness.html")
        write(harness_page, with_script(html, HARNESS))
        out = chromium(["--virtual-time-budget=5000", "--dump-dom", f"file://{harness_page}"], work)
        steps = []
        if out is not None:
            m = re.search(r'<pre id="harness">(.*?)</pre>', out.stdout, re.S)
            steps = json.loads(m.group(1).replace("&quot;", '"').replace("&amp;", "&")) if m else []
        alone = len(steps) == count and all(st["visible"] == [i] and st["counter"] == f"{i + 1} / {count}" for i, st in enumerate(steps))
        check("in Chromium with no network each slide shows alone", alone, steps[:3] or (out.stderr[-500:] if out else "no chromium"))
        gen = [st for st in steps if st["generated"]]
        fits = lambda st: (lambda k: abs(st["width"] - 1920 * k) <= 2 and abs(st["height"] - 1080 * k) <= 2
                           and abs(st["left"] + st["width"] / 2 - st["vw"] / 2) <= 2 and abs(st["top"] + st["height"] / 2 - st["vh"] / 2) <= 2)(min(st["vw"] / 1920, st["vh"] / 1080))
        check("generated slides are scaled to the window and centred", len(gen) == 2 and all(fits(st) for st in gen), gen)
        for k, name in ((0, "html-slide-1.png"), (4, "html-slide-5-generated.png"), (3, "html-slide-4-template.png")):
            page = os.path.join(work, f"page-{k}.html")
            write(page, with_script(html, SHOW % k))
            chromium(["--virtual-time-budget=3000", f"--screenshot={os.path.join(shots, name)}", f"file://{page}"], work)
        check("Chromium's screenshots of the page are saved", all(os.path.exists(os.path.join(shots, n)) for n in ("html-slide-1.png", "html-slide-5-generated.png")))
        # The charts are pictures drawn at export time: the page draws them with no script or library.
        teal = 0
        generated_shot = os.path.join(shots, "html-slide-5-generated.png")
        if os.path.exists(generated_shot):
            with open(generated_shot, "rb") as f:
                data = f.read()
            height = __import__("struct").unpack(">I", data[20:24])[0]
            width, channels, rows = png_rows(data, height)
            near = lambda px, want: all(abs(a - b) <= 24 for a, b in zip(px, want))
            teal = sum(1 for line in rows for x in range(0, width, 2) if near(line[x * channels:x * channels + 3], (0x4F, 0xD1, 0xC5)))
        check("the page shows the generated slides' charts as pictures", "<canvas" not in html and html.count("data-prism-chart-picture") == 2 and teal > 500,
              {"canvas": html.count("<canvas"), "pictures": html.count("data-prism-chart-picture"), "teal": teal})

        # ---- PDF export ---------------------------------------------------------------------
        out_dir = os.path.join(home, "Exports")
        os.makedirs(out_dir, exist_ok=True)
        pdf = os.path.join(out_dir, "Tour deck.pdf")
        s.run("window.__errs = []; const e = console.error; console.error = (...a) => { window.__errs.push(a.map(String).join(' ')); e(...a); }; return true;")
        s.answer_dialog(pdf)
        s.click("#prism-export-pdf")
        status = s.wait_text("#prism-export-status", lambda t: t.startswith("PDF saved") or "failed" in t, 150)
        check("the PDF is saved where the dialog said", status.startswith("PDF saved to:") and pdf in status and os.path.exists(pdf), [status, s.run("return window.__errs;")])
        info = subprocess.run(["pdfinfo", pdf], capture_output=True, text=True).stdout if os.path.exists(pdf) else ""
        pages = re.search(r"Pages:\s+(\d+)", info)
        size = re.search(r"Page size:\s+([\d.]+) x ([\d.]+) pts", info)
        check("pdfinfo: one page per slide of about 960 by 540 points", pages and int(pages.group(1)) == count and size
              and abs(float(size.group(1)) - 960) < 2 and abs(float(size.group(2)) - 540) < 2, info)
        if os.path.exists(pdf):
            subprocess.run(["pdftoppm", "-png", "-r", "48", pdf, os.path.join(shots, "pdf-page")], capture_output=True)
        rendered = sorted(n for n in os.listdir(shots) if n.startswith("pdf-page"))
        check("pdftoppm renders the pages", len(rendered) == count, rendered)

        # ---- PPTX export --------------------------------------------------------------------
        pptx = os.path.join(out_dir, "Tour deck.pptx")
        s.answer_dialog(pptx)
        s.click("#prism-export-pptx")
        status = s.wait_text("#prism-export-status", lambda t: t.startswith("PPTX saved") or "failed" in t, 120)
        check("the PPTX is saved where the dialog said", status.startswith("PPTX saved to:") and os.path.exists(pptx), status)
        if os.path.exists(pptx):
            z = zipfile.ZipFile(pptx)
            names = z.namelist()
            slide_xml = [n for n in names if re.fullmatch(r"ppt/slides/slide\d+\.xml", n)]
            core = z.read("docProps/core.xml").decode()
            allx = "".join(z.read(n).decode(errors="replace") for n in names if n.endswith(".xml"))
            media = [z.read(n) for n in names if n.startswith("ppt/media/") and not n.endswith("/")]
            check("the PPTX has a slide per slide, the default author and the deck title", len(slide_xml) == count
                  and "<dc:creator>SARVOKETRA Vized</dc:creator>" in core and "Mixed deck of 10" in core, (len(slide_xml), core[:300]))
            check("its text is editable text and its notes are kept", "<a:t>A private picture</a:t>" in allx
                  and "Welcome everyone and set the scene." in allx, "")
            check("its images are embedded, without the private or the outside one", len(media) >= 5
                  and all(m != canary_png and m != outside_png for m in media), len(media))
            lo = shutil.which("libreoffice") or shutil.which("soffice")
            if lo:
                subprocess.run([lo, "--headless", "--convert-to", "pdf", "--outdir", work, pptx], capture_output=True, timeout=120)
                conv = os.path.join(work, "Tour deck.pdf")
                if os.path.exists(conv):
                    subprocess.run(["pdftoppm", "-png", "-r", "40", "-f", "1", "-l", "4", conv, os.path.join(shots, "pptx-page")], capture_output=True)
            else:
                print("libreoffice is not installed: the PPTX is checked by its XML only")

        # ---- share, then update -------------------------------------------------------------
        s.run("document.querySelector('#prism-share').scrollIntoView(); return true;")
        label = s.text("#prism-share")
        s.click("#prism-share")
        link = s.wait_text("#prism-share-link code", lambda t: t.startswith("https://"), 60)
        first = wait(lambda: (lambda t: t if "share_slug:" in t else None)(open(deck, encoding="utf-8").read()), 10) or open(deck, encoding="utf-8").read()
        uploads = [x for x in standin.log() if x["url"] == "/api/prism/share/upload"]
        body1 = json.loads(uploads[-1]["body"]) if uploads else {}
        check("a first share uploads the page under a new slug", label == "Generate Share Link" and body1.get("slug", "").startswith("mixed-deck-of-10-")
              and body1.get("slide_count") == count and body1.get("theme") == "dusk" and link == f"https://share.standin.test/p/{body1.get('slug')}",
              {"label": label, "link": link, "slug": body1.get("slug")})
        check("the deck records the link", f"share_slug: '{body1.get('slug')}'" in first and "share_url: 'https://share.standin.test/p/" in first, first[:400])
        wait(lambda: s.text("#prism-share") == "Update Share Link", 5)
        label = s.text("#prism-share")
        s.click("#prism-share")
        link2 = s.wait_text("#prism-share-link code", lambda t: "?v=" in t, 60)
        time.sleep(0.5)
        second = open(deck, encoding="utf-8").read()
        uploads = [x for x in standin.log() if x["url"] == "/api/prism/share/upload"]
        body2 = json.loads(uploads[-1]["body"]) if uploads else {}
        check("an update keeps the slug and the address", label == "Update Share Link" and len(uploads) == 2 and body2.get("slug") == body1.get("slug")
              and link2.startswith(link + "?v="), {"label": label, "link": link2})
        check("the three share fields are written once each", all(len(re.findall(rf"^{k}: '", second, re.M)) == 1 for k in ("share_url", "share_slug", "shared_at")),
              [l for l in second.splitlines() if l.startswith("share")])
        check("the uploads embed neither the private nor the outside image", all(b64(canary_png) not in x["body"] and b64(outside_png) not in x["body"] for x in uploads))
        s.screenshot(os.path.join(shots, "export-share.png"), ["#prism-export-pop h3"])

        # ---- Gamma ----------------------------------------------------------------------------
        s.run_async(GAMMA, "gamma.standin.test", 50)
        s.click("#prism-back")
        s.click("#open-gamma-panel")
        check("the panel switcher shows the Gamma panel", s.wait_present("#gamma-panel"))
        s.click("#gamma-add-file")
        s.type("#gamma-search input", "plan")
        listed = wait(lambda: s.run("return Array.from(document.querySelectorAll('#gamma-search li button')).map((b) => b.textContent);"), 10) or []
        s.run("document.querySelector('#gamma-search input').value = ''; return true;")
        s.type("#gamma-search input", "secret")
        time.sleep(0.3)
        private_listed = s.run("return Array.from(document.querySelectorAll('#gamma-search li button')).map((b) => b.textContent);")
        check("the file search lists notes but no private note", any("Quarterly plan" in t for t in listed) and private_listed == [], {"plan": listed, "secret": private_listed})
        s.run("document.querySelector('#gamma-search input').value = ''; return true;")
        s.type("#gamma-search input", "plan")
        time.sleep(0.3)
        s.click("#gamma-search li button")
        key(s, "Escape")
        s.type("#gamma-instruction", "Quarterly review for the board")
        s.click("#gamma-forge")
        frame = wait(lambda: s.run("const f = document.querySelector('#gamma-frame'); return f ? f.getAttribute('src') : null;"), 30)
        check("a forge frames the good link", frame == "https://gamma.standin.test/embed/abc123", frame)
        forge_bodies = [json.loads(x["body"]) for x in standin.log() if x["url"] == "/gamma/forge"]
        check("the forge request carries the note, the controls and the language", forge_bodies and "### Quarterly plan\n" in forge_bodies[-1]["content"]
              and forge_bodies[-1]["slides"] == 10 and forge_bodies[-1]["imageRatio"] == 0.5 and forge_bodies[-1]["mode"] == "deep"
              and forge_bodies[-1]["output_language"] == "cn", forge_bodies[-1] if forge_bodies else None)
        s.run("const t = document.querySelector('#gamma-instruction'); t.focus(); t.select(); return true;")
        s.type("#gamma-instruction", "badlink deck")
        s.click("#gamma-forge")
        wait(lambda: len([x for x in standin.log() if x["url"] == "/gamma/forge"]) >= 2 and not s.run("return document.querySelector('#gamma-forge').disabled;"), 20)
        bad = s.run("return {frame: !!document.querySelector('#gamma-frame'), open: !!document.querySelector('#gamma-open')};")
        check("a link on another host is neither framed nor offered to open", bad == {"frame": False, "open": False}, bad)
        s.run("const t = document.querySelector('#gamma-instruction'); t.focus(); t.select(); return true;")
        s.type("#gamma-instruction", "timeout please")
        s.click("#gamma-forge")
        polled = wait(lambda: s.run("const f = document.querySelector('#gamma-frame'); return f ? f.getAttribute('src') : null;"), 30)
        check("a timeout is polled to its link", polled == "https://gamma.standin.test/deck/gen-slow-1"
              and any(x["url"] == "/gamma/status/gen-slow-1" for x in standin.log()), polled)
        s.click("#gamma-history-toggle")
        items = wait(lambda: s.run("return Array.from(document.querySelectorAll('#gamma-history .gamma-history__item')).map((b) => b.textContent);"), 5) or []
        check("the history lists the two finished forges, newest first, and not the polled one", len(items) == 2 and items[0].startswith("badlink deck")
              and items[1].startswith("Quarterly review for the board") and "10 slides · deep" in items[1], items)
        s.screenshot(os.path.join(shots, "gamma-history.png"), ["#gamma-panel .gamma-panel__title"])
        hist_path = os.path.join(vault, "SARVOKETRA_Gamma", "gamma-history.json")
        state_path = os.path.join(vault, "SARVOKETRA_Gamma", "gamma-state.json")
        wait(lambda: os.path.exists(state_path) and "gen-slow-1" in open(state_path, encoding="utf-8").read(), 5)
        hist = json.load(open(hist_path, encoding="utf-8")) if os.path.exists(hist_path) else []
        state = json.load(open(state_path, encoding="utf-8")) if os.path.exists(state_path) else {}
        check("the history and state files are written", len(hist) == 2 and state.get("currentGammaUrl") == "https://gamma.standin.test/deck/gen-slow-1"
              and state.get("selectedFiles") == [os.path.join(vault, "Notes", "Quarterly plan.md")], {"history": len(hist), "state": state})
        key(s, "Escape")
        s.screenshot(os.path.join(shots, "gamma-panel.png"), ["#gamma-panel .gamma-panel__title"])

        # ---- the embedded presentation: the service's own origin paints, nothing else loads ----
        s.run("window.__svPresentation = []; window.addEventListener('message', (e) => { if (e.data && e.data.type === 'standin-presentation')"
              " window.__svPresentation.push(Object.assign({origin: e.origin}, e.data)); }); return true;")
        s.run_async(GAMMA, live_host, 50)
        s.run("const t = document.querySelector('#gamma-instruction'); t.focus(); t.select(); return true;")
        s.type("#gamma-instruction", "live presentation")
        s.click("#gamma-forge")
        live = standin.info["presentationBase"] + "/embed/live-1"
        framed = wait(lambda: s.run("const f = document.querySelector('#gamma-frame'); return f ? f.getAttribute('src') : null;") == live, 30)
        said = wait(lambda: s.run("return window.__svPresentation.length ? window.__svPresentation[0] : null;"), 30) or {}
        time.sleep(1.0)
        shot = os.path.join(shots, "gamma-embedded.png")
        s.screenshot(shot, ["#gamma-panel .gamma-panel__title"])
        rect = element_rect(s.port, s.sid, "#gamma-frame")
        scale = s.run("return window.devicePixelRatio;")
        with open(shot, "rb") as f:
            width, channels, rows = png_rows(f.read(), int((rect["y"] + rect["height"]) * scale))
        x0, x1 = int(rect["x"] * scale), min(width, int((rect["x"] + rect["width"]) * scale))
        inside = [line[x * channels:x * channels + 3] for line in rows[int(rect["y"] * scale):] for x in range(x0, x1, 4)]
        painted = sum(1 for r, g, b in inside if r > g + 40 and b > g + 30)  # the page's violet-to-pink ground
        check("the presentation service's page paints inside the frame", framed and inside and painted > 0.6 * len(inside),
              {"framed": framed, "painted": painted, "sampled": len(inside)})
        check("the framed page reaches neither the bridge nor the window", said.get("origin") == standin.info["presentationBase"]
              and said.get("bridge") is False and said.get("invoke") == "undefined" and said.get("topReadable") is False, said)
        time.sleep(1.0)
        seen = [x["url"] for x in standin.log()]
        top = s.run("return location.href;")
        check("the framed page can move neither the window nor a nested frame elsewhere", top.startswith("app://main/")
              and "/presentation-escaped" not in seen and "/presentation-nested" not in seen, {"top": top, "seen": [u for u in seen if "presentation" in u]})
        s.run("const f = document.createElement('iframe'); f.id = 'sv-foreign'; f.src = arguments[0]; document.body.appendChild(f); return true;",
              standin.url + "/embed/foreign")
        time.sleep(2.0)
        check("a frame on any other address is refused", "/embed/foreign" not in [x["url"] for x in standin.log()])
        s.run("document.querySelector('#sv-foreign').remove(); return true;")

        # ---- present mode's video player: the video service's player host is framed ----------
        video_deck = os.path.join(prism, "Video.md")
        write(video_deck, front_matter("Video deck", "dusk") + "<!-- layout: image-right -->\n<!-- video: https://www.youtube.com/watch?v=vidABCDE_01 -->\n"
              "# A video slide\n\nThe player comes from the video service.\n\n---\n\n# After the video\n\nText only.\n")
        time.sleep(1.0)
        r = s.run_async(OPEN, video_deck)
        s.run("window.__svPresentation = []; return true;")
        s.click("#prism-present-open")
        heard = wait(lambda: s.run("return window.__svPresentation.find((m) => m.id === 'vidABCDE_01') || null;"), 30) or {}
        time.sleep(1.0)
        shot = os.path.join(shots, "present-video.png")
        s.screenshot(shot, [])
        rect = s.run("const h = document.querySelector('#prism-present [data-prism-surface]'); const f = h && h.shadowRoot.querySelector('iframe');"
                     " if (!f) return null; const b = f.getBoundingClientRect(); return {x: b.x, y: b.y, width: b.width, height: b.height};")
        painted, sampled = 0, 0
        if rect and rect["width"] > 0:
            with open(shot, "rb") as f:
                width, channels, rows = png_rows(f.read(), int((rect["y"] + rect["height"]) * scale))
            x0, x1 = int(rect["x"] * scale), min(width, int((rect["x"] + rect["width"]) * scale))
            inside = [line[x * channels:x * channels + 3] for line in rows[int(rect["y"] * scale):] for x in range(x0, x1, 4)]
            painted, sampled = sum(1 for r_, g, b in inside if r_ > g + 40 and b > g + 30), len(inside)
        check("present mode plays the video slide's player from the video service", r.get("ok") and heard.get("origin") == standin.info["presentationBase"]
              and heard.get("bridge") is False and sampled and painted > 0.6 * sampled, {"heard": heard, "painted": painted, "sampled": sampled})
        key(s, "Escape")
        wait(lambda: s.run(PRESENT_STATE) is None, 5)

        # ---- the privacy canary -------------------------------------------------------------
        recorded = standin.control("/__standin/log")
        text_all = "\n".join(f"{x['url']}\n{x['body']}" for x in recorded)
        routes = {x["url"].split("?")[0] for x in recorded}
        check("share uploads, forges and status polls were made", {"/api/prism/share/upload", "/gamma/forge", "/gamma/status/gen-slow-1"} <= routes, sorted(routes)[:20])
        # The deck's own text names the private picture (and the index drive may send that text on);
        # the picture's bytes, the private note's text and any name of it in a share or forge must never leave.
        ours = "\n".join(f"{x['url']}\n{x['body']}" for x in recorded if x["url"].startswith(("/api/prism/share/", "/gamma/")))
        leaks = [w for w in (CANARY_TEXT, b64(canary_png), b64(outside_png)) if w in text_all] + [w for w in ("canary-private", "secret.md", "Private/") if w in ours]
        check("no request carries the private folder's canaries", leaks == [], leaks)
    except Exception as e:  # a failed step is a failed check, and the rest is still reported
        import traceback
        traceback.print_exc()
        check("the run finished", False, repr(e))
    finally:
        if s:
            s.close()
        stop_driver(driver)
        standin.close()
        shutil.rmtree(work, ignore_errors=True)
    return 1 if report("e2e_decks_present", checks, shots) else 0


if __name__ == "__main__":
    sys.exit(main())
