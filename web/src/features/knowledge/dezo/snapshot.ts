// The crystal snapshot the Vavodo Dezo sidebar reads: topic islands by domain, a
// timeline by local creation day, and the statistics, assembled from the crystal
// index. An index that is not ready yet (empty, unhealthy, or private roots not
// bound) is pending: a later attempt may succeed.
import { errorText } from '../../../base/async';
import { joinPath } from '../../../base/paths';
import { invoke } from '../../../platform/ipc';
import type { CrystalDomainSummary, CrystalEntry, CrystalQuery } from '../../../platform/ipc/commands';
import { fileService, vaultFiles } from '../../../platform/vault';
import { readFrontmatterLoose, splitNote } from '../crystals/frontmatter';

export interface DisplayedCrystal {
  conf: number;
  title: string;
  source: string;
  stat: 'CRYSTAL' | 'ACTIVE';
  low: boolean;
  domain: string;
  filePath: string;
  createdAt: string;
}

export interface Island {
  domain: string;
  count: number;
  crystals: DisplayedCrystal[];
}

export interface TimelineGroup {
  label: string; // today, yesterday, this_week, this_month or YYYY-MM
  crystals: DisplayedCrystal[];
}

export interface CrystalSnapshot {
  islands: Island[];
  timeline: TimelineGroup[];
  stats: CrystalDomainSummary;
  resonanceToday: number;
}

export class CrystalIndexPendingError extends Error {
  constructor(readonly reason: string) {
    super(`crystal index is not ready: ${reason}`);
    this.name = 'CrystalIndexPendingError';
  }
}

export const QUERY_PAGE_SIZE = 500;
export const visibleQuery = (): CrystalQuery => ({ crystal_type: ['crystal'], status: ['raw', 'processing', 'active', 'crystallized'], sort: 'created_desc', limit: QUERY_PAGE_SIZE });
export const archivedQuery = (): CrystalQuery => ({ ...visibleQuery(), status: ['archived'] });

export function mapCrystalEntry(e: CrystalEntry, domain?: string): DisplayedCrystal {
  return {
    conf: e.confidence,
    title: e.title,
    source: e.lineage_source,
    stat: e.status === 'crystallized' ? 'CRYSTAL' : 'ACTIVE',
    low: e.confidence < 0.6,
    domain: domain ?? e.domain[0] ?? '',
    filePath: e.file_path,
    createdAt: e.created_at,
  };
}

const pad = (n: number) => String(n).padStart(2, '0');
export const localDay = (d: Date) => `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}`;

function parsed(iso: string): Date | null {
  if (!iso) return null;
  const d = new Date(iso);
  return Number.isNaN(d.getTime()) ? null : d;
}

function isToday(iso: unknown, now: Date): boolean {
  const d = iso instanceof Date ? iso : typeof iso === 'string' ? parsed(iso) : null;
  return d !== null && localDay(d) === localDay(now);
}

export function countCrystalsToday(entries: readonly { created_at?: string; createdAt?: string }[], now: Date = new Date()): number {
  return entries.filter((e) => isToday(e.created_at ?? e.createdAt, now)).length;
}

const ORDER = ['today', 'yesterday', 'this_week', 'this_month'];

// Local-time groups; the query order (newest first) stays inside a group.
export function groupCrystalTimeline(entries: readonly DisplayedCrystal[], now: Date = new Date()): TimelineGroup[] {
  const start = new Date(now.getFullYear(), now.getMonth(), now.getDate());
  const yesterday = new Date(start);
  yesterday.setDate(start.getDate() - 1);
  const week = new Date(start);
  week.setDate(start.getDate() - ((start.getDay() + 6) % 7));
  const month = new Date(now.getFullYear(), now.getMonth(), 1);
  const groups = new Map<string, DisplayedCrystal[]>();
  for (const e of entries) {
    const d = parsed(e.createdAt);
    if (!d) continue;
    let label: string;
    if (d >= start) label = 'today';
    else if (d >= yesterday) label = 'yesterday';
    else if (d >= week) label = 'this_week';
    else if (d >= month) label = 'this_month';
    else label = `${d.getFullYear()}-${pad(d.getMonth() + 1)}`;
    let g = groups.get(label);
    if (!g) groups.set(label, (g = []));
    g.push(e);
  }
  const fixed = ORDER.filter((l) => groups.has(l));
  const months = [...groups.keys()].filter((l) => !ORDER.includes(l)).sort().reverse();
  return [...fixed, ...months].map((label) => ({ label, crystals: groups.get(label)! }));
}

