// The Vized image library: the images of the assets folder, named
// `slide_<n>_<deck>[_unsplash]_<time>.<ext>` or `slide_<n>_<time>.<ext>`, newest first.
import { joinPath, vaultRoot } from '../../../base/paths';
import { fileService } from '../../../platform/vault';
import { PRISM_ASSETS_FOLDER } from '../format/assets';

export interface LibraryImage {
  filename: string;
  fullPath: string;
  slideIndex: number;
  deckId: string;
  source: 'unsplash' | 'ai';
  timestamp: string;
  timestampMs: number;
  imagePrompt?: string;
  deckTitle?: string;
}

const TIME = '(\\d{4}-\\d{2}-\\d{2})T(\\d{2})-(\\d{2})-(\\d{2})-(\\d{3})Z';
const WITH_DECK = new RegExp(`^slide_(\\d+)_(.*?)(_unsplash)?_${TIME}\\.(png|jpe?g|webp|gif)$`, 'i');
const NO_DECK = new RegExp(`^slide_(\\d+)_${TIME}\\.(png|jpe?g|webp|gif)$`, 'i');

// What an asset's name says of it; null for names of another form.
export function parseLibraryName(filename: string, fullPath = filename): LibraryImage | null {
  let m = NO_DECK.exec(filename);
  let deck = '';
  let unsplash = false;
  let t: string[];
  if (m) {
    t = m.slice(2, 7);
  } else {
    m = WITH_DECK.exec(filename);
    if (!m) return null;
    deck = m[2];
    unsplash = !!m[3];
    t = m.slice(4, 9);
  }
  const iso = `${t[0]}T${t[1]}:${t[2]}:${t[3]}.${t[4]}Z`;
  const ms = Date.parse(iso);
  if (Number.isNaN(ms)) return null;
  const deckId = deck === '' || deck.toLowerCase() === 'unsplash' ? 'Ungrouped' : deck.replace(/_/g, ' ');
  return {
    filename,
    fullPath,
    slideIndex: Number(m[1]),
    deckId,
    source: unsplash || deck.toLowerCase() === 'unsplash' ? 'unsplash' : 'ai',
    timestamp: iso,
    timestampMs: ms,
  };
}

const timeOf = (name: string) => /(\d{4}-\d{2}-\d{2}T\d{2}-\d{2}-\d{2}-\d{3}Z)/.exec(name)?.[1] ?? null;

// Newest first by the time in the name when both carry one, else by name descending.
export function compareNewestFirst(a: string, b: string): number {
  const ta = timeOf(a);
  const tb = timeOf(b);
  if (ta && tb && ta !== tb) return ta < tb ? 1 : -1;
  return a < b ? 1 : a > b ? -1 : 0;
}

export const LIBRARY_EXT = /\.(png|jpe?g|webp|gif|svg)$/i;

// The image paths of the assets folder (not its subfolders), newest first.
export async function listAssetImages(vault: string, withSvg = true): Promise<string[]> {
  const dir = joinPath(vaultRoot(vault), PRISM_ASSETS_FOLDER);
  const files = await fileService.listFiles(dir, false).catch(() => [] as string[]);
  const re = withSvg ? LIBRARY_EXT : /\.(png|jpe?g|webp|gif)$/i;
  return files.filter((p) => re.test(p)).sort((a, b) => compareNewestFirst(a.split('/').pop()!, b.split('/').pop()!));
}
