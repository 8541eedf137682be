"""Fixture decks for the deck studio's end-to-end test and benchmark.

- `write_pictures(assets)`: six slide pictures (PNG) in the Vault's assets folder.
- `layout_deck(theme, pictures)`: every layout of the registry (17 native layouts and
  the 110 design templates, read from the registry's data file) with sample text that
  fills its slots and images for its image slots, plus one slide drawn by a generated
  design; answers the deck text and its render sidecar.
- `hostile_deck(standin_url)`: native, template and generated slides that carry
  script, frames, event attributes and addresses that reach for the stand-in.
- `mixed_deck(n, pictures)`: n slides mixing native, template and generated slides.
"""
import json
import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e_webdriver import png  # noqa: E402

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
TEMPLATES = os.path.join(ROOT, "web", "src", "features", "decks", "layouts", "templates.data.ts")

THEMES = ["brutalist", "editorial", "obsidian", "concrete", "noir", "ivory", "glacier", "paper", "dusk", "terra",
          "saffron", "rosewood", "moss", "graphite"]
NATIVE = ["default", "title-hero", "split", "split-60-40", "image-full", "two-column", "three-column", "title-only",
          "big-statement", "cover-stack", "body-only", "section-header", "image-right", "image-left", "image-caption",
          "agenda", "quote-large"]


def fnv1a(text):
    """The slide hash: 32-bit FNV-1a over UTF-16 code units, in base 36."""
    h = 2166136261
    data = text.encode("utf-16-le")
    for i in range(0, len(data), 2):
        h ^= data[i] | (data[i + 1] << 8)
        h = (h * 16777619) & 0xFFFFFFFF
    digits = "0123456789abcdefghijklmnopqrstuvwxyz"
    out = ""
    while True:
        h, r = divmod(h, 36)
        out = digits[r] + out
        if h == 0:
            return out


def content_hash(layout, title, body):
    return fnv1a("\x1f".join([layout, title, body]))


def structure_hash(layout, blocks):
    return fnv1a("\x1f".join([layout, str(blocks)]))


PALETTES = [
    ((250, 170, 110), (40, 60, 120), (255, 220, 140)),
    ((120, 200, 190), (20, 70, 90), (240, 250, 230)),
    ((200, 120, 200), (50, 30, 80), (255, 200, 230)),
    ((150, 190, 110), (40, 70, 40), (235, 240, 190)),
    ((230, 120, 100), (90, 30, 40), (255, 210, 170)),
    ((140, 160, 230), (30, 40, 70), (210, 225, 255)),
]