export async function queryAll(q: CrystalQuery): Promise<CrystalEntry[]> {
  const out: CrystalEntry[] = [];
  for (let offset = 0; ; offset += QUERY_PAGE_SIZE) {
    const page = await invoke('crystal_index_query', { q: { ...q, limit: QUERY_PAGE_SIZE, offset } });
    out.push(...page);
    if (page.length < QUERY_PAGE_SIZE) return out;
  }
}

function toDay(v: unknown): Date | null {
  if (v instanceof Date) return v;
  if (typeof v === 'string') return parsed(v);
  return null;
}

// Entries of `isotope:resonance_log` dated today, over the isotope files.
export async function readResonanceToday(vaultPath: string, now: Date = new Date()): Promise<number> {
  const dir = joinPath(vaultPath, '.sarvoketra/isotopes');
  let entries;
  try {
    entries = await vaultFiles.readDir(dir);
  } catch {
    return 0;
  }
  let n = 0;
  for (const e of entries) {
    if (!e.isFile || !e.name.endsWith('.md')) continue;
    const text = await fileService.readFile(joinPath(dir, e.name)).catch(() => '');
    const log = readFrontmatterLoose(text)['isotope:resonance_log'];
    if (!Array.isArray(log)) continue;
    for (const r of log) {
      const d = r && typeof r === 'object' ? toDay((r as { ts?: unknown }).ts) : null;
      if (d && localDay(d) === localDay(now)) n++;
    }
  }
  return n;
}

const isNotBound = (e: unknown) => errorText(e).includes('CFP_SANCTUM_INITIALIZING');

export async function fetchCrystalSnapshot(vaultPath: string, now: Date = new Date()): Promise<CrystalSnapshot> {
  let health;
  try {
    health = await invoke('crystal_index_health');
  } catch (e) {
    throw new CrystalIndexPendingError(errorText(e) || 'health unavailable');
  }
  if (!health) throw new CrystalIndexPendingError('health unavailable');
  if (health.count === 0) throw new CrystalIndexPendingError('index empty (count=0)');
  try {
    const [summary, stats, visible, resonanceToday] = await Promise.all([
      invoke('crystal_index_domain_summary'),
      invoke('crystal_index_stats', { todayIsoPrefix: localDay(now) }),
      queryAll(visibleQuery()),
      readResonanceToday(vaultPath, now),
    ]);
    const islands: Island[] = [];
    for (const [domain] of summary) {
      const inDomain = await queryAll({ ...visibleQuery(), domain: [domain] });
      if (inDomain.length > 0) islands.push({ domain, count: inDomain.length, crystals: inDomain.map((e) => mapCrystalEntry(e, domain)) });
    }
    const shown = visible.map((e) => mapCrystalEntry(e));
    return {
      islands,
      timeline: groupCrystalTimeline(shown, now),
      stats: { ...stats, total: visible.length, domains: islands.length, today: countCrystalsToday(visible, now) },
      resonanceToday,
    };
  } catch (e) {
    if (isNotBound(e)) throw new CrystalIndexPendingError('sanctum roots not ready');
    throw e;
  }
}

function recount(s: CrystalSnapshot): CrystalSnapshot {
  const total = new Set(s.timeline.flatMap((g) => g.crystals.map((c) => c.filePath))).size;
  return { ...s, stats: { ...s.stats, total, domains: s.islands.length } };
}

