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

export function frontmatterSummary(lines: readonly string[], r: LineRange): string {
  const body = lines.slice(r.from + 1, r.to);
  const fields = body.filter((l) => l.trim() !== '' && !l.trim().startsWith('#')).length;
  const type = body.map((l) => /^type:\s*(.+)$/.exec(l)?.[1]?.trim()).find((v) => v);
  return ['frontmatter  ' + [type ? `type: ${type}` : null, `${fields} fields`].filter(Boolean).join(' · ')].join('');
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
    if (run.length >= 2 && sep >= 0) {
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

export interface Stats {
  characters: number;
  words: number;
  paragraphs: number;
  readingMinutes: number;
}

export function textStats(text: string): Stats {
  const words = (text.match(/[\p{L}\p{N}_'’-]+/gu) ?? []).length;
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
