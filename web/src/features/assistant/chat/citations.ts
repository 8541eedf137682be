// Source citations that providers return with an answer, normalised to one shape,
// merged without duplicates, and kept in the conversation file on one marker line.
import { isPlainObject } from '../../../base/encoding';
import { scanMarkerLines } from '../records/markers';

export const MAX_CITATIONS = 128;
const TITLE_MAX = 500;
const EXCERPT_MAX = 6000;
const URL_MAX = 4000;

export interface ProviderCitation {
  provider: string;
  kind: string;
  title?: string;
  url?: string;
  excerpt?: string;
  documentIndex?: number;
  startPage?: number;
  endPage?: number;
  startChar?: number;
  endChar?: number;
  startContentBlock?: number;
  endContentBlock?: number;
}

const INDEX_KEYS = ['documentIndex', 'startPage', 'endPage', 'startChar', 'endChar', 'startContentBlock', 'endContentBlock'] as const;

function text(v: unknown, max: number): string | undefined {
  if (typeof v !== 'string') return undefined;
  const t = v.trim().slice(0, max);
  return t === '' ? undefined : t;
}

function url(v: unknown): string | undefined {
  const t = text(v, URL_MAX * 2);
  if (!t) return undefined;
  try {
    const u = new URL(t);
    if (u.protocol !== 'http:' && u.protocol !== 'https:') return undefined;
    const s = u.toString();
    return s.length <= URL_MAX ? s : undefined;
  } catch {
    return undefined;
  }
}

const index = (v: unknown) => (Number.isSafeInteger(v) && (v as number) >= 0 ? (v as number) : undefined);

function build(provider: string, kind: unknown, fields: Partial<Record<keyof ProviderCitation, unknown>>): ProviderCitation {
  const c: ProviderCitation = { provider, kind: text(kind, 100) ?? 'citation' };
  const title = text(fields.title, TITLE_MAX);
  if (title) c.title = title;
  const u = url(fields.url);
  if (u) c.url = u;
  const excerpt = text(fields.excerpt, EXCERPT_MAX);
  if (excerpt) c.excerpt = excerpt;
  for (const k of INDEX_KEYS) {
    const n = index(fields[k]);
    if (n !== undefined) c[k] = n;
  }
  return c;
}

const first = <T>(v: unknown): T[] => (Array.isArray(v) ? (v.slice(0, MAX_CITATIONS) as T[]) : []);

function openAiLike(provider: string, annotations: unknown): ProviderCitation[] {
  return first<unknown>(annotations)
    .filter(isPlainObject)
    .map((a) => build(provider, a.type ?? 'annotation', { title: text(a.title, TITLE_MAX) ?? text(a.filename, TITLE_MAX) ?? a.file_id, url: a.url, startChar: a.start_index, endChar: a.end_index }))
    .filter((c) => c.title !== undefined || c.url !== undefined);
}

