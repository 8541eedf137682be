// Live preview for CodeMirror: Markdown syntax hidden except on the cursor's line,
// with widgets for tables, math, diagrams, embeds, tasks and the front matter.
// The block map (front matter, fences, tables, block math) is kept up to date edit
// by edit; block widgets come from it, and every other decoration covers only the
// visible ranges.
import { EditorSelection, Prec, StateEffect, StateField, type ChangeSet, type EditorState, type Extension, type Range, type Text, type Transaction } from '@codemirror/state';
import { Decoration, EditorView, keymap, ViewPlugin, WidgetType, type DecorationSet, type ViewUpdate } from '@codemirror/view';
import {
  arrayLines, frontmatterSummary, isSeparatorRow, rangeAt, rescanBlocks, resizeTable, scanBlocks, splitRow, tableBeside, tableSource,
  type BlockMap, type LineRange, type Lines, type Table,
} from '../logic/blocks';
import { t as uiText } from '../../../platform/i18n';
import { toggleTask } from '../logic/format';
import { inlineMarkdownToHtml, renderDiagram, renderTex } from './render';
import { mediaKind } from './media';
import { mountPdf } from './pdf';
import { copyText } from './render';

export interface PreviewHost {
  theme(): 'dark' | 'light';
  openWikilink(inner: string, newTab: boolean): void;
  openUrl(url: string): void;
  openTag(tag: string): void;
  embedUrl(name: string): Promise<{ url: string; path: string }>;
  showImage(url: string): void;
  notice(text: string): void;
}

// The block map with the lines the last edit rescanned (`window`) and whether any
// block (or the front matter) lay in them (`changed`).
export type Blocks = BlockMap & { window: LineRange; changed: boolean };

const docLines = (doc: Text): Lines => ({ count: doc.lines, line: (i) => doc.line(i + 1).text });

export function fullBlocks(doc: Text): Blocks {
  return { ...scanBlocks(arrayLines(doc.toJSON())), window: { from: 0, to: doc.lines - 1 }, changed: true };
}

export function nextBlocks(prev: BlockMap, tr: Transaction): Blocks {
  const before = tr.startState.doc;
  const after = tr.newDoc;
  let fromLine = Infinity;
  let toLine = -1;
  tr.changes.iterChangedRanges((fromA, _toA, _fromB, toB) => {
    fromLine = Math.min(fromLine, before.lineAt(fromA).number - 1);
    toLine = Math.max(toLine, after.lineAt(toB).number - 1);
  });
  return rescanBlocks(prev, docLines(after), { fromLine, toLine, delta: after.lines - before.lines });
}

export const blocksField = StateField.define<Blocks>({
  create: (state) => fullBlocks(state.doc),
  update: (v, tr) => (tr.docChanged ? nextBlocks(v, tr) : v),
});

// Front matter folding: folded once when first shown; re-folded when the cursor
// leaves it after the user clicked in the text.
export const setFmFolded = StateEffect.define<boolean>();
const fmFolded = StateField.define<boolean>({
  create: () => true,
  update(v, tr) {
    for (const e of tr.effects) if (e.is(setFmFolded)) return e.value;
    if (!v && tr.selection && tr.isUserEvent('select')) {
      const fm = tr.state.field(blocksField).fm;
      if (fm) {
        const head = tr.state.doc.lineAt(tr.state.selection.main.head).number - 1;
        if (head > fm.to) return true;
      }
    }
    return v;
  },
});

// The lines (0-based) the selection ranges cover.
const cursorLines = (state: EditorState): LineRange[] =>
  state.selection.ranges.map((r) => ({ from: state.doc.lineAt(r.from).number - 1, to: state.doc.lineAt(r.to).number - 1 }));
const touches = (cur: readonly LineRange[], r: LineRange) => cur.some((c) => c.from <= r.to && c.to >= r.from);
const onLine = (cur: readonly LineRange[], line: number) => cur.some((c) => c.from <= line && c.to >= line);
const tableRange = (t: Table): LineRange => ({ from: t.captionLine ?? t.from, to: t.to });
const isDiagram = (f: { lang: string; closed: boolean }) => f.closed && f.lang.toLowerCase() === 'mermaid';

class FrontmatterWidget extends WidgetType {
  constructor(readonly summary: string) { super(); }
  eq(o: FrontmatterWidget) { return o.summary === this.summary; }
  toDOM(view: EditorView) {
    const el = document.createElement('div');
    el.className = 'cm-fm-folded';
    el.title = uiText('editor.fm_edit');
    el.textContent = '⊞ ' + this.summary;
    el.onmousedown = (e) => {
      e.preventDefault();
      view.dispatch({ effects: setFmFolded.of(false), selection: { anchor: view.state.doc.line(2).from } });
      view.focus();
    };
    return el;
  }
}

class FoldButton extends WidgetType {
  eq() { return true; }
  toDOM(view: EditorView) {
    const b = document.createElement('button');
    b.className = 'cm-fm-fold';
    b.textContent = uiText('editor.fm_fold');
    b.title = uiText('editor.fm_collapse');
    b.onmousedown = (e) => {
      e.preventDefault();
      view.dispatch({ effects: setFmFolded.of(true) });
    };
    return b;
  }
}

