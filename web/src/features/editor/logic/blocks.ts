// Block structure of a note: front matter, fenced code, tables, block math.
export interface LineRange {
  from: number; // first line, 0-based
  to: number; // last line, inclusive
}

// The front matter: a "---" first line to the next "---" line within the first 50 lines.
export function frontmatterRange(lines: readonly string[]): LineRange | null {
  if (lines[0]?.trimEnd() !== '---') return null;
  for (let i = 1; i < Math.min(lines.length, 50); i++) if (lines[i].trimEnd() === '---') return { from: 0, to: i };
  return null;
}

// The folded block's line; `fieldsText` names the count of fields (the interface language's words).
export function frontmatterSummary(lines: readonly string[], r: LineRange, fieldsText = (n: number) => `${n} fields`): string {
  const body = lines.slice(r.from + 1, r.to);
  const fields = body.filter((l) => l.trim() !== '' && !l.trim().startsWith('#')).length;
  const type = body.map((l) => /^type:\s*(.+)$/.exec(l)?.[1]?.trim()).find((v) => v);
  return ['frontmatter  ' + [type ? `type: ${type}` : null, fieldsText(fields)].filter(Boolean).join(' · ')].join('');
}

export interface Fence extends LineRange {
  lang: string;
  closed: boolean;
}

export function fencedBlocks(lines: readonly string[], start = 0): Fence[] {
  const out: Fence[] = [];
  let open: { from: number; lang: string; marker: string } | null = null;
  for (let i = start; i < lines.length; i++) {
    const m = /^\s{0,3}(`{3,}|~{3,})\s*([^\s`]*)/.exec(lines[i]);
    if (!open) {
      if (m) open = { from: i, lang: m[2] ?? '', marker: m[1] };
    } else if (m && m[1][0] === open.marker[0] && m[1].length >= open.marker.length && m[2] === '') {
      out.push({ from: open.from, to: i, lang: open.lang, closed: true });
      open = null;
    }
  }
  if (open) out.push({ from: open.from, to: lines.length - 1, lang: open.lang, closed: false });
  return out;
}

const isTableLine = (l: string) => l.includes('|') && (l.trimStart().startsWith('|') || l.includes(' | '));
export const splitRow = (l: string): string[] => {
  let s = l.trim();
  if (s.startsWith('|')) s = s.slice(1);
  if (s.endsWith('|') && !s.endsWith('\\|')) s = s.slice(0, -1);
  return s.split(/(?<!\\)\|/).map((c) => c.trim());
};
export const isSeparatorRow = (l: string) => {
  const cells = splitRow(l);
  return cells.length > 0 && cells.every((c) => /^:?-{2,}:?$/.test(c));
};

export type Align = 'left' | 'center' | 'right';

export interface Table extends LineRange {
  caption: string | null;
  captionLine: number | null;
  header: string[];
  align: Align[];
  rows: string[][];
}

const CAPTION = /^<!--\s*table:(.*?)-->\s*$/;

// A list item or a quote line: a table run that starts on one, or on the line right
// after one, belongs to that item or quote (GFM reads the pipe lines as its lazy
// continuation text), so it is no table, as the exporter prints it.
const CONTAINER_LINE = /^\s{0,3}(?:[-*+]|\d{1,9}[.)])(?:\s|$)|^\s{0,3}>/;
const tableMayStart = (line: (i: number) => string, i: number) =>
  !CONTAINER_LINE.test(line(i)) && !(i > 0 && CONTAINER_LINE.test(line(i - 1)));

