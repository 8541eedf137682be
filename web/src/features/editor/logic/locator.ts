// Where a document or media file is opened: a pending locator handed with the
// file, either a recall hit's locator ({kind: "text", char_range}, {kind: "pdf",
// page_range}, {kind: "video", ms_range}, ...) or the short forms {line},
// {page} and {start} (seconds).
type Loose = Record<string, unknown>;

const num = (v: unknown): number | undefined => (typeof v === 'number' && Number.isFinite(v) ? v : undefined);
const first = (v: unknown): number | undefined => (Array.isArray(v) ? num(v[0]) : undefined);

export interface MediaPosition {
  start?: number; // seconds into a video
  page?: number; // first page of a PDF (from 1)
}

export function mediaPosition(locator: unknown): MediaPosition {
  if (!locator || typeof locator !== 'object') return {};
  const l = locator as Loose;
  if (l.kind === 'pdf') {
    const page = first(l.page_range);
    return page !== undefined && page >= 1 ? { page: Math.floor(page) } : {};
  }
  if (l.kind === 'video') {
    const ms = first(l.ms_range);
    return ms !== undefined && ms > 0 ? { start: ms / 1000 } : {};
  }
  if (l.kind !== undefined) return {};
  const out: MediaPosition = {};
  if (num(l.start) !== undefined && (l.start as number) > 0) out.start = l.start as number;
  if (num(l.page) !== undefined && (l.page as number) >= 1) out.page = Math.floor(l.page as number);
  return out;
}

// A text position: a character range of the document (clamped to it), or a line (from 1).
export type TextPosition = { from: number; to: number } | { line: number } | null;

export function textPosition(locator: unknown, length: number): TextPosition {
  if (!locator || typeof locator !== 'object') return null;
  const l = locator as Loose;
  if (l.kind === 'text' && Array.isArray(l.char_range)) {
    const a = num(l.char_range[0]);
    const b = num(l.char_range[1]);
    if (a === undefined || b === undefined) return null;
    const from = Math.max(0, Math.min(length, Math.floor(Math.min(a, b))));
    const to = Math.max(from, Math.min(length, Math.floor(Math.max(a, b))));
    return { from, to };
  }
  const line = num(l.line);
  return l.kind === undefined && line !== undefined && line >= 1 ? { line: Math.floor(line) } : null;
}
