// Conversational recall: typed filter slots become the crystal filters of a recall,
// and the hits choose their own presentation (a list, domain groups or islands, a
// timeline, a gallery, or a synthesis) by the scores below.
import { isAbsolutePath, vaultAbsolute } from '../../../base/paths';
import type { RecallHit } from '../../../platform/ipc/commands';

export type Bucket = 'image' | 'audio' | 'video' | 'document';
export type MediaKind = 'image' | 'audio' | 'video' | 'pdf' | 'text';

export interface FilterSlots {
  domain_raw?: string;
  status_raw?: string;
  time_range?: { from?: string; to?: string; label?: string };
  confidence_band?: { min?: number; max?: number };
  artifact_type?: string;
  project_raw?: string;
}

export interface CrystalFilters {
  status?: string[];
  domain?: string[];
  created_after?: string;
  created_before?: string;
  confidence_min?: number;
  confidence_max?: number;
}

const EXT_KIND: Record<string, MediaKind> = {
  png: 'image', jpg: 'image', jpeg: 'image', webp: 'image', heic: 'image', heif: 'image',
  pdf: 'pdf', mp3: 'audio', m4a: 'audio', wav: 'audio', aac: 'audio', flac: 'audio', ogg: 'audio',
  mp4: 'video', mov: 'video', webm: 'video', avi: 'video',
};

const extOf = (p: string) => {
  const name = p.split(/[\\/]/).pop() ?? '';
  const dot = name.lastIndexOf('.');
  return dot > 0 ? name.slice(dot + 1).toLowerCase() : '';
};

export function effectiveMediaType(hit: Pick<RecallHit, 'media_type' | 'file_path'>): MediaKind {
  const m = hit.media_type;
  if (m === 'image' || m === 'audio' || m === 'video' || m === 'pdf' || m === 'text') return m;
  return EXT_KIND[extOf(hit.file_path)] ?? 'text';
}

export function bucketOf(hit: Pick<RecallHit, 'media_type' | 'file_path'>): Bucket {
  const k = effectiveMediaType(hit);
  return k === 'image' || k === 'audio' || k === 'video' ? k : 'document';
}

const clamp01 = (n: number) => Math.max(0, Math.min(1, n));

export function buildCrystalFilters(slots: FilterSlots, resolvedDomain: string | null): CrystalFilters | null {
  const f: CrystalFilters = {};
  const status = slots.status_raw?.trim();
  if (status) f.status = [status];
  if (resolvedDomain) f.domain = [resolvedDomain];
  const from = slots.time_range?.from?.trim();
  const to = slots.time_range?.to?.trim();
  if (from) f.created_after = from;
  if (to) f.created_before = to;
  let min = slots.confidence_band?.min;
  let max = slots.confidence_band?.max;
  min = typeof min === 'number' && Number.isFinite(min) ? clamp01(min) : undefined;
  max = typeof max === 'number' && Number.isFinite(max) ? clamp01(max) : undefined;
  if (min !== undefined && max !== undefined && min > max) [min, max] = [max, min];
  if (min !== undefined) f.confidence_min = min;
  if (max !== undefined) f.confidence_max = max;
  return Object.keys(f).length > 0 ? f : null;
}

// A typed domain name matched to the Vault's domains: by name, then by a stored
// translation, then by a display name in any interface language.
export function resolveDomain(raw: string | undefined, vocabulary: readonly string[], aliases: (d: string) => string[], displayNames: (d: string) => string[]): string | null {
  const q = (raw ?? '').trim().toLowerCase();
  if (!q) return null;
  return vocabulary.find((d) => d.toLowerCase() === q)
    ?? vocabulary.find((d) => aliases(d).some((a) => a.trim().toLowerCase() === q))
    ?? vocabulary.find((d) => displayNames(d).some((a) => a.trim().toLowerCase() === q))
    ?? null;
}

export interface ResultStats {
  count: number;
  buckets: Record<Bucket, number>;
  richKinds: number;
  nonDocumentShare: number;
  domainCounts: Record<string, number>;
  distinctDomains: number;
  domainTagged: number;
  topDomainShare: number;
  dated: number;
  spanDays: number;
  crystalShare: number;
}

function hitDomains(hit: RecallHit): string[] {
  const d = hit.crystal_meta?.domain;
  return Array.isArray(d) ? d.map((x) => String(x).trim()).filter(Boolean) : [];
}

