// The archive's names and the record note written beside the WAV in `Zudavod/`.
import type { MinutesMode, SessionManifest } from './manifest';

export const MINUTES_FOLDER = 'Zudavod';
export const MINUTES_ROLE_KEY = 'sarv:minutes_role';
export const MINUTES_STATUS_KEY = 'sarv:minutes_status';
export const MINUTES_MODE_KEY = 'sarv:minutes_mode';

const two = (n: number) => String(n).padStart(2, '0');

// The local start time as YYYYMMDD-HHMMSS.
export function minutesStamp(at: number): string {
  const d = new Date(at);
  return `${d.getFullYear()}${two(d.getMonth() + 1)}${two(d.getDate())}-${two(d.getHours())}${two(d.getMinutes())}${two(d.getSeconds())}`;
}

// The local start time as YYYY-MM-DD HH:MM.
export function minutesDate(at: number): string {
  const d = new Date(at);
  return `${d.getFullYear()}-${two(d.getMonth() + 1)}-${two(d.getDate())} ${two(d.getHours())}:${two(d.getMinutes())}`;
}

export const modeLabelKey = (mode: MinutesMode) => (mode === 'meeting' ? 'minutes.mode_meeting' : 'minutes.mode_quick');

// The record title: the mode label, a space and the stamp. The label is cleaned of
// characters a file name cannot hold, since the title names the two archive files.
export function recordTitle(modeLabel: string, startedAt: number): string {
  const label = modeLabel.replace(/[\\/:*?"<>|\u0000-\u001f]/g, ' ').replace(/\s+/g, ' ').trim();
  return `${label} ${minutesStamp(startedAt)}`;
}

// "mm:ss" of a whole number of seconds.
export function noteTime(sec: number): string {
  const s = Math.max(0, Math.floor(sec));
  return `${two(Math.floor(s / 60))}:${two(s % 60)}`;
}

export interface RecordNoteInput {
  title: string;
  manifest: SessionManifest;
  modeLabel: string;
  notesHeading: string;
  transcript: string;
  audioPath: string | null; // the WAV's Vault-relative path when it was archived
}

// A value for one front-matter line: never more than one line.
const oneLine = (s: string) => s.replace(/[\r\n]+/g, ' ');

export function buildRecordNote(i: RecordNoteInput): string {
  const m = i.manifest;
  const lines = [
    '---',
    `title: ${oneLine(i.title)}`,
    `"sarv:minutes_role": record`,
    `"sarv:minutes_status": draft`,
    `"sarv:minutes_mode": ${m.mode}`,
    `"sarv:minutes_date": "${minutesDate(m.startedAt)}"`,
    `"sarv:minutes_duration_sec": ${Math.round(m.elapsedSec)}`,
    `"sarv:minutes_attendees": []`,
  ];
  if (i.audioPath) lines.push(`"sarv:original_file": "${oneLine(i.audioPath).replace(/"/g, '\\"')}"`);
  lines.push('---');
  let text = `${lines.join('\n')}\n\n## ${i.modeLabel}\n\n${i.transcript.trim()}\n`;
  if (m.notes.length > 0) {
    text += `\n## ${i.notesHeading}\n\n`;
    text += m.notes.map((n) => `- ▶ ${noteTime(n.atSec)} — ${oneLine(n.text)}`).join('\n');
    text += '\n';
  }
  return text;
}
