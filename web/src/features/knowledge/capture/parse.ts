// Captures in `Rived Evor/`: the capture notes' entries, their preview line, their
// statistics, and the source file a capture was made from.
import { isAbsolutePath, vaultAbsolute } from '../../../base/paths';
import { readFrontmatter, splitNote } from '../crystals/frontmatter';

export const CAPTURE_FOLDER = 'Rived Evor';
export const ASSET_FOLDER = 'Rived Evor/Assets';

export interface CaptureEntry {
  filePath: string;
  fileName: string;
  title: string;
  preview: string;
  createdAt: string;
  updatedAt: string;
  status: string;
  confidence: number;
  carrier: string;
  platform: string;
  source: string;
  domains: string[];
  tags: string[];
  note: string | null;
  originalPath: string | null;
  originalName: string | null;
}

export const BLACK_HOLE_CARRIER_KEYS: Record<string, string> = {
  vision: 'core.bh_carrier_vision', screenshot: 'core.bh_carrier_screenshot', image: 'core.bh_carrier_image', doc: 'core.bh_carrier_document',
  pdf: 'core.bh_carrier_document', video: 'core.bh_carrier_video', voice: 'core.bh_carrier_voice', meeting: 'core.bh_carrier_meeting',
  audio: 'core.bh_carrier_audio', web: 'core.bh_carrier_web', text: 'core.bh_carrier_text', manual: 'core.bh_carrier_manual',
};

export function blackHoleCarrierLabelKey(carrier: string): string | null {
  return BLACK_HOLE_CARRIER_KEYS[carrier.trim().toLowerCase()] ?? null;
}

const isoText = (v: unknown): string => (v instanceof Date ? v.toISOString() : typeof v === 'string' ? v : '');

function list(v: unknown): string[] {
  if (Array.isArray(v)) return v.map((x) => String(x).trim()).filter(Boolean);
  if (typeof v === 'string' && v.trim()) return [v.trim()];
  return [];
}

