// The deck file: one Markdown text with an optional front matter, slides cut at
// "---" lines, and the slide settings in HTML comments. The parser never throws
// and is linear in the text; the text edits (./edits.ts) are located with the
// same rules, so an edit of one slide never moves another.

export type FrontmatterValue = string | boolean | VideoHistoryEntry[];

export interface VideoHistoryEntry {
  id: string;
  title?: string;
  added?: string;
}

export interface DeckFrontmatter {
  type: string;
  title: string;
  theme: string;
  aspect_ratio: string;
  created_at: string;
  author: string;
  lang: string;
  slide_numbers: boolean | string;
  [key: string]: FrontmatterValue;
}

export interface Slide {
  index: number;
  rawMarkdown: string;
  title: string;
  bodyMarkdown: string;
  layout: string;
  image?: string;
  imageUrls?: string[];
  imagePrompt?: string;
  bgColor?: string;
  bgImage?: string;
  transition?: string;
  speakerNotes?: string;
  imageFit?: string;
  imageAlign?: string;
  imageFilter?: string;
  imageOpacity?: string;
  imageOrder?: string;
  imageTitle?: string;
  imageAlt?: string;
  video?: string;
  // Added from the render sidecar at run time.
  renderPath?: string;
  generativeHtml?: string;
  isTextPatched?: boolean;
  isStreamingPreview?: boolean;
}

export interface Presentation {
  frontmatter: DeckFrontmatter;
  slides: Slide[];
  rawContent: string;
}

const STARTED_AT = new Date().toISOString();

export const DEFAULT_FRONTMATTER: Readonly<DeckFrontmatter> = Object.freeze({
  type: 'presentation',
  title: 'Untitled',
  theme: 'brutalist',
  aspect_ratio: '16:9',
  created_at: STARTED_AT,
  author: '',
  lang: 'en',
  slide_numbers: true,
});

export const SEPARATOR = '\n---\n';

// ---- where the parts of a deck lie ------------------------------------------------------

export interface DeckParts {
  // Offsets into the text as given (not trimmed).
  frontmatter: { start: number; innerStart: number; innerEnd: number; end: number } | null;
  bodyStart: number;
  bodyEnd: number;
}

// The front matter (when the trimmed text begins with a "---" line and a later LF is
// followed by "---") and the body around it.
export function deckParts(text: string): DeckParts {
  const lead = text.length - text.trimStart().length;
  const end = text.trimEnd().length;
  if (end <= lead) return { frontmatter: null, bodyStart: lead, bodyEnd: Math.max(lead, end) };
  if (text.startsWith('---\n', lead)) {
    const close = text.indexOf('\n---', lead + 3);
    if (close >= 0 && close + 4 <= end) {
      let after = close + 4;
      if (text[after] === '\n') after++;
      const innerStart = Math.min(lead + 4, close);
      return { frontmatter: { start: lead, innerStart, innerEnd: close, end: after }, bodyStart: after, bodyEnd: Math.max(end, after) };
    }
  }
  return { frontmatter: null, bodyStart: lead, bodyEnd: end };
}

export interface SlidePiece {
  // The piece between two separators, and its text without the white space around it.
  start: number;
  end: number;
  textStart: number;
  textEnd: number;
}

// Every piece of the body between separators, empty ones included.
export function bodyPieces(text: string, parts: DeckParts = deckParts(text)): SlidePiece[] {
  const out: SlidePiece[] = [];
  let start = parts.bodyStart;
  const limit = parts.bodyEnd;
  for (;;) {
    let at = text.indexOf(SEPARATOR, start);
    if (at < 0 || at + SEPARATOR.length > limit) at = -1;
    const end = at < 0 ? limit : at;
    const piece = text.slice(start, end);
    const textStart = start + (piece.length - piece.trimStart().length);
    const textEnd = Math.max(textStart, start + piece.trimEnd().length);
    out.push({ start, end, textStart, textEnd });
    if (at < 0) break;
    start = at + SEPARATOR.length;
  }
  return out;
}

