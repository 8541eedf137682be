// The script: the deck's Markdown in a code editor, kept in step with the Vized store
// both ways (edits reach the store 50 ms after the last keystroke; a change from
// elsewhere is one replacement of the differing middle, so the cursor stays, taken in
// once the stage has shown it and the next frame is drawn, or by the script's next input), with
// slide cards, "SLIDE n" badges, the folded front matter, marked speaker notes, the
// slot hints of design templates, a floating formatting bar and a toolbar.
import { useEffect, useRef, useState } from 'react';
import { Annotation, ChangeSet, Compartment, EditorSelection, EditorState, RangeSetBuilder, StateEffect, StateField, type Extension, type Text } from '@codemirror/state';
import { Decoration, EditorView, keymap, placeholder, ViewPlugin, WidgetType, type DecorationSet, type ViewUpdate } from '@codemirror/view';
import { defaultKeymap, history, historyKeymap } from '@codemirror/commands';
import { markdown } from '@codemirror/lang-markdown';
import { HighlightStyle, syntaxHighlighting } from '@codemirror/language';
import { tags } from '@lezer/highlight';
import { t as tr, useT } from '../../../platform/i18n';
import { plugins } from '../../../platform/ipc';
import { clearScriptFlush, setScriptFlush, usePrismStore } from '../state';
import { resolveImageSync, resolveImageUrl } from '../folder/images';
import { extractVideoId, videoThumbnailUrl } from '../render/video';
import { ImageSettingsPopover, LibraryBrowser, type ImageSettingsTarget } from './ImageSettings';
import {
  cardColor,
  cycleHeading,
  diffReplacement,
  formatTable,
  frontmatterFoldLines,
  parseTable,
  setHeading,
  slideAtCursor,
  cursorRangeIndex,
  slideContentStart,
  slideRanges,
  nonEmptySlideRanges,
  slotHints,
  tableOp,
  toggleBullets,
  toggleNumbers,
  toggleQuote,
  wrapSelection,
  type TableOp,
} from './logic';

const fromStore = Annotation.define<boolean>();
export const STORE_DELAY_MS = 50;
// A change of the store's text from elsewhere is taken in after this many frames drawn
// since the last such change, or after the limit when no frames come.
export const STORE_QUIET_FRAMES = 2;
export const STORE_TAKE_LIMIT_MS = 250;

// The text of a document, made once per document however many parts of the editor ask
// for it (the store's change hands over the text it already has).
const docTexts = new WeakMap<Text, string>();
function docText(doc: Text): string {
  let text = docTexts.get(doc);
  if (text === undefined) {
    text = doc.toString();
    docTexts.set(doc, text);
  }
  return text;
}

// ---- decorations -------------------------------------------------------------------------

const NOT_CONTENT = /^\s*(?:---\s*|<!--\s*(?:layout|image|image-[\w-]+|video|notes?)\s*:.*|!\[[^\]]*\]\([^)]*\)\s*|!\[\[[^\]]*\]\]\s*|-->\s*)$/;

class BadgeWidget extends WidgetType {
  constructor(readonly n: number) {
    super();
  }
  eq(o: BadgeWidget) {
    return o.n === this.n;
  }
  toDOM() {
    const s = document.createElement('span');
    s.className = 'prism-cm-badge';
    s.textContent = tr('prism.studio.slide_badge', { n: this.n });
    return s;
  }
}

class NumberWidget extends WidgetType {
  constructor(readonly n: number, readonly color: string) {
    super();
  }
  eq(o: NumberWidget) {
    return o.n === this.n && o.color === this.color;
  }
  toDOM() {
    const s = document.createElement('span');
    s.className = 'prism-cm-num';
    s.style.color = this.color;
    s.textContent = String(this.n);
    return s;
  }
}

class HintWidget extends WidgetType {
  constructor(readonly hints: string[]) {
    super();
  }
  eq(o: HintWidget) {
    return o.hints.join('\u0000') === this.hints.join('\u0000');
  }
  toDOM() {
    const box = document.createElement('div');
    box.className = 'prism-cm-hints';
    this.hints.forEach((h, i) => {
      const d = document.createElement('div');
      d.className = i === 0 ? 'prism-cm-hint prism-cm-hint--next' : 'prism-cm-hint';
      d.textContent = i === 0 ? `→ ${h}` : h;
      box.append(d);
    });
    return box;
  }
}