class MathWidget extends WidgetType {
  constructor(readonly tex: string, readonly display: boolean, readonly raw: string) { super(); }
  eq(o: MathWidget) { return o.tex === this.tex && o.display === this.display; }
  toDOM() {
    const el = document.createElement(this.display ? 'div' : 'span');
    el.className = this.display ? 'cm-math cm-math--block' : 'cm-math';
    const html = renderTex(this.tex, this.display);
    if (html === null) el.textContent = this.raw;
    else el.innerHTML = html;
    return el;
  }
  ignoreEvent() { return false; }
}

class DiagramWidget extends WidgetType {
  constructor(readonly source: string, readonly theme: 'dark' | 'light') { super(); }
  eq(o: DiagramWidget) { return o.source === this.source && o.theme === this.theme; }
  toDOM() {
    const el = document.createElement('div');
    el.className = 'cm-diagram';
    el.textContent = uiText('editor.diagram_rendering');
    void renderDiagram(this.source, this.theme).then((r) => {
      if ('svg' in r) {
        el.innerHTML = r.svg;
      } else {
        el.textContent = '';
        const err = document.createElement('div');
        err.className = 'cm-diagram__error';
        err.textContent = r.error;
        const pre = document.createElement('pre');
        pre.textContent = this.source;
        el.append(err, pre);
      }
    });
    return el;
  }
  get estimatedHeight() { return 240; }
  ignoreEvent() { return false; }
}

// Where a table widget's source is now (caption included): its line numbers move
// with edits above it while the widget stays on screen.
function located(view: EditorView, dom: HTMLElement): { from: number; to: number; table: Table } | null {
  let pos: number;
  try {
    pos = view.posAtDOM(dom);
  } catch {
    return null;
  }
  const line = view.state.doc.lineAt(pos);
  const t = view.state.field(blocksField).tables.find((x) => tableRange(x).from === line.number - 1);
  return t ? { from: line.from, to: view.state.doc.line(t.to + 1).to, table: t } : null;
}

// The table whose panel is open: the start of its source (caption included), kept
// in place through edits; a table rewritten by its panel starts where it did.
const setTablePanel = StateEffect.define<number | null>();
const tablePanel = StateField.define<number | null>({
  create: () => null,
  update(v, tr) {
    for (const e of tr.effects) if (e.is(setTablePanel)) return e.value;
    return v === null || !tr.docChanged ? v : tr.changes.mapPos(v, -1);
  },
});

// The cell typed in when its edit was written: the widget drawn for the rewritten
// table takes the focus and the caret back there, and typing goes on.
let typing: { cell: number; caret: number } | null = null;
function caretIn(el: HTMLElement): number {
  const sel = window.getSelection();
  if (!sel || !sel.rangeCount || !el.contains(sel.focusNode)) return el.textContent?.length ?? 0;
  const r = document.createRange();
  r.selectNodeContents(el);
  r.setEnd(sel.focusNode!, sel.focusOffset);
  return r.toString().length;
}