// The pieces that hold a slide (empty ones are no slide), in slide order.
export function slidePieces(text: string, parts: DeckParts = deckParts(text)): SlidePiece[] {
  return bodyPieces(text, parts).filter((p) => p.textEnd > p.textStart);
}

// ---- front matter -----------------------------------------------------------------------

function unquoteValue(v: string): string {
  if (v.length >= 2 && ((v[0] === '"' && v.endsWith('"')) || (v[0] === "'" && v.endsWith("'")))) return v.slice(1, -1);
  return v;
}

export function parseFrontmatterBlock(block: string): Record<string, FrontmatterValue> {
  const out: Record<string, FrontmatterValue> = {};
  const lines = block.split('\n');
  for (let i = 0; i < lines.length; i++) {
    const line = lines[i];
    const colon = line.indexOf(':');
    if (colon < 0) continue;
    const key = line.slice(0, colon).trim();
    if (key === '') continue;
    const raw = line.slice(colon + 1).trim();
    if (key === 'youtube_history' && raw === '') {
      // The list's lines are indented or begin with "-"; they end at the next plain line.
      let j = i + 1;
      while (j < lines.length && /^(?:\s|-)/.test(lines[j])) j++;
      const entries = parseVideoHistory(lines.slice(i + 1, j));
      if (entries.length > 0) out[key] = entries;
      else delete out[key];
      i = j - 1;
      continue;
    }
    const value = unquoteValue(raw);
    out[key] = value === 'true' ? true : value === 'false' ? false : value;
  }
  return out;
}

function parseVideoHistory(lines: string[]): VideoHistoryEntry[] {
  const out: VideoHistoryEntry[] = [];
  for (let i = 0; i < lines.length; i++) {
    const m = /^-\s*id:\s*(.*)$/.exec(lines[i].trim());
    if (!m) continue;
    const id = m[1].trim().replace(/^"(.*)"$/, '$1');
    if (id === '') continue;
    const entry: VideoHistoryEntry = { id };
    const next = lines[i + 1]?.trim() ?? '';
    const title = /^title:\s*(.*)$/.exec(next);
    if (title) entry.title = unquoteValue(title[1].trim());
    for (let j = i + 1; j < lines.length; j++) {
      const t = lines[j].trim();
      if (/^-\s*id:/.test(t)) break;
      const added = /^added:\s*(.*)$/.exec(t);
      if (added) {
        entry.added = unquoteValue(added[1].trim());
        break;
      }
    }
    out.push(entry);
  }
  return out;
}

// ---- slides -----------------------------------------------------------------------------

const COMMENT = /<!--\s*([A-Za-z0-9_][\w-]*)\s*:\s*([\s\S]*?)\s*-->/g;
const ANY_COMMENT = /<!--[\s\S]*?-->/g;

type CommentField = Exclude<keyof Slide, 'index' | 'rawMarkdown' | 'title' | 'bodyMarkdown' | 'layout' | 'imageUrls' | 'renderPath' | 'generativeHtml' | 'isTextPatched' | 'isStreamingPreview'>;

const FIELDS: Record<string, CommentField> = {
  image: 'image',
  'image-prompt': 'imagePrompt',
  bg: 'bgColor',
  'bg-image': 'bgImage',
  transition: 'transition',
  'image-fit': 'imageFit',
  'image-align': 'imageAlign',
  'image-filter': 'imageFilter',
  'image-opacity': 'imageOpacity',
  'image-order': 'imageOrder',
  'image-title': 'imageTitle',
  'image-alt': 'imageAlt',
  video: 'video',
};

// The comments of a slide: key → last value, and every "image" value in order.
export function slideComments(text: string): { values: Map<string, string>; images: string[] } {
  const values = new Map<string, string>();
  const images: string[] = [];
  for (const m of text.matchAll(COMMENT)) {
    const key = m[1].trim();
    const value = m[2].trim();
    values.set(key, value);
    if (key === 'image' && value !== '') images.push(value);
  }
  return { values, images };
}

const TITLE_LINE = /^# (.*)$/m;

