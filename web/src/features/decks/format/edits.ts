// Small text edits of a deck. Each takes the deck text and answers the new text,
// or the same text when its target (the front matter, the slide, the key) is not
// there. Slide indices are those of the parse (empty pieces are no slide). Only the
// target's own text changes: values are written so that they cannot close their
// comment early or cut the slide in two.
import { bodyPieces, deckParts, SEPARATOR, slidePieces, type SlidePiece } from './deck';

const escapeRe = (s: string) => s.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');

// A comment value on one line: an LF would end the line, "-->" the comment.
const lineValue = (v: string) => String(v).replace(/\r?\n/g, ' ').replace(/-->/g, '— >');

const oneLineComment = (key: string) => new RegExp(`<!--[ \\t]*${escapeRe(key)}[ \\t]*:[^\\n]*?-->`);

function slideAt(text: string, index: number): SlidePiece | null {
  if (!Number.isInteger(index) || index < 0) return null;
  return slidePieces(text)[index] ?? null;
}

// Replaces the text of one slide (without the white space around it).
function editSlide(text: string, index: number, edit: (slide: string) => string, requireFrontmatter: boolean): string {
  if (requireFrontmatter && !deckParts(text).frontmatter) return text;
  const piece = slideAt(text, index);
  if (!piece) return text;
  const before = text.slice(piece.textStart, piece.textEnd);
  const after = edit(before);
  if (after === before) return text;
  // An edit that empties a slide takes its piece out whole: a separator left behind at
  // the end of the body would read as text of the slide before it.
  if (after.trim() === '') return deleteSlide(text, index);
  // A "---" line that an edit brought next to a new line would cut the slide in two;
  // written "--- " it stays a rule of this slide.
  let safe = after;
  while (safe.includes(SEPARATOR)) safe = safe.replace(SEPARATOR, '\n--- \n');
  return text.slice(0, piece.textStart) + safe + text.slice(piece.textEnd);
}

// Removes the first match with the LF in front of it (when the slide has one there).
function removeWithLf(slide: string, re: RegExp): string {
  const m = re.exec(slide);
  if (!m) return slide;
  const start = m.index > 0 && slide[m.index - 1] === '\n' ? m.index - 1 : m.index;
  return slide.slice(0, start) + slide.slice(m.index + m[0].length);
}

// ---- front matter -----------------------------------------------------------------------

function frontmatterLine(text: string, key: string): { start: number; end: number; valueStart: number } | null {
  const fm = deckParts(text).frontmatter;
  if (!fm) return null;
  let start = fm.innerStart;
  while (start < fm.innerEnd) {
    let end = text.indexOf('\n', start);
    if (end < 0 || end > fm.innerEnd) end = fm.innerEnd;
    const line = text.slice(start, end);
    if (line.startsWith(`${key}:`)) {
      const ws = /^[ \t]*/.exec(line.slice(key.length + 1))![0].length;
      return { start, end, valueStart: start + key.length + 1 + ws };
    }
    start = end + 1;
  }
  return null;
}

export function setFrontmatterKey(text: string, key: string, value: string): string {
  const fm = deckParts(text).frontmatter;
  if (!fm || key === '' || /[:\n]/.test(key)) return text;
  const v = String(value).replace(/\r?\n/g, ' ');
  const line = frontmatterLine(text, key);
  if (line) return text.slice(0, line.valueStart) + v + text.slice(line.end);
  return `${text.slice(0, fm.innerEnd)}\n${key}: ${v}${text.slice(fm.innerEnd)}`;
}

export function removeFrontmatterKey(text: string, key: string): string {
  const line = key === '' ? null : frontmatterLine(text, key);
  if (!line) return text;
  return text.slice(0, line.start) + text.slice(line.end + 1);
}

// ---- slide comments ---------------------------------------------------------------------

export function setSlideComment(text: string, index: number, key: string, value: string): string {
  if (!/^[A-Za-z0-9_][\w-]*$/.test(key)) return text;
  const comment = `<!-- ${key}: ${lineValue(value)} -->`;
  return editSlide(text, index, (s) => {
    const re = oneLineComment(key);
    return re.test(s) ? s.replace(re, () => comment) : `${comment}\n${s}`;
  }, true);
}

export function removeSlideComment(text: string, index: number, key: string): string {
  return editSlide(text, index, (s) => removeWithLf(s, oneLineComment(key)), true);
}

// Notes may span lines; "-->" would end them and a "---" line would cut the slide.
export function notesValue(notes: string): string {
  return String(notes).replace(/\r\n?/g, '\n').replace(/-->/g, '— >').replace(/(^|\n)---(?=\n|$)/g, '$1--- ');
}

