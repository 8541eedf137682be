// The render sidecar ("<deck>.md.render.json"): per slide, the generated HTML design
// the cloud service made for it, keyed by a hash of the slide's content (version 2)
// or its 1-based number (version 1). A slide whose text changed keeps its design
// while its layout and number of text blocks stay the same: the new text is written
// into the design's text slots.
import type { Presentation, Slide } from './deck';

export const FIELD_SEP = '\u001f';

export interface GateFix {
  gate: number;
  page: number;
  element: string;
  issue: string;
  fix: string;
  severity: 'error' | 'warn';
  corrected?: string;
}

export interface SidecarEntry {
  hash?: string;
  structureHash?: string;
  index?: number;
  renderPath: string;
  html: string;
  source?: string;
  gate?: { repairRounds: number; fixes: GateFix[] | null };
  updatedAt?: string;
}

export interface RenderSidecar {
  version: 1 | 2;
  deckPath: string;
  updatedAt: string;
  slides: Record<string, SidecarEntry>;
}

// 32-bit FNV-1a over UTF-16 code units, in base 36.
export function fnv1a(text: string): string {
  let h = 2166136261;
  for (let i = 0; i < text.length; i++) {
    h ^= text.charCodeAt(i);
    h = Math.imul(h, 16777619) >>> 0;
  }
  return h.toString(36);
}

// The non-empty lines of the body, without their list markers.
export function splitSlideTextBlocks(bodyMarkdown: string): string[] {
  return bodyMarkdown
    .split('\n')
    .map((l) => l.trim())
    .filter((l) => l !== '')
    .map((l) => l.replace(/^[-*+]\s+/, '').replace(/^\d+\.\s+/, ''));
}

type Hashed = Pick<Slide, 'layout' | 'title' | 'bodyMarkdown'>;

export const slideContentHash = (s: Hashed) => fnv1a([s.layout || 'default', s.title, s.bodyMarkdown].join(FIELD_SEP));
export const slideStructureHash = (s: Hashed) => fnv1a([s.layout || 'default', String(splitSlideTextBlocks(s.bodyMarkdown).length)].join(FIELD_SEP));

export function emptyRenderSidecar(deckPath: string): RenderSidecar {
  return { version: 2, deckPath, updatedAt: new Date().toISOString(), slides: {} };
}

// ---- decoding: exact keys, or nothing --------------------------------------------------

const isObj = (v: unknown): v is Record<string, unknown> => typeof v === 'object' && v !== null && !Array.isArray(v);
const onlyKeys = (o: Record<string, unknown>, keys: readonly string[]) => Object.keys(o).every((k) => keys.includes(k));
const optString = (v: unknown) => v === undefined || typeof v === 'string';
const FIX_KEYS = ['gate', 'page', 'element', 'issue', 'fix', 'severity', 'corrected'];
const ENTRY_KEYS = ['hash', 'structureHash', 'index', 'renderPath', 'html', 'source', 'gate', 'updatedAt'];

function isFix(v: unknown): v is GateFix {
  return (
    isObj(v) && onlyKeys(v, FIX_KEYS) && typeof v.gate === 'number' && typeof v.page === 'number' && typeof v.element === 'string' &&
    typeof v.issue === 'string' && typeof v.fix === 'string' && (v.severity === 'error' || v.severity === 'warn') && optString(v.corrected)
  );
}

function isEntry(v: unknown): v is SidecarEntry {
  if (!isObj(v) || !onlyKeys(v, ENTRY_KEYS)) return false;
  if (typeof v.renderPath !== 'string' || typeof v.html !== 'string') return false;
  if (!optString(v.hash) || !optString(v.structureHash) || !optString(v.source) || !optString(v.updatedAt)) return false;
  if (v.index !== undefined && !(typeof v.index === 'number' && Number.isInteger(v.index))) return false;
  if (v.gate !== undefined) {
    const g = v.gate;
    if (!isObj(g) || !onlyKeys(g, ['repairRounds', 'fixes']) || typeof g.repairRounds !== 'number') return false;
    if (!(g.fixes === null || g.fixes === undefined || (Array.isArray(g.fixes) && g.fixes.every(isFix)))) return false;
  }
  return true;
}

// The sidecar from its JSON text, or null for anything but a version 1 or 2 sidecar
// of exactly the known keys.
export function decodeRenderSidecar(text: string): RenderSidecar | null {
  let v: unknown;
  try {
    v = JSON.parse(text);
  } catch {
    return null;
  }
  if (!isObj(v) || !onlyKeys(v, ['version', 'deckPath', 'updatedAt', 'slides'])) return null;
  if (v.version !== 1 && v.version !== 2) return null;
  if (!isObj(v.slides) || !optString(v.deckPath) || !optString(v.updatedAt)) return null;
  if (!Object.values(v.slides).every(isEntry)) return null;
  return { version: v.version, deckPath: (v.deckPath as string) ?? '', updatedAt: (v.updatedAt as string) ?? '', slides: v.slides as Record<string, SidecarEntry> };
}

export function encodeRenderSidecar(sidecar: RenderSidecar, deckPath: string, now = new Date()): string {
  return JSON.stringify({ ...sidecar, deckPath, updatedAt: now.toISOString() }, null, 2);
}