class FoldWidget extends WidgetType {
  constructor(readonly lines: number) {
    super();
  }
  eq(o: FoldWidget) {
    return o.lines === this.lines;
  }
  toDOM(view: EditorView) {
    const b = document.createElement('button');
    b.className = 'prism-cm-fold';
    b.textContent = tr('prism.studio.frontmatter_fold', { n: this.lines });
    b.onmousedown = (e) => {
      e.preventDefault();
      view.dispatch({ effects: setFolded.of(false) });
    };
    return b;
  }
  ignoreEvent() {
    return false;
  }
}

class CollapseWidget extends WidgetType {
  toDOM(view: EditorView) {
    const b = document.createElement('button');
    b.className = 'prism-cm-collapse';
    b.textContent = '▾';
    b.title = tr('prism.studio.collapse_frontmatter');
    b.onmousedown = (e) => {
      e.preventDefault();
      view.dispatch({ effects: setFolded.of(true) });
    };
    return b;
  }
  ignoreEvent() {
    return false;
  }
}

const setFolded = StateEffect.define<boolean>();
const foldedField = StateField.define<boolean>({
  create: () => true,
  update: (v, tr) => tr.effects.reduce((acc, e) => (e.is(setFolded) ? e.value : acc), v),
});

// The fold looks at the first lines only: a change below them moves it and no more.
const FOLD_LINES = 51;
const foldHead = (doc: Text) => doc.line(Math.min(FOLD_LINES, doc.lines)).to;

const frontmatterFold = StateField.define<DecorationSet>({
  create: (s) => foldDecorations(s),
  update: (d, tr) => {
    if (tr.effects.some((e) => e.is(setFolded))) return foldDecorations(tr.state);
    if (!tr.docChanged) return d;
    const head = foldHead(tr.startState.doc);
    let near = false;
    tr.changes.iterChangedRanges((fromA) => {
      if (fromA <= head) near = true;
    });
    return near ? foldDecorations(tr.state) : d.map(tr.changes);
  },
  provide: (f) => EditorView.decorations.from(f),
});

function foldDecorations(state: EditorState): DecorationSet {
  const n = frontmatterFoldLines(state.doc.sliceString(0, foldHead(state.doc)));
  if (n === null || n > state.doc.lines) return Decoration.none;
  const end = state.doc.line(n).to;
  if (state.field(foldedField)) return Decoration.set([Decoration.replace({ widget: new FoldWidget(n), block: false }).range(0, end)]);
  return Decoration.set([Decoration.widget({ widget: new CollapseWidget(), side: 1 }).range(end)]);
}

function slideDecorations(view: EditorView, focus: boolean): DecorationSet {
  const text = docText(view.state.doc);
  const ranges = slideRanges(text);
  const cursorRangeIdx = cursorRangeIndex(text, ranges, view.state.selection.main.head);
  const dark = document.documentElement.dataset.theme !== 'light';
  const builder = new RangeSetBuilder<Decoration>();
  const doc = view.state.doc;
  let inComment = false;
  const count = ranges.length;
  // Only the slides on screen get their decorations (a long deck is not walked line by line).
  const vis = view.visibleRanges;
  const onScreen = (from: number, to: number) => vis.some((v) => to >= v.from && from <= v.to);
  ranges.forEach((r, i) => {
    if (!onScreen(r.from, r.to + 4)) return;
    inComment = false;
    const [cr, cg, cb] = cardColor(i, count);
    const alpha = dark ? 0.16 : 0.14;
    const tint = `rgba(${cr}, ${cg}, ${cb}, ${alpha})`;
    const numColor = `rgba(${cr}, ${cg}, ${cb}, ${dark ? 0.5 : 0.45})`;
    const faded = focus && i !== cursorRangeIdx;
    let first = true;
    const fromLine = doc.lineAt(r.from).number;
    const toLine = doc.lineAt(Math.max(r.from, Math.min(r.to, doc.length))).number;
    const lines: { from: number; content: boolean; text: string }[] = [];
    for (let ln = fromLine; ln <= toLine; ln++) {
      const line = doc.line(ln);
      if (line.from < r.from || (line.from >= r.to && ln !== fromLine)) continue;
      const t = line.text;
      let content = true;
      if (inComment) {
        content = false;
        if (t.includes('-->')) inComment = false;
      } else if (t.trim() === '' || NOT_CONTENT.test(t)) content = false;
      else if (/^\s*<!--\s*(?:image|image-[\w-]+|video|notes?)\s*:/.test(t) && !t.includes('-->')) {
        content = false;
        inComment = true;
      }
      lines.push({ from: line.from, content, text: t });
    }
    const contentLines = lines.filter((l) => l.content);
    lines.forEach((l) => {
      const classes: string[] = [];
      const attrs: Record<string, string> = {};
      if (/^---\s*$/.test(l.text) && i > 0 && l === lines[0]) {
        /* separator of the previous range */
      }
      if (l.content) {
        classes.push('prism-cm-card');
        if (l === contentLines[0]) classes.push('prism-cm-card--top');
        if (l === contentLines[contentLines.length - 1]) classes.push('prism-cm-card--bottom');
        attrs.style = `background-color:${tint};${focus && i === cursorRangeIdx ? `box-shadow: inset 2px 0 0 rgb(${cr}, ${cg}, ${cb});` : ''}`;
      }
      if (/<!--\s*notes?\s*:/.test(l.text)) classes.push('prism-cm-notes');
      if (faded) classes.push('prism-cm-faded');
      if (classes.length) builder.add(l.from, l.from, Decoration.line({ class: classes.join(' '), attributes: attrs }));
      if (l.content && first) {
        first = false;
        builder.add(l.from, l.from, Decoration.widget({ widget: new NumberWidget(i + 1, numColor), side: -1 }));
      }
    });
    // After the separator that ends this range: the badge of the next slide.
    if (i < ranges.length - 1) {
      const sepLine = doc.lineAt(Math.min(r.to, doc.length));
      builder.add(sepLine.to, sepLine.to, Decoration.widget({ widget: new BadgeWidget(i + 2), side: 1 }));
    }
    // Hints of the cursor's slide.
    if (i === cursorRangeIdx) {
      const h = slotHints(text.slice(r.from, r.to));
      if (h && h.hints.length > 0) {
        const end = r.from + text.slice(r.from, r.to).trimEnd().length;
        builder.add(end, end, Decoration.widget({ widget: new HintWidget(h.hints), side: 1, block: false }));
      }
    }
  });
  return builder.finish();
}