class TableWidget extends WidgetType {
  constructor(readonly table: Table, readonly source: string, readonly host: PreviewHost, readonly panelOpen = false) { super(); }
  eq(o: TableWidget) { return o.source === this.source && o.panelOpen === this.panelOpen; }
  toDOM(view: EditorView) {
    const t = this.table;
    const wrap = document.createElement('div');
    wrap.className = 'cm-table';
    const head = document.createElement('div');
    head.className = 'cm-table__head';
    const cols = Math.max(1, t.header.length);
    const cap = document.createElement('span');
    cap.className = 'cm-table__caption';
    cap.textContent = t.caption || uiText('editor.fmt_table');
    const size = document.createElement('span');
    size.className = 'cm-table__size';
    size.textContent = `${cols} × ${t.rows.length}`;
    head.append(cap, size);
    // A click on the header opens the table's panel (and closes it again); the panel
    // stays open while its buttons rewrite the table.
    head.onmousedown = (e) => {
      e.preventDefault();
      const at = located(view, wrap);
      if (at) view.dispatch({ effects: setTablePanel.of(this.panelOpen ? null : at.from) });
    };
    wrap.append(head);
    if (this.panelOpen) wrap.append(this.panel(view, wrap, cols));
    const grid = document.createElement('table');
    const cellsOf: string[][] = [t.header, ...t.rows].map((r) => Array.from({ length: cols }, (_, k) => r[k] ?? ''));
    let timer: ReturnType<typeof setTimeout> | undefined;
    let pending = false;
    const collect = (): Table => {
      const rows = [...grid.rows].map((tr) => [...tr.cells].map((c) => (c.dataset.raw ?? '').replace(/(?<!\\)\|/g, '\\|')));
      return { ...t, header: rows[0] ?? [], rows: rows.slice(1) };
    };
    const back = typing;
    typing = null;
    cellsOf.forEach((row, ri) => {
      const tr = grid.insertRow();
      row.forEach((text, ci) => {
        const td = document.createElement(ri === 0 ? 'th' : 'td');
        td.dataset.raw = text;
        td.style.textAlign = t.align[ci] ?? 'left';
        td.innerHTML = inlineMarkdownToHtml(text);
        td.contentEditable = 'true';
        td.spellcheck = false;
        td.onfocus = () => { td.textContent = td.dataset.raw ?? ''; };
        // A cell edit that cannot be written shows the cell's saved text again.
        const writeCell = () => {
          if (!pending) return;
          pending = false;
          typing = document.activeElement === td ? { cell: ri * cols + ci, caret: caretIn(td) } : null;
          const written = this.writeCells(view, wrap, collect());
          typing = null;
          if (written) return;
          td.dataset.raw = text;
          if (document.activeElement === td) td.textContent = text;
          else td.innerHTML = inlineMarkdownToHtml(text);
        };
        td.oninput = () => {
          td.dataset.raw = td.textContent ?? '';
          pending = true;
          clearTimeout(timer);
          timer = setTimeout(writeCell, 350);
        };
        td.onblur = () => {
          clearTimeout(timer);
          td.innerHTML = inlineMarkdownToHtml(td.dataset.raw ?? '');
          writeCell();
        };
        td.onkeydown = (e) => {
          const all = [...grid.querySelectorAll<HTMLElement>('th,td')];
          const i = all.indexOf(td);
          if (e.key === 'Tab') {
            e.preventDefault();
            all[e.shiftKey ? Math.max(0, i - 1) : Math.min(all.length - 1, i + 1)]?.focus();
          } else if (e.key === 'Enter') {
            e.preventDefault();
            all[i + cols]?.focus();
          } else if (e.key === 'Escape') {
            e.preventDefault();
            view.focus();
          }
          e.stopPropagation();
        };
        tr.append(td);
      });
    });
    wrap.append(grid);
    if (back) {
      queueMicrotask(() => {
        const td = grid.querySelectorAll<HTMLElement>('th,td')[back.cell];
        if (!td?.isConnected) return;
        td.focus();
        const text = td.firstChild;
        if (text) window.getSelection()?.collapse(text, Math.min(back.caret, text.textContent?.length ?? 0));
      });
    }
    // Ctrl+C (Cmd+C) of a selection that is not inside one cell copies the table's Markdown.
    wrap.addEventListener('copy', (e) => {
      const sel = window.getSelection();
      const cellOf = (n: Node | null | undefined) => (n instanceof Element ? n : n?.parentElement)?.closest('th,td') ?? null;
      if (sel && !sel.isCollapsed && cellOf(sel.anchorNode) && cellOf(sel.anchorNode) === cellOf(sel.focusNode)) return;
      if (sel?.isCollapsed && cellOf(sel.anchorNode)) return;
      e.preventDefault();
      e.clipboardData?.setData('text/plain', this.source);
    });
    wrap.onmousedown = (e) => {
      if (e.target === wrap) {
        e.preventDefault();
        const at = located(view, wrap);
        if (at) view.dispatch({ selection: EditorSelection.range(at.from, at.to) });
      }
    };
    return wrap;
  }
  // The caption field, "Columns" and "Rows" with − and +, "Copy Source" and "Delete Table".
  panel(view: EditorView, wrap: HTMLElement, cols: number): HTMLElement {
    const t = this.table;
    const panel = document.createElement('div');
    panel.className = 'cm-table__panel';
    panel.onmousedown = (e) => e.stopPropagation();
    const caption = document.createElement('input');
    caption.className = 'cm-table__caption-field';
    caption.placeholder = uiText('editor.table_add_caption');
    caption.value = t.caption ?? '';
    caption.spellcheck = false;
    const keep = () => {
      const next = caption.value.trim();
      if (next !== (t.caption ?? '')) this.write(view, wrap, { ...t, caption: next || null });
    };
    caption.onkeydown = (e) => {
      e.stopPropagation();
      if (e.key === 'Enter' && !e.isComposing) { e.preventDefault(); keep(); }
      if (e.key === 'Escape') { e.preventDefault(); caption.value = t.caption ?? ''; view.focus(); }
    };
    caption.onblur = keep;
    panel.append(caption);
    const stepper = (label: string, n: number, next: (n: number) => Table) => {
      const row = document.createElement('span');
      row.className = 'cm-table__stepper';
      const name = document.createElement('span');
      name.textContent = label;
      const value = document.createElement('b');
      value.textContent = String(n);
      const button = (text: string, to: number) => {
        const b = document.createElement('button');
        b.textContent = text;
        b.disabled = to < 1;
        b.onmousedown = (e) => {
          e.preventDefault();
          if (to >= 1) this.write(view, wrap, next(to));
        };
        return b;
      };
      row.append(name, button('−', n - 1), value, button('+', n + 1));
      return row;
    };
    panel.append(
      stepper(uiText('editor.table_columns'), cols, (n) => resizeTable(t, n, t.rows.length)),
      stepper(uiText('editor.table_rows'), t.rows.length, (n) => resizeTable(t, cols, n)),
    );
    const copy = document.createElement('button');
    copy.textContent = uiText('editor.table_copy_source');
    copy.onmousedown = (e) => {
      e.preventDefault();
      void copyText(this.source);
    };
    const del = document.createElement('button');
    del.className = 'cm-table__delete';
    del.textContent = uiText('editor.table_delete');
    del.onmousedown = (e) => {
      e.preventDefault();
      const at = located(view, wrap);
      if (at) view.dispatch({ changes: { from: at.from, to: Math.min(view.state.doc.length, at.to + 1), insert: '' }, effects: setTablePanel.of(null) });
    };
    panel.append(copy, del);
    return panel;
  }
  // Writes the table back in the widget's own layout.
  write(view: EditorView, dom: HTMLElement, next: Table) {
    const at = located(view, dom);
    if (!at) return;
    const { from, to } = at;
    const rebuilt = tableSource(next);
    if (rebuilt !== view.state.doc.sliceString(from, to)) view.dispatch({ changes: { from, to, insert: rebuilt } });
  }
  // Writes cell edits back by rewriting only the row that changed, so the table keeps
  // its own separator and spacing. An edit that would change more than one line (or
  // a table no longer where the widget was) is not written, and the user is told;
  // answers whether the text now holds the cells.
  writeCells(view: EditorView, dom: HTMLElement, next: Table): boolean {
    const at = located(view, dom);
    const doc = view.state.doc;
    const changes: { from: number; to: number; insert: string }[] = [];
    if (at) {
      const lines: number[] = [];
      let sep = -1;
      for (let i = at.table.from; i <= at.table.to; i++) {
        if (sep < 0 && isSeparatorRow(doc.line(i + 1).text)) sep = i;
        else lines.push(i);
      }
      const rows = [next.header, ...next.rows];
      if (rows.length !== lines.length) return this.refuse();
      rows.forEach((row, k) => {
        const line = doc.line(lines[k] + 1);
        const old = splitRow(line.text);
        if (row.every((c, i) => c === (old[i] ?? ''))) return;
        changes.push({ from: line.from, to: line.to, insert: `| ${[...row, ...old.slice(row.length)].join(' | ')} |` });
      });
    }
    if (!at || changes.length > 1 || changes.some((c) => c.insert.includes('\n'))) return this.refuse();
    if (changes.length) view.dispatch({ changes });
    return true;
  }
  refuse(): false {
    this.host.notice(uiText('editor.table_not_saved'));
    return false;
  }
  ignoreEvent() { return true; }
  get estimatedHeight() { return 40 + 32 * (this.table.rows.length + 1); }
}

