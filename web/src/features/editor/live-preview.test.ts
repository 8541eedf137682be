import { EditorSelection, EditorState, type Extension, type Transaction } from '@codemirror/state';
import { EditorView, type DecorationSet } from '@codemirror/view';
import fc from 'fast-check';
import { describe, expect, it, vi } from 'vitest';
import { arrayLines, detectTables, fencedBlocks, frontmatterRange, mathBlocks, scanBlocks, type LineRange } from './logic/blocks';
import { documentWords } from './logic/words';
import { wordCount } from './logic/blocks';
import { blocksField, buildInline, livePreview, nextInline, type InlineState, type PreviewHost } from './preview/live-preview';

// The block map as the separate whole-note scans find it.
function reference(text: string) {
  const lines = text.split('\n');
  const fm = frontmatterRange(lines);
  const fences = fencedBlocks(lines, fm ? fm.to + 1 : 0);
  const skip: LineRange[] = [...fences, ...(fm ? [fm] : [])];
  return { fm, fences, tables: detectTables(lines, skip), math: mathBlocks(lines, skip) };
}

// Lines that open, close or belong to the constructs the block map knows.
const LINES = [
  '---', 'type: note', '```', '```js', '```mermaid', '  ```', '~~~', '````', '$$', '$$x^2$$', '$$ a', '| a | b |', '|---|---|',
  '| :-- | --: |', 'a | b', '<!-- table: Cap -->', 'text', '', '# h', 'graph TD',
  '- [ ] task', '  - [X] done', '**b** and *i* ==m==', '[[Note|shown]] #tag', '`c` $m$ [l](http://x) ![[a.png]]', '> quote',
];
const line = fc.constantFrom(...LINES);
const doc = fc.array(line, { maxLength: 40 }).map((l) => l.join('\n'));
const snippet = fc.oneof(
  fc.array(line, { minLength: 1, maxLength: 4 }).map((l) => l.join('\n')),
  fc.array(line, { minLength: 1, maxLength: 3 }).map((l) => '\n' + l.join('\n') + '\n'),
  fc.constantFrom('|', '`', '$', '-', '\n', 'x', ' ', '~', ''),
);
// An edit at fractions of the document (so that it fits any length) and a cursor after it.
const edit = fc.record({
  at: fc.double({ min: 0, max: 1, noNaN: true }), del: fc.nat(30), insert: snippet, cursor: fc.double({ min: 0, max: 1, noNaN: true }), moveOnly: fc.boolean(),
});

const host: PreviewHost = {
  theme: () => 'light', openWikilink() {}, openUrl() {}, openTag() {}, embedUrl: async () => ({ url: '', path: '' }), showImage() {}, notice() {},
};

type Edit = { at: number; del: number; insert: string; cursor: number; moveOnly?: boolean };
function applyEdits(start: string, edits: Edit[], extensions: Extension, check: (s: EditorState, tr: Transaction) => void) {
  let state = EditorState.create({ doc: start, extensions });
  for (const e of edits) {
    const len = state.doc.length;
    const from = Math.floor(e.at * len);
    const to = Math.min(len, from + e.del);
    const tr = e.moveOnly
      ? state.update({ selection: EditorSelection.range(from, Math.floor(e.cursor * len)) })
      : state.update({ changes: { from, to, insert: e.insert }, selection: EditorSelection.cursor(Math.floor(e.cursor * (len - (to - from) + e.insert.length))) });
    state = tr.state;
    check(state, tr);
  }
}

// What CodeMirror keeps of a decoration: its widget, and a mark's attributes (its class among them).
type DecorationParts = { widget?: object | null; attrs?: Record<string, string> | null };
const parts = (d: unknown) => d as DecorationParts;

// The widgets of a decoration set, by place, kind and content (a table widget finds
// its lines from its place when it acts, so the lines it was built with may be old).
function widgets(set: DecorationSet, doc: string) {
  const out: string[] = [];
  const content = (k: string, v: unknown) => (k === 'from' || k === 'to' || k === 'captionLine' ? undefined : v);
  set.between(0, doc.length, (from, to, d) => {
    out.push(`${from}-${to} ${parts(d).widget?.constructor.name ?? 'mark'} ${JSON.stringify(parts(d).widget ?? null, content)}`);
  });
  return out;
}
const blockSets = (s: EditorState) => s.facet(EditorView.decorations).filter((d): d is DecorationSet => typeof d !== 'function');

