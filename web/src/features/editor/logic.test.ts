import { history, undoDepth } from '@codemirror/commands';
import { EditorState, type TransactionSpec } from '@codemirror/state';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { detectTables, fencedBlocks, frontmatterRange, frontmatterSummary, mathBlocks, outline, resizeTable, tableBeside, tableSource, textStats } from './logic/blocks';
import { runTypewriter, typewriterTiming } from './logic/typewriter';
import { leavesList, toggleComment, toggleLinePrefix, toggleTask, wordAt, wrap } from './logic/format';
import remarkGfm from 'remark-gfm';
import remarkParse from 'remark-parse';
import { unified } from 'unified';
import { buildNameIndex, findAnchorLine, parseWikilink, resolveWikilinkTarget, slugify } from './logic/wikilink';
import { repairPath } from '../../platform/vault/file-service';
import { mediaPosition, textPosition } from './logic/locator';

describe('parseWikilink', () => {
  it.each([
    ['Note', { target: 'Note', display: null, heading: null, block: null }],
    ['Note|  Shown ', { target: 'Note', display: 'Shown', heading: null, block: null }],
    ['Note#Part Two', { target: 'Note', display: null, heading: 'Part Two', block: null }],
    ['Note#^ab-1', { target: 'Note', display: null, heading: null, block: 'ab-1' }],
    ['a/b#h|x|y', { target: 'a/b', display: 'x|y', heading: 'h', block: null }],
    ['#Local', { target: '', display: null, heading: 'Local', block: null }],
  ])('%j', (inner, want) => expect(parseWikilink(inner)).toEqual(want));
});

describe('wiki-link resolution', () => {
  const idx = buildNameIndex(['/v/a/Plan.md', '/v/b/plan.txt', '/v/deep/x/Topic.md', '/v/img.png']);
  const none = async () => false;
  it.each([
    ['plan', '/v/a/Plan.md'], ['Plan.md', '/v/a/Plan.md'], ['plan.txt', '/v/b/plan.txt'], ['x/topic', '/v/deep/x/Topic.md'],
    ['img.png', '/v/img.png'], ['missing', null],
  ])('%j → %j', async (target, want) => expect(await resolveWikilinkTarget(target, idx, '/v', none)).toBe(want));
  it('falls back to the Vault root when the file exists there', async () => {
    expect(await resolveWikilinkTarget('New', idx, '/v', async (p) => p === '/v/New.md')).toBe('/v/New.md');
  });
  it('finds heading and block anchors outside the front matter', () => {
    const text = '---\ntitle: x\n---\n# intro\n## Part Two!\ntext ^blk\n';
    expect(findAnchorLine(text, { heading: 'part two!', block: null }, 3)).toBe(4);
    expect(findAnchorLine(text, { heading: 'Part-Two', block: null }, 3)).toBe(4);
    expect(findAnchorLine(text, { heading: null, block: 'blk' }, 3)).toBe(5);
    expect(findAnchorLine(text, { heading: 'nope', block: null }, 3)).toBe(-1);
    expect(slugify('  Hello,  World ')).toBe('hello-world');
  });
});

describe('tables', () => {
  const lines = (s: string) => s.split('\n');
  it('finds a table with its caption and alignment', () => {
    const l = lines('text\n<!-- table: Sales -->\n| A | B | C |\n|:--|:--:|--:|\n| 1 | **2** | 3 |\nafter');
    const [t] = detectTables(l, []);
    expect(t).toMatchObject({ from: 2, to: 4, caption: 'Sales', captionLine: 1, header: ['A', 'B', 'C'], align: ['left', 'center', 'right'], rows: [['1', '**2**', '3']] });
  });
  it.each([
    ['no separator', '| a | b |\n| c | d |'],
    ['a single line', '| a | b |'],
    ['inside fenced code', '```\n| a | b |\n|---|---|\n```'],
    ['in front matter', '---\nx: a | b\n---'],
  ])('is no table: %s', (_, src) => {
    const l = lines(src);
    const skip = [...fencedBlocks(l), ...(frontmatterRange(l) ? [frontmatterRange(l)!] : [])];
    expect(detectTables(l, skip)).toEqual([]);
  });
  // What the exporter's GFM parser makes of the same text.
  const gfmHasTable = (src: string) => {
    const walk = (n: { type: string; children?: unknown[] }): boolean => n.type === 'table' || (n.children ?? []).some((c) => walk(c as never));
    return walk(unified().use(remarkParse).use(remarkGfm).parse(src) as never);
  };
  it.each([
    ['after a list item, no blank line', '- a\n| x | y |\n|---|---|\n| 1 | 2 |', false],
    ['after a numbered item', '1. a\n| x | y |\n|---|---|', false],
    ['after a task', '- [ ] a\n| x | y |\n|---|---|', false],
    ['in a list item line', '- | x | y |\n|---|---|', false],
    ['after a quote line', '> q\n| x | y |\n|---|---|', false],
    ['after the blank line that ends a list', '- a\n\n| x | y |\n|---|---|', true],
    ['after a paragraph', 'text\n| x | y |\n|---|---|', true],
    ['after a heading', '# h\n| x | y |\n|---|---|', true],
    ['after a quote and a blank line', '> q\n\n| x | y |\n|---|---|', true],
  ])('reads a table as the exporter does: %s', (_, src, table) => {
    expect(gfmHasTable(src)).toBe(table);
    expect(detectTables(lines(src), []).length > 0).toBe(table);
  });
  it('writes tables back and keeps at least one column and row', () => {
    const t = { caption: 'Cap', header: ['A', 'B'], align: ['center', 'right'] as const, rows: [['1', '2']] };
    expect(tableSource({ ...t, align: [...t.align] })).toBe('<!-- table: Cap -->\n| A | B |\n| :--------: | ---------: |\n| 1 | 2 |');
    const one = resizeTable({ header: ['A'], align: ['left'], rows: [['x']] }, 0, 0);
    expect(one.header).toEqual(['A']);
    expect(one.rows).toEqual([['x']]);
    expect(resizeTable({ header: ['A'], align: ['left'], rows: [['x']] }, 2, 2).rows).toEqual([['x', ''], ['', '']]);
  });
});