// Tables outside code and front matter: runs of two or more table lines with a separator row.
export function detectTables(lines: readonly string[], skip: readonly LineRange[]): Table[] {
  const blocked = new Uint8Array(lines.length);
  for (const r of skip) for (let i = r.from; i <= r.to && i < lines.length; i++) blocked[i] = 1;
  const out: Table[] = [];
  for (let i = 0; i < lines.length; i++) {
    if (blocked[i] || !isTableLine(lines[i])) continue;
    let j = i;
    while (j + 1 < lines.length && !blocked[j + 1] && isTableLine(lines[j + 1])) j++;
    const run = lines.slice(i, j + 1);
    const sep = run.findIndex(isSeparatorRow);
    if (run.length >= 2 && sep >= 0 && tableMayStart((k) => lines[k], i)) {
      const align = splitRow(run[sep]).map((c): Align => (c.startsWith(':') && c.endsWith(':') ? 'center' : c.endsWith(':') ? 'right' : 'left'));
      const body = run.filter((_, k) => k !== sep).map(splitRow);
      const cap = i > 0 ? CAPTION.exec(lines[i - 1]) : null;
      out.push({
        from: i, to: j, caption: cap ? cap[1].trim() : null, captionLine: cap ? i - 1 : null,
        header: body[0] ?? [], align, rows: body.slice(1),
      });
    }
    i = j;
  }
  return out;
}

// The Markdown of a table as the widget writes it back.
export function tableSource(t: Pick<Table, 'caption' | 'header' | 'align' | 'rows'>): string {
  const cols = Math.max(1, t.header.length);
  const pad = (r: string[]) => Array.from({ length: cols }, (_, k) => r[k] ?? '');
  const row = (r: string[]) => `| ${pad(r).join(' | ')} |`;
  const sep = Array.from({ length: cols }, (_, k) => (t.align[k] === 'center' ? ':--------:' : t.align[k] === 'right' ? '---------:' : '----------'));
  const lines = [row(t.header), `| ${sep.join(' | ')} |`, ...t.rows.map(row)];
  if (t.caption && t.caption.trim()) lines.unshift(`<!-- table: ${t.caption.trim()} -->`);
  return lines.join('\n');
}

export function resizeTable<T extends Pick<Table, 'header' | 'align' | 'rows'>>(t: T, cols: number, rows: number): T {
  const c = Math.max(1, cols);
  const r = Math.max(1, rows);
  const fit = (x: string[]) => Array.from({ length: c }, (_, k) => x[k] ?? '');
  const body = t.rows.slice(0, r).map(fit);
  while (body.length < r) body.push(fit([]));
  return { ...t, header: fit(t.header.length ? t.header : ['']), align: Array.from({ length: c }, (_, k) => t.align[k] ?? 'left'), rows: body };
}

// Block math: "$$…$$" on one line, or a "$$" line to the next line starting "$$".
export function mathBlocks(lines: readonly string[], skip: readonly LineRange[]): (LineRange & { tex: string })[] {
  const blocked = new Uint8Array(lines.length);
  for (const r of skip) for (let i = r.from; i <= r.to && i < lines.length; i++) blocked[i] = 1;
  const out: (LineRange & { tex: string })[] = [];
  for (let i = 0; i < lines.length; i++) {
    if (blocked[i] || !lines[i].startsWith('$$')) continue;
    const one = /^\$\$(.+)\$\$\s*$/.exec(lines[i]);
    if (one) {
      out.push({ from: i, to: i, tex: one[1] });
      continue;
    }
    let j = i + 1;
    while (j < lines.length && !lines[j].startsWith('$$')) j++;
    if (j >= lines.length) break;
    out.push({ from: i, to: j, tex: [lines[i].slice(2), ...lines.slice(i + 1, j)].join('\n').trim() });
    i = j;
  }
  return out;
}

// ---- the block map of a whole note, kept up to date edit by edit --------------------------

// The lines of a note by 0-based index (an array, or an editor document).
export interface Lines {
  readonly count: number;
  line(i: number): string;
}
export const arrayLines = (a: readonly string[]): Lines => ({ count: a.length, line: (i) => a[i] });

export type MathBlock = LineRange & { tex: string };