export function parseSlide(raw: string, index: number): Slide {
  const rawMarkdown = raw.trim();
  const { values, images } = slideComments(rawMarkdown);
  const stripped = rawMarkdown.replace(ANY_COMMENT, '').trim();
  const heading = TITLE_LINE.exec(stripped);
  const title = heading ? heading[1].trim() : '';
  const bodyMarkdown = heading ? (stripped.slice(0, heading.index) + stripped.slice(heading.index + heading[0].length)).trim() : stripped;
  const slide: Slide = { index, rawMarkdown, title, bodyMarkdown, layout: values.get('layout') || 'default' };
  for (const [key, field] of Object.entries(FIELDS)) {
    const v = values.get(key);
    if (v) slide[field] = v;
  }
  if (images.length > 0) slide.imageUrls = images;
  const notes = values.get('notes') || values.get('note');
  if (notes) slide.speakerNotes = notes;
  return slide;
}

export function parsePresentation(text: string | null | undefined): Presentation {
  const content = typeof text === 'string' ? text : '';
  if (content.trim() === '') return { frontmatter: { ...DEFAULT_FRONTMATTER }, slides: [], rawContent: content };
  const parts = deckParts(content);
  const frontmatter: DeckFrontmatter = { ...DEFAULT_FRONTMATTER };
  if (parts.frontmatter) Object.assign(frontmatter, parseFrontmatterBlock(content.slice(parts.frontmatter.innerStart, parts.frontmatter.innerEnd)));
  const slides = slidePieces(content, parts).map((p, i) => parsedSlide(content.slice(p.textStart, p.textEnd), i));
  return { frontmatter, slides, rawContent: content };
}

// Parsed slides by their text and place: an edit parses only the slide it changed, and
// every other slide stays the same object (what is drawn from it is not drawn again).
// Slides are not changed after parsing.
const SLIDE_CACHE = new Map<string, Slide>();
const SLIDE_CACHE_MAX = 4096;

function parsedSlide(raw: string, index: number): Slide {
  const key = `${index}\u0000${raw}`;
  const hit = SLIDE_CACHE.get(key);
  if (hit) return hit;
  const slide = parseSlide(raw, index);
  if (SLIDE_CACHE.size >= SLIDE_CACHE_MAX) SLIDE_CACHE.delete(SLIDE_CACHE.keys().next().value!);
  SLIDE_CACHE.set(key, slide);
  return slide;
}

// The slide that holds a character offset; empty slides count here, as the cursor sees them.
export function getSlideIndexAtPosition(text: string, offset: number): number {
  if (text === '') return 0;
  const parts = deckParts(text);
  const from = parts.frontmatter ? parts.frontmatter.end : 0;
  if (offset <= from) return 0;
  let n = 0;
  for (let at = text.indexOf(SEPARATOR, from); at >= 0 && at + SEPARATOR.length <= offset; at = text.indexOf(SEPARATOR, at + SEPARATOR.length)) n++;
  return n;
}

export function resolveOutputLang(wanted: string | null | undefined, locale: string | null | undefined): string {
  if (wanted && wanted !== 'auto') return wanted;
  if (locale && locale !== 'auto') return locale;
  return 'en';
}

export function newDeckTemplate(theme = 'brutalist', now = new Date()): string {
  return [
    '---',
    'type: presentation',
    'title: "Untitled"',
    `theme: ${theme}`,
    'aspect_ratio: "16:9"',
    `created_at: ${now.toISOString()}`,
    'author: ""',
    'lang: en',
    'slide_numbers: true',
    '---',
    '',
    '<!-- layout: title-hero -->',
    '',
    '# Title',
    '',
    'Subtitle',
    '',
    '---',
    '',
    '<!-- layout: default -->',
    '',
    '# Slide 2',
    '',
    'Content here...',
    '',
  ].join('\n');
}
export const NEW_DECK_TEMPLATE = newDeckTemplate;

// Front-matter values with their meaning applied.
export const FONT_SCALES: Record<string, number> = { xs: 0.75, s: 0.875, m: 1, l: 1.15, xl: 1.3 };
export const fontScaleFactor = (v: unknown): number => (typeof v === 'string' && v in FONT_SCALES ? FONT_SCALES[v] : 1);