export function computeResultStats(hits: readonly RecallHit[]): ResultStats {
  const buckets: Record<Bucket, number> = { image: 0, audio: 0, video: 0, document: 0 };
  const domainCounts: Record<string, number> = {};
  let tagged = 0;
  let crystals = 0;
  const dates: number[] = [];
  for (const h of hits) {
    buckets[bucketOf(h)]++;
    if (h.crystal_meta) {
      crystals++;
      const ds = hitDomains(h);
      if (ds.length) tagged++;
      for (const d of new Set(ds)) domainCounts[d] = (domainCounts[d] ?? 0) + 1;
      const t = h.crystal_meta.created_at ? Date.parse(h.crystal_meta.created_at) : NaN;
      if (Number.isFinite(t)) dates.push(t);
    }
  }
  const count = hits.length;
  const top = Math.max(0, ...Object.values(domainCounts));
  const span = dates.length >= 2 ? (Math.max(...dates) - Math.min(...dates)) / 86_400_000 : 0;
  return {
    count,
    buckets,
    richKinds: (['image', 'audio', 'video'] as const).filter((b) => buckets[b] > 0).length,
    nonDocumentShare: count ? (count - buckets.document) / count : 0,
    domainCounts,
    distinctDomains: Object.keys(domainCounts).length,
    domainTagged: tagged,
    topDomainShare: tagged ? top / tagged : 0,
    dated: dates.length,
    spanDays: span,
    crystalShare: count ? crystals / count : 0,
  };
}

const EVOLUTION_ZH = /演化|演变|演进|变迁|历程|怎么(?:一步步|一路)?走|如何发展|如何演变|如何演进|发展轨迹|一路走来|走到今天|经历了/;
const EVOLUTION_EN = /evolv|over\s+time|trajectory|progression|\bhow\b.{0,24}?\b(?:chang|evolv|develop|progress)|history of/i;
const DIGEST_ZH = /综合(?:来看|看|判断|一下|下)?|核心判断|我的判断|总结一?下|概括|归纳|梳理一?下|盘点一?下|怎么看待|我的观点|我的立场|我的主张|核心观点/;
const DIGEST_EN = /summary|summari[sz]e|\boverview\b|synthesi[sz]e|\bmy\s+(?:take|view|stance|position)\b|\bcore\s+(?:judg|view|belief)|what do i (?:think|believe)|in summary/i;

export type SynthesisKind = 'digest' | 'evolution';

export function detectSynthesisIntent(query: string, plan: { modality?: string | null }): SynthesisKind | null {
  const q = query.trim();
  if (!q || plan.modality) return null;
  if (EVOLUTION_ZH.test(q) || EVOLUTION_EN.test(q)) return 'evolution';
  if (DIGEST_ZH.test(q) || DIGEST_EN.test(q)) return 'digest';
  return null;
}

export type Skill = 'digest' | 'evolution' | 'multimodal' | 'island' | 'timeline' | 'filter' | 'semantic';
export const SEMANTIC_FLOOR = 0.15;

export interface RecallPlanLike {
  filters?: FilterSlots | null;
  modality?: string | null;
}

export function skillScores(plan: RecallPlanLike, stats: ResultStats): Array<[Skill, number]> {
  const hasFilter = !!plan.filters && Object.values(plan.filters).some((v) => v !== undefined && v !== null && v !== '');
  const multimodal = stats.count === 0 ? 0 : plan.modality ? 0.95 : stats.richKinds >= 2 ? 0.9 : stats.nonDocumentShare >= 0.34 ? 0.8 : 0;
  const island = stats.domainTagged >= 4 && stats.topDomainShare >= 0.6 ? 0.85 : stats.domainTagged >= 6 && stats.distinctDomains >= 2 && stats.distinctDomains <= 5 ? 0.7 : 0;
  const timeline = plan.filters?.time_range ? 0.92 : stats.dated >= 5 && stats.spanDays >= 30 ? 0.75 : stats.dated >= 4 && stats.spanDays >= 7 ? 0.55 : 0;
  const filter = hasFilter || plan.modality ? 0.5 : 0;
  return [['multimodal', multimodal], ['island', island], ['timeline', timeline], ['filter', filter], ['semantic', SEMANTIC_FLOOR]];
}

export function selectSkill(scores: Array<[Skill, number]>): Skill {
  let best = scores[0];
  for (const s of scores) if (s[1] > best[1]) best = s;
  return best[0];
}