// Media previews: after each image or video source, a small preview and its settings button.
class MediaWidget extends WidgetType {
  constructor(readonly src: string, readonly video: boolean, readonly from: number, readonly to: number) {
    super();
  }
  eq(o: MediaWidget) {
    return o.src === this.src && o.video === this.video && o.from === this.from && o.to === this.to;
  }
  toDOM() {
    const box = document.createElement('span');
    box.className = 'prism-cm-media';
    const img = document.createElement('img');
    img.alt = '';
    const id = this.video ? extractVideoId(this.src) : null;
    if (this.video) {
      if (id) img.src = videoThumbnailUrl(id);
      const play = document.createElement('span');
      play.className = 'prism-cm-media__play';
      play.textContent = '▶';
      box.append(play);
    } else {
      const cached = resolveImageSync(this.src);
      if (cached) img.src = cached;
      else void resolveImageUrl(this.src).then((u) => (img.src = u || this.src));
    }
    box.prepend(img);
    const btn = document.createElement('button');
    btn.className = 'prism-cm-media__settings';
    btn.textContent = '⚙';
    btn.title = this.video ? tr('prism.studio.video_settings') : tr('prism.studio.image_settings');
    btn.onmousedown = (e) => {
      e.preventDefault();
      const r = btn.getBoundingClientRect();
      window.dispatchEvent(new CustomEvent('prism:image-settings', { detail: { x: r.left, y: r.bottom + 4, imagePath: this.src, imageCommentFrom: this.from, imageCommentTo: this.to, video: this.video } }));
    };
    box.append(btn);
    return box;
  }
  ignoreEvent() {
    return true;
  }
}

const MEDIA = /!\[[^\]]*\]\(([^)\s]+)[^)]*\)|!\[\[([^\]]+)\]\]|<!--\s*(image|video)\s*:\s*(.*?)\s*-->/g;

export function mediaSources(text: string): { src: string; video: boolean; from: number; to: number }[] {
  const out: { src: string; video: boolean; from: number; to: number }[] = [];
  for (const m of text.matchAll(MEDIA)) {
    const src = (m[1] ?? m[2] ?? m[4] ?? '').trim();
    if (!src || src === 'none' || src.startsWith('blob:')) continue;
    out.push({ src, video: m[3] === 'video', from: m.index!, to: m.index! + m[0].length });
  }
  return out;
}

