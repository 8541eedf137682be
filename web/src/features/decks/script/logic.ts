// The script editor's text work, free of the editor component: the one replacement
// that turns an old text into a new one, slide ranges, card colours, the folded
// front matter, the slot hints of a design template and the toolbar's edits.
import { deckParts, getSlideIndexAtPosition } from '../format/deck';
import { getLayout, getTextSlotPlaceholders } from '../layouts/registry';

// The differing middle of two texts: the common prefix and suffix stay untouched.
export function diffReplacement(oldText: string, newText: string): { from: number; to: number; insert: string } | null {
  if (oldText === newText) return null;
  const max = Math.min(oldText.length, newText.length);
  let start = 0;
  while (start < max && oldText.charCodeAt(start) === newText.charCodeAt(start)) start++;
  // Never split a surrogate pair.
  if (start > 0 && start < oldText.length && isLowSurrogate(oldText.charCodeAt(start))) start--;
  let endOld = oldText.length;
  let endNew = newText.length;
  while (endOld > start && endNew > start && oldText.charCodeAt(endOld - 1) === newText.charCodeAt(endNew - 1)) {
    endOld--;
    endNew--;
  }
  if (endOld < oldText.length && isLowSurrogate(oldText.charCodeAt(endOld))) {
    endOld++;
    endNew++;
  }
  return { from: start, to: endOld, insert: newText.slice(start, endNew) };
}

const isLowSurrogate = (c: number) => c >= 0xdc00 && c <= 0xdfff;

export interface SlideRange {
  from: number;
  to: number;
}

// Each slide's range in the text after the front matter, cut at the separators (a
// range runs to the start of the next; the last to the end).
export function slideRanges(text: string): SlideRange[] {
  const parts = deckParts(text);
  const start = parts.frontmatter ? parts.frontmatter.end : 0;
  const out: SlideRange[] = [];
  let from = start;
  const sep = /\n---(?=\n)/g;
  sep.lastIndex = start;
  for (let m = sep.exec(text); m; m = sep.exec(text)) {
    out.push({ from, to: m.index + 1 });
    from = m.index + m[0].length;
  }
  out.push({ from, to: text.length });
  return out;
}

const isEmptyRange = (text: string, r: SlideRange) => text.slice(r.from, r.to).trim() === '';

// The slide (as the parse counts slides: empty pieces are none) that holds a position.
export function slideAtCursor(text: string, pos: number): number {
  if (!text.trim()) return getSlideIndexAtPosition(text, pos);
  let index = -1;
  for (const r of slideRanges(text)) {
    if (r.from > pos) break;
    if (!isEmptyRange(text, r)) index++;
  }
  return Math.max(0, index);
}

// The range of the cursor's slide (the slide `slideAtCursor` names), or -1 when every
// range is empty. Ranges after the cursor are looked at only while no slide was found.
export function cursorRangeIndex(text: string, ranges: SlideRange[], pos: number): number {
  const visible = /\S/g;
  const empty = (r: SlideRange) => {
    visible.lastIndex = r.from;
    const m = visible.exec(text);
    return !m || m.index >= r.to;
  };
  let found = -1;
  for (let i = 0; i < ranges.length && !(found >= 0 && ranges[i].from > pos); i++) if (!empty(ranges[i])) found = i;
  return found;
}

export const nonEmptySlideRanges = (text: string) => slideRanges(text).filter((r) => !isEmptyRange(text, r));

// Slide i of c: from rgb(124,106,239) to rgb(200,169,126).
export function cardColor(i: number, count: number): [number, number, number] {
  const t = count > 1 ? i / (count - 1) : 0;
  const a = [124, 106, 239];
  const b = [200, 169, 126];
  return a.map((v, k) => Math.round(v + (b[k] - v) * t)) as [number, number, number];
}

// The number of the front matter's closing line when it closes within the first 50
// lines (then it is folded), else null.
export function frontmatterFoldLines(text: string): number | null {
  if (!text.startsWith('---')) return null;
  const lines = text.split('\n', 51);
  for (let i = 1; i < Math.min(lines.length, 50); i++) if (lines[i].trimEnd() === '---') return i + 1;
  return null;
}

// The slide's position of its first character after leading white space and comments.
export function slideContentStart(text: string, range: SlideRange): number {
  let at = range.from;
  for (;;) {
    const rest = text.slice(at, range.to);
    const ws = rest.length - rest.trimStart().length;
    at += ws;
    if (text.startsWith('<!--', at)) {
      const end = text.indexOf('-->', at);
      if (end < 0 || end >= range.to) return at;
      at = end + 3;
      continue;
    }
    return at;
  }
}

