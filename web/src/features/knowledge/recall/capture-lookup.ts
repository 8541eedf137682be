// The Rived Evor capture made from a Vault file, for the gallery's tiles and detail:
// the first crystal whose source asset is the file, with its title, tags and
// analysis. Found lookups are remembered per Vault and path for the process.
import { errorText } from '../../../base/async';
import { vaultRelative } from '../../../base/paths';
import { invoke } from '../../../platform/ipc';
import { fileService } from '../../../platform/vault';
import { readFrontmatterLoose, splitNote } from '../crystals/frontmatter';

export interface CaptureInfo {
  path: string; // the capture note
  title: string;
  tags: string[];
  analysis: string;
  crystallized: boolean;
}

const MAX_TAGS = 12;
const HASHTAG = /(?:^|\s)#([^\s#]+)/g;
const TAG_LINE = /^\s*(?:#[^\s#]+\s*)+$/;
const IMAGE_EMBED = /!\[\[[^\]]*\]\]|!\[[^\]]*\]\([^)]*\)/g;

// Tags from the front matter's `tags` (a list or one text), else the #tags of the body.
export function captureTags(front: Record<string, unknown>, body: string): string[] {
  const raw = front.tags;
  const listed = Array.isArray(raw) ? raw : typeof raw === 'string' ? [raw] : [];
  const out: string[] = [];
  const add = (v: unknown) => {
    const tag = typeof v === 'string' ? v.trim().replace(/^#/, '') : '';
    if (tag && !out.includes(tag) && out.length < MAX_TAGS) out.push(tag);
  };
  listed.forEach(add);
  if (out.length === 0) for (const m of body.matchAll(HASHTAG)) add(m[1]);
  return out;
}

// The body without image embeds and tag lines.
export function captureAnalysis(body: string): string {
  return body
    .replace(IMAGE_EMBED, '')
    .split('\n')
    .filter((l) => !TAG_LINE.test(l))
    .join('\n')
    .replace(/\n{3,}/g, '\n\n')
    .trim();
}

const found = new Map<string, CaptureInfo | null>();

// The index keeps `sarv:original_file` as written: a plain path or a wiki link to it.
export async function lookupCapture(vault: string, filePath: string): Promise<CaptureInfo | null> {
  const rel = vaultRelative(vault, filePath);
  if (!rel) return null;
  const key = `${vault}\n${rel}`;
  if (found.has(key)) return found.get(key) ?? null;
  try {
    let entries = await invoke('crystal_index_by_original_file', { assetPath: rel });
    if (entries.length === 0) entries = await invoke('crystal_index_by_original_file', { assetPath: `[[${rel}]]` });
    const entry = entries[0];
    if (!entry) {
      found.set(key, null);
      return null;
    }
    const text = await fileService.readFile(entry.file_path);
    const front = readFrontmatterLoose(text);
    const { body } = splitNote(text);
    const info: CaptureInfo = {
      path: entry.file_path,
      title: entry.title.trim() || (typeof front.title === 'string' ? front.title.trim() : ''),
      tags: captureTags(front, body),
      analysis: captureAnalysis(body),
      crystallized: entry.status === 'crystallized',
    };
    found.set(key, info);
    return info;
  } catch (e) {
    console.warn('[Recall] capture lookup failed:', rel, errorText(e));
    return null;
  }
}

export const peekCapture = (vault: string, filePath: string): CaptureInfo | null | undefined => {
  const rel = vaultRelative(vault, filePath);
  return rel ? found.get(`${vault}\n${rel}`) : null;
};