const mediaPreviews = ViewPlugin.fromClass(
  class {
    decorations: DecorationSet;
    constructor(view: EditorView) {
      this.decorations = this.build(view);
    }
    update(u: ViewUpdate) {
      if (u.docChanged || u.viewportChanged) this.decorations = this.build(u.view);
    }
    build(view: EditorView) {
      const b = new RangeSetBuilder<Decoration>();
      // Only the lines on screen are searched (a long deck is not read whole on every change).
      const doc = view.state.doc;
      const text = docText(doc);
      let done = -1;
      for (const v of view.visibleRanges) {
        const from = Math.max(doc.lineAt(v.from).from, done + 1);
        const to = doc.lineAt(v.to).to;
        if (from > to) continue;
        for (const m of mediaSources(text.slice(from, to))) {
          b.add(m.to + from, m.to + from, Decoration.widget({ widget: new MediaWidget(m.src, m.video, m.from + from, m.to + from), side: 1 }));
        }
        done = to;
      }
      return b.finish();
    }
  },
  { decorations: (v) => v.decorations },
);

const setFocusMode = StateEffect.define<boolean>();
const focusField = StateField.define<boolean>({
  create: () => false,
  update: (v, tr) => tr.effects.reduce((acc, e) => (e.is(setFocusMode) ? e.value : acc), v),
});

const slideCards = ViewPlugin.fromClass(
  class {
    decorations: DecorationSet;
    constructor(view: EditorView) {
      this.decorations = this.build(view);
    }
    update(u: ViewUpdate) {
      if (u.docChanged || u.selectionSet || u.viewportChanged || u.transactions.some((t) => t.effects.some((e) => e.is(setFocusMode)))) this.decorations = this.build(u.view);
    }
    build(view: EditorView) {
      try {
        return slideDecorations(view, view.state.field(focusField));
      } catch (e) {
        console.warn('[ScriptEditor] Slide cards not built:', e);
        return Decoration.none;
      }
    }
  },
  { decorations: (v) => v.decorations },
);

// ---- commands ----------------------------------------------------------------------------

function replaceLines(view: EditorView, fn: (lines: string[]) => string[]) {
  const { from, to } = view.state.selection.main;
  const a = view.state.doc.lineAt(from);
  const b = view.state.doc.lineAt(to);
  const lines = view.state.doc.sliceString(a.from, b.to).split('\n');
  const out = fn(lines).join('\n');
  view.dispatch({ changes: { from: a.from, to: b.to, insert: out }, selection: EditorSelection.cursor(a.from + out.length) });
}

function wrap(view: EditorView, mark: string, word = 'text') {
  const { from, to } = view.state.selection.main;
  if (from === to) {
    view.dispatch({ changes: { from, insert: `${mark}${word}${mark}` }, selection: EditorSelection.range(from + mark.length, from + mark.length + word.length) });
    return;
  }
  const sel = view.state.sliceDoc(from, to);
  const out = wrapSelection(sel, mark);
  view.dispatch({ changes: { from, to, insert: out }, selection: EditorSelection.range(from, from + out.length) });
}

function insertBlock(view: EditorView, block: string, select?: string) {
  const { from } = view.state.selection.main;
  const line = view.state.doc.lineAt(from);
  const lead = line.text.trim() === '' ? '' : '\n';
  const at = line.text.trim() === '' ? line.from : line.to;
  const insert = `${lead}${block}`;
  const sel = select ? at + insert.indexOf(select) : at + insert.length;
  view.dispatch({ changes: { from: at, to: line.text.trim() === '' ? line.to : at, insert }, selection: select ? EditorSelection.range(sel, sel + select.length) : EditorSelection.cursor(sel) });
}

function tableCommand(view: EditorView, op: TableOp) {
  const doc = view.state.doc;
  const cur = doc.lineAt(view.state.selection.main.head);
  if (!cur.text.trimStart().startsWith('|')) return;
  let a = cur.number;
  let b = cur.number;
  while (a > 1 && doc.line(a - 1).text.trimStart().startsWith('|')) a--;
  while (b < doc.lines && doc.line(b + 1).text.trimStart().startsWith('|')) b++;
  const from = doc.line(a).from;
  const to = doc.line(b).to;
  const rows = parseTable(doc.sliceString(from, to).split('\n'));
  if (rows.length < 2) return;
  const out = formatTable(tableOp(rows, op, cur.number - a)).join('\n');
  view.dispatch({ changes: { from, to, insert: out } });
}

export type ScriptCommand =
  | 'bold' | 'italic' | 'strike' | 'code' | 'title' | 'subtitle' | 'heading' | 'quote' | 'bullets' | 'numbers' | 'break' | 'notes'
  | 'image' | 'table' | TableOp | 'codeblock' | 'media' | 'focus' | 'link' | 'cycleHeading';