export function routeRecall(plan: RecallPlanLike, hits: readonly RecallHit[], query: string): { skill: Skill; stats: ResultStats } {
  const stats = computeResultStats(hits);
  if (hits.length > 0 && query.trim()) {
    const intent = detectSynthesisIntent(query, plan);
    if (intent) return { skill: intent, stats };
  }
  return { skill: selectSkill(skillScores(plan, stats)), stats };
}

export interface HitGroup {
  key: string; // the domain, or "" for hits without one
  hits: RecallHit[];
}

export function groupByDomain(hits: readonly RecallHit[]): HitGroup[] {
  const groups = new Map<string, RecallHit[]>();
  for (const h of hits) {
    const d = hitDomains(h)[0] ?? '';
    let g = groups.get(d);
    if (!g) groups.set(d, (g = []));
    g.push(h);
  }
  return [...groups].map(([key, hs]) => ({ key, hits: hs })).sort((a, b) => {
    if ((a.key === '') !== (b.key === '')) return a.key === '' ? 1 : -1;
    if (b.hits.length !== a.hits.length) return b.hits.length - a.hits.length;
    return a.key < b.key ? -1 : a.key > b.key ? 1 : 0;
  });
}

const monthKey = (t: number) => {
  const d = new Date(t);
  return `${d.getFullYear()}-${String(d.getMonth() + 1).padStart(2, '0')}`;
};

// Month groups, newest first; `fileTime` answers a file's modification time (ms) or null.
export function groupByMonth(hits: readonly RecallHit[], fileTime: (path: string) => number | null): { groups: HitGroup[]; approximate: boolean } {
  const groups = new Map<string, RecallHit[]>();
  let approximate = false;
  for (const h of hits) {
    let t = h.crystal_meta?.created_at ? Date.parse(h.crystal_meta.created_at) : NaN;
    if (!Number.isFinite(t)) {
      const ft = fileTime(h.file_path);
      if (ft !== null) {
        t = ft;
        approximate = true;
      }
    }
    const key = Number.isFinite(t) ? monthKey(t) : '';
    let g = groups.get(key);
    if (!g) groups.set(key, (g = []));
    g.push(h);
  }
  const keys = [...groups.keys()].filter((k) => k !== '').sort().reverse();
  if (groups.has('')) keys.push('');
  return { groups: keys.map((key) => ({ key, hits: groups.get(key)! })), approximate };
}

export function hitAbsolutePath(vaultPath: string, path: string): string {
  if (isAbsolutePath(path)) return path;
  return vaultAbsolute(vaultPath, path.replace(/^\.\//, '').replace(/\/{2,}/g, '/'));
}

// Every "\n" escape sequence in text values turned into a line break, through lists and maps.
export function unescapeNewlines<T>(v: T): T {
  if (typeof v === 'string') return v.replace(/\\n/g, '\n') as T;
  if (Array.isArray(v)) return v.map(unescapeNewlines) as T;
  if (v && typeof v === 'object') return Object.fromEntries(Object.entries(v).map(([k, x]) => [k, unescapeNewlines(x)])) as T;
  return v;
}

const normSlash = (p: string) => p.replace(/\\/g, '/').replace(/^\.\//, '');
const stem = (n: string) => n.replace(/\.[^./]+$/, '').toLowerCase();

// The hit a synthesis source points at: by its 1-based index, else by path, else by name.
export function matchSource(hits: readonly RecallHit[], source: { index?: number; path?: string; title?: string }): RecallHit | null {
  if (typeof source.index === 'number' && source.index >= 1 && source.index <= hits.length) return hits[source.index - 1];
  if (source.path) {
    const p = normSlash(source.path);
    const byPath = hits.find((h) => {
      const q = normSlash(h.file_path);
      return q === p || q.endsWith(`/${p}`) || p.endsWith(`/${q}`);
    });
    if (byPath) return byPath;
  }
  const names = [source.title, source.path?.split('/').pop()].filter((x): x is string => !!x).map((x) => x.toLowerCase());
  if (names.length === 0) return null;
  return hits.find((h) => {
    const cands = [h.filename, h.title ?? '', h.file_path.split(/[\\/]/).pop() ?? ''].map((x) => x.toLowerCase());
    return cands.some((c) => names.some((n) => c === n || stem(c) === stem(n)));
  }) ?? null;
}