describe('the block map kept edit by edit', () => {
  it('finds what the whole-note scans find', () => {
    fc.assert(fc.property(doc, (text) => {
      const { mathOpen: _, ...map } = scanBlocks(arrayLines(text.split('\n')));
      expect(map).toEqual(reference(text));
    }));
  });

  it('equals a fresh scan after any edits', () => {
    fc.assert(fc.property(doc, fc.array(edit, { minLength: 1, maxLength: 8 }), (start, edits) => {
      applyEdits(start, edits, blocksField, (state) => {
        const text = state.doc.toString();
        const { window: _w, changed: _c, mathOpen, ...map } = state.field(blocksField);
        expect(map).toEqual(reference(text));
        expect(mathOpen).toBe(scanBlocks(arrayLines(text.split('\n'))).mathOpen);
      });
    }), { numRuns: 300 });
  });

  it('shows the same block widgets as an editor opened on the edited text', () => {
    const ext = livePreview(host);
    fc.assert(fc.property(doc, fc.array(edit, { minLength: 1, maxLength: 8 }), (start, edits) => {
      applyEdits(start, edits, ext, (state) => {
        const fresh = EditorState.create({ doc: state.doc, selection: state.selection, extensions: ext });
        const text = state.doc.toString();
        expect(blockSets(state).map((d) => widgets(d, text))).toEqual(blockSets(fresh).map((d) => widgets(d, text)));
      });
    }), { numRuns: 200 });
  });
});

describe('inline decorations kept through edits', () => {
  const describeAll = (set: DecorationSet, len: number) => {
    const out: string[] = [];
    set.between(0, len, (from, to, d) => {
      const { widget, attrs } = parts(d);
      out.push(`${from}-${to} ${JSON.stringify(attrs ?? {})} ${widget?.constructor.name ?? ''} ${JSON.stringify(widget ?? null)}`);
    });
    return out;
  };
  it('equal decorations built afresh for the same text and cursor', () => {
    const whole = (s: EditorState) => [{ from: 0, to: s.doc.length }];
    fc.assert(fc.property(doc, fc.array(edit, { minLength: 1, maxLength: 10 }), (start, edits) => {
      let inline: InlineState | null = null;
      applyEdits(start, edits, livePreview(host), (state, tr) => {
        inline = nextInline(inline ?? buildInline(tr.startState, whole(tr.startState), host), tr.startState, tr, whole(state), host);
        const len = state.doc.length;
        expect(describeAll(inline.deco, len)).toEqual(describeAll(buildInline(state, whole(state), host).deco, len));
      });
    }), { numRuns: 300 });
  });
  // While typing, the editor's visible ranges follow the text (mapped through each
  // edit) and the decorations are kept for them rather than built anew.
  it('equal decorations built afresh over visible ranges that follow the edits', () => {
    const span = fc.tuple(fc.double({ min: 0, max: 1, noNaN: true }), fc.double({ min: 0, max: 1, noNaN: true }));
    fc.assert(fc.property(doc, fc.array(span, { minLength: 1, maxLength: 2 }), fc.array(edit, { minLength: 1, maxLength: 10 }), (start, spans, edits) => {
      let inline: InlineState | null = null;
      let ranges: { from: number; to: number }[] = [];
      applyEdits(start, edits, livePreview(host), (state, tr) => {
        if (!inline) {
          const len = tr.startState.doc.length;
          const cuts = spans.flat().map((f) => Math.floor(f * len)).sort((a, b) => a - b);
          ranges = spans.map((_, i) => ({ from: cuts[2 * i], to: cuts[2 * i + 1] }));
          inline = buildInline(tr.startState, ranges, host);
        }
        ranges = ranges.map((r) => ({ from: tr.changes.mapPos(r.from, -1), to: tr.changes.mapPos(r.to, 1) }));
        inline = nextInline(inline, tr.startState, tr, ranges, host);
        const len = state.doc.length;
        expect(describeAll(inline.deco, len)).toEqual(describeAll(buildInline(state, ranges, host).deco, len));
      });
    }), { numRuns: 300 });
  });
});

describe('word counts of an edited document', () => {
  it('equal a count of the whole text', () => {
    const words = fc.array(fc.constantFrom('one', 'two three', '\n', ' ', 'x-y', '日本', '\n\n'), { maxLength: 400 }).map((w) => w.join(''));
    fc.assert(fc.property(words, fc.array(edit, { maxLength: 6 }), (start, edits) => {
      expect(documentWords(EditorState.create({ doc: start }).doc)).toBe(wordCount(start));
      applyEdits(start, edits, [], (state) => expect(documentWords(state.doc)).toBe(wordCount(state.doc.toString())));
    }));
  });
});