export function setSpeakerNotes(text: string, index: number, notes: string): string {
  const comment = `<!-- notes: ${notesValue(notes)} -->`;
  return editSlide(text, index, (s) => {
    const re = /<!--\s*notes\s*:[\s\S]*?-->/;
    return re.test(s) ? s.replace(re, () => comment) : `${s}\n${comment}`;
  }, true);
}

const LAYOUT_COMMENT = oneLineComment('layout');

// Puts a comment where a slide's media comments go: after its layout comment, else first.
function placeMediaComment(s: string, comment: string): string {
  const layout = LAYOUT_COMMENT.exec(s);
  if (layout) {
    const at = layout.index + layout[0].length;
    return `${s.slice(0, at)}\n${comment}${s.slice(at)}`;
  }
  if (s.trim() === '') return comment;
  const first = s.length - s.trimStart().length;
  return `${s.slice(0, first)}${comment}\n${s.slice(first)}`;
}

export function _replaceSlideImage(text: string, index: number, path: string): string {
  const comment = `<!-- image: ${lineValue(path)} -->`;
  return editSlide(text, index, (s) => {
    const re = oneLineComment('image');
    return re.test(s) ? s.replace(re, () => comment) : placeMediaComment(s, comment);
  }, false);
}

export function setSlideVideo(text: string, index: number, link: string): string {
  const comment = `<!-- video: ${lineValue(link)} -->`;
  return editSlide(text, index, (s) => {
    const re = oneLineComment('video');
    let out = re.test(s) ? s.replace(re, () => comment) : placeMediaComment(s, comment);
    out = removeWithLf(out, oneLineComment('image'));
    return removeWithLf(out, oneLineComment('image-prompt'));
  }, false);
}

export function removeSlideVideo(text: string, index: number): string {
  return editSlide(text, index, (s) => removeWithLf(s, oneLineComment('video')), false);
}

// ---- whole slides -----------------------------------------------------------------------

export function newSlideText(layout: string): string {
  return `\n<!-- layout: ${lineValue(layout)} -->\n\n# New Slide\n\nContent goes here.\n`;
}

// Inserts a new slide after the given one (the last at most; at the end of an empty body).
export function addSlideAfter(text: string, index: number, layout = 'default'): string {
  const parts = deckParts(text);
  if (!parts.frontmatter) return text;
  const slides = slidePieces(text, parts);
  if (slides.length === 0) return `${text.slice(0, parts.bodyEnd)}\n${newSlideText(layout)}${text.slice(parts.bodyEnd)}`;
  const piece = slides[Math.max(0, Math.min(Number.isInteger(index) ? index : slides.length - 1, slides.length - 1))];
  return text.slice(0, piece.end) + SEPARATOR + newSlideText(layout) + text.slice(piece.end);
}

// Cuts the body at the separators, changes the list of pieces, joins it again.
function editPieces(text: string, edit: (pieces: string[], slideAt: (i: number) => number) => boolean): string {
  const parts = deckParts(text);
  const all = bodyPieces(text, parts);
  const pieces = all.map((p) => text.slice(p.start, p.end));
  const kept = all.flatMap((p, i) => (p.textEnd > p.textStart ? [i] : []));
  const at = (i: number) => (Number.isInteger(i) && i >= 0 && i < kept.length ? kept[i] : -1);
  if (!edit(pieces, at)) return text;
  // Empty pieces left at the end would leave a "---" line last in the body, where it
  // is no separator and reads as text of the slide before it.
  while (pieces.length > 1 && pieces[pieces.length - 1].trim() === '') pieces.pop();
  return text.slice(0, parts.bodyStart) + pieces.join(SEPARATOR) + text.slice(parts.bodyEnd);
}

export function moveSlide(text: string, from: number, to: number): string {
  return editPieces(text, (pieces, at) => {
    const a = at(from);
    const b = at(to);
    if (a < 0 || b < 0 || a === b) return false;
    const [piece] = pieces.splice(a, 1);
    pieces.splice(b, 0, piece);
    return true;
  });
}

export function duplicateSlide(text: string, index: number): string {
  return editPieces(text, (pieces, at) => {
    const a = at(index);
    if (a < 0) return false;
    pieces.splice(a + 1, 0, pieces[a]);
    return true;
  });
}

export function deleteSlide(text: string, index: number): string {
  return editPieces(text, (pieces, at) => {
    const a = at(index);
    if (a < 0) return false;
    pieces.splice(a, 1);
    return true;
  });
}