// For a slide of a design template: how many text slots its text fills (a heading line
// counts one, each block of the rest one), and the placeholders of the slots left.
export function slotHints(slideText: string): { layout: string; filled: number; hints: string[] } | null {
  const layout = /<!--\s*layout\s*:\s*([^\s>]+)\s*-->/.exec(slideText)?.[1] ?? '';
  if (!layout || !getLayout(layout).useSlotRenderer || getLayout(layout).id !== layout) return null;
  const body = slideText.replace(/<!--[\s\S]*?-->/g, '').trim();
  const lines = body.split('\n');
  let filled = 0;
  const headingAt = lines.findIndex((l) => /^#{1,3}\s/.test(l));
  if (headingAt >= 0) {
    filled++;
    lines.splice(headingAt, 1);
  }
  const rest = lines.join('\n').trim();
  if (rest) filled += rest.split(/\n\s*\n/).filter((b) => b.trim() !== '').length;
  const placeholders = getTextSlotPlaceholders(layout);
  return { layout, filled, hints: placeholders.slice(filled) };
}

// ---- toolbar edits on a line or a selection ----------------------------------------------

export function cycleHeading(line: string): string {
  const m = /^(#{1,3})\s/.exec(line);
  if (!m) return `# ${line}`;
  if (m[1].length === 3) return line.slice(4);
  return `${'#'.repeat(m[1].length + 1)} ${line.slice(m[0].length)}`;
}

export function setHeading(line: string, level: 1 | 2 | 3): string {
  return `${'#'.repeat(level)} ${line.replace(/^#{1,3}\s+/, '')}`;
}

export function toggleBullets(lines: string[]): string[] {
  const all = lines.every((l) => /^[-*] /.test(l));
  return lines.map((l) => (all ? l.slice(2) : `- ${l.replace(/^\* /, '')}`));
}

export function toggleNumbers(lines: string[]): string[] {
  const all = lines.every((l) => /^\d+\. /.test(l));
  return lines.map((l, i) => (all ? l.replace(/^\d+\. /, '') : `${i + 1}. ${l}`));
}

export function toggleQuote(line: string): string {
  return line.startsWith('> ') ? line.slice(2) : `> ${line}`;
}

// Wraps a selection in marks (or unwraps one already wrapped and longer than four characters).
export function wrapSelection(sel: string, mark: string): string {
  if (sel.length > 4 && sel.startsWith(mark) && sel.endsWith(mark) && (mark !== '*' || !sel.startsWith('**'))) return sel.slice(mark.length, sel.length - mark.length);
  return `${mark}${sel}${mark}`;
}

// ---- tables ------------------------------------------------------------------------------

export function parseTable(lines: string[]): string[][] {
  return lines.map((l) => l.trim().replace(/^\|/, '').replace(/\|$/, '').split('|').map((c) => c.trim()));
}

export function formatTable(rows: string[][]): string[] {
  const cols = Math.max(...rows.map((r) => r.length));
  const full = rows.map((r) => [...r, ...Array(cols - r.length).fill('')]);
  const width = Array.from({ length: cols }, (_, c) => Math.max(3, ...full.map((r, i) => (i === 1 ? 3 : r[c].length))));
  return full.map((r, i) => `| ${r.map((cell, c) => (i === 1 ? '-'.repeat(width[c]) : cell.padEnd(width[c]))).join(' | ')} |`);
}

export type TableOp = 'addRow' | 'removeRow' | 'addColumn' | 'removeColumn' | 'format';

// A table operation on its rows (header, separator, body), `row` the cursor's row.
export function tableOp(rows: string[][], op: TableOp, row: number): string[][] {
  const out = rows.map((r) => [...r]);
  const cols = Math.max(...out.map((r) => r.length));
  if (op === 'addRow') out.splice(Math.max(2, row + 1), 0, Array(cols).fill(''));
  if (op === 'removeRow' && out.length > 2) {
    const at = row <= 1 ? out.length - 1 : row;
    if (at >= 2) out.splice(at, 1);
  }
  if (op === 'addColumn') out.forEach((r, i) => r.push(i === 0 ? `Col ${cols + 1}` : i === 1 ? '---' : ''));
  if (op === 'removeColumn' && cols > 1) out.forEach((r) => r.length > 1 && r.pop());
  return out;
}
