// The session manifest "session.json": what a recording holds so far, rewritten
// after every change so that a stopped program loses nothing already flushed.

export type MinutesMode = 'quick' | 'meeting';

export interface SegmentRecord {
  file: string;
  seconds: number;
  samples: number;
}

export interface NoteRecord {
  text: string;
  atSec: number;
}

export interface TranscriptRecord {
  text: string;
  segIndex: number;
}

export interface SessionManifest {
  id: string;
  mode: MinutesMode;
  startedAt: number;
  elapsedSec: number;
  segments: SegmentRecord[];
  notes: NoteRecord[];
  closed: boolean;
  decisions?: Record<string, unknown>[];
  homework?: Record<string, unknown>[];
  transcript?: TranscriptRecord[];
}

export const MANIFEST_NAME = 'session.json';
export const SESSIONS_FOLDER = 'MinutesSessions';

// The current time in milliseconds in base 36, "-", five random base-36 characters.
export function newSessionId(now = Date.now(), random: () => number = Math.random): string {
  let tail = '';
  for (let i = 0; i < 5; i++) tail += Math.floor(random() * 36).toString(36);
  return `${now.toString(36)}-${tail}`;
}

export function newManifest(id: string, mode: MinutesMode, startedAt: number): SessionManifest {
  return { id, mode, startedAt, elapsedSec: 0, segments: [], notes: [], closed: false };
}

const num = (v: unknown): number => (typeof v === 'number' && Number.isFinite(v) ? v : 0);
const isObj = (v: unknown): v is Record<string, unknown> => v !== null && typeof v === 'object' && !Array.isArray(v);

// Reads a manifest; null when it is not one. Missing numbers become 0 and
// elements of the wrong shape are dropped.
export function decodeManifest(v: unknown): SessionManifest | null {
  if (!isObj(v)) return null;
  if (typeof v.id !== 'string' || (v.mode !== 'quick' && v.mode !== 'meeting')) return null;
  if (!Array.isArray(v.segments) || !Array.isArray(v.notes)) return null;
  // A segment name is only ever one this program writes: nothing else in the folder is read as audio.
  const segments = v.segments
    .filter((s): s is Record<string, unknown> => isObj(s) && typeof s.file === 'string' && /^seg-\d{3,}\.wav$/.test(s.file) && typeof s.samples === 'number')
    .map((s) => ({ file: s.file as string, seconds: num(s.seconds), samples: num(s.samples) }));
  const notes = v.notes
    .filter((n): n is Record<string, unknown> => isObj(n) && typeof n.text === 'string' && typeof n.atSec === 'number')
    .map((n) => ({ text: n.text as string, atSec: num(n.atSec) }));
  const m: SessionManifest = {
    id: v.id,
    mode: v.mode,
    startedAt: num(v.startedAt),
    elapsedSec: num(v.elapsedSec),
    segments,
    notes,
    closed: v.closed === true,
  };
  if (Array.isArray(v.decisions)) m.decisions = v.decisions.filter(isObj);
  if (Array.isArray(v.homework)) m.homework = v.homework.filter(isObj);
  if (Array.isArray(v.transcript)) {
    m.transcript = v.transcript
      .filter((t): t is Record<string, unknown> => isObj(t) && typeof t.text === 'string' && typeof t.segIndex === 'number')
      .map((t) => ({ text: t.text as string, segIndex: t.segIndex as number }));
  }
  return m;
}

export function parseManifest(text: string): SessionManifest | null {
  try {
    return decodeManifest(JSON.parse(text));
  } catch {
    return null;
  }
}

export function serializeManifest(m: SessionManifest): string {
  return JSON.stringify(m, null, 2);
}