// The source file a capture was made from (absolute), or null: wiki brackets and an
// alias are removed; a relative path that climbs with ".." has none.
export function unwrapOriginalPath(v: unknown, vaultPath: string): string | null {
  if (typeof v !== 'string') return null;
  let p = v.trim();
  if (!p || /^https?:\/\//i.test(p)) return null;
  p = p.replace(/^!?\[\[/, '').replace(/\]\]$/, '');
  const bar = p.indexOf('|');
  if (bar >= 0) p = p.slice(0, bar);
  p = p.trim();
  if (!p) return null;
  if (isAbsolutePath(p)) return p;
  const parts = p.replace(/\\/g, '/').split('/').filter(Boolean);
  if (parts.length === 0 || parts.includes('..')) return null;
  return vaultAbsolute(vaultPath, parts.join('/'));
}

const SENTENCE_END = /[。！？]|[.!?](?=$|[ \t])/g;
const SEPARATORS = /^[\s·•|/、，,.\-—:：]+|[\s·•|/、，,.\-—:：]+$/g;

export function cleanInline(text: string): string {
  return text
    .replace(/!?\[\[([^\]|]+)(?:\|([^\]]+))?\]\]/g, (_m, target: string, alias?: string) => alias ?? target)
    .replace(/\[([^\]]*)\]\([^)]*\)/g, '$1')
    .replace(/\*\*([^*]+)\*\*/g, '$1')
    .replace(/\*([^*]+)\*/g, '$1')
    .replace(/`([^`]*)`/g, '$1')
    .trim();
}

function firstSentences(text: string): string {
  let ends = 0;
  let cut = Math.min(text.length, 140);
  SENTENCE_END.lastIndex = 0;
  for (let m = SENTENCE_END.exec(text); m; m = SENTENCE_END.exec(text)) {
    ends++;
    if (ends === 2) {
      cut = Math.min(cut, m.index + m[0].length);
      break;
    }
  }
  return text.slice(0, cut).slice(0, 140).trim();
}

const HASHTAG = /#[^\s#]+/g;

export function extractBlackHolePreview(body: string, title: string, fileName: string): string {
  const lines = body.split(/\r?\n/).map((l) => l.trim()).filter(Boolean);
  for (const line of lines) {
    const tags = line.match(HASHTAG) ?? [];
    if (tags.length < 2) continue;
    const rest = cleanInline(line.replace(HASHTAG, '')).replace(SEPARATORS, '');
    if ([...rest].length <= 4) return tags.slice(0, 6).join(' · ').slice(0, 140);
    break;
  }
  for (const line of lines) {
    if (/^#{1,6}\s/.test(line) || /^[-*+]\s/.test(line) || /^\d+\.\s/.test(line) || line.startsWith('|') || /^!?\[\[/.test(line) || /^-{3,}$/.test(line) || line.startsWith('>')) continue;
    if (/^\*[^*].*\*$/.test(line) && !line.startsWith('**')) continue;
    let text = line;
    const label = /^\*\*[^*]+\*\*\s*[:：]\s*(.*)$/.exec(line) ?? /^\*\*[^*]+[:：]\*\*\s*(.*)$/.exec(line);
    if (label) text = label[1];
    const out = firstSentences(cleanInline(text));
    if (out) return out;
  }
  return (title || fileName).slice(0, 140);
}

export function parseBlackHoleCapture(text: string, path: string, vaultPath: string): CaptureEntry | null {
  let fm: Record<string, unknown>;
  try {
    fm = readFrontmatter(text);
  } catch {
    return null;
  }
  if (String(fm.type ?? '').trim().toLowerCase() !== 'capture') return null;
  const fileName = (path.split('/').pop() ?? path).replace(/\.md$/i, '');
  const title = typeof fm.title === 'string' && fm.title.trim() ? fm.title.trim() : fileName;
  const body = splitNote(text).body;
  const lineage = fm.lineage && typeof fm.lineage === 'object' ? (fm.lineage as Record<string, unknown>) : {};
  const originalPath = unwrapOriginalPath(fm['sarv:original_file'], vaultPath);
  const carrier = String(fm['sarv:carrier_type'] ?? fm['sarv:black_hole_mode'] ?? '').trim().toLowerCase();
  const note = typeof fm['user:note'] === 'string' && fm['user:note'].trim() ? fm['user:note'].trim() : null;
  const confidence = typeof fm.confidence === 'number' && Number.isFinite(fm.confidence) ? fm.confidence : 0;
  return {
    filePath: path,
    fileName,
    title,
    preview: extractBlackHolePreview(body, title, fileName),
    createdAt: isoText(fm.created_at),
    updatedAt: isoText(fm.updated_at),
    status: String(fm.status ?? '').trim().toLowerCase() || 'raw',
    confidence,
    carrier: carrier || 'unknown',
    platform: String(fm['sarv:capture_platform'] ?? '').trim().toLowerCase() || 'unknown',
    source: typeof lineage.source === 'string' ? lineage.source : '',
    domains: list(fm.domain),
    tags: list(fm['user:tags']),
    note,
    originalPath,
    originalName: originalPath ? originalPath.split('/').pop() ?? null : null,
  };
}

export interface CaptureStats {
  today: number;
  pending: number;
  total: number;
  byCarrier: Record<string, number>;
}

export function computeBlackHoleStats(captures: readonly CaptureEntry[], now: Date = new Date()): CaptureStats {
  const day = (d: Date) => `${d.getFullYear()}-${d.getMonth()}-${d.getDate()}`;
  const today = day(now);
  const byCarrier: Record<string, number> = {};
  let t = 0;
  let pending = 0;
  for (const c of captures) {
    const d = new Date(c.createdAt);
    if (!Number.isNaN(d.getTime()) && day(d) === today) t++;
    if (c.status === 'raw') pending++;
    byCarrier[c.carrier] = (byCarrier[c.carrier] ?? 0) + 1;
  }
  return { today: t, pending, total: captures.length, byCarrier };
}
