// Text work of the stage: taking a slide's images out, and finding the script line
// of a clicked text.
import { slidePieces } from '../format/deck';
import { removeSlideComment } from '../format/edits';

export function removeAllSlideImages(text: string, index: number): string {
  let out = text;
  for (let i = 0; i < 50; i++) {
    const next = removeSlideComment(out, index, 'image');
    if (next === out) break;
    out = next;
  }
  return out;
}

const clean = (line: string) => line.replace(/<!--[\s\S]*?-->/g, '').replace(/^#{1,6}\s+/, '').replace(/\*\*/g, '').replace(/\*/g, '').replace(/`/g, '');

// The 1-based line of the deck text where a slide shows the clicked text: its first
// 80, then 40, 20 and 10 characters are looked for in the slide's lines, as written
// or with heading marks, comments, emphasis and backquotes removed.
export function scriptLineForText(text: string, slideIndex: number, clicked: string): number | null {
  const piece = slidePieces(text)[slideIndex];
  if (!piece) return null;
  const firstLine = text.slice(0, piece.textStart).split('\n').length;
  const lines = text.slice(piece.textStart, piece.textEnd).split('\n');
  const wanted = clicked.replace(/\s+/g, ' ').trim();
  for (const n of [80, 40, 20, 10]) {
    const probe = wanted.slice(0, n);
    if (probe.length < 2) continue;
    const at = lines.findIndex((l) => l.includes(probe) || clean(l).includes(probe));
    if (at >= 0) return firstLine + at;
  }
  return null;
}
