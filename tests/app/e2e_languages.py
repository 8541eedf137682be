#!/usr/bin/env python3
"""The interface in each language, in the real window, through WebKitWebDriver.

Run under xvfb-run and dbus-run-session:  e2e_languages.py APP SHOT_DIR
Creates a Vault through the dialog seam with one note, then for English, Simplified
Chinese, Japanese and Korean chooses the language in the settings centre and saves
screenshots of the settings centre, the card home, the workspace with the note open,
the file tree's context menu and the editor's Commands menu. In the other languages no
English word shows outside the product's names and the user's own file names, and in
every language no label is wider than its control.
"""
import os
import shutil
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e_webdriver import Session, isolated_home, report, start_driver, stop_driver  # noqa: E402

LOCALES = ["en", "zh-CN", "ja", "ko"]
SETTINGS_TITLE = {"en": "Settings", "zh-CN": "\u8bbe\u7f6e", "ja": "\u8a2d\u5b9a", "ko": "\uc124\uc815"}

# Words that stay as they are in every language: the product's names, the cards' English
# names (shown beside the translated ones), model names, units, and this run's own files.
NAMES = {
    "Sarvoketra", "SARVOKETRA", "Vavodo", "Dezo", "Dodi", "Rived", "Evor", "Vized", "Raruv", "Ezoza", "Zudavod",
    "Vorir", "Rodod", "Uzori", "Private", "Files", "Module", "Vault", "AI", "API", "HTML", "PDF", "DOCX",
    "Notes", "Plan", "px", "Ctrl", "Zurerar", "Chat", "Deck", "UI", "Prism", "Gemini", "Flash", "Pro", "Claude", "Opus", "Sonnet", "Fable", "Grok", "Deep", "Research",
}
# User content: file and folder names, the note's text, tab titles.
USER_CONTENT = [".settings__id", "#file-tree .tree-row", "#file-tree [data-path]", ".cm-content", ".cm-gutters", "#editor-file-name",
                ".tab", ".tabs", ".files__title", "#sidebar-header", ".library__row", "option"]

NOTE = "# \u8ba1\u5212 \u00b7 \u8a08\u753b \u00b7 \uacc4\ud68d\n\n2026 \u2014 \u4e00\u3001\u4e8c\u3001\u4e09\n\n- \u25cb\n- \u25cb\n"

ENGLISH = r"""
const [scope, names, skip] = arguments;
const root = document.querySelector(scope);
if (!root) return ['no ' + scope];
const allowed = new Set(names);
const shown = (el) => {
  const r = el.getBoundingClientRect();
  if (r.width === 0 || r.height === 0 || r.right <= 0 || r.bottom <= 0 || r.left >= innerWidth || r.top >= innerHeight) return false;
  for (let e = el; e; e = e.parentElement) {
    const st = getComputedStyle(e);
    if (st.visibility === 'hidden' || st.display === 'none' || st.opacity === '0') return false;
  }
  return true;
};
const out = [];
const walk = document.createTreeWalker(root, NodeFilter.SHOW_TEXT);
while (walk.nextNode()) {
  const el = walk.currentNode.parentElement;
  if (!el || skip.some((s) => el.closest(s)) || !shown(el)) continue;
  for (const w of walk.currentNode.textContent.match(/[A-Za-z][A-Za-z']+/g) || [])
    if (!allowed.has(w)) out.push(w + ' <' + (el.id || el.className || el.tagName) + '>');
}
for (const el of root.querySelectorAll('input[placeholder], textarea[placeholder]'))
  if (shown(el)) for (const w of el.placeholder.match(/[A-Za-z][A-Za-z']+/g) || []) if (!allowed.has(w)) out.push(w + ' <placeholder>');
return out;
"""

# A control whose text is wider than the control itself (cut, ellipsized or spilling out).
OVERFLOW = r"""
const [scope, skip] = arguments;
const root = document.querySelector(scope);
if (!root) return ['no ' + scope];
const out = [];
const controls = 'button, [role="menuitem"], .menu__item, .btn, label, select, .card__name, .card__essence, .card__meta, .home__section, .modal__head span, .empty-state__title, .empty-state__body, .seg button, .settings__label';
for (const el of root.querySelectorAll(controls)) {
  if (skip.some((s) => el.closest(s)) || el.querySelector('input, select, textarea')) continue;
  const r = el.getBoundingClientRect();
  if (r.width === 0 || r.height === 0 || r.left >= innerWidth || r.top >= innerHeight) continue;
  if (getComputedStyle(el).overflowX === 'auto' || getComputedStyle(el).overflowX === 'scroll') continue;
  if (el.scrollWidth > el.clientWidth + 1 || el.scrollHeight > el.clientHeight + 2 && getComputedStyle(el).overflowY === 'hidden')
    out.push((el.id || el.className || el.tagName) + ': ' + el.textContent.trim().slice(0, 40) + ' (' + el.scrollWidth + '>' + el.clientWidth + ')');
}
return out;
"""


