// The settings of a slide image (or video) kept in comments of the slide that holds
// its comment, located by the exact path: reading takes the first comment with the
// key in that slide; writing replaces it, or puts a new comment on the line after
// the image comment; writing the default removes the comment with its LF.
import { nonEmptySlideRanges } from './logic';

const esc = (s: string) => s.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');

function slideOf(text: string, path: string): { from: number; to: number; comment: RegExpExecArray } | null {
  const re = new RegExp(`<!--\\s*(?:image|video)\\s*:\\s*${esc(path)}\\s*-->`);
  for (const r of nonEmptySlideRanges(text)) {
    const m = re.exec(text.slice(r.from, r.to));
    if (m) return { ...r, comment: m };
  }
  return null;
}

const keyRe = (key: string) => new RegExp(`<!--\\s*${esc(key)}\\s*:\\s*([^\\n]*?)\\s*-->`);

export function readImageSetting(text: string, path: string, key: string): string | null {
  const s = slideOf(text, path);
  if (!s) return null;
  return keyRe(key).exec(text.slice(s.from, s.to))?.[1] ?? null;
}

export function writeImageSetting(text: string, path: string, key: string, value: string, defaultValue: string): string {
  const s = slideOf(text, path);
  if (!s) return text;
  const slide = text.slice(s.from, s.to);
  const m = keyRe(key).exec(slide);
  const line = `<!-- ${key}: ${value.replace(/\r?\n/g, ' ').replace(/-->/g, '— >')} -->`;
  let out: string;
  if (value === defaultValue || value === '') {
    if (!m) return text;
    const end = m.index + m[0].length;
    out = slide.slice(0, m.index) + slide.slice(slide[end] === '\n' ? end + 1 : end);
  } else if (m) {
    out = slide.slice(0, m.index) + line + slide.slice(m.index + m[0].length);
  } else {
    const after = s.comment.index + s.comment[0].length;
    out = `${slide.slice(0, after)}\n${line}${slide.slice(after)}`;
  }
  return text.slice(0, s.from) + out + text.slice(s.to);
}

export function removeVideoComment(text: string, path: string): string {
  const re = new RegExp(`\\n?<!--\\s*video\\s*:\\s*${esc(path)}\\s*-->`);
  return text.replace(re, '');
}

// "image-align" is written horizontal word first; "center center" is the default.
export function alignValue(current: string | null, axis: 'h' | 'v', word: string): string {
  const [h, v] = (current ?? 'center center').split(/\s+/);
  return axis === 'h' ? `${word} ${v ?? 'center'}` : `${h ?? 'center'} ${word}`;
}