// The fences, block math and tables the cursor is in (by their place in the block
// map) and whether the front matter shows folded: what the cursor changes beyond
// its own lines.
function cursorKey(state: EditorState): string {
  const b = state.field(blocksField);
  const cur = cursorLines(state);
  const parts: string[] = [b.fm && state.field(fmFolded) && !touches(cur, b.fm) ? 'F' : 'f'];
  const mark = (tag: string, ranges: readonly LineRange[], range: (r: LineRange) => LineRange = (r) => r) => {
    for (const c of cur) {
      // ranges are sorted and do not overlap: walk from the last one starting at or before the cursor
      let lo = 0;
      let hi = ranges.length;
      while (lo < hi) {
        const mid = (lo + hi) >> 1;
        if (range(ranges[mid]).from <= c.from) lo = mid + 1;
        else hi = mid;
      }
      for (let k = Math.max(0, lo - 1); k < ranges.length && range(ranges[k]).from <= c.to; k++) {
        if (range(ranges[k]).to >= c.from) parts.push(tag + k);
      }
    }
  };
  mark('d', b.fences);
  mark('m', b.math);
  mark('t', b.tables, (t) => tableRange(t as Table));
  return parts.join(' ');
}

// Block widgets: the folded front matter, diagrams, block math and tables, each
// shown while the cursor is outside it.
function blockWidgets(state: EditorState, host: PreviewHost): DecorationSet {
  const b = state.field(blocksField);
  const cur = cursorLines(state);
  const doc = state.doc;
  const out: Range<Decoration>[] = [];
  const lineStart = (i: number) => doc.line(i + 1).from;
  const lineEnd = (i: number) => doc.line(i + 1).to;
  if (b.fm && state.field(fmFolded) && !touches(cur, b.fm)) {
    const lines = doc.sliceString(0, lineEnd(b.fm.to)).split('\n');
    out.push(Decoration.replace({ widget: new FrontmatterWidget(frontmatterSummary(lines, b.fm, (n) => uiText('editor.fm_fields', { n }))), block: true }).range(0, lineEnd(b.fm.to)));
  }
  for (const f of b.fences) {
    if (!isDiagram(f) || touches(cur, f)) continue;
    const src = f.to > f.from + 1 ? doc.sliceString(lineStart(f.from + 1), lineEnd(f.to - 1)) : '';
    out.push(Decoration.replace({ widget: new DiagramWidget(src, host.theme()), block: true }).range(lineStart(f.from), lineEnd(f.to)));
  }
  for (const m of b.math) {
    if (touches(cur, m)) continue;
    const raw = doc.sliceString(lineStart(m.from), lineEnd(m.to));
    out.push(Decoration.replace({ widget: new MathWidget(m.tex, true, raw), block: true }).range(lineStart(m.from), lineEnd(m.to)));
  }
  for (const t of b.tables) {
    const range = tableRange(t);
    if (touches(cur, range)) continue;
    const from = lineStart(range.from);
    const to = lineEnd(t.to);
    out.push(Decoration.replace({ widget: new TableWidget(t, doc.sliceString(from, to), host, state.field(tablePanel, false) === from), block: true }).range(from, to));
  }
  return Decoration.set(out, true);
}

