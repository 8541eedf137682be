// Reading record notes back: their front matter, the list entries of the Zudavod
// sidebar, grouping by day and the list's figures.
import { yamlModule } from '../../base/yaml';
import { compareByLocale } from '../../platform/i18n';
import { frontmatterBlock } from '../../platform/vault';
import { MINUTES_MODE_KEY, MINUTES_ROLE_KEY, MINUTES_STATUS_KEY } from './note';

export type MinutesRole = 'record' | 'extract';

export interface MinutesDocMeta {
  title: string | null;
  role: MinutesRole | null;
  status: 'sealed' | 'draft' | null;
  mode: 'meeting' | 'quick' | null;
  date: string | null;
  attendees: string[];
  durationSec: number | null;
  pending: boolean;
}

function frontmatter(text: string): Record<string, unknown> {
  const block = frontmatterBlock(text);
  if (block === null) return {};
  const { parse } = yamlModule();
  try {
    const v: unknown = parse(block, { maxAliasCount: 0 });
    return v && typeof v === 'object' && !Array.isArray(v) ? (v as Record<string, unknown>) : {};
  } catch {
    return {};
  }
}

const str = (v: unknown): string | null => (typeof v === 'string' && v.trim() !== '' ? v : v instanceof Date ? v.toISOString() : null);

export function classifyMinutesRole(fm: Record<string, unknown>): MinutesRole | null {
  const r = fm[MINUTES_ROLE_KEY];
  return r === 'record' || r === 'extract' ? r : null;
}

export function parseMinutesDocMeta(text: string): MinutesDocMeta {
  const fm = frontmatter(text);
  const status = fm[MINUTES_STATUS_KEY];
  const mode = fm[MINUTES_MODE_KEY];
  const attendees = fm['sarv:minutes_attendees'];
  const duration = fm['sarv:minutes_duration_sec'];
  return {
    title: str(fm.title),
    role: classifyMinutesRole(fm),
    status: status === 'sealed' || status === 'draft' ? status : null,
    mode: mode === 'meeting' || mode === 'quick' ? mode : null,
    date: str(fm['sarv:minutes_date']),
    attendees: Array.isArray(attendees) ? attendees.filter((a): a is string => typeof a === 'string') : [],
    durationSec: typeof duration === 'number' && Number.isFinite(duration) ? duration : null,
    pending: fm['sarv:minutes_pending'] === true,
  };
}

// "YYYY-MM-DD HH:MM" (or any form Date reads) as local time; null when it reads as nothing.
export function parseMinutesDate(v: string | null): number | null {
  if (!v) return null;
  const m = /^(\d{4})-(\d{2})-(\d{2})(?:[ T](\d{2}):(\d{2})(?::(\d{2}))?)?$/.exec(v.trim());
  if (m) return new Date(+m[1], +m[2] - 1, +m[3], +(m[4] ?? 0), +(m[5] ?? 0), +(m[6] ?? 0)).getTime();
  const t = Date.parse(v);
  return Number.isNaN(t) ? null : t;
}

export interface MinutesListEntry {
  filePath: string;
  fileName: string;
  title: string;
  durationSec: number | null;
  mode: 'meeting' | 'quick' | null;
  status: 'transcribing' | 'sealed' | 'draft';
  speakerCount: number;
  timestamp: number | null;
}

export function adaptMinutesListEntry(filePath: string, fileName: string, content: string, mtime: number | null): MinutesListEntry {
  const meta = parseMinutesDocMeta(content);
  const dateValue = meta.date ? Date.parse(meta.date) : NaN;
  return {
    filePath,
    fileName,
    title: meta.title ?? fileName.replace(/\.md$/i, ''),
    durationSec: meta.durationSec,
    mode: meta.mode,
    status: meta.pending ? 'transcribing' : meta.status === 'sealed' ? 'sealed' : 'draft',
    speakerCount: meta.attendees.length,
    timestamp: parseMinutesDate(meta.date) ?? (Number.isNaN(dateValue) ? null : dateValue) ?? mtime ?? null,
  };
}

export type MinutesGroupId = 'today' | 'week' | 'earlier';

export interface MinutesGroup {
  id: MinutesGroupId;
  entries: MinutesListEntry[];
}

function startOfDay(now: number): number {
  const d = new Date(now);
  return new Date(d.getFullYear(), d.getMonth(), d.getDate()).getTime();
}

const newestFirst = (a: MinutesListEntry, b: MinutesListEntry) => {
  if (a.timestamp === null && b.timestamp === null) return compareByLocale(a.title, b.title);
  if (a.timestamp === null) return 1;
  if (b.timestamp === null) return -1;
  return b.timestamp - a.timestamp || compareByLocale(a.title, b.title);
};

export function groupMinutesEntries(entries: readonly MinutesListEntry[], now = Date.now()): MinutesGroup[] {
  const today = startOfDay(now);
  const d = new Date(today);
  const weekStart = new Date(d.getFullYear(), d.getMonth(), d.getDate() - 6).getTime();
  const groups: Record<MinutesGroupId, MinutesListEntry[]> = { today: [], week: [], earlier: [] };
  for (const e of entries) {
    if (e.timestamp !== null && e.timestamp >= today) groups.today.push(e);
    else if (e.timestamp !== null && e.timestamp >= weekStart) groups.week.push(e);
    else groups.earlier.push(e);
  }
  return (['today', 'week', 'earlier'] as const)
    .filter((id) => groups[id].length > 0)
    .map((id) => ({ id, entries: groups[id].sort(newestFirst) }));
}

export function computeMinutesListStats(entries: readonly MinutesListEntry[], now = Date.now()): { today: number; pending: number; total: number } {
  const today = startOfDay(now);
  return {
    today: entries.filter((e) => e.timestamp !== null && e.timestamp >= today).length,
    pending: entries.filter((e) => e.status !== 'sealed').length,
    total: entries.length,
  };
}

// "h:mm:ss", "m:ss", or "—" when unknown.
export function formatMinutesDuration(sec: number | null): string {
  if (sec === null || !Number.isFinite(sec) || sec < 0) return '—';
  const s = Math.round(sec);
  const h = Math.floor(s / 3600);
  const m = Math.floor((s % 3600) / 60);
  const ss = String(s % 60).padStart(2, '0');
  return h > 0 ? `${h}:${String(m).padStart(2, '0')}:${ss}` : `${m}:${ss}`;
}

export interface ArchiveSection {
  heading: string | null;
  body: string;
}

// The body after the front matter, split at lines starting "## ".
export function splitSections(text: string): ArchiveSection[] {
  const body = text.replace(/^---\r?\n[\s\S]*?\r?\n---(?:\r?\n|$)/, '');
  const out: ArchiveSection[] = [];
  let cur: ArchiveSection = { heading: null, body: '' };
  for (const line of body.split(/\r?\n/)) {
    if (line.startsWith('## ')) {
      if (cur.heading !== null || cur.body.trim() !== '') out.push(cur);
      cur = { heading: line.slice(3).trim(), body: '' };
    } else {
      cur.body += `${line}\n`;
    }
  }
  if (cur.heading !== null || cur.body.trim() !== '') out.push(cur);
  return out.map((s) => ({ heading: s.heading, body: s.body.trim() }));
}