describe('blocks, math and outline', () => {
  it('reads the front matter within 50 lines and summarises it', () => {
    const l = '---\ntype: note\n# c\ncreated: 2024\n\n---\nbody'.split('\n');
    const fm = frontmatterRange(l)!;
    expect(fm).toEqual({ from: 0, to: 5 });
    expect(frontmatterSummary(l, fm)).toBe('frontmatter  type: note · 2 fields');
    expect(frontmatterRange(['---', ...Array(60).fill('a: b'), '---'])).toBeNull();
  });
  it('finds block math on one line and across lines, not in code', () => {
    const l = '$$x^2$$\ntext\n$$\na+b\n$$\n```\n$$no$$\n```'.split('\n');
    expect(mathBlocks(l, fencedBlocks(l))).toEqual([{ from: 0, to: 0, tex: 'x^2' }, { from: 2, to: 4, tex: 'a+b' }]);
  });
  it('lists headings outside code and front matter', () => {
    const l = '---\n# not\n---\n# One\n```\n# code\n```\n### Three'.split('\n');
    expect(outline(l)).toEqual([{ level: 1, text: 'One', line: 3 }, { level: 3, text: 'Three', line: 7 }]);
  });
  it('counts words, paragraphs and reading time', () => {
    expect(textStats('one two\n\nthree')).toEqual({ characters: 14, words: 3, paragraphs: 2, readingMinutes: 1 });
    expect(textStats('').readingMinutes).toBe(0);
  });
  it.each([
    ['Chinese: one word per character', '你好世界', 4],
    ['Japanese kana and kanji', 'ひらがなと漢字', 7],
    ['Korean: one word per syllable', '안녕하세요 세계', 7],
    ['a CJK character parts the runs beside it', 'abc中def', 3],
    ['mixed text, runs split at white space only', 'Hello 世界, e.g. it’s well-known', 7],
    ['Markdown marks are runs too', '# Title\n- [ ] task', 6],
  ])('counts words: %s', (_, text, words) => {
    expect(textStats(text).words).toBe(words);
  });
});

describe('formatting edits', () => {
  it('wraps a selection, or "text" when empty', () => {
    expect(wrap('a word b', { from: 2, to: 6 }, '**')).toEqual({ changes: [{ from: 2, to: 6, insert: '**word**' }], selection: { from: 4, to: 8 } });
    expect(wrap('', { from: 0, to: 0 }, '[', '](url)')).toEqual({ changes: [{ from: 0, to: 0, insert: '[text](url)' }], selection: { from: 1, to: 5 } });
  });
  it('toggles line prefixes and comments', () => {
    expect(toggleLinePrefix('x\n# title', 5, '# ').changes[0]).toEqual({ from: 2, to: 4, insert: '' });
    expect(toggleLinePrefix('x\ntitle', 3, '> ').changes[0]).toEqual({ from: 2, to: 2, insert: '> ' });
    expect(toggleComment('a\nline', { from: 3, to: 3 }).changes[0]).toEqual({ from: 2, to: 6, insert: '<!-- line -->' });
    expect(toggleComment('<!-- x -->', { from: 0, to: 10 }).changes[0].insert).toBe('x');
  });
  it.each([
    ['  - [X] done', '  - [ ] done'], ['- [ ] todo', '- [x] todo'], ['- [x] a', '- [ ] a'], ['plain', 'plain'],
  ])('toggleTask(%j) = %j', (a, b) => expect(toggleTask(a)).toBe(b));
  it('selects the word around the cursor', () => expect(wordAt('foo bar_1 baz', 6)).toEqual({ from: 4, to: 9 }));
});