describe('what the live preview draws', () => {
  // Each decoration of the whole note with the cursor on `cursorLine` (0-based): the
  // text it covers and its widget's kind, or its mark's class.
  function drawn(text: string, cursorLine: number, h: PreviewHost = host) {
    const lines = text.split('\n');
    const anchor = lines.slice(0, cursorLine).join('\n').length + (cursorLine > 0 ? 1 : 0);
    const state = EditorState.create({ doc: text, selection: { anchor }, extensions: livePreview(h) });
    const out: string[] = [];
    buildInline(state, [{ from: 0, to: text.length }], h).deco.between(0, text.length, (from, to, d) => {
      const { widget, attrs } = parts(d);
      const kind = widget ? widget.constructor.name : attrs?.class ?? (to > from ? 'hidden' : 'line');
      out.push(`${kind} ${JSON.stringify(text.slice(from, to))}`);
    });
    return { state, out };
  }

  it.each([
    ['an image shown inline, raw on its own line', 'x\n![a cat](pics/my%20cat.png)', 0, ['ImageWidget "![a cat](pics/my%20cat.png)"']],
    ['an image on the cursor line stays raw', 'x\n![a cat](cat.png)', 1, []],
    ['the unfolded front matter: keys, colons, values and comments', '---\ntitle: Hi: there\n# a note\ntags:\n---\nbody', 1,
      ['cm-fm-key "title"', 'cm-fm-colon ":"', 'cm-fm-value "Hi: there"', 'cm-fm-comment "# a note"', 'cm-fm-key "tags"', 'cm-fm-colon ":"']],
    ['wiki-links and embeds in fenced code are left alone, the cursor inside or not', 'x\n```\nsee [[Note]] ![[a.png]]\n```\n[[Note]]', 0,
      ['CodeCopyWidget ""', 'hidden "[["', 'cm-wikilink "Note"', 'hidden "]]"']],
    ['wiki-links in fenced code stay raw with the cursor in the block', 'x\n```\nsee [[Note]] ![[a.png]]\n```', 2, []],
  ])('%s', (_name, text, cursor, expected) => {
    expect(drawn(text, cursor).out.filter((d) => !d.startsWith('line ') && !d.startsWith('FoldButton'))).toEqual(expected);
  });

  it('loads a file image through the embed lookup and a web image as it is', async () => {
    const asked: string[] = [];
    const h: PreviewHost = { ...host, embedUrl: async (name) => { asked.push(name); return { url: 'blob:local', path: `/v/${name}` }; } };
    const { state } = drawn('x\n![a cat](pics/my%20cat.png) ![web](https://example.org/a.png)', 0, h);
    const view = new EditorView({ state, parent: document.body });
    try {
      await new Promise((r) => setTimeout(r, 0));
      const srcs = [...view.dom.querySelectorAll<HTMLImageElement>('.cm-image img')].map((i) => [i.alt, i.getAttribute('src')]);
      expect(srcs).toEqual([['a cat', 'blob:local'], ['web', 'https://example.org/a.png']]);
      expect(asked).toEqual(['pics/my cat.png']);
    } finally {
      view.destroy();
    }
  });

  it('puts the cursor at the start of a code block clicked while the cursor is outside it', () => {
    const text = 'intro\n```js\nlet a = 1;\nlet b = 2;\n```\nend';
    const view = new EditorView({ state: EditorState.create({ doc: text, selection: { anchor: 0 }, extensions: livePreview(host) }), parent: document.body });
    try {
      const line = [...view.dom.querySelectorAll<HTMLElement>('.cm-line[data-fence]')].find((l) => l.textContent === 'let b = 2;')!;
      expect(line).toBeTruthy();
      line.dispatchEvent(new MouseEvent('mousedown', { bubbles: true, cancelable: true, button: 0 }));
      expect(view.state.selection.main.head).toBe(text.indexOf('```js'));
      // inside the block its lines are plain code lines again
      expect(view.dom.querySelector('.cm-line[data-fence]')).toBeNull();
    } finally {
      view.destroy();
    }
  });
});