function runCommand(view: EditorView, cmd: ScriptCommand) {
  switch (cmd) {
    case 'bold': return wrap(view, '**');
    case 'italic': return wrap(view, '*');
    case 'strike': return wrap(view, '~~');
    case 'code': return wrap(view, '`', 'code');
    case 'title': return replaceLines(view, (l) => [setHeading(l[0], 1), ...l.slice(1)]);
    case 'subtitle': return replaceLines(view, (l) => [setHeading(l[0], 2), ...l.slice(1)]);
    case 'heading': return replaceLines(view, (l) => [setHeading(l[0], 3), ...l.slice(1)]);
    case 'cycleHeading': return replaceLines(view, (l) => [cycleHeading(l[0]), ...l.slice(1)]);
    case 'quote': return replaceLines(view, (l) => [toggleQuote(l[0]), ...l.slice(1)]);
    case 'bullets': return replaceLines(view, toggleBullets);
    case 'numbers': return replaceLines(view, toggleNumbers);
    case 'break': {
      const { from } = view.state.selection.main;
      return view.dispatch({ changes: { from, insert: '\n\n---\n\n' }, selection: EditorSelection.cursor(from + 7) });
    }
    case 'notes': return insertBlock(view, '<!-- notes: Speaker notes here -->', 'Speaker notes here');
    case 'table': return insertBlock(view, '| Column 1 | Column 2 |\n| -------- | -------- |\n|          |          |', 'Column 1');
    case 'codeblock': {
      const { from } = view.state.selection.main;
      return view.dispatch({ changes: { from, insert: '\n```\n\n```\n' }, selection: EditorSelection.cursor(from + 5) });
    }
    case 'link': {
      const { from, to } = view.state.selection.main;
      const sel = view.state.sliceDoc(from, to) || 'link';
      return view.dispatch({ changes: { from, to, insert: `[${sel}](url)` }, selection: EditorSelection.range(from + sel.length + 3, from + sel.length + 6) });
    }
    case 'image':
      void plugins.dialog.open({ title: tr('prism.studio.cmd_image'), multiple: false }).then(
        (p) => typeof p === 'string' && /\.(png|jpe?g|gif|webp|svg)$/i.test(p) && insertBlock(view, `<!-- image: ${p} -->`),
        (e) => console.warn('[ScriptEditor] File pick failed:', e),
      );
      return;
    case 'media': return usePrismStore.getState().setShowMediaPanel(true);
    case 'focus': return view.dispatch({ effects: setFocusMode.of(!view.state.field(focusField)) });
    default: return tableCommand(view, cmd);
  }
}

// Menu groups and entries by key (the labels are `prism.studio.grp_<group>` and `cmd_<command>`).
const MENU: [string, [ScriptCommand, string?][]][] = [
  ['text', [['bold', 'Ctrl+B'], ['italic', 'Ctrl+I'], ['strike'], ['code'], ['title', 'Ctrl+1'], ['subtitle', 'Ctrl+2'], ['heading', 'Ctrl+3'], ['quote'], ['bullets'], ['numbers']]],
  ['slide', [['break', 'Ctrl+Enter'], ['notes'], ['focus']]],
  ['media', [['image'], ['media']]],
  ['table', [['table'], ['addRow'], ['removeRow'], ['addColumn'], ['removeColumn'], ['format']]],
  ['code', [['codeblock']]],
];

// ---- the component -----------------------------------------------------------------------

// The open editor (the end-to-end hooks move its cursor as a click would).
export let scriptViewForTests: EditorView | null = null;

// The editor's extensions: the basic set, or with every aid of the script (tests mount it too).
// The script's Markdown colours, in the studio's theme variables so both themes read.
export const scriptHighlight = HighlightStyle.define([
  { tag: tags.heading, fontWeight: '700', color: 'var(--text)' },
  { tag: tags.strong, fontWeight: '700' },
  { tag: tags.emphasis, fontStyle: 'italic' },
  { tag: tags.strikethrough, textDecoration: 'line-through' },
  { tag: [tags.link, tags.url], color: 'var(--accent-2)' },
  { tag: tags.monospace, color: 'var(--accent)' },
  { tag: tags.quote, color: 'var(--text-dim)', fontStyle: 'italic' },
  { tag: [tags.comment, tags.processingInstruction, tags.contentSeparator, tags.meta], color: 'var(--text-faint)' },
]);

// The component's own defaults (cursor, selection, tooltips) follow the page's theme.
const themeMode = new Compartment();
const pageIsDark = () => document.documentElement.dataset.theme !== 'light';
const themeFor = (dark: boolean) => EditorView.theme({}, { dark });

