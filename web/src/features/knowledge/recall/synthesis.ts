// Syntheses of a recall by the cloud service: a digest (an answer with citations) or
// an evolution (how a matter changed). One request per key is shared for the whole
// process; a view pinned with its synthesis seeds it, so it reopens without a call.
import { CLOUD_PATHS, cloudFetch, type CloudSettings } from '../../../platform/cloud';
import type { RecallHit } from '../../../platform/ipc/commands';
import { unescapeNewlines, type SynthesisKind } from './logic';

export interface DigestSynthesis {
  answer?: string;
  prose?: string;
  sources?: Array<{ index?: number; title?: string; path?: string }>;
}

export interface EvolutionSynthesis {
  lede?: string;
  records?: Array<{ date?: string; label?: string; what?: string; source?: string; sourcePath?: string }>;
}

export type Synthesis = DigestSynthesis | EvolutionSynthesis;

const cache = new Map<string, Promise<Synthesis | null>>();
const seeds = new Map<string, Synthesis>();
const latest = new Map<string, { kind: SynthesisKind; synthesis: Synthesis }>();

const seedKey = (kind: SynthesisKind, query: string) => `${kind}::${query.trim()}`;

export function cacheKey(kind: SynthesisKind, query: string, hits: readonly RecallHit[]): string {
  return `${kind}::${query.trim()}::${hits.length}::${hits[0]?.file_path ?? ''}::${hits.at(-1)?.file_path ?? ''}`;
}

export function seedPinnedSynthesis(kind: SynthesisKind, query: string, s: Synthesis): void {
  seeds.set(seedKey(kind, query), s);
}
export const peekPinnedSeed = (kind: SynthesisKind, query: string) => seeds.get(seedKey(kind, query)) ?? null;
export const clearPinnedSeed = (kind: SynthesisKind, query: string) => void seeds.delete(seedKey(kind, query));

export function publishSynthesis(query: string, kind: SynthesisKind, synthesis: Synthesis): void {
  latest.set(query.trim(), { kind, synthesis });
}
export const peekSynthesis = (query: string) => latest.get(query.trim()) ?? null;

async function request(kind: SynthesisKind, query: string, hits: readonly RecallHit[], settings: CloudSettings, language: string): Promise<Synthesis | null> {
  const res = await cloudFetch(settings, CLOUD_PATHS.mmcSynthesize, {
    body: {
      query,
      kind,
      items: hits.map((h) => ({ title: h.title || h.filename, snippet: h.snippet, path: h.file_path, date: h.crystal_meta?.created_at ?? '' })),
      output_language: language,
    },
  });
  if (!res.ok) return null;
  const body = (await res.json().catch(() => ({}))) as { status?: unknown; synthesis?: unknown };
  if (body.status !== 'success' || !body.synthesis || typeof body.synthesis !== 'object') return null;
  return unescapeNewlines(body.synthesis as Synthesis);
}

export async function synthesize(kind: SynthesisKind, query: string, hits: readonly RecallHit[], settings: CloudSettings, language: string, force = false): Promise<Synthesis | null> {
  if (!force) {
    const seeded = peekPinnedSeed(kind, query);
    if (seeded) return seeded;
  } else clearPinnedSeed(kind, query);
  if (!settings.apiKey || !settings.serverUrl || hits.length === 0) return null;
  const key = cacheKey(kind, query, hits);
  let p = force ? undefined : cache.get(key);
  if (!p) {
    p = request(kind, query, hits, settings, language).catch(() => null);
    cache.set(key, p);
  }
  const s = await p;
  if (s) publishSynthesis(query, kind, s);
  return s;
}

export const synthesizeDigest = (q: string, hits: readonly RecallHit[], s: CloudSettings, lang: string, force = false) => synthesize('digest', q, hits, s, lang, force) as Promise<DigestSynthesis | null>;
export const synthesizeEvolution = (q: string, hits: readonly RecallHit[], s: CloudSettings, lang: string, force = false) => synthesize('evolution', q, hits, s, lang, force) as Promise<EvolutionSynthesis | null>;