// The block widgets as a state field (they change the height of the text). An edit
// that added, removed or touched no block and moved the cursor across none maps
// the widgets it had; anything else builds them anew.
export function blockWidgetField(host: PreviewHost) {
  return StateField.define<{ deco: DecorationSet; key: string }>({
    create: (s) => ({ deco: blockWidgets(s, host), key: cursorKey(s) }),
    update(v, tr) {
      if (!tr.docChanged && !tr.selection && !tr.effects.length) return v;
      const key = cursorKey(tr.state);
      if (tr.effects.some((e) => e.is(setTablePanel))) return { deco: blockWidgets(tr.state, host), key };
      if (tr.docChanged) {
        if (!tr.state.field(blocksField).changed && key === v.key) return { deco: v.deco.map(tr.changes), key };
        return { deco: blockWidgets(tr.state, host), key };
      }
      return key === v.key ? v : { deco: blockWidgets(tr.state, host), key };
    },
    provide: (f) => EditorView.decorations.from(f, (v) => v.deco),
  });
}

// The Copy button of a fenced block shown as a block (the cursor outside it).
class CodeCopyWidget extends WidgetType {
  constructor(readonly code: string) { super(); }
  eq(o: CodeCopyWidget) { return o.code === this.code; }
  toDOM() {
    const b = document.createElement('button');
    b.className = 'cm-code__copy';
    b.textContent = uiText('editor.code_copy');
    let timer: ReturnType<typeof setTimeout> | undefined;
    b.onmousedown = (e) => {
      e.preventDefault();
      e.stopPropagation();
      void copyText(this.code).then((ok) => {
        if (!ok) return;
        b.textContent = uiText('editor.code_copied');
        clearTimeout(timer);
        timer = setTimeout(() => { b.textContent = uiText('editor.code_copy'); }, 1500);
      });
    };
    return b;
  }
  ignoreEvent() { return true; }
}

// ---- inline constructs (visible ranges only) -----------------------------------------------

// The box finds its line from its place when clicked: decorations are kept through
// edits above it, so a line number given when it was made may be old.
class CheckboxWidget extends WidgetType {
  constructor(readonly checked: boolean) { super(); }
  eq(o: CheckboxWidget) { return o.checked === this.checked; }
  toDOM(view: EditorView) {
    const box = document.createElement('input');
    box.type = 'checkbox';
    box.className = 'cm-task';
    box.checked = this.checked;
    box.onmousedown = (e) => {
      e.preventDefault();
      let pos: number;
      try {
        pos = view.posAtDOM(box);
      } catch {
        return;
      }
      const l = view.state.doc.lineAt(pos);
      const next = toggleTask(l.text);
      if (next !== l.text) view.dispatch({ changes: { from: l.from, to: l.to, insert: next } });
    };
    return box;
  }
  ignoreEvent() { return false; }
}

class EmbedWidget extends WidgetType {
  constructor(readonly name: string, readonly host: PreviewHost) { super(); }
  eq(o: EmbedWidget) { return o.name === this.name; }
  toDOM() {
    const el = document.createElement('span');
    el.className = 'cm-embed';
    el.textContent = uiText('editor.embed_loading', { name: this.name });
    const kind = mediaKind(this.name);
    this.host.embedUrl(this.name).then(
      ({ path, url }) => {
        el.textContent = '';
        if (kind === 'image') {
          const img = document.createElement('img');
          img.loading = 'lazy';
          img.alt = this.name;
          img.src = url;
          img.onerror = () => { el.textContent = `⚠ ${this.name}`; };
          img.onclick = () => this.host.showImage(url);
          el.append(img);
        } else if (kind === 'audio' || kind === 'video') {
          const m = document.createElement(kind);
          m.controls = true;
          m.src = url;
          el.append(m);
        } else if (kind === 'pdf') {
          const pages = document.createElement('span');
          pages.className = 'cm-pdf pdf__pages';
          el.append(pages);
          stops.set(el, mountPdf(pages, path, { onError: () => { el.textContent = `⚠ ${this.name}`; } }));
        } else {
          el.textContent = `⚠ ${this.name}`;
        }
      },
      () => { el.textContent = `⚠ ${this.name}`; },
    );
    return el;
  }
  destroy(dom: HTMLElement) {
    stops.get(dom)?.();
    stops.delete(dom);
  }
  get estimatedHeight() { return 200; }
}

const stops = new WeakMap<HTMLElement, () => void>();

// "![alt](source)": a web or data address is shown as it is; any other source is a
// file, found like an embed's name (beside the note, its assets, the Vault).
class ImageWidget extends WidgetType {
  constructor(readonly alt: string, readonly source: string, readonly host: PreviewHost) { super(); }
  eq(o: ImageWidget) { return o.alt === this.alt && o.source === this.source; }
  toDOM() {
    const el = document.createElement('span');
    el.className = 'cm-embed cm-image';
    const failed = () => { el.textContent = `⚠ ${this.alt || this.source}`; };
    const show = (url: string) => {
      const img = document.createElement('img');
      img.loading = 'lazy';
      img.alt = this.alt;
      img.src = url;
      img.onerror = failed;
      img.onclick = () => this.host.showImage(url);
      el.replaceChildren(img);
    };
    if (/^(https?:|data:image\/)/i.test(this.source)) show(this.source);
    else {
      let name = this.source;
      try {
        name = decodeURI(name);
      } catch {
        // a stray "%" is part of the name
      }
      el.textContent = uiText('editor.embed_loading', { name });
      this.host.embedUrl(name).then(({ url }) => show(url), failed);
    }
    return el;
  }
  get estimatedHeight() { return 200; }
}

const hide = Decoration.replace({});
const mark = (cls: string, attrs?: Record<string, string>) => Decoration.mark({ class: cls, attributes: attrs });