/** Marks the script dark or light again when the page's theme changes; answers the stop. */
export function followPageTheme(view: EditorView): () => void {
  const ob = new MutationObserver(() => {
    const dark = pageIsDark();
    if (view.state.facet(EditorView.darkTheme) !== dark) view.dispatch({ effects: themeMode.reconfigure(themeFor(dark)) });
  });
  ob.observe(document.documentElement, { attributes: true, attributeFilter: ['data-theme'] });
  return () => ob.disconnect();
}

export function scriptExtensions(onDoc: (u: ViewUpdate) => void, full: boolean): Extension[] {
  const base: Extension[] = [themeMode.of(themeFor(pageIsDark())), history(), keymap.of([...defaultKeymap, ...historyKeymap]), EditorView.lineWrapping, placeholder(tr('prism.studio.write_slides')), markdown(), syntaxHighlighting(scriptHighlight), EditorView.updateListener.of(onDoc)];
  if (!full) return base;
  return [...base, foldedField, frontmatterFold, focusField, slideCards, mediaPreviews];
}

export function ScriptEditor() {
  const t = useT();
  const host = useRef<HTMLDivElement>(null);
  const viewRef = useRef<EditorView | null>(null);
  // Takes in a change of the store's text that the script has not yet taken in.
  const takeStoreRef = useRef<() => void>(() => undefined);
  const [bar, setBar] = useState<null | { x: number; y: number }>(null);
  const [menu, setMenu] = useState(false);
  const [settings, setSettings] = useState<ImageSettingsTarget | null>(null);
  const [library, setLibrary] = useState<null | { commentFrom: number; commentTo: number }>(null);
  useEffect(() => {
    const onSettings = (e: Event) => setSettings((e as CustomEvent<ImageSettingsTarget>).detail);
    const onLibrary = (e: Event) => setLibrary((e as CustomEvent<{ commentFrom: number; commentTo: number }>).detail);
    window.addEventListener('prism:image-settings', onSettings);
    window.addEventListener('prism:open-library-browser', onLibrary);
    return () => {
      window.removeEventListener('prism:image-settings', onSettings);
      window.removeEventListener('prism:open-library-browser', onLibrary);
    };
  }, []);
  const pickLibrary = (path: string, range: { commentFrom: number; commentTo: number }) => {
    const v = viewRef.current;
    setLibrary(null);
    if (!v || range.commentTo > v.state.doc.length) return;
    v.dispatch({ changes: { from: range.commentFrom, to: range.commentTo, insert: `<!-- image: ${path} -->` } });
  };

  useEffect(() => {
    const st = usePrismStore.getState();
    let timer: ReturnType<typeof setTimeout> | null = null;
    let barTimer: ReturnType<typeof setTimeout> | null = null;
    // The slide the editor last reported (a store change to it from the stage moves the cursor).
    let reportedSlide = st.currentSlideIndex;
    // The deck this editor shows: its text never reaches another deck.
    const epoch = st.deckEpoch;
    const flush = () => {
      if (timer === null) return;
      clearTimeout(timer);
      timer = null;
      const v = viewRef.current;
      const now = usePrismStore.getState();
      if (v && now.view === 'editor' && now.deckEpoch === epoch) now.setScriptContent(docText(v.state.doc));
    };
    setScriptFlush(flush);
    // A change of the store's text from elsewhere (director, stage, Edit tab) reaches the
    // script once the stage has drawn it and the frame after it has been drawn too: the
    // script's own work on a long deck (its Markdown parse, its cards, its layout) then
    // holds up neither the stage's frame nor the next one, which answers the next input.
    // The count starts again with every change, so a run of changes is taken in once,
    // after it (250 ms at the latest). Until then the script shows the text before the
    // change, and any transaction of its own (a key, a click, a paste, a command) carries
    // the change in with it, laid under what that transaction does, so neither is lost.
    let waiting = false;
    let framesDrawn = 0;
    let waitFrame = 0;
    let waitTimer: ReturnType<typeof setTimeout> | null = null;
    const stopWaiting = () => {
      waiting = false;
      cancelAnimationFrame(waitFrame);
      if (waitTimer) clearTimeout(waitTimer);
      waitTimer = null;
    };
    const storeReplacement = (doc: Text) => {
      const now = usePrismStore.getState();
      return now.deckEpoch === epoch ? diffReplacement(docText(doc), now.scriptContent) : null;
    };
    const takeStore = () => {
      if (!waiting) return;
      stopWaiting();
      const v = viewRef.current;
      const r = v && timer === null ? storeReplacement(v.state.doc) : null;
      if (!v || !r) return;
      const tr = v.state.update({ changes: r, annotations: fromStore.of(true) });
      docTexts.set(tr.state.doc, usePrismStore.getState().scriptContent);
      v.dispatch(tr);
    };
    const waitForStore = () => {
      framesDrawn = 0;
      if (waiting) return;
      waiting = true;
      // A frame callback runs before that frame is drawn: the third one after the change
      // comes once the stage's frame and the one after it are on the screen.
      const tick = () => {
        if (++framesDrawn > STORE_QUIET_FRAMES) takeStore();
        else waitFrame = requestAnimationFrame(tick);
      };
      waitFrame = requestAnimationFrame(tick);
      // Frames stop while the window is hidden.
      waitTimer = setTimeout(takeStore, STORE_TAKE_LIMIT_MS);
    };
    const tookIn = Annotation.define<boolean>();
    const carryStore = EditorState.transactionFilter.of((tr) => {
      if (!waiting || tr.annotation(fromStore) || (!tr.docChanged && !tr.selection)) return tr;
      const r = storeReplacement(tr.startState.doc);
      if (!r) return tr;
      const changes = ChangeSet.of(r, tr.startState.doc.length).map(tr.changes);
      return [tr, { changes, annotations: tookIn.of(true), sequential: true }];
    });
    const onDoc = (u: ViewUpdate) => {
      if (u.transactions.some((t) => t.annotation(tookIn))) stopWaiting();
      const applying = u.transactions.some((t) => t.annotation(fromStore));
      if (u.docChanged && !applying) {
        if (timer) clearTimeout(timer);
        timer = setTimeout(flush, STORE_DELAY_MS);
      }
      if ((u.docChanged || u.selectionSet) && !applying) {
        const idx = slideAtCursor(docText(u.state.doc), u.state.selection.main.head);
        reportedSlide = idx;
        usePrismStore.getState().setCurrentSlideIndex(idx);
      }
      if (u.selectionSet || u.focusChanged) {
        if (barTimer) clearTimeout(barTimer);
        const sel = u.state.selection.main;
        if (sel.empty || !u.view.hasFocus) setBar(null);
        else
          barTimer = setTimeout(() => {
            const c = u.view.coordsAtPos(sel.from);
            if (c) setBar({ x: Math.max(4, Math.min(c.left, window.innerWidth - 220)), y: Math.max(4, c.top - 38) });
          }, 150);
      }
    };
    let view: EditorView;
    try {
      view = new EditorView({ parent: host.current!, state: EditorState.create({ doc: st.scriptContent, extensions: [scriptExtensions(onDoc, true), carryStore] }) });
    } catch (e) {
      console.warn('[ScriptEditor] Full init failed:', e);
      view = new EditorView({ parent: host.current!, state: EditorState.create({ doc: st.scriptContent, extensions: [scriptExtensions(onDoc, false), carryStore] }) });
    }
    viewRef.current = view;
    scriptViewForTests = view;
    const stopTheme = followPageTheme(view);
    const un = usePrismStore.subscribe((s, prev) => {
      // The store's text changed from elsewhere: one replacement of the differing middle,
      // once the stage's frame and the next are drawn (above).
      if (s.scriptContent !== prev.scriptContent && timer === null && s.scriptContent !== docText(view.state.doc)) waitForStore();
      // A slide index or a line number counts in the store's text: it comes in first.
      if (s.currentSlideIndex !== prev.currentSlideIndex && s.currentSlideIndex !== reportedSlide) {
        takeStore();
        reportedSlide = s.currentSlideIndex;
        const text = docText(view.state.doc);
        const at = slideStartOffset(text, s.currentSlideIndex);
        if (at !== null) view.dispatch({ selection: EditorSelection.cursor(at), effects: EditorView.scrollIntoView(at, { y: 'center' }), annotations: fromStore.of(true) });
      }
      if (s.scriptScrollTarget !== null && s.scriptScrollTarget !== prev.scriptScrollTarget) {
        takeStore();
        const n = Math.max(1, Math.min(s.scriptScrollTarget, view.state.doc.lines));
        const pos = view.state.doc.line(n).from;
        view.dispatch({ selection: EditorSelection.cursor(pos), effects: EditorView.scrollIntoView(pos, { y: 'center' }) });
        view.focus();
        usePrismStore.getState().setScriptScrollTarget(null);
      }
    });
    const slotClick = (e: Event) => {
      takeStore();
      const i = Number((e as CustomEvent<{ slideIndex: number }>).detail?.slideIndex);
      const text = docText(view.state.doc);
      const ranges = nonEmptySlideRanges(text);
      const r = ranges[i];
      if (!r) return;
      const end = r.from + text.slice(r.from, r.to).trimEnd().length;
      view.dispatch({ changes: { from: end, insert: '\n\n' }, selection: EditorSelection.cursor(end + 2), effects: EditorView.scrollIntoView(end, { y: 'center' }) });
      view.focus();
    };
    window.addEventListener('prism:slot-click', slotClick);
    // A key takes the change in before the editor handles it (its own step in the
    // script's undo history, and a command sees the text it acts on).
    const box = host.current!;
    box.addEventListener('keydown', takeStore, true);
    takeStoreRef.current = takeStore;
    return () => {
      box.removeEventListener('keydown', takeStore, true);
      takeStoreRef.current = () => undefined;
      stopWaiting();
      flush();
      clearScriptFlush(flush);
      if (scriptViewForTests === view) scriptViewForTests = null;
      un();
      stopTheme();
      window.removeEventListener('prism:slot-click', slotClick);
      if (barTimer) clearTimeout(barTimer);
      view.destroy();
      viewRef.current = null;
    };
  }, []);

  const run = (cmd: ScriptCommand) => {
    takeStoreRef.current();
    const v = viewRef.current;
    if (!v) return;
    runCommand(v, cmd);
    v.focus();
  };

  return (
    <div className="prism-scripted" id="prism-script">
      <header className="prism-script__bar">
        <span className="prism-stage__label">{t('prism.studio.the_script')}</span>
        <div className="prism-script__tools">
          <button className="prism-btn prism-btn--icon" title={t('prism.studio.tip_bold')} onMouseDown={(e) => e.preventDefault()} onClick={() => run('bold')}><b>B</b></button>
          <button className="prism-btn prism-btn--icon" title={t('prism.studio.tip_italic')} onMouseDown={(e) => e.preventDefault()} onClick={() => run('italic')}><i>I</i></button>
          <button className="prism-btn prism-btn--icon" title={t('prism.studio.tip_title')} onMouseDown={(e) => e.preventDefault()} onClick={() => run('title')}>H1</button>
          <button className="prism-btn prism-btn--icon" title={t('prism.studio.cmd_bullets')} onMouseDown={(e) => e.preventDefault()} onClick={() => run('bullets')}>•</button>
          <button className="prism-btn prism-btn--icon" title={t('prism.studio.tip_break')} onMouseDown={(e) => e.preventDefault()} onClick={() => run('break')}>―</button>
          <button className="prism-btn prism-btn--icon" title={t('prism.studio.cmd_media')} onClick={() => run('media')}>▣</button>
          <button className="prism-btn" id="prism-script-menu" onClick={() => setMenu(!menu)}>{t('prism.studio.format_menu')}</button>
        </div>
        {menu && (
          <div className="prism-menu" onMouseLeave={() => setMenu(false)}>
            {MENU.map(([group, items]) => (
              <div key={group} className="prism-menu__group">
                <div className="prism-menu__title">{t(`prism.studio.grp_${group}`)}</div>
                {items.map(([cmd, key]) => (
                  <button key={cmd} className="prism-menu__item" data-cmd={cmd} onMouseDown={(e) => e.preventDefault()} onClick={() => { setMenu(false); run(cmd); }}>
                    <span>{t(`prism.studio.cmd_${cmd}`)}</span>
                    {key && <kbd>{key}</kbd>}
                  </button>
                ))}
              </div>
            ))}
          </div>
        )}
      </header>
      <div className="prism-script__editor" ref={host} />
      {settings && <ImageSettingsPopover key={`${settings.imagePath}:${settings.imageCommentFrom}`} target={settings} onClose={() => setSettings(null)} />}
      {library && <LibraryBrowser range={library} onClose={() => setLibrary(null)} onPick={pickLibrary} />}
      {bar && (
        <div className="prism-floatbar" style={{ left: bar.x, top: bar.y }} onMouseDown={(e) => e.preventDefault()}>
          <button onClick={() => run('bold')}><b>B</b></button>
          <button onClick={() => run('italic')}><i>I</i></button>
          <button onClick={() => run('cycleHeading')}>H</button>
          <button onClick={() => run('bullets')}>{t('prism.studio.float_list')}</button>
          <button onClick={() => run('link')}>{t('prism.studio.float_link')}</button>
        </div>
      )}
    </div>
  );
}


export function slideStartOffset(text: string, index: number): number | null {
  const r = nonEmptySlideRanges(text)[index];
  return r ? slideContentStart(text, r) : null;
}