// Everything `frontmatterRange`, `fencedBlocks`, `detectTables` and `mathBlocks`
// find in a note, plus the line of a "$$" that never closes (no block math after it).
export interface BlockMap {
  fm: LineRange | null;
  fences: Fence[];
  tables: Table[];
  math: MathBlock[];
  mathOpen: number | null;
}

const FENCE = /^\s{0,3}(`{3,}|~{3,})\s*([^\s`]*)/;
const ONE_LINE_MATH = /^\$\$(.+)\$\$\s*$/;

// The four scans above as one pass over lines, so that it can start at any line
// where none of them is inside a construct and stop at the next such line.
class BlockScanner {
  fences: Fence[] = [];
  tables: Table[] = [];
  math: MathBlock[] = [];
  mathOpen: number | null = null;
  private fence: { from: number; lang: string; marker: string } | null = null;
  private mathFrom = -1;
  private runFrom = -1;
  constructor(private readonly lines: Lines, private readonly fm: LineRange | null) {}

  // No fence, block math or run of table lines is open before the next line.
  get neutral(): boolean {
    return this.fence === null && this.mathFrom < 0 && this.runFrom < 0;
  }

  step(i: number): void {
    const text = this.lines.line(i);
    let blocked = this.fm !== null && i <= this.fm.to;
    if (!blocked) {
      const m = FENCE.exec(text);
      if (!this.fence) {
        if (m) {
          this.fence = { from: i, lang: m[2] ?? '', marker: m[1] };
          blocked = true;
        }
      } else {
        blocked = true;
        if (m && m[1][0] === this.fence.marker[0] && m[1].length >= this.fence.marker.length && m[2] === '') {
          this.fences.push({ from: this.fence.from, to: i, lang: this.fence.lang, closed: true });
          this.fence = null;
        }
      }
    }
    if (!blocked && isTableLine(text)) {
      if (this.runFrom < 0) this.runFrom = i;
    } else if (this.runFrom >= 0) {
      this.endRun(i - 1);
    }
    if (this.mathFrom >= 0) {
      if (text.startsWith('$$')) {
        const body = [this.lines.line(this.mathFrom).slice(2)];
        for (let k = this.mathFrom + 1; k < i; k++) body.push(this.lines.line(k));
        this.math.push({ from: this.mathFrom, to: i, tex: body.join('\n').trim() });
        this.mathFrom = -1;
      }
    } else if (!blocked && text.startsWith('$$')) {
      const one = ONE_LINE_MATH.exec(text);
      if (one) this.math.push({ from: i, to: i, tex: one[1] });
      else this.mathFrom = i;
    }
  }

  finish(): void {
    const last = this.lines.count - 1;
    if (this.fence) this.fences.push({ from: this.fence.from, to: last, lang: this.fence.lang, closed: false });
    this.fence = null;
    if (this.runFrom >= 0) this.endRun(last);
    if (this.mathFrom >= 0) this.mathOpen = this.mathFrom;
    this.mathFrom = -1;
  }

  private endRun(to: number): void {
    const from = this.runFrom;
    this.runFrom = -1;
    if (to <= from) return;
    const run: string[] = [];
    for (let k = from; k <= to; k++) run.push(this.lines.line(k));
    const sep = run.findIndex(isSeparatorRow);
    if (sep < 0 || !tableMayStart((k) => this.lines.line(k), from)) return;
    const align = splitRow(run[sep]).map((c): Align => (c.startsWith(':') && c.endsWith(':') ? 'center' : c.endsWith(':') ? 'right' : 'left'));
    const body = run.filter((_, k) => k !== sep).map(splitRow);
    const cap = from > 0 ? CAPTION.exec(this.lines.line(from - 1)) : null;
    this.tables.push({
      from, to, caption: cap ? cap[1].trim() : null, captionLine: cap ? from - 1 : null,
      header: body[0] ?? [], align, rows: body.slice(1),
    });
  }
}