def set_select(s, css, value):
    s.run("const el = document.querySelector(arguments[0]);"
          " Object.getOwnPropertyDescriptor(HTMLSelectElement.prototype, 'value').set.call(el, arguments[1]);"
          " el.dispatchEvent(new Event('change', { bubbles: true })); return true;", css, value)


def go_home(s):
    if not s.run("return !!document.querySelector('#card-home') && !document.querySelector('.slide--out');"):
        s.click("#sidebar-header > button.icon-btn:first-child")
    if not s.wait_present("#card-home .card"):
        raise AssertionError("the card home does not show")


def look(s, check, shots, name, locale, scope, text_css):
    """Saves the screenshot NAME-LOCALE.png and checks the words and the widths within SCOPE."""
    shown = s.screenshot(os.path.join(shots, f"{name}-{locale}.png"), text_css)
    check(f"the {name} shows its text ({locale})", all(ok for _, ok in shown), shown)
    if locale != "en":
        words = s.run(ENGLISH, scope, sorted(NAMES), USER_CONTENT)
        check(f"the {name} shows no English outside names ({locale})", not words, words)
    wide = s.run(OVERFLOW, scope, USER_CONTENT)
    check(f"no text in the {name} is wider than its control ({locale})", not wide, wide)


def main():
    app, shots = sys.argv[1], sys.argv[2]
    os.makedirs(shots, exist_ok=True)
    home, env = isolated_home("sv-e2e-languages-")
    port, driver = start_driver(env)
    s = None
    checks = []
    check = lambda name, ok, detail="": checks.append((name, bool(ok), detail))
    try:
        s = Session(port, app)
        s.wait_text(".selector__brand", lambda t: t == "SARVOKETRA")
        notes, opened = s.create_vault(home, "Notes")
        if not opened or not s.wait_present("#card-home"):
            raise AssertionError("the new Vault did not open")
        note = os.path.join(notes, "Plan.md")
        with open(note, "w", encoding="utf-8") as f:
            f.write(NOTE)
        row = f'#file-tree [data-path="{note}"]'

        for locale in LOCALES:
            go_home(s)
            s.click("#open-settings")
            if not s.wait_present("#settings-centre"):
                raise AssertionError("the settings centre does not open")
            s.click("#settings-nav-language")
            s.wait_present("#settings-ui-locale")
            set_select(s, "#settings-ui-locale", locale)
            title = s.wait_text("#settings-centre .modal__head span", lambda t: t == SETTINGS_TITLE[locale])
            check(f"the settings centre switches to {locale}", s.run("return document.documentElement.lang;") == locale, title)
            look(s, check, shots, "settings", locale, "#settings-centre", ["#settings-centre .modal__head", "#settings-language"])
            s.click("#settings-centre .modal__head .icon-btn")
            deadline = time.time() + 5
            while time.time() < deadline and s.run("return !!document.querySelector('#settings-centre');"):
                time.sleep(0.1)

            s.wait_text('[data-card="files"] .card__meta', lambda t: "\u2014" not in t)
            s.run("document.querySelector('#card-home').closest('.slide').scrollTop = 0; return true;")
            look(s, check, shots, "card-home", locale, "body", ['[data-card="memory"] .card__name', '[data-card="files"] .card__meta'])

            s.click('[data-card="files"]')
            if not s.wait_present(row, 15):
                raise AssertionError("the note does not show in the tree")
            s.click(row)
            s.wait_present("#markdown-editor .cm-content", 15)
            s.wait_text("#editor-file-name", lambda t: t == "Plan", 15)
            look(s, check, shots, "workspace", locale, "body", ["#markdown-editor .cm-content", "#file-tree"])

            s.run("const e = document.querySelector(arguments[0]); const r = e.getBoundingClientRect();"
                  " e.dispatchEvent(new MouseEvent('contextmenu', {bubbles: true, cancelable: true, clientX: r.left + 30, clientY: r.top + 10}));"
                  " return true;", row)
            if not s.wait_present("#tree-menu", 5):
                raise AssertionError("the tree's context menu does not open")
            look(s, check, shots, "tree-menu", locale, "#tree-menu", ["#tree-menu"])
            s.run("document.dispatchEvent(new KeyboardEvent('keydown', {key: 'Escape', bubbles: true})); return true;")
            if s.wait_present("#tree-menu", 0.5):
                s.run("document.body.dispatchEvent(new MouseEvent('mousedown', {bubbles: true})); return true;")

            s.click("#editor-commands")
            if not s.wait_present(".md__menu--right", 5):
                raise AssertionError("the Commands menu does not open")
            look(s, check, shots, "commands", locale, ".md__menu--right", [".md__menu--right"])
            s.click("#editor-commands")
    except Exception as e:  # a step that could not run fails the test
        check("the scenario ran to the end", False, repr(e))
        if s:
            try:
                s.screenshot(os.path.join(shots, "languages-error.png"), [])
            except Exception:
                pass
    finally:
        if s:
            s.close()
        stop_driver(driver)
    failures = report("e2e languages", checks, shots)
    if not failures:
        shutil.rmtree(home, ignore_errors=True)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
