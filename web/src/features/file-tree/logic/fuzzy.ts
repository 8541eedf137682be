// Fuzzy matching of file names and the manifest search.
import { DISPLAYABLE_EXTENSIONS } from './filters';

const BOUNDARY = new Set(['/', '_', '-', ' ']);

export function fuzzyMatch(query: string, text: string): number {
  const q = query.toLowerCase();
  const t = text.toLowerCase();
  let qi = 0;
  let score = 0;
  let run = 0;
  let last = -2;
  for (let i = 0; i < t.length && qi < q.length; i++) {
    if (t[i] !== q[qi]) continue;
    score += 1;
    if (i === 0 || BOUNDARY.has(text[i - 1])) score += 5;
    if (text[i] === query[qi]) score += 1;
    if (last === i - 1) {
      run += 1;
      score += 2 * run;
    } else {
      run = 0;
    }
    last = i;
    qi++;
  }
  if (qi < q.length) return -1;
  return score - 0.1 * text.length;
}

export interface SearchableEntry {
  nameWithExt: string;
  relativePath: string;
  ext: string;
  isDir: boolean;
}

export function searchManifest<E extends SearchableEntry>(manifest: readonly E[], query: string, limit = 20, displayableOnly = true): E[] {
  if (query.trim() === '') return [];
  const scored: { e: E; s: number }[] = [];
  for (const e of manifest) {
    if (displayableOnly && !e.isDir && !DISPLAYABLE_EXTENSIONS.has(e.ext)) continue;
    const s = Math.max(fuzzyMatch(query, e.nameWithExt), fuzzyMatch(query, e.relativePath));
    if (s > 0) scored.push({ e, s });
  }
  scored.sort((a, b) => b.s - a.s);
  return scored.slice(0, limit).map((x) => x.e);
}