function frontmatterOf(lines: Lines): LineRange | null {
  const head: string[] = [];
  for (let i = 0; i < Math.min(lines.count, 50); i++) head.push(lines.line(i));
  return frontmatterRange(head);
}

export function scanBlocks(lines: Lines): BlockMap {
  const fm = frontmatterOf(lines);
  const sc = new BlockScanner(lines, fm);
  for (let i = 0; i < lines.count; i++) sc.step(i);
  sc.finish();
  return { fm, fences: sc.fences, tables: sc.tables, math: sc.math, mathOpen: sc.mathOpen };
}

// The last of `ranges` (sorted, not overlapping) that starts before `line`, by index; -1 if none.
function lastBefore(ranges: readonly LineRange[], line: number, start = (r: LineRange) => r.from): number {
  let lo = 0;
  let hi = ranges.length;
  while (lo < hi) {
    const mid = (lo + hi) >> 1;
    if (start(ranges[mid]) < line) lo = mid + 1;
    else hi = mid;
  }
  return lo - 1;
}
const tableStart = (r: LineRange) => (r as Table).captionLine ?? r.from;

// The range of `ranges` (sorted, not overlapping) that holds `line`, or null.
export function rangeAt<T extends LineRange>(ranges: readonly T[], line: number): T | null {
  const k = lastBefore(ranges, line + 1);
  return k >= 0 && ranges[k].to >= line ? ranges[k] : null;
}

export interface BlockEdit {
  fromLine: number; // the first changed line (the same in both versions)
  toLine: number; // the last changed line of the new version
  delta: number; // lines added (negative: removed)
}

// The block map of `lines` after `edit`, from the map `old` had before it: rescans
// from the last line before the edit where no construct is open to the first line
// after it where none is open in either version, and keeps the rest (shifted).
// The same as `scanBlocks(lines)`; `window` is the rescanned range of new lines,
// and `changed` says whether any block (or the front matter) lies in it.
export function rescanBlocks(old: BlockMap, lines: Lines, edit: BlockEdit): BlockMap & { window: LineRange; changed: boolean } {
  const n = lines.count;
  const fm = frontmatterOf(lines);
  if (fm?.from !== old.fm?.from || fm?.to !== old.fm?.to) return { ...scanBlocks(lines), window: { from: 0, to: n - 1 }, changed: true };
  const oldBlocked = (i: number) => (fm !== null && i <= fm.to) || rangeAt(old.fences, i) !== null;
  // Back up to a line before which nothing is open in the old version.
  let start = Math.min(edit.fromLine, n - 1);
  for (let moved = true; moved && start > 0;) {
    moved = false;
    const inside = (r: LineRange | null, from = r?.from ?? 0) => {
      if (r && from < start && r.to >= start) {
        start = from;
        moved = true;
      }
    };
    const f = lastBefore(old.fences, start);
    if (f >= 0) inside(old.fences[f]);
    const m = lastBefore(old.math, start);
    if (m >= 0) inside(old.math[m]);
    const t = lastBefore(old.tables, start, tableStart);
    if (t >= 0) inside(old.tables[t], tableStart(old.tables[t]));
    if (old.mathOpen !== null && old.mathOpen < start) {
      start = old.mathOpen;
      moved = true;
    }
    while (start > 0 && !oldBlocked(start - 1) && isTableLine(lines.line(start - 1))) {
      start--;
      moved = true;
    }
  }
  start = Math.max(0, start);
  const oldNeutral = (q: number) => {
    const f = lastBefore(old.fences, q);
    if (f >= 0 && old.fences[f].to >= q) return false;
    const m = lastBefore(old.math, q);
    if (m >= 0 && old.math[m].to >= q) return false;
    return old.mathOpen === null || old.mathOpen >= q;
  };
  const sc = new BlockScanner(lines, fm);
  let end = start;
  for (; end < n; end++) {
    if (end >= edit.toLine + 2 && sc.neutral && oldNeutral(end - edit.delta)) break;
    sc.step(end);
  }
  if (end >= n) sc.finish();
  const q = end - edit.delta; // `end` in the old version
  const splice = <T extends LineRange>(arr: T[], fresh: T[], first = (r: T) => r.from): T[] => {
    const head = arr.slice(0, lastBefore(arr, start, first as (r: LineRange) => number) + 1);
    if (end >= n) return head.concat(fresh);
    const tail = arr.slice(lastBefore(arr, q, first as (r: LineRange) => number) + 1);
    return head.concat(fresh, edit.delta === 0 ? tail : tail.map((r) => shift(r, edit.delta)));
  };
  const fences = splice(old.fences, sc.fences);
  const tables = splice(old.tables, sc.tables, (t) => t.from);
  const math = splice(old.math, sc.math);
  const dropped = (arr: readonly LineRange[]) => {
    const a = lastBefore(arr, start) + 1;
    const b = end >= n ? arr.length : lastBefore(arr, q) + 1;
    return b > a;
  };
  const changed = sc.fences.length > 0 || sc.tables.length > 0 || sc.math.length > 0
    || dropped(old.fences) || dropped(old.tables) || dropped(old.math) || (fm !== null && start <= fm.to);
  const mathOpen = end >= n ? sc.mathOpen : old.mathOpen === null ? null : old.mathOpen + edit.delta;
  return { fm, fences, tables, math, mathOpen, window: { from: start, to: end - 1 }, changed };
}