describe('the table panel', () => {
  it('opens from the header and changes columns, rows and caption, then deletes the table with its caption', () => {
    const text = 'intro\n| a | b |\n|---|--:|\n| 1 | 2 |\nend';
    const view = new EditorView({ state: EditorState.create({ doc: text, selection: { anchor: 0 }, extensions: livePreview(host) }), parent: document.body });
    const press = (el: Element | null | undefined) => el!.dispatchEvent(new MouseEvent('mousedown', { bubbles: true, cancelable: true, button: 0 }));
    const panel = () => view.dom.querySelector('.cm-table__panel');
    const step = (which: number, sign: '−' | '+') => [...panel()!.querySelectorAll('.cm-table__stepper')][which].querySelector(`button:${sign === '−' ? 'first' : 'last'}-of-type`);
    try {
      expect(panel()).toBeNull();
      press(view.dom.querySelector('.cm-table__head'));
      expect([...panel()!.querySelectorAll('.cm-table__stepper')].map((s) => s.textContent)).toEqual(['Columns−2+', 'Rows−1+']);
      press(step(0, '+'));
      press(step(1, '+'));
      expect(view.state.doc.toString()).toBe('intro\n| a | b |  |\n| ---------- | ---------: | ---------- |\n| 1 | 2 |  |\n|  |  |  |\nend');
      // one row left: its − is disabled, and the panel stayed open through the rewrites
      press(step(1, '−'));
      expect(step(1, '−')).toHaveProperty('disabled', true);
      const caption = panel()!.querySelector<HTMLInputElement>('.cm-table__caption-field')!;
      expect(caption.placeholder).toBe('Add caption');
      caption.value = ' Sizes ';
      caption.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true }));
      expect(view.state.doc.toString()).toBe('intro\n<!-- table: Sizes -->\n| a | b |  |\n| ---------- | ---------: | ---------- |\n| 1 | 2 |  |\nend');
      expect(view.dom.querySelector('.cm-table__caption')!.textContent).toBe('Sizes');
      press(panel()!.querySelector('.cm-table__delete'));
      expect(view.state.doc.toString()).toBe('intro\nend');
    } finally {
      view.destroy();
    }
  });
});

describe('cell edits in the table widget', () => {
  // The toolbar's table and a hand-typed one: each keeps its own separator and spacing,
  // and only the edited row is written.
  const toolbar = '| Column 1 | Column 2 | Column 3 |\n| -------- | -------- | -------- |\n| Cell | Cell | Cell |';
  const typed = '|a|b|\n|---|:--:|\n|1|x \\| y|\n|3|4|';
  async function editCell(table: string, cell: number, text: string, finish: 'blur' | 'pause') {
    const notices: string[] = [];
    const doc = `intro\n${table}\nend`;
    const view = new EditorView({ state: EditorState.create({ doc, selection: { anchor: 0 }, extensions: livePreview({ ...host, notice: (t) => notices.push(t) }) }), parent: document.body });
    vi.useFakeTimers();
    try {
      const td = view.dom.querySelectorAll<HTMLElement>('.cm-table th, .cm-table td')[cell];
      td.focus();
      td.textContent = text;
      td.dispatchEvent(new Event('input'));
      if (finish === 'blur') td.blur();
      else vi.advanceTimersByTime(350);
      await Promise.resolve();
      const now = view.dom.querySelectorAll<HTMLElement>('.cm-table th, .cm-table td')[cell];
      return { text: view.state.doc.toString(), notices, cell: now?.textContent, focused: document.activeElement === now };
    } finally {
      vi.useRealTimers();
      view.destroy();
    }
  }

  it.each([
    ['the toolbar table, on leaving the cell', toolbar, 4, 'done', 'blur', toolbar.replace('| Cell | Cell | Cell |', '| Cell | done | Cell |')],
    ['the toolbar table, after a pause', toolbar, 1, 'Name', 'pause', toolbar.replace('| Column 1 | Column 2 |', '| Column 1 | Name |')],
    ['a hand-typed table with an escaped pipe in the edited row', typed, 2, '2', 'blur', typed.replace('|1|x \\| y|', '| 2 | x \\| y |')],
    ['a hand-typed table, a row below an escaped pipe', typed, 5, '5', 'pause', typed.replace('|3|4|', '| 3 | 5 |')],
  ] as const)('writes %s', async (_name, table, cell, text, finish, expected) => {
    const r = await editCell(table, cell, text, finish);
    expect(r.text).toBe(`intro\n${expected}\nend`);
    expect(r.notices).toEqual([]);
    // after a pause the cell of the redrawn table is still the one typed in
    expect(r.focused).toBe(finish === 'pause');
  });

  it('says so when an edit cannot be written, and shows the saved text again', async () => {
    const r = await editCell(toolbar, 3, 'two\nlines', 'blur');
    expect(r.text).toBe(`intro\n${toolbar}\nend`);
    expect(r.notices).toEqual(['This table edit could not be saved; the cell shows the saved text again']);
    expect(r.cell).toBe('Cell');
  });
});