function normalizeOne(p: Record<string, unknown>): ProviderCitation[] {
  switch (p.provider) {
    case 'multiple':
      return mergeProviderCitations(...first<unknown>(p.items).filter(isPlainObject).map(normalizeOne));
    case 'anthropic':
      return first<unknown>(p.citations)
        .filter(isPlainObject)
        .map((c) =>
          build('anthropic', c.type ?? 'citation', {
            title: text(c.document_title, TITLE_MAX) ?? c.title,
            url: c.url,
            excerpt: c.cited_text,
            documentIndex: c.document_index,
            startPage: c.start_page_number,
            endPage: c.end_page_number,
            startChar: c.start_char_index,
            endChar: c.end_char_index,
            startContentBlock: c.start_content_block_index,
            endContentBlock: c.end_content_block_index,
          }),
        )
        .filter((c) => c.title !== undefined || c.url !== undefined || c.excerpt !== undefined || c.documentIndex !== undefined);
    case 'openai':
      return openAiLike('openai', p.annotations);
    case 'xai': {
      const out = openAiLike('xai', p.annotations);
      for (const u of first<unknown>(p.citations)) {
        const n = url(u);
        if (n && !out.some((c) => c.url === n)) out.push({ provider: 'xai', kind: 'encountered_source', url: n });
      }
      return out;
    }
    case 'google': {
      const meta = isPlainObject(p.grounding_metadata) ? p.grounding_metadata : isPlainObject(p.groundingMetadata) ? p.groundingMetadata : null;
      if (!meta) return [];
      const chunks = first<unknown>(meta.grounding_chunks ?? meta.groundingChunks);
      const supports = (Array.isArray(meta.grounding_supports) ? meta.grounding_supports : Array.isArray(meta.groundingSupports) ? meta.groundingSupports : []).filter(isPlainObject);
      const out: ProviderCitation[] = [];
      chunks.forEach((chunk, i) => {
        if (!isPlainObject(chunk)) return;
        const web = isPlainObject(chunk.web) ? chunk.web : null;
        const retrieved = isPlainObject(chunk.retrieved_context) ? chunk.retrieved_context : isPlainObject(chunk.retrievedContext) ? chunk.retrievedContext : null;
        const src = web ?? retrieved;
        if (!src) return;
        const excerpt = supports
          .filter((s) => {
            const idx = s.grounding_chunk_indices ?? s.groundingChunkIndices;
            return Array.isArray(idx) && idx.includes(i);
          })
          .map((s) => (isPlainObject(s.segment) && typeof s.segment.text === 'string' ? s.segment.text : ''))
          .filter((t) => t !== '')
          .join(' ')
          .slice(0, EXCERPT_MAX);
        const c = build('google', web ? 'web' : 'retrieved_context', { title: src.title, url: src.uri, excerpt });
        if (c.title !== undefined || c.url !== undefined || c.excerpt !== undefined) out.push(c);
      });
      return out;
    }
    default:
      return [];
  }
}

export function normalizeProviderCitations(result: unknown): ProviderCitation[] {
  if (!isPlainObject(result)) return [];
  const p = isPlainObject(result.provider_citations) ? result.provider_citations : result;
  return mergeProviderCitations(normalizeOne(p));
}

export function mergeProviderCitations(...lists: ProviderCitation[][]): ProviderCitation[] {
  const seen = new Set<string>();
  const out: ProviderCitation[] = [];
  for (const c of lists.flat()) {
    const key = JSON.stringify(c);
    if (seen.has(key)) continue;
    seen.add(key);
    out.push(c);
    if (out.length === MAX_CITATIONS) break;
  }
  return out;
}

const CITATION_PREFIX = '<!-- sarvoketra:provider-citations:v1:';

export function serializeProviderCitations(list: readonly ProviderCitation[]): string {
  return list.length === 0 ? '' : `${CITATION_PREFIX}${encodeURIComponent(JSON.stringify(list.slice(0, MAX_CITATIONS)))} -->`;
}

// Removes every citation line (with the line break before it); only lines of the
// trailing marker block are restored.
export function extractProviderCitations(content: string): { content: string; citations: ProviderCitation[] } {
  const { text: rest, payloads } = scanMarkerLines(content, CITATION_PREFIX);
  const lists: ProviderCitation[][] = [];
  for (const payload of payloads) {
    let value: unknown;
    try {
      value = JSON.parse(decodeURIComponent(payload));
    } catch {
      continue;
    }
    if (!Array.isArray(value)) continue;
    lists.push(
      value
        .slice(0, MAX_CITATIONS)
        .filter(isPlainObject)
        .filter((c) => typeof c.provider === 'string' && c.provider !== '' && typeof c.kind === 'string' && c.kind !== '')
        .map((c) => build(c.provider as string, c.kind, c as Partial<Record<keyof ProviderCitation, unknown>>)),
    );
  }
  return { content: rest, citations: mergeProviderCitations(...lists) };
}