// ---- merging into a parse ---------------------------------------------------------------

// Merged slides by parsed slide, for the sidecar and place they were merged with: an edit
// hashes and merges only the slide it changed.
const MERGED = new WeakMap<Slide, { sidecar: RenderSidecar; index: number; slide: Slide }>();

export function mergeSidecar(p: Presentation, sidecar: RenderSidecar | null | undefined): Presentation {
  if (!sidecar || Object.keys(sidecar.slides).length === 0) return p;
  let entries: SidecarEntry[] | null = null;
  const slides = p.slides.map((slide, i): Slide => {
    const hit = MERGED.get(slide);
    if (hit && hit.sidecar === sidecar && hit.index === i) return hit.slide;
    const merged = mergeSlide(slide, i, sidecar, () => (entries ??= Object.values(sidecar.slides)));
    MERGED.set(slide, { sidecar, index: i, slide: merged });
    return merged;
  });
  return { ...p, slides };
}

function mergeSlide(slide: Slide, i: number, sidecar: RenderSidecar, allEntries: () => SidecarEntry[]): Slide {
  {
    const entry = sidecar.version === 2 ? sidecar.slides[slideContentHash(slide)] : sidecar.slides[String(i + 1)];
    if (!entry) {
      if (sidecar.version !== 2) return slide;
      const structure = slideStructureHash(slide);
      const near = allEntries().find((e) => e.structureHash === structure && e.html.trim() !== '');
      const patched = near ? patchGenerativeText(near.html, slide) : null;
      return patched ? { ...slide, renderPath: 'generative', generativeHtml: patched.html, isTextPatched: true } : slide;
    }
    if (entry.renderPath === 'generative') {
      return entry.html.trim() !== '' ? { ...slide, renderPath: 'generative', generativeHtml: entry.html } : { ...slide, renderPath: 'generative' };
    }
    return { ...slide, renderPath: entry.renderPath };
  }
}

// ---- text slots -------------------------------------------------------------------------

const escapeRe = (s: string) => s.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
const escapeText = (s: string) => s.replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;');

// The content of the element marked data-prism-slot="name": {open} just after its start
// tag, {close} at its matching end tag.
export function findSlotRange(html: string, slot: string): { open: number; close: number } | null {
  const start = new RegExp(`<([A-Za-z][\\w-]*)\\b[^>]*?\\sdata-prism-slot\\s*=\\s*(["'])${escapeRe(slot)}\\2[^>]*>`, 'i').exec(html);
  if (!start) return null;
  const tag = start[1];
  const open = start.index + start[0].length;
  const tags = new RegExp(`<(/?)${escapeRe(tag)}(?=[\\s/>])[^>]*>`, 'gi');
  tags.lastIndex = open;
  let depth = 1;
  for (let m = tags.exec(html); m; m = tags.exec(html)) {
    if (m[1] === '/') depth--;
    else if (!m[0].endsWith('/>')) depth++;
    if (depth === 0) return { open, close: m.index };
  }
  return null;
}

export function patchGenerativeText(html: string, slide: Pick<Slide, 'title' | 'bodyMarkdown'>): { html: string; patched: number } | null {
  if (!html || !html.includes('data-prism-slot')) return null;
  const blocks = splitSlideTextBlocks(slide.bodyMarkdown);
  const wanted: Array<[string, string]> = [];
  if (slide.title !== '') wanted.push(['title', slide.title]);
  blocks.forEach((b, i) => wanted.push([`body:${i}`, b]));
  if (wanted.length === 0) return null;
  const found: Array<{ open: number; close: number; text: string }> = [];
  for (const [name, text] of wanted) {
    const r = findSlotRange(html, name);
    if (!r) return null;
    found.push({ ...r, text });
  }
  if (findSlotRange(html, `body:${blocks.length}`)) return null;
  found.sort((a, b) => b.open - a.open);
  let out = html;
  let patched = 0;
  for (const f of found) {
    const next = escapeText(f.text);
    if (out.slice(f.open, f.close) !== next) patched++;
    out = out.slice(0, f.open) + next + out.slice(f.close);
  }
  return { html: out, patched };
}

// ---- design values written out where a theme variable belongs ------------------------------

export interface NakedValue {
  kind: 'color' | 'rgb' | 'px' | 'font-family';
  value: string;
}

export function findRuntimeNakedValues(html: string): NakedValue[] {
  const out: NakedValue[] = [];
  for (const m of html.matchAll(/#[0-9a-fA-F]{3,8}\b/g)) out.push({ kind: 'color', value: m[0] });
  for (const m of html.matchAll(/rgba?\((?=\s*\d)/g)) out.push({ kind: 'rgb', value: m[0] });
  for (const m of html.matchAll(/(?<![\w.-])-?\d+(?:\.\d+)?px\b/g)) if (parseFloat(m[0]) !== 0) out.push({ kind: 'px', value: m[0] });
  for (const m of html.matchAll(/font-family\s*:\s*([^;}]*)/gi)) {
    const v = m[1].trim();
    if (!/^var\(--prism-/i.test(v)) out.push({ kind: 'font-family', value: v });
  }
  return out;
}
