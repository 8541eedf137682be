// The script editor's text work: keeping the editor's text equal to the store's by
// one middle replacement (with the cursor kept when the change is elsewhere), slide
// ranges and the cursor's slide, the front-matter fold, slot hints, tables.
import { EditorSelection, EditorState } from '@codemirror/state';
import { EditorView } from '@codemirror/view';
import { ensureSyntaxTree } from '@codemirror/language';
import { highlightTree } from '@lezer/highlight';
import fc from 'fast-check';
import { describe, expect, it, vi } from 'vitest';
import { parsePresentation } from '../format/deck';
import { cardColor, cursorRangeIndex, diffReplacement, nonEmptySlideRanges, slideAtCursor, formatTable, frontmatterFoldLines, parseTable, slideRanges, slotHints, tableOp, toggleBullets, toggleNumbers, wrapSelection } from './logic';
import { act, createElement } from 'react';
import { createRoot } from 'react-dom/client';
import { usePrismStore } from '../state';
import { followPageTheme, mediaSources, ScriptEditor, scriptExtensions, scriptHighlight, scriptViewForTests, slideStartOffset, STORE_DELAY_MS, STORE_TAKE_LIMIT_MS } from './ScriptEditor';
import { alignValue, readImageSetting, writeImageSetting } from './image-settings';

describe('keeping the script in step with the store', () => {
  const piece = fc.constantFrom('# Title\n', 'text ', '\n---\n', '<!-- layout: default -->\n', '- item\n', '日本', '😀', '\n', 'x');
  const text = fc.array(piece, { maxLength: 30 }).map((p) => p.join(''));

  it('after any mix of store changes and typing the editor holds the store text, and a cursor outside the change stays on its character', () => {
    fc.assert(
      fc.property(text, fc.array(fc.tuple(fc.boolean(), text, fc.nat(), fc.nat()), { maxLength: 8 }), (start, steps) => {
        let state = EditorState.create({ doc: start });
        let store = start;
        for (const [fromStore, piece, a, b] of steps) {
          const doc = state.doc.toString();
          if (fromStore) {
            // Another part of the studio rewrites a stretch of the text.
            const from = a % (store.length + 1);
            const to = from + (b % (store.length - from + 1));
            store = store.slice(0, from) + piece + store.slice(to);
            const cursor = doc.length ? (a * 7 + b) % (doc.length + 1) : 0;
            state = state.update({ selection: EditorSelection.cursor(cursor) }).state;
            const r = diffReplacement(doc, store);
            const next = r ? state.update({ changes: r }).state : state;
            expect(next.doc.toString()).toBe(store);
            if (r && (cursor < r.from || cursor > r.to)) {
              const moved = next.selection.main.head;
              // The character after the cursor is the same one.
              expect(next.doc.sliceString(moved, moved + 1)).toBe(doc.slice(cursor, cursor + 1));
              if (cursor < r.from) expect(moved).toBe(cursor);
            }
            state = next;
          } else {
            // Typing in the editor, then its text reaches the store.
            const at = a % (doc.length + 1);
            state = state.update({ changes: { from: at, insert: piece } }).state;
            store = state.doc.toString();
          }
        }
        expect(state.doc.toString()).toBe(store);
      }),
      { numRuns: 400 },
    );
  });

  it('never splits a surrogate pair', () => {
    expect(diffReplacement('a😀b', 'a😃b')).toEqual({ from: 1, to: 3, insert: '😃' });
    expect(diffReplacement('same', 'same')).toBeNull();
  });
});