describe('leaving a list', () => {
  it.each<[string, string, string | null, boolean, boolean]>([
    ['an empty bullet after an item', '- ', '- a', true, true],
    ['an empty numbered item', '2. ', '1. a', true, true],
    ['an empty task', '- [ ] ', '- [ ] a', true, true],
    ['an item with text', '- b', '- a', true, false],
    ['a nested empty item (the editor outdents it)', '  - ', '  - a', true, false],
    ['an empty item after a blank line', '- ', '', true, false],
    ['the cursor before the line end', '- ', '- a', false, false],
    ['the first line', '- ', null, true, false],
  ])('%s', (_, line, prev, atEnd, leaves) => {
    expect(leavesList(line, prev, atEnd)).toBe(leaves);
  });
});

describe('path repair', () => {
  it.each([
    ['/v//v/a.md', '/v/a.md'], ['/home/u/V//home/u/V/n.md', '/home/u/V/n.md'], ['/v/a.md', '/v/a.md'], ['/v//other/a.md', '/v//other/a.md'],
  ])('%j → %j', (p, want) => expect(repairPath(p)).toBe(want));
});

describe('keys beside a table', () => {
  const lines = ['intro', '<!-- table: T -->', '| a | b |', '| --- | --- |', '| 1 | 2 |', 'after', 'end'];
  const tables = detectTables(lines, []);
  it.each([
    [5, 'Backspace', true], [6, 'Backspace', false], [4, 'Backspace', false],
    [0, 'Delete', true], [1, 'Delete', false], [5, 'Delete', false],
  ] as const)('line %i, %s: selects the table %s', (line, key, selects) => {
    expect(tableBeside(tables, line, key) === tables[0]).toBe(selects);
  });
});

describe('the typewriter', () => {
  afterEach(() => vi.useRealTimers());
  const target = (doc: string) => {
    const box = { state: EditorState.create({ doc, extensions: [history()] }) };
    return Object.assign(box, { dispatch: (tr: TransactionSpec) => { box.state = box.state.update(tr).state; } });
  };
  it.each([[101, 'new', 30, 300], [51, 'append', 50, 100], [50, 'append', 80, 100]] as const)('%i lines, %s: every %i ms after %i ms', (n, mode, interval, delay) => {
    expect(typewriterTiming(n, mode)).toEqual({ interval, delay });
  });
  it('types line by line over an emptied note without undo steps, then ends once', () => {
    vi.useFakeTimers();
    const v = target('old text');
    const done = vi.fn();
    runTypewriter(v, 'one\ntwo\nthree', 'new', done);
    expect(v.state.doc.toString()).toBe('');
    vi.advanceTimersByTime(300);
    expect(v.state.doc.toString()).toBe('one\n');
    vi.advanceTimersByTime(80);
    expect(v.state.doc.toString()).toBe('one\ntwo\n');
    vi.advanceTimersByTime(1000);
    expect(v.state.doc.toString()).toBe('one\ntwo\nthree');
    expect(done).toHaveBeenCalledTimes(1);
    expect(undoDepth(v.state)).toBe(0);
  });
  it('appends the rest at once when stopped early', () => {
    vi.useFakeTimers();
    const v = target('kept\n');
    const done = vi.fn();
    const stop = runTypewriter(v, 'a\nb\nc', 'append', done);
    vi.advanceTimersByTime(100);
    stop();
    stop();
    expect(v.state.doc.toString()).toBe('kept\na\nb\nc');
    expect(done).toHaveBeenCalledTimes(1);
    vi.advanceTimersByTime(1000);
    expect(v.state.doc.toString()).toBe('kept\na\nb\nc');
  });
});

describe('the position a file opens at', () => {
  it.each([
    [{ kind: 'text', char_range: [4, 9] }, 20, { from: 4, to: 9 }],
    [{ kind: 'text', char_range: [15, 99] }, 20, { from: 15, to: 20 }],
    [{ kind: 'text', char_range: [9, 4] }, 20, { from: 4, to: 9 }],
    [{ kind: 'text', char_range: ['a', 4] }, 20, null],
    [{ line: 3 }, 20, { line: 3 }],
    [{ kind: 'whole_file' }, 20, null],
    [null, 20, null],
  ])('in a text: %j', (locator, length, want) => expect(textPosition(locator, length)).toEqual(want));

  it.each([
    [{ kind: 'pdf', page_range: [3, 5] }, { page: 3 }],
    [{ kind: 'video', ms_range: [1500, 9000] }, { start: 1.5 }],
    [{ kind: 'video', frame_range: [10, 20] }, {}],
    [{ kind: 'image', bbox: [0, 0, 1, 1] }, {}],
    [{ start: 2, page: 4 }, { start: 2, page: 4 }],
    [undefined, {}],
  ])('in a media file: %j', (locator, want) => expect(mediaPosition(locator)).toEqual(want));
});