function shift<T extends LineRange>(r: T, d: number): T {
  const t = r as unknown as Table;
  return t.captionLine !== undefined
    ? ({ ...r, from: r.from + d, to: r.to + d, captionLine: t.captionLine === null ? null : t.captionLine + d } as T)
    : { ...r, from: r.from + d, to: r.to + d };
}

export interface Stats {
  characters: number;
  words: number;
  paragraphs: number;
  readingMinutes: number;
}

// Ideographs, kana and Hangul syllables: each counts as a word of its own.
const CJK_CHARACTER = /[\u4E00-\u9FFF\u3400-\u4DBF\uF900-\uFAFF\u3040-\u30FF\uAC00-\uD7AF]/g;

// Every CJK character, plus the white-space-separated runs of the rest (a CJK
// character parts the runs beside it). Words never run across a line break.
export function wordCount(text: string): number {
  let cjk = 0;
  const rest = text.replace(CJK_CHARACTER, () => (cjk++, ' '));
  return cjk + (rest.match(/\S+/g) ?? []).length;
}

export function textStats(text: string): Stats {
  const words = wordCount(text);
  const paragraphs = text.split(/\n\s*\n/).filter((p) => p.trim() !== '').length;
  return { characters: text.length, words, paragraphs, readingMinutes: Math.ceil(words / 250) };
}

// Headings outside front matter and fenced code.
export function outline(lines: readonly string[]): { level: number; text: string; line: number }[] {
  const fm = frontmatterRange(lines);
  const skip = new Uint8Array(lines.length);
  for (const f of fencedBlocks(lines)) for (let i = f.from; i <= f.to; i++) skip[i] = 1;
  const out: { level: number; text: string; line: number }[] = [];
  for (let i = fm ? fm.to + 1 : 0; i < lines.length; i++) {
    if (skip[i]) continue;
    const m = /^(#{1,6})\s+(.+)$/.exec(lines[i]);
    if (m) out.push({ level: m[1].length, text: m[2].trim(), line: i });
  }
  return out;
}

// The table that a Backspace at the start of line `line` (0-based), or a Delete
// at its end, would join into: such a key selects the table instead.
export function tableBeside(tables: readonly Table[], line: number, key: 'Backspace' | 'Delete'): Table | null {
  return tables.find((t) => (key === 'Backspace' ? t.to === line - 1 : (t.captionLine ?? t.from) === line + 1)) ?? null;
}