describe('slides in the script', () => {
  const deck = '---\ntitle: x\n---\n\n<!-- layout: default -->\n# One\n\n---\n\n# Two\nbody\n\n---\n\n\n---\n\n# Four\n';
  it('ranges follow the separators, and the start of a slide is after its comments', () => {
    const ranges = slideRanges(deck);
    expect(ranges).toHaveLength(4);
    const p = parsePresentation(deck);
    expect(p.slides.map((s) => s.title)).toEqual(['One', 'Two', 'Four']);
    for (let i = 0; i < 3; i++) {
      const at = slideStartOffset(deck, i)!;
      expect(slideAtCursor(deck, at)).toBe(i);
      expect(deck.slice(at)).toMatch(/^# /);
    }
  });

  it("the cursor's slide range is the range of the slide the cursor is in, empty pieces skipped", () => {
    const piece = fc.constantFrom('# T\n', 'x', ' ', '\n', '\n---\n', '---\n', '<!-- c -->', '\u00a0');
    fc.assert(
      fc.property(fc.array(piece, { maxLength: 24 }).map((p) => p.join('')), fc.nat(), (text, n) => {
        const pos = n % (text.length + 1);
        const ranges = slideRanges(text);
        const slides = nonEmptySlideRanges(text);
        const want = slides.length === 0 ? -1 : ranges.indexOf(ranges.find((r) => r.from === slides[slideAtCursor(text, pos)].from)!);
        expect(cursorRangeIndex(text, ranges, pos)).toBe(want);
      }),
      { numRuns: 500 },
    );
  });

  it('card colours run from violet to sand', () => {
    expect(cardColor(0, 5)).toEqual([124, 106, 239]);
    expect(cardColor(4, 5)).toEqual([200, 169, 126]);
    expect(cardColor(0, 1)).toEqual([124, 106, 239]);
  });

  it.each([
    ['folded when it closes within 50 lines', `---\n${'k: v\n'.repeat(10)}---\n# A`, 12],
    ['not folded when it closes after line 50', `---\n${'k: v\n'.repeat(55)}---\n# A`, null],
    ['no front matter', '# A\n---\n# B', null],
  ])('front matter: %s', (_n, text, lines) => {
    expect(frontmatterFoldLines(text)).toBe(lines);
  });

  it('a kpi-stats_014 slide with only a heading fills one slot and hints the other six, "Metric" first', () => {
    const h = slotHints('<!-- layout: kpi-stats_014 -->\n# Our numbers\n');
    expect(h).toMatchObject({ layout: 'kpi-stats_014', filled: 1 });
    expect(h!.hints).toHaveLength(6);
    expect(h!.hints[0]).toBe('Metric');
    expect(slotHints('<!-- layout: default -->\n# A')).toBeNull();
  });
});

describe('toolbar edits', () => {
  it('wraps and unwraps, toggles lists and numbers', () => {
    expect(wrapSelection('word', '**')).toBe('**word**');
    expect(wrapSelection('**word**', '**')).toBe('word');
    expect(wrapSelection('*it*x*', '*')).toBe('it*x');
    expect(toggleBullets(['a', '* b'])).toEqual(['- a', '- b']);
    expect(toggleBullets(['- a', '- b'])).toEqual(['a', 'b']);
    expect(toggleNumbers(['a', 'b'])).toEqual(['1. a', '2. b']);
  });

  it('tables: rows and columns, never the separator, padded to the widest cell', () => {
    const rows = parseTable(['| Column 1 | Column 2 |', '| -------- | -------- |', '| a | b |']);
    expect(formatTable(tableOp(rows, 'addColumn', 2))).toEqual(['| Column 1 | Column 2 | Col 3 |', '| -------- | -------- | ----- |', '| a        | b        |       |']);
    expect(formatTable(tableOp(rows, 'removeRow', 1))).toEqual(['| Column 1 | Column 2 |', '| -------- | -------- |']);
    expect(tableOp(tableOp(rows, 'removeRow', 2), 'removeRow', 1)).toHaveLength(2);
    expect(formatTable(tableOp([['x'], ['---'], ['1']], 'removeColumn', 0))).toEqual(['| x   |', '| --- |', '| 1   |']);
  });
});

describe('image settings in comments', () => {
  const deck = '---\ntitle: x\n---\n\n# One\n<!-- image: a.png -->\n\n---\n\n# Two\n<!-- image: b.png -->\n<!-- image-fit: contain -->\n';
  it('reads from the slide of the exact path, writes after the image comment, and the default removes', () => {
    expect(readImageSetting(deck, 'b.png', 'image-fit')).toBe('contain');
    expect(readImageSetting(deck, 'a.png', 'image-fit')).toBeNull();
    const added = writeImageSetting(deck, 'a.png', 'image-fit', 'contain', 'cover');
    expect(added).toContain('<!-- image: a.png -->\n<!-- image-fit: contain -->\n\n---');
    expect(writeImageSetting(added, 'a.png', 'image-fit', 'cover', 'cover')).toBe(deck);
    expect(writeImageSetting(deck, 'b.png', 'image-fit', 'cover', 'cover')).not.toContain('image-fit');
    expect(writeImageSetting(deck, 'missing.png', 'image-fit', 'contain', 'cover')).toBe(deck);
    expect(alignValue(null, 'h', 'left')).toBe('left center');
    expect(alignValue('left center', 'v', 'top')).toBe('left top');
  });

  it('media previews skip empty, "none" and blob sources', () => {
    const found = mediaSources('![x](pic.png)\n<!-- image: none -->\n<!-- image: blob:app://x -->\n<!-- video: https://youtu.be/abc -->\n![[emb.png]]\n<!-- image:  -->');
    expect(found.map((m) => [m.src, m.video])).toEqual([['pic.png', false], ['https://youtu.be/abc', true], ['emb.png', false]]);
  });
});

describe('the script editor on a long deck', () => {
  const front = `---\n${'k: v\n'.repeat(10)}---\n`;
  const body = Array.from({ length: 300 }, (_, i) => `# Slide ${i + 1}\n\n${i % 50 === 0 ? `<!-- image: pic${i}.png -->\n` : ''}text ${i}\n`).join('\n---\n\n');
  const mount = (doc: string) => new EditorView({ parent: document.body.appendChild(document.createElement('div')), state: EditorState.create({ doc, extensions: scriptExtensions(() => undefined, true) }) });
  const fold = (v: EditorView) => v.dom.querySelector('.prism-cm-fold')?.textContent ?? null;

  it('the front matter stays folded through edits below it and follows edits within its first lines', () => {
    const v = mount(front + body);
    expect(fold(v)).toContain('12');
    // Far below, and on the first line after the front matter's lines.
    v.dispatch({ changes: { from: v.state.doc.length, insert: '\nmore' } });
    v.dispatch({ changes: { from: v.state.doc.line(60).from, insert: 'x' } });
    expect(fold(v)).toContain('12');
    // A closing line pushed past line 50 is not folded; moved back, it is again.
    const grown = 'k: v\n'.repeat(45);
    v.dispatch({ changes: { from: v.state.doc.line(2).from, insert: grown } });
    expect(fold(v)).toBeNull();
    v.dispatch({ changes: { from: v.state.doc.line(2).from, to: v.state.doc.line(2).from + grown.length } });
    expect(fold(v)).toContain('12');
    // Two more lines in the front matter: the count follows.
    v.dispatch({ changes: { from: v.state.doc.line(3).from, insert: 'a: 1\nb: 2\n' } });
    expect(fold(v)).toContain('14');
    v.destroy();
  });

  it('media previews show for the sources on screen, with ranges that follow edits above them', () => {
    const v = mount(front + body);
    const seen: { imagePath: string; imageCommentFrom: number; imageCommentTo: number }[] = [];
    const listen = (e: Event) => seen.push((e as CustomEvent).detail);
    window.addEventListener('prism:image-settings', listen);
    const previews = () => Array.from(v.dom.querySelectorAll<HTMLButtonElement>('.prism-cm-media__settings'));
    const open = () => {
      seen.length = 0;
      for (const b of previews()) b.dispatchEvent(new MouseEvent('mousedown', { bubbles: true }));
      return seen.map((d) => [d.imagePath, v.state.doc.sliceString(d.imageCommentFrom, d.imageCommentTo)]);
    };
    const first = open();
    expect(first.length).toBeGreaterThan(0);
    // Far-down sources are not decorated while off screen.
    expect(previews().length).toBeLessThan(6);
    for (const [path, comment] of first) expect(comment).toBe(`<!-- image: ${path} -->`);
    v.dispatch({ changes: { from: front.length, insert: '<!-- image: top.png -->\n' } });
    const after = open();
    expect(after[0]).toEqual(['top.png', '<!-- image: top.png -->']);
    for (const [path, comment] of after) expect(comment).toBe(`<!-- image: ${path} -->`);
    window.removeEventListener('prism:image-settings', listen);
    v.destroy();
  });
});

describe('the script and a change of the store from elsewhere', () => {
  (globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;
  const deck = `---\ntitle: x\n---\n\n${Array.from({ length: 40 }, (_, i) => `# Slide ${i + 1}\n\nbody ${i + 1}`).join('\n\n---\n\n')}\n`;
  // The change lengthens slide 2, so a position taken before it is off after it.
  const changed = deck.replace('# Slide 2\n', '# Slide two, longer now\n\nmore text\n');
  const wait = (ms: number) => act(() => new Promise<void>((r) => setTimeout(r, ms)));
  const mounted = async () => {
    usePrismStore.setState({ view: 'editor', scriptContent: deck, lastSavedContent: deck, currentSlideIndex: 0, deckEpoch: usePrismStore.getState().deckEpoch + 1 });
    usePrismStore.getState().applySidecar(null);
    const host = document.body.appendChild(document.createElement('div'));
    const root = createRoot(host);
    await act(async () => root.render(createElement(ScriptEditor)));
    const view = scriptViewForTests!;
    return { view, done: () => act(async () => root.unmount()).then(() => host.remove()) };
  };
  const text = (v: EditorView) => v.state.doc.toString();
  const at = (v: EditorView, s: string) => v.state.doc.sliceString(v.state.selection.main.head, v.state.selection.main.head + s.length);
  // Until the script holds `want`: its frames come late on a loaded machine (a few seconds at most).
  const holds = async (v: EditorView, want: string) => {
    for (const end = performance.now() + 3000; text(v) !== want && performance.now() < end; ) await wait(10);
  };

  it('reaches the script after the stage has drawn it, with a cursor elsewhere kept on its character', async () => {
    const { view, done } = await mounted();
    view.dispatch({ selection: { anchor: deck.indexOf('body 30') } });
    usePrismStore.getState().setScriptContent(changed);
    expect(text(view)).toBe(deck);
    await holds(view, changed);
    expect(text(view)).toBe(changed);
    expect(at(view, 'body 30')).toBe('body 30');
    await done();
  });

  // Frames drawn by hand: the script's work lands in neither the stage's frame nor the one after.
  it('comes in on the third frame after the last change, or at the time limit when no frames come', async () => {
    const queued = new Map<number, FrameRequestCallback>();
    let id = 0;
    vi.stubGlobal('requestAnimationFrame', (cb: FrameRequestCallback) => (queued.set(++id, cb), id));
    vi.stubGlobal('cancelAnimationFrame', (n: number) => queued.delete(n));
    const draw = () => act(() => {
      const due = [...queued.values()];
      queued.clear();
      for (const cb of due) cb(performance.now());
    });
    try {
      const { view, done } = await mounted();
      usePrismStore.getState().setScriptContent(changed);
      await draw();
      await draw();
      expect(text(view)).toBe(deck);
      // A second change before then starts the count again, and both come in together.
      const again = changed.replace('body 39', 'body 39 again');
      usePrismStore.getState().setScriptContent(again);
      await draw();
      await draw();
      expect(text(view)).toBe(deck);
      await draw();
      expect(text(view)).toBe(again);
      // No frames (a hidden window): the limit brings it in.
      const third = again.replace('body 5\n', 'body five\n');
      usePrismStore.getState().setScriptContent(third);
      await wait(STORE_TAKE_LIMIT_MS / 2);
      expect(text(view)).toBe(again);
      await wait(STORE_TAKE_LIMIT_MS / 2 + 20);
      expect(text(view)).toBe(third);
      await done();
    } finally {
      vi.unstubAllGlobals();
    }
  });

  // Whatever reaches the script before that frame takes the change in with it.
  const first: [string, (v: EditorView) => void, string, string][] = [
    ['a key', (v) => v.contentDOM.dispatchEvent(new KeyboardEvent('keydown', { key: 'Shift', bubbles: true })), changed, ''],
    ['a click, placed in the text it was made on', (v) => v.dispatch({ selection: { anchor: deck.indexOf('body 30') } }), changed, 'body 30'],
    ['typing, placed in the text it was made on', (v) => v.dispatch({ changes: { from: deck.indexOf('body 20') + 7, insert: '!' }, selection: { anchor: deck.indexOf('body 20') + 8 } }), changed.replace('body 20', 'body 20!'), '\n\n---'],
    ['the stage picking a slide, counted in the new text', () => usePrismStore.getState().setCurrentSlideIndex(12), changed, '# Slide 13'],
    ['a slot click, counted in the new text', () => window.dispatchEvent(new CustomEvent('prism:slot-click', { detail: { slideIndex: 1 } })), changed.replace('body 2\n\n---', 'body 2\n\n\n\n---'), ''],
  ];
  it.each(first)('%s: neither the change nor the input is lost, and the store gets both', async (_name, input, want, cursorAt) => {
    const { view, done } = await mounted();
    usePrismStore.getState().setScriptContent(changed);
    input(view);
    expect(text(view)).toBe(want);
    if (cursorAt) expect(at(view, cursorAt)).toBe(cursorAt);
    await wait(STORE_DELAY_MS + 60);
    expect(text(view)).toBe(want);
    expect(usePrismStore.getState().scriptContent).toBe(want);
    await done();
  });
});

describe('the script\'s Markdown highlighting', () => {
  // The basic set (after a failed full init) highlights too.
  it.each([true, false])('colours headings and comments apart (full set: %s)', (full) => {
    const doc = '# Tidal energy\n\n<!-- layout: default -->\n\nSome **bold** text';
    const v = new EditorView({ parent: document.body.appendChild(document.createElement('div')), state: EditorState.create({ doc, extensions: scriptExtensions(() => undefined, full) }) });
    const tree = ensureSyntaxTree(v.state, doc.length, 1000)!;
    const classAt = new Map<number, string>();
    highlightTree(tree, scriptHighlight, (from, to, cls) => { for (let i = from; i < to; i++) classAt.set(i, cls); });
    const heading = classAt.get(doc.indexOf('Tidal'));
    const comment = classAt.get(doc.indexOf('layout'));
    const bold = classAt.get(doc.indexOf('bold'));
    expect(heading).toBeTruthy();
    expect(comment).toBeTruthy();
    expect(bold).toBeTruthy();
    expect(new Set([heading, comment, bold]).size).toBe(3);
    // The editor draws them: the heading's line holds a span with the heading's class.
    const line = v.contentDOM.querySelector('.cm-line')!;
    const drawn = [...line.querySelectorAll(`span.${heading!.split(' ')[0]}`)].map((e) => e.textContent).join('');
    expect(drawn).toContain('Tidal energy');
    v.destroy();
  });
});

describe('the script and the page\'s theme', () => {
  it('is marked dark or light as the page is, and follows a change of theme', async () => {
    const root = document.documentElement;
    root.dataset.theme = 'dark';
    const v = new EditorView({ parent: document.body.appendChild(document.createElement('div')), state: EditorState.create({ doc: '# A', extensions: scriptExtensions(() => undefined, true) }) });
    const stop = followPageTheme(v);
    expect(v.state.facet(EditorView.darkTheme)).toBe(true);
    root.dataset.theme = 'light';
    await new Promise((r) => setTimeout(r, 0));
    expect(v.state.facet(EditorView.darkTheme)).toBe(false);
    root.dataset.theme = 'dark';
    await new Promise((r) => setTimeout(r, 0));
    expect(v.state.facet(EditorView.darkTheme)).toBe(true);
    stop();
    v.destroy();
    delete root.dataset.theme;
  });
});