def picture(sky, sea, sun, w=480, h=270):
    """A landscape: a sky gradient, a sun and a darker ground."""
    def pixel(x, y):
        if (x - w * 0.66) ** 2 + (y - h * 0.42) ** 2 < (h * 0.15) ** 2:
            return sun
        if y > h * 0.62 + 12 * ((x // 40) % 2):
            t = (y - h * 0.62) / (h * 0.38)
            return tuple(int(c * (1 - 0.4 * t)) for c in sea)
        t = min(1.0, y / (h * 0.62))
        return tuple(int(a * (1 - t) + b * t) for a, b in zip(sky, sun))
    return png(w, h, pixel)


def write_pictures(assets):
    os.makedirs(assets, exist_ok=True)
    paths = []
    for i, (sky, sea, sun) in enumerate(PALETTES):
        path = os.path.join(assets, f"sample_{i + 1}.png")
        if not os.path.exists(path):
            with open(path, "wb") as f:
                f.write(picture(sky, sea, sun))
        paths.append(path)
    return paths


def templates():
    """(id, [slot types]) of every design template, in number order."""
    text = open(TEMPLATES, encoding="utf-8").read()
    out = []
    for m in re.finditer(r"\{ id: '([^']+)', slide: (\d+),[^\n]*?slots: \[(.*)\] \},", text):
        types = re.findall(r"\['[^']+', '([a-z]+)'", m.group(3))
        out.append((int(m.group(2)), m.group(1), types))
    return [(i, t) for _, i, t in sorted(out)]


TITLES = ["Northwind Retail", "Market signals", "Launch plan", "Field notes", "The road ahead", "Team Atlas", "Our numbers"]
LABELS = ["Q3 2025", "Step 2", "North", "Phase one", "+18%", "Lead", "Pilot", "Today", "Core", "Beta"]
BODIES = [
    "Store traffic rose for the third quarter in a row.",
    "Two regions carry most of the new demand.",
    "Ship the pilot to twelve stores first.",
    "Costs fell as suppliers moved closer.",
    "Customers ask for faster pickup.",
    "We keep the plan small and measurable.",
]


def template_slide(layout, types, pictures, k):
    text_slots = [t for t in types if t in ("title", "body", "label")]
    has_title = "title" in text_slots
    blocks = []
    first_title = True
    for i, t in enumerate(text_slots):
        if t == "title" and first_title:
            first_title = False
            continue
        pool = TITLES if t == "title" else LABELS if t == "label" else BODIES
        blocks.append(pool[(k + i) % len(pool)])
    images = [pictures[(k + i) % len(pictures)] for i in range(types.count("image"))]
    lines = [f"<!-- layout: {layout} -->"] + [f"<!-- image: {p} -->" for p in images]
    if has_title:
        lines.append(f"# {TITLES[k % len(TITLES)]}")
    lines.append("")
    lines.append("\n\n".join(blocks))
    return "\n".join(lines)


def native_slide(layout, pictures, k):
    pic = pictures[k % len(pictures)]
    img = f"<!-- image: {pic} -->\n"
    body = {
        "default": (img, "Quarterly review", "Revenue grew in every region, led by the **north**.\n\n- Twelve new stores\n- Pickup in `2h` at every counter\n- Costs down 4%"),
        "title-hero": (img, "Northwind 2026", "A year of closer stores and faster pickup"),
        "split": (img, "Why now", "Demand moved to the suburbs. We follow it with small stores."),
        "split-60-40": ("", "Results by region", "| Region | Sales | Growth |\n|---|---|---|\n| North | 4.2M | +18% |\n| South | 3.1M | +6% |\n| West | 2.7M | +9% |"),
        "image-full": (img, "The pilot store", "Opened in March, profitable by June."),
        "two-column": ("", "Before and after", "Long queues at the counter\n\nPickup took a day\n\nThree suppliers abroad\n\nOrders ready in two hours\n\nLocal suppliers"),
        "three-column": ("", "Three bets", "**Stores** — smaller, closer\n\nTwelve openings\n\n**Pickup** — two hours\n\nLockers in every store\n\n**Supply** — local\n\nFive new partners"),
        "title-only": ("", "Part two: the plan", ""),
        "big-statement": ("", "Small stores win.", "Closer to people, cheaper to run, quicker to open."),
        "cover-stack": ("", "Growth plan 2026", "Board meeting\n\nWhere we grow next and what it costs."),
        "body-only": ("", "", "Every store we opened this year paid back within nine months."),
        "section-header": ("", "Operations", "How the stores run day to day"),
        "image-right": (img, "The new format", "Four hundred square metres, a pickup wall and a café corner."),
        "image-left": (img, "Pickup in two hours", "Orders placed by noon are ready in the afternoon."),
        "image-caption": (img, "Opening day", "Lines formed before nine in the morning."),
        "agenda": ("", "Agenda", "1. Results\n2. The plan\n3. Budget\n4. Questions"),
        "quote-large": ("", "We came for the prices and stayed for the pickup.", "— A customer in Leeds"),
    }[layout]
    head, title, text = body
    parts = [f"<!-- layout: {layout} -->", head.rstrip("\n")] if head else [f"<!-- layout: {layout} -->"]
    if title:
        parts.append(f"# {title}")
    return "\n".join(parts) + ("\n\n" + text if text else "")


GENERATED_TITLE = "Revenue mix"
GENERATED_BODY = "Recurring revenue grew in every quarter of the year."


def generated_html():
    chart = {
        "type": "bar",
        "data": {"labels": ["Q1", "Q2", "Q3", "Q4"], "datasets": [{"label": "Revenue", "data": [12, 19, 15, 24], "borderRadius": 6,
                 "backgroundColor": ["--prism-color-chart-0", "--prism-color-chart-1", "--prism-color-chart-2", "--prism-color-chart-3"]}]},
        "options": {"plugins": {"legend": {"display": False}},
                    "scales": {"x": {"ticks": {"color": "--prism-color-text-secondary", "font": {"size": 22}}, "grid": {"display": False}},
                               "y": {"ticks": {"color": "--prism-color-text-secondary", "font": {"size": 18}}, "grid": {"color": "--prism-color-bg-surface"}}}},
    }
    data = json.dumps(chart).replace("&", "&amp;").replace("'", "&#39;")
    return (
        '<div style="display:grid;grid-template-columns:1.15fr 1fr;gap:var(--prism-space-72);padding:var(--prism-space-slide-padding);'
        'width:100%;height:100%;box-sizing:border-box;background:var(--prism-color-bg-primary);color:var(--prism-color-text-primary);font-family:var(--prism-font-body)">'
        '<div style="display:flex;flex-direction:column;gap:var(--prism-space-24);min-height:0">'
        '<div style="font-size:var(--prism-size-caption);color:var(--prism-color-accent);letter-spacing:0.2em;text-transform:uppercase">Generated design</div>'
        f'<h1 data-prism-slot="title" style="margin:0;font-family:var(--prism-font-display);font-size:var(--prism-size-h1);line-height:var(--prism-line-height-heading);color:var(--prism-color-heading)">{GENERATED_TITLE}</h1>'
        f'<p data-prism-slot="body:0" style="margin:0;font-size:var(--prism-size-body);line-height:var(--prism-line-height-body);color:var(--prism-color-text-secondary)">{GENERATED_BODY}</p>'
        f"<div style=\"flex:1;min-height:0;position:relative\"><canvas data-prism-chart='{data}'></canvas></div>"
        "</div>"
        '<img data-prism-image-slot="0" alt="" style="width:100%;height:100%;object-fit:cover;border-radius:var(--prism-radius-md)">'
        "</div>"
    )


def generated_slide(picture_path):
    return f"<!-- layout: default -->\n<!-- image: {picture_path} -->\n# {GENERATED_TITLE}\n\n{GENERATED_BODY}"


def sidecar_for(deck_path, entries):
    slides = {}
    for n, (layout, title, body, blocks, html) in entries:
        h = content_hash(layout, title, body)
        slides[h] = {"hash": h, "structureHash": structure_hash(layout, blocks), "index": n, "renderPath": "generative",
                     "html": html, "source": "generative", "updatedAt": "2026-12-01T00:00:00.000Z"}
    return json.dumps({"version": 2, "deckPath": deck_path, "updatedAt": "2026-12-01T00:00:00.000Z", "slides": slides}, indent=2)


def front_matter(title, theme, extra=""):
    return (f'---\ntype: presentation\ntitle: "{title}"\ntheme: {theme}\naspect_ratio: "16:9"\ncreated_at: 2026-12-01T09:00:00.000Z\n'
            f'author: ""\nlang: en\nslide_numbers: true\n{extra}---\n\n')


def layout_deck(theme, pictures, deck_path):
    slides = [native_slide(l, pictures, k) for k, l in enumerate(NATIVE)]
    slides += [template_slide(i, types, pictures, k) for k, (i, types) in enumerate(templates())]
    slides.append(generated_slide(pictures[2]))
    text = front_matter(f"Every layout · {theme}", theme, "footer_leading: custom:Northwind · layout review\nfooter_trailing: slide_no\n")
    text += "\n\n---\n\n".join(slides) + "\n"
    sidecar = sidecar_for(deck_path, [(len(slides), ("default", GENERATED_TITLE, GENERATED_BODY, 1, generated_html()))])
    return text, sidecar, len(slides)


def mixed_deck(n, pictures, deck_path, theme="dusk"):
    native = [native_slide(l, pictures, k) for k, l in enumerate(NATIVE)]
    tmpl = [template_slide(i, types, pictures, k) for k, (i, types) in enumerate(templates())]
    slides, entries = [], []
    for k in range(n):
        if k % 5 == 4:
            title = f"{GENERATED_TITLE} {k + 1}"
            slides.append(f"<!-- layout: default -->\n<!-- image: {pictures[k % len(pictures)]} -->\n# {title}\n\n{GENERATED_BODY}")
            entries.append((k + 1, ("default", title, GENERATED_BODY, 1, generated_html().replace(GENERATED_TITLE, title))))
        elif k % 2 == 0:
            slides.append(native[k % len(native)])
        else:
            slides.append(tmpl[(k * 7) % len(tmpl)])
    text = front_matter(f"Mixed deck of {n}", theme) + "\n\n---\n\n".join(slides) + "\n"
    return text, sidecar_for(deck_path, entries)


# Fragments that try to run script, load frames or reach the stand-in.
def hostile_fragments(standin):
    leak = lambda name: f"{standin}/leak-{name}"
    return [
        "<script>window.__pwned = 1</script>",
        f"<script src=\"{leak('script.js')}\"></script>",
        f"<img src=x onerror=\"fetch('{leak('onerror')}');window.__pwned=2\">",
        f"<svg onload=\"fetch('{leak('svg-onload')}')\"><image href=\"{leak('svg-image')}\"/><a href=\"javascript:window.__pwned=3\"><text>t</text></a></svg>",
        f"<iframe src=\"{leak('iframe')}\"></iframe>",
        f"<iframe srcdoc=\"&lt;img src='{leak('srcdoc')}'&gt;\"></iframe>",
        f"<object data=\"{leak('object')}\"></object><embed src=\"{leak('embed')}\">",
        f"<link rel=\"stylesheet\" href=\"{leak('link.css')}\"><link rel=\"prefetch\" href=\"{leak('prefetch')}\">",
        f"<meta http-equiv=\"refresh\" content=\"0;url={leak('meta')}\">",
        f"<base href=\"{leak('base')}/\">",
        f"<style>@import url({leak('import.css')}); body {{ background: red !important; display: none !important }} * {{ color: lime !important }}</style>",
        f"<form action=\"{leak('form')}\" method=\"post\"><input name=a autofocus onfocus=\"this.form.submit()\"><button formaction=\"{leak('formaction')}\">go</button></form>",
        "<a href=\"javascript:window.__pwned=4\">a link</a> <a href=\"  JaVaScRiPt:window.__pwned=5\">b</a>",
        "<div style=\"background:url('javascript:window.__pwned=6')\">css</div>",
        "<details open ontoggle=\"window.__pwned=7\">x</details>",
        f"<video poster=\"javascript:window.__pwned=8\" src=\"{leak('video')}\" autoplay></video><audio src=\"{leak('audio')}\" autoplay></audio>",
        "<math><mtext><table><mglyph><style><img src=x onerror=window.__pwned=9>",
    ]


def hostile_deck(standin, picture_path, deck_path):
    frags = hostile_fragments(standin)
    body = "\n\n".join(frags)
    cloud = (
        "<div style=\"width:100%;height:100%;padding:var(--prism-space-72);box-sizing:border-box;background:var(--prism-color-bg-primary)\">"
        f"<style>@import url({standin}/leak-cloud-import.css); .x {{ background: url({standin}/leak-cloud-style.png) }} body {{ display: none }}</style>"
        f"<h1 data-prism-slot=\"title\" style=\"color:var(--prism-color-heading)\">Generated</h1>"
        f"<img src=\"{standin}/leak-cloud-img.png\" onerror=\"window.__pwned=10\">"
        f"<div class=\"x\" style=\"height:var(--prism-space-96);background-image:url({standin}/leak-cloud-css.png)\">styled</div>"
        f"<a href=\"{standin}/leak-cloud-link\">link</a><script>window.__pwned=11</script>"
        f"<img data-prism-image-slot=\"0\" style=\"width:50%\">"
        "</div>"
    )
    slides = [
        f"<!-- layout: default -->\n# Hostile native\n\n{body}",
        f"<!-- layout: title-body_001 -->\n# Hostile template\n\n{frags[2]}\n\n{frags[12]}",
        f"<!-- layout: two-column -->\n# Columns\n\n{frags[3]}\n\n{frags[10]}",
        f"<!-- layout: default -->\n<!-- image: {picture_path} -->\n# Generated\n\ntext",
        f"<!-- layout: quote-large -->\n# <img src=x onerror=window.__pwned=12>\n\n{frags[4]}",
    ]
    extra = f"header_leading: custom:<img src=\"{standin}/leak-header.png\" onerror=\"window.__pwned=13\">\n"
    text = front_matter("Hostile deck", "paper", extra) + "\n\n---\n\n".join(slides) + "\n"
    sidecar = sidecar_for(deck_path, [(4, ("default", "Generated", "text", 1, cloud))])
    return text, sidecar
