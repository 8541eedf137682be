// The narrative rail's arithmetic: whether it shows, how dense it is, where each
// point and the viewport mark stand, and what a preview says.
import type { NarrativePoint } from '../../../workbench';

export type RailDensity = 'full' | 'merged' | 'questions';

export const RAIL_MIN_USER_MESSAGES = 4;
export const RAIL_WIDTH = 28;
export const RAIL_MAX_DPR = 3;
export const PREVIEW_CHARS = 180;
export const TOUCH_PRESS_MS = 240;
export const TOUCH_SLOP_PX = 8;
export const TOUCH_CANCEL_LEFT_PX = 72;

export const railShown = (points: readonly NarrativePoint[]): boolean =>
  points.filter((p) => p.role === 'user').length >= RAIL_MIN_USER_MESSAGES;

// Pixels per message decide: 8 or more draw every message with its step dots, 4 or
// more every message with the answers that took steps highlighted, fewer only the questions.
export function railDensity(height: number, count: number): RailDensity {
  const gap = count > 1 ? height / (count - 1) : Infinity;
  if (gap >= 8) return 'full';
  if (gap >= 4) return 'merged';
  return 'questions';
}

// Percent from the top: 2 % for the first message, 98 % for the last.
export function railPosition(ordinal: number, count: number): number {
  if (count <= 1) return 50;
  return 2 + (96 * (ordinal - 1)) / (count - 1);
}

// The viewport mark stands where the scroll position is, on the same scale.
export function viewportPosition(scrollTop: number, scrollHeight: number, clientHeight: number): number {
  const range = scrollHeight - clientHeight;
  if (range <= 0) return 50;
  return 2 + 96 * Math.min(1, Math.max(0, scrollTop / range));
}

export const pointsShown = (points: readonly NarrativePoint[], density: RailDensity): NarrativePoint[] =>
  density === 'questions' ? points.filter((p) => p.role === 'user') : [...points];

// The shown point closest to a position (percent from the top).
export function nearestPoint(points: readonly NarrativePoint[], density: RailDensity, percent: number): NarrativePoint | null {
  const count = points.length;
  let best: NarrativePoint | null = null;
  let bestDist = Infinity;
  for (const p of pointsShown(points, density)) {
    const d = Math.abs(railPosition(p.ordinal, count) - percent);
    if (d < bestDist) {
      best = p;
      bestDist = d;
    }
  }
  return best;
}

// The next user message above (-1) or below (+1) an ordinal; from none, the first or last.
export function stepUserPoint(points: readonly NarrativePoint[], from: number | null, dir: 1 | -1): NarrativePoint | null {
  const users = points.filter((p) => p.role === 'user');
  if (users.length === 0) return null;
  if (from === null) return dir === 1 ? users[0] : users[users.length - 1];
  if (dir === 1) return users.find((p) => p.ordinal > from) ?? users[users.length - 1];
  for (let i = users.length - 1; i >= 0; i--) if (users[i].ordinal < from) return users[i];
  return users[0];
}

// Message text without its Markdown, blanks folded, cut to 180 characters.
export function stripMarkdown(text: string): string {
  const plain = text
    .replace(/<!--[\s\S]*?-->/g, ' ')
    .replace(/```[^\n]*\n?/g, ' ')
    .replace(/!\[([^\]]*)\]\([^)]*\)/g, '$1')
    .replace(/\[([^\]]*)\]\([^)]*\)/g, '$1')
    .replace(/!?\[\[([^\]|]*)(?:\|([^\]]*))?\]\]/g, (_m, target: string, alias?: string) => alias ?? target)
    .replace(/<[^>]+>/g, ' ')
    .replace(/^\s{0,3}(?:#{1,6}\s+|>\s?|[-*+]\s+|\d+[.)]\s+)/gm, '')
    .replace(/(\*\*|__|~~|\*|_|`)/g, '')
    .replace(/\s+/g, ' ')
    .trim();
  return plain.length > PREVIEW_CHARS ? `${plain.slice(0, PREVIEW_CHARS - 1).trimEnd()}…` : plain;
}

export const twoDigits = (n: number): string => String(n).padStart(2, '0');