const INLINE: { re: RegExp; open: number; close: number; cls: string }[] = [
  { re: /(\*\*\*|___)(?=\S)(.+?)(?<=\S)\1/g, open: 3, close: 3, cls: 'cm-strong cm-em' },
  { re: /(\*\*|__)(?=\S)(.+?)(?<=\S)\1/g, open: 2, close: 2, cls: 'cm-strong' },
  { re: /(?<![*\w])(\*|_)(?=[^\s*_])(.+?)(?<=[^\s*_])\1(?![*\w])/g, open: 1, close: 1, cls: 'cm-em' },
  { re: /~~(?=\S)(.+?)(?<=\S)~~/g, open: 2, close: 2, cls: 'cm-strike' },
  { re: /==(?=\S)(.+?)(?<=\S)==/g, open: 2, close: 2, cls: 'cm-highlight' },
];

// The lines of `only` (0-based line numbers) that lie in `ranges`, each as the range
// of its start: an edit redoes a line or two, and needs no walk over the others.
function linesIn(doc: Text, ranges: readonly { from: number; to: number }[], only: Set<number>): { from: number; to: number }[] {
  const out: { from: number; to: number }[] = [];
  for (const li of only) {
    if (li < 0 || li >= doc.lines) continue;
    const line = doc.line(li + 1);
    if (ranges.some((r) => line.from <= r.to && line.to >= r.from)) out.push({ from: line.from, to: line.from });
  }
  return out;
}