export function pruneCrystalSnapshot(s: CrystalSnapshot, paths: readonly string[]): CrystalSnapshot {
  const gone = new Set(paths);
  const islands = s.islands
    .map((i) => ({ ...i, crystals: i.crystals.filter((c) => !gone.has(c.filePath)) }))
    .filter((i) => i.crystals.length > 0)
    .map((i) => ({ ...i, count: i.crystals.length }));
  const timeline = s.timeline.map((g) => ({ ...g, crystals: g.crystals.filter((c) => !gone.has(c.filePath)) })).filter((g) => g.crystals.length > 0);
  return recount({ ...s, islands, timeline });
}

export function reassignCrystalDomains(s: CrystalSnapshot, path: string, domains: readonly string[]): CrystalSnapshot {
  const found = s.timeline.flatMap((g) => g.crystals).find((c) => c.filePath === path) ?? s.islands.flatMap((i) => i.crystals).find((c) => c.filePath === path);
  if (!found) return s;
  let islands = s.islands.map((i) => ({ ...i, crystals: i.crystals.filter((c) => c.filePath !== path) }));
  for (const d of domains) {
    const item = { ...found, domain: d };
    const at = islands.findIndex((i) => i.domain === d);
    if (at >= 0) islands[at] = { ...islands[at], crystals: [item, ...islands[at].crystals] };
    else islands = [...islands, { domain: d, count: 0, crystals: [item] }];
  }
  islands = islands.filter((i) => i.crystals.length > 0).map((i) => ({ ...i, count: i.crystals.length }));
  const timeline = s.timeline.map((g) => ({ ...g, crystals: g.crystals.map((c) => (c.filePath === path ? { ...c, domain: domains[0] ?? '' } : c)) }));
  return recount({ ...s, islands, timeline });
}

export function patchSnapshotConfidence(s: CrystalSnapshot, path: string, conf: number): CrystalSnapshot {
  const patch = (c: DisplayedCrystal) => (c.filePath === path ? { ...c, conf, low: conf < 0.6 } : c);
  return {
    ...s,
    islands: s.islands.map((i) => ({ ...i, crystals: i.crystals.map(patch) })),
    timeline: s.timeline.map((g) => ({ ...g, crystals: g.crystals.map(patch) })),
  };
}

// Source labels by the text before the first " · ".
const SOURCE_KEYS: Record<string, string> = {
  Human_Direct_Input: 'core.source_human',
  Night_Watch_Distill: 'core.source_nightwatch',
  Foundry_Agent: 'core.source_agent',
  Web_Clipping: 'core.source_capture',
  VaultWatcher_Extract: 'core.source_soul',
};
export function crystalSourceKey(source: string): string {
  return SOURCE_KEYS[(source ?? '').split(' · ')[0].trim()] ?? 'core.source_natural';
}

export function timelineLabelKey(label: string): string | null {
  return ORDER.includes(label) ? `core.timeline_${label}` : null;
}

export interface CrystalDetail {
  lineageSource: string;
  parentIds: string[];
  author: string;
  prose: string;
  status: string;
  domain: string[];
}

const strings = (v: unknown) => (Array.isArray(v) ? v.filter((x): x is string => typeof x === 'string') : null);

export async function loadCrystalDetail(path: string): Promise<CrystalDetail> {
  const text = await fileService.readFile(path);
  const fm = readFrontmatterLoose(text);
  const lineage = fm.lineage && typeof fm.lineage === 'object' ? (fm.lineage as Record<string, unknown>) : {};
  return {
    lineageSource: typeof lineage.source === 'string' ? lineage.source : typeof fm.lineage_source === 'string' ? fm.lineage_source : '',
    parentIds: strings(lineage.parent_ids) ?? strings(fm.parent_ids) ?? strings(fm.parents) ?? [],
    author: typeof fm.author === 'string' ? fm.author : '',
    prose: splitNote(text).body.trim(),
    status: typeof fm.status === 'string' ? fm.status : '',
    domain: strings(fm.domain) ?? [],
  };
}
