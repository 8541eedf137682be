// Names in the Vized folder: deck ids, slide-image file names, and the repair of
// image comments that hold "blob:" addresses of an earlier session.
import { deckParts, SEPARATOR, bodyPieces } from './deck';

export const PRISM_FOLDER = 'SARVOKETRA_Prism';
export const PRISM_ASSETS_FOLDER = `${PRISM_FOLDER}/assets`;
export const PRISM_LOGO_FOLDER = `${PRISM_ASSETS_FOLDER}/logo`;
export const CHAT_DIR = `${PRISM_FOLDER}/chat`;
export const MEDIA_HISTORY_FILE = `${PRISM_FOLDER}/config/media_history.json`;

export const IMAGE_EXTENSIONS = ['png', 'jpg', 'jpeg', 'webp', 'gif'] as const;

const stripMd = (name: string) => name.replace(/\.md$/i, '');

// A deck's id in asset names: ASCII letters, digits, "_", "-" and CJK ideographs kept,
// 40 characters at most; "unknown" without a deck. With `kana`, Hiragana, Katakana
// and Hangul are kept too (the generation's assembly names its images so).
export function assetDeckId(deckFileName: string | null | undefined, kana = false): string {
  if (!deckFileName) return 'unknown';
  const keep = kana ? /[^A-Za-z0-9_\-\u4e00-\u9fff\u3040-\u309f\u30a0-\u30ff\uac00-\ud7af]/g : /[^A-Za-z0-9_\-\u4e00-\u9fff]/g;
  const id = [...stripMd(deckFileName).replace(keep, '_')].slice(0, 40).join('');
  return id === '' ? 'unknown' : id;
}

// The name part of images saved from the media drawer's photo search: the deck's title
// (same characters kept), 30 characters at most, "deck" without one; always ".jpg".
export function drawerPhotoDeckId(title: string | null | undefined): string {
  const id = [...String(title ?? '').replace(/[^A-Za-z0-9_\-\u4e00-\u9fff]/g, '_')].slice(0, 30).join('');
  return id === '' ? 'deck' : id;
}

// A deck's id in chat-state names: the same characters, any length ("" gives no file).
export function chatDeckId(deckFileName: string): string {
  return stripMd(deckFileName).replace(/[^A-Za-z0-9_\-\u4e00-\u9fff]/g, '_');
}

export const assetTime = (d: Date) => d.toISOString().replace(/[:.]/g, '-');

// The extension a slide image is saved under, from the last segment of its source address.
export function assetExtension(url: string): string {
  let seg = url;
  try {
    seg = new URL(url).pathname;
  } catch {
    seg = url.split(/[?#]/)[0];
  }
  seg = seg.slice(seg.lastIndexOf('/') + 1).toLowerCase();
  if (!/\.(?:png|jpg|jpeg|webp|gif)/.test(seg)) return 'png';
  return seg.slice(seg.lastIndexOf('.') + 1);
}

export function assetFileName(slideNumber: number, deckId: string, source: 'ai' | 'unsplash', time: Date, ext: string): string {
  return `slide_${slideNumber}_${deckId}${source === 'unsplash' ? '_unsplash' : ''}_${assetTime(time)}.${ext}`;
}

export const isImageName = (name: string) => /\.(?:png|jpe?g|webp|gif)$/i.test(name);

const escapeRe = (s: string) => s.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');

// For each slide number, the newest asset of the deck (the name that sorts last).
export function latestAssetPerSlide(names: readonly string[], deckId: string): Map<number, string> {
  const re = new RegExp(`^slide_(\\d+)_${escapeRe(deckId)}_(\\d{4}-\\d{2}-\\d{2}T[\\d-]+Z?)\\..+$`);
  const out = new Map<number, string>();
  for (const name of names) {
    const m = re.exec(name);
    if (!m) continue;
    const n = Number(m[1]);
    const had = out.get(n);
    if (had === undefined || name > had) out.set(n, name);
  }
  return out;
}

// The deck text with each slide's "blob:" image comments pointed at that slide's
// newest asset; slides without one are left alone.
export function repairBlobText(text: string, vaultRoot: string, deckFileName: string, assetNames: readonly string[]): { repaired: string; count: number } {
  if (!text.includes('blob:') || !deckFileName) return { repaired: text, count: 0 };
  const parts = deckParts(text);
  if (!parts.frontmatter) return { repaired: text, count: 0 };
  const latest = latestAssetPerSlide(assetNames.filter(isImageName), assetDeckId(deckFileName));
  if (latest.size === 0) return { repaired: text, count: 0 };
  const all = bodyPieces(text, parts);
  let slide = 0;
  let count = 0;
  const pieces = all.map((p) => {
    const piece = text.slice(p.start, p.end);
    if (p.textEnd <= p.textStart) return piece;
    const n = ++slide;
    const asset = latest.get(n);
    if (!asset || !piece.includes('blob:')) return piece;
    const path = `${vaultRoot}/${PRISM_ASSETS_FOLDER}/${asset}`;
    const next = piece.replace(/<!--[ \t]*image[ \t]*:[ \t]*blob:[^\n]*?-->/g, () => `<!-- image: ${path} -->`);
    if (next !== piece) count++;
    return next;
  });
  if (count === 0) return { repaired: text, count: 0 };
  return { repaired: text.slice(0, parts.bodyStart) + pieces.join(SEPARATOR) + text.slice(parts.bodyEnd), count };
}