// The decorations of the lines in `ranges` (the visible ones), or only of `only`
// among them (0-based line numbers), sorted.
export function inlineDecorations(state: EditorState, ranges: readonly { from: number; to: number }[], host: PreviewHost, only?: Set<number>): Range<Decoration>[] {
  const b = state.field(blocksField);
  const cur = cursorLines(state);
  const decos: Range<Decoration>[] = [];
  const fmTo = b.fm ? b.fm.to : -1;
  const fmOpen = b.fm !== null && !(state.field(fmFolded) && !touches(cur, b.fm));
  const seen = new Set<number>();
  for (const { from, to } of only ? linesIn(state.doc, ranges, only) : ranges) {
    for (let pos = from; pos <= to;) {
      const line = state.doc.lineAt(pos);
      pos = line.to + 1;
      const li = line.number - 1;
      if (seen.has(li) || (only && !only.has(li))) continue;
      seen.add(li);
      const text = line.text;
      const base = line.from;
      const onCursor = onLine(cur, li);
      const inFm = li <= fmTo;
      if (inFm && fmOpen) {
        decos.push(Decoration.line({ class: 'cm-fm-line' }).range(base));
        if (li === 0) decos.push(Decoration.widget({ widget: new FoldButton(), side: 1 }).range(line.to));
        else if (li < fmTo) {
          // keys, colons, values and comment lines of the unfolded front matter
          const c = /^\s*#/.exec(text);
          const kv = c ? null : /^(\s*(?:-\s+)?)([^\s:#][^:]*?)(\s*:)(?=\s|$)\s*(.*)$/.exec(text);
          if (c) decos.push(mark('cm-fm-comment').range(base, line.to));
          else if (kv) {
            const k = kv[1].length;
            const colon = k + kv[2].length;
            const end = colon + kv[3].length;
            decos.push(mark('cm-fm-key').range(base + k, base + colon), mark('cm-fm-colon').range(base + colon, base + end));
            if (kv[4]) decos.push(mark('cm-fm-value').range(line.to - kv[4].length, line.to));
          }
        }
      }
      const fence = inFm ? null : rangeAt(b.fences, li);
      if (fence && !(isDiagram(fence) && !touches(cur, fence))) {
        const inside = touches(cur, fence);
        if (li === fence.from && !inside) {
          const last = fence.closed ? fence.to - 1 : fence.to;
          const code = last > fence.from ? state.doc.sliceString(state.doc.line(fence.from + 2).from, state.doc.line(last + 1).to) : '';
          decos.push(Decoration.widget({ widget: new CodeCopyWidget(code), side: -1 }).range(base));
        }
        const cls = li === fence.from ? 'cm-code cm-code--first' : li === fence.to ? 'cm-code cm-code--last' : 'cm-code';
        // a block shown as a block (the cursor outside) carries `data-fence`: a click on it goes to its start
        const attributes: Record<string, string> = inside ? {} : li === fence.from ? { 'data-fence': '', 'data-lang': (fence.lang || 'code').toUpperCase() } : { 'data-fence': '' };
        decos.push(Decoration.line({ class: cls, attributes }).range(base));
      }
      if (fence) continue;
      const covered: [number, number][] = [];
      const free = (a: number, z: number) => !covered.some(([x, y]) => a < y && z > x);
      // wiki-links: styled on every line, in the front matter too (lines of code are left alone)
      for (const m of text.matchAll(/(!?)\[\[([^\][\n]+?)\]\]/g)) {
        const s = m.index!;
        const e = s + m[0].length;
        covered.push([s, e]);
        if (m[1] === '!') {
          if (inFm || onCursor) continue;
          const name = m[2].split('|')[0].trim();
          if (mediaKind(name)) decos.push(Decoration.replace({ widget: new EmbedWidget(name, host) }).range(base + s, base + e));
          continue;
        }
        const inner = m[2];
        const bar = inner.indexOf('|');
        const attrs = { 'data-wikilink': inner };
        if (onCursor) {
          decos.push(mark('cm-wikilink cm-wikilink--raw', attrs).range(base + s, base + e));
        } else {
          decos.push(hide.range(base + s, base + s + 2 + (bar >= 0 ? bar + 1 : 0)));
          decos.push(mark('cm-wikilink', attrs).range(base + s + 2 + (bar >= 0 ? bar + 1 : 0), base + e - 2));
          decos.push(hide.range(base + e - 2, base + e));
        }
      }
      if (inFm) continue;
      const h = /^(#{1,6}) /.exec(text);
      if (h) {
        decos.push(Decoration.line({ class: `cm-h cm-h${h[1].length}` }).range(base));
        if (!onCursor) decos.push(hide.range(base, base + h[0].length));
      }
      const q = /^(\s*>\s?)/.exec(text);
      if (q) {
        decos.push(Decoration.line({ class: 'cm-quote' }).range(base));
        if (!onCursor) decos.push(hide.range(base, base + q[1].length));
      }
      if (/^(-{3,}|\*{3,}|_{3,})\s*$/.test(text) && li > 0 && !onCursor) decos.push(Decoration.line({ class: 'cm-rule' }).range(base));
      const task = /^(\s*)- \[( |x|X)\] /.exec(text);
      if (task) {
        const s = task[1].length;
        decos.push(Decoration.replace({ widget: new CheckboxWidget(task[2] !== ' ') }).range(base + s, base + s + 5));
        covered.push([s, s + 6]);
        if (task[2] !== ' ') decos.push(Decoration.line({ class: 'cm-task-done' }).range(base));
      }
      for (const m of text.matchAll(/(`{1,2})([^`]+?)\1/g)) {
        const s = m.index!;
        const e = s + m[0].length;
        if (!free(s, e)) continue;
        covered.push([s, e]);
        const n = m[1].length;
        if (!onCursor) decos.push(hide.range(base + s, base + s + n), hide.range(base + e - n, base + e));
        decos.push(mark('cm-inline-code').range(base + s + (onCursor ? 0 : n), base + e - (onCursor ? 0 : n)));
      }
      for (const m of text.matchAll(/(?<![\\$])\$(?!\$)([^$\n]+?)(?<!\\)\$(?!\$)/g)) {
        const s = m.index!;
        const e = s + m[0].length;
        if (!free(s, e)) continue;
        covered.push([s, e]);
        if (!onCursor) decos.push(Decoration.replace({ widget: new MathWidget(m[1], false, m[0]) }).range(base + s, base + e));
      }
      for (const m of text.matchAll(/(!?)\[([^\]\n]*)\]\(([^)\s]+)(?:\s+"[^"]*")?\)/g)) {
        const s = m.index!;
        const e = s + m[0].length;
        if (!free(s, e) || m[2].startsWith('^')) continue;
        covered.push([s, e]);
        if (m[1] === '!') {
          if (!onCursor) decos.push(Decoration.replace({ widget: new ImageWidget(m[2], m[3], host) }).range(base + s, base + e));
          continue;
        }
        const textEnd = s + 1 + m[2].length;
        if (!onCursor) decos.push(hide.range(base + s, base + s + 1), hide.range(base + textEnd, base + e));
        if (m[2].length) decos.push(mark('cm-link', { 'data-url': m[3] }).range(base + s + 1, base + textEnd));
      }
      for (const m of text.matchAll(/\[\^([A-Za-z0-9_-]+)\]:?/g)) {
        const s = m.index!;
        if (free(s, s + m[0].length)) decos.push(mark('cm-footnote').range(base + s, base + s + m[0].length));
      }
      for (const m of text.matchAll(/<!--(?!\s*table:)[\s\S]*?-->/g)) {
        const s = m.index!;
        covered.push([s, s + m[0].length]);
        decos.push(mark('cm-comment').range(base + s, base + s + m[0].length));
      }
      for (const m of text.matchAll(/(^|\s)#([\p{L}\p{N}_\u3400-\u4dbf\u4e00-\u9fff][\p{L}\p{N}_\u3400-\u4dbf\u4e00-\u9fff-]*)/gu)) {
        const s = m.index! + m[1].length;
        const e = s + 1 + m[2].length;
        if (!free(s, e) || (h && s === 0)) continue;
        if (!onCursor) decos.push(hide.range(base + s, base + s + 1));
        decos.push(mark('cm-tag', { 'data-tag': m[2] }).range(base + s + (onCursor ? 0 : 1), base + e));
      }
      for (const k of INLINE) {
        for (const m of text.matchAll(k.re)) {
          const s = m.index!;
          const e = s + m[0].length;
          if (!free(s, e)) continue;
          covered.push([s, e]);
          if (!onCursor) decos.push(hide.range(base + s, base + s + k.open), hide.range(base + e - k.close, base + e));
          decos.push(mark(k.cls).range(base + s + (onCursor ? 0 : k.open), base + e - (onCursor ? 0 : k.close)));
        }
      }
    }
  }
  decos.sort((x, y) => x.from - y.from || x.value.startSide - y.value.startSide);
  const out: Range<Decoration>[] = [];
  let lastEnd = -1;
  for (const d of decos) {
    // replacements must not overlap one another (every widget is a point decoration)
    if ((d.value as Decoration & { point?: boolean }).point) {
      if (d.from < lastEnd) continue;
      lastEnd = d.to;
    }
    out.push(d);
  }
  return out;
}

export interface InlineState {
  deco: DecorationSet;
  key: string;
}

export function buildInline(state: EditorState, ranges: readonly { from: number; to: number }[], host: PreviewHost): InlineState {
  return { deco: Decoration.set(inlineDecorations(state, ranges, host)), key: cursorKey(state) };
}

// The inline decorations after an update over the same visible ranges: a line's
// decorations depend on its text, whether the cursor is on it, and (through the
// block map and the cursor key) on fences and the front matter. An update that
// changed no block and moved the cursor into or out of none keeps the rest and
// redoes the lines it edited and the lines the cursor left or reached.
export function nextInline(prev: InlineState, start: EditorState, tr: { state: EditorState; changes: ChangeSet }, ranges: readonly { from: number; to: number }[], host: PreviewHost): InlineState {
  const { state, changes } = tr;
  const key = cursorKey(state);
  if (key !== prev.key || (!changes.empty && state.field(blocksField).changed)) return buildInline(state, ranges, host);
  const doc = state.doc;
  const only = new Set<number>();
  const addLines = (a: number, z: number) => {
    for (let n = doc.lineAt(a).number, last = doc.lineAt(z).number; n <= last; n++) only.add(n - 1);
  };
  changes.iterChangedRanges((_fa, _ta, fromB, toB) => addLines(fromB, toB));
  for (const r of start.selection.ranges) addLines(changes.mapPos(r.from), changes.mapPos(r.to));
  for (const r of state.selection.ranges) addLines(r.from, r.to);
  const fresh = inlineDecorations(state, ranges, host, only);
  let min = Infinity;
  let max = -1;
  for (const li of only) {
    const l = doc.line(li + 1);
    min = Math.min(min, l.from);
    max = Math.max(max, l.to);
  }
  const deco = prev.deco.map(changes).update({
    filter: (from) => !only.has(doc.lineAt(from).number - 1),
    filterFrom: min,
    filterTo: max,
    add: fresh,
  });
  return { deco, key };
}

export function livePreview(host: PreviewHost): Extension {
  const blockDeco = blockWidgetField(host);
  const inline = ViewPlugin.fromClass(
    class {
      inline: InlineState;
      constructor(view: EditorView) {
        this.inline = buildInline(view.state, view.visibleRanges, host);
      }
      // Typing inside the view maps the visible ranges along with the text (the
      // viewport "changes" on every key without moving): only a moved viewport
      // (scrolled, resized, a block shown or hidden) needs every visible line anew.
      update(u: ViewUpdate) {
        if (u.viewportMoved || u.startState.field(fmFolded) !== u.state.field(fmFolded)) {
          this.inline = buildInline(u.state, u.view.visibleRanges, host);
        } else if (u.docChanged || u.selectionSet) {
          this.inline = nextInline(this.inline, u.startState, u, u.view.visibleRanges, host);
        }
      }
    },
    { decorations: (p) => p.inline.deco },
  );
  const clicks = EditorView.domEventHandlers({
    mousedown(e, view) {
      const el = e.target as HTMLElement;
      const wl = el.closest<HTMLElement>('[data-wikilink]');
      if (wl && e.button === 0) {
        e.preventDefault();
        host.openWikilink(wl.dataset.wikilink!, e.ctrlKey || e.metaKey);
        return true;
      }
      const link = el.closest<HTMLElement>('[data-url]');
      if (link && e.button === 0) {
        e.preventDefault();
        host.openUrl(link.dataset.url!);
        return true;
      }
      const tag = el.closest<HTMLElement>('[data-tag]');
      if (tag && e.button === 0) {
        e.preventDefault();
        host.openTag(tag.dataset.tag!);
        return true;
      }
      const code = el.closest<HTMLElement>('.cm-line[data-fence]');
      if (code && e.button === 0) {
        let pos: number;
        try {
          pos = view.posAtDOM(code);
        } catch {
          return false;
        }
        const fence = rangeAt(view.state.field(blocksField).fences, view.state.doc.lineAt(pos).number - 1);
        if (!fence) return false;
        e.preventDefault();
        view.dispatch({ selection: { anchor: view.state.doc.line(fence.from + 1).from } });
        view.focus();
        return true;
      }
      return false;
    },
  });
  // Backspace at the start of the line after a table, or Delete at the end of the
  // line before it, selects the table (caption included) instead of joining lines.
  const selectTable = (key: 'Backspace' | 'Delete') => (view: EditorView) => {
    const sel = view.state.selection.main;
    if (!sel.empty) return false;
    const line = view.state.doc.lineAt(sel.head);
    if (key === 'Backspace' ? sel.head !== line.from : sel.head !== line.to) return false;
    const t = tableBeside(view.state.field(blocksField).tables, line.number - 1, key);
    if (!t) return false;
    const doc = view.state.doc;
    view.dispatch({ selection: EditorSelection.range(doc.line((t.captionLine ?? t.from) + 1).from, doc.line(t.to + 1).to), scrollIntoView: true });
    return true;
  };
  const tableKeys = Prec.high(keymap.of([{ key: 'Backspace', run: selectTable('Backspace') }, { key: 'Delete', run: selectTable('Delete') }]));
  return [blocksField, fmFolded, tablePanel, blockDeco, inline, clicks, tableKeys];
}
