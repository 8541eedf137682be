// Connection discovery: pairs of crystals close in the embedding store but not yet
// linked are sent to the cloud service to be judged; judged pairs come back as
// connection proposals through the inbox. Runs are scheduled by `shouldDiscover`.
import { errorText } from '../../../base/async';
import { sameVault } from '../../../base/paths';
import { CLOUD_PATHS, cloudFetch } from '../../../platform/cloud';
import { invoke } from '../../../platform/ipc';
import type { CrystalEntry } from '../../../platform/ipc/commands';
import { engine, useAppStore } from '../../../workbench';
import { connectionToken } from '../crystals/paths';
import { addPairKeys, pairKey, readDiscoveryState, readPairKeys, writeDiscoveryState, type DiscoveryState } from './files';
import { drainOnce, useInboxStore } from './inbox';
import { getNightwatchSettings } from './settings';

export const MAX_CRYSTALS_PER_RUN = 400;
export const MAX_CANDIDATES = 12;
export const CRYSTAL_ADDED_INTERVAL_MS = 600_000;
export const PASSIVE_INTERVAL_MS = 21_600_000;

export type DiscoveryTrigger = 'passive' | 'crystal-added';

export function shouldDiscover(settings: { folders: readonly string[] }, total: number, state: DiscoveryState | null, trigger: DiscoveryTrigger, now: number): boolean {
  if (settings.folders.length === 0 || total < 2) return false;
  if (!state) return true;
  const interval = trigger === 'crystal-added' ? CRYSTAL_ADDED_INTERVAL_MS : PASSIVE_INTERVAL_MS;
  if (now - state.lastRunAt < interval) return false;
  if (state.lastWasCapped || state.nextOffset > 0) return true;
  return total > state.lastCrystalCount;
}

export interface Candidate {
  aPath: string;
  aTitle: string;
  bPath: string;
  bTitle: string;
}

export async function discoverConnectionCandidates(
  entries: readonly CrystalEntry[],
  asked: ReadonlySet<string>,
  rejected: ReadonlySet<string>,
  pairwise: (paths: string[]) => Promise<Array<{ a: string; b: string; score: number }>> = (filePaths) => invoke('embedding_pairwise_top', { filePaths, topKPerItem: 6, minScore: 0.72 }),
): Promise<Candidate[]> {
  const isPrivate = engine('private-domain').isSanctumPath;
  const usable = entries.filter((e) => e.file_path && !isPrivate(e.file_path));
  if (usable.length < 2) return [];
  const byPath = new Map(usable.map((e) => [e.file_path, e]));
  let pairs: Array<{ a: string; b: string; score: number }>;
  try {
    pairs = await pairwise(usable.map((e) => e.file_path));
  } catch {
    return [];
  }
  const out: Candidate[] = [];
  for (const pair of pairs) {
    const a = byPath.get(pair.a);
    const b = byPath.get(pair.b);
    if (!a || !b) continue;
    if (a.connections.includes(connectionToken(b.file_path)) || b.connections.includes(connectionToken(a.file_path))) continue;
    const key = pairKey(a.file_path, b.file_path);
    if (asked.has(key) || rejected.has(key)) continue;
    out.push({ aPath: a.file_path, aTitle: a.title, bPath: b.file_path, bTitle: b.title });
    if (out.length >= MAX_CANDIDATES) break;
  }
  return out;
}

export interface DiscoveryRun {
  crystals: number;
  candidates: number;
  proposed: number;
  notIndexed?: true;
}

let running = false;

export async function runConnectionDiscovery(offset: number): Promise<DiscoveryRun | null> {
  const vault = useAppStore.getState().vaultPath;
  const access = engine('credentials').cloudAccess();
  if (running || !vault || !access.apiKey) return null;
  running = true;
  useInboxStore.getState().setScanning(true);
  try {
    let entries: CrystalEntry[];
    try {
      entries = await invoke('crystal_index_query', { q: { limit: MAX_CRYSTALS_PER_RUN, offset } });
    } catch {
      return null;
    }
    if (entries.length < 2) return { crystals: entries.length, candidates: 0, proposed: 0 };
    const [asked, rejected] = await Promise.all([readPairKeys(vault, 'asked_pairs.json'), readPairKeys(vault, 'rejected_pairs.json')]);
    const candidates = await discoverConnectionCandidates(entries, new Set(asked), new Set(rejected));
    if (!sameVault(useAppStore.getState().vaultPath, vault)) return null;
    if (candidates.length === 0) {
      const probes = await Promise.all(entries.slice(0, 3).map((e) => invoke('embedding_get_vector', { filePath: e.file_path }).catch(() => null)));
      return { crystals: entries.length, candidates: 0, proposed: 0, ...(probes.every((v) => !v) ? { notIndexed: true as const } : {}) };
    }
    let proposed: number | null = null;
    try {
      const res = await cloudFetch(access, CLOUD_PATHS.nightwatchConnections, {
        body: {
          candidates: candidates.map((c) => ({ a_path: c.aPath, a_title: c.aTitle, b_path: c.bPath, b_title: c.bTitle })),
          output_language: useAppStore.getState().settings.outputLanguage || 'en',
        },
      });
      const body = res.ok ? ((await res.json().catch(() => ({}))) as { proposed?: unknown }) : {};
      if (typeof body.proposed === 'number') proposed = body.proposed;
    } catch (e) {
      console.warn('[Nightwatch] connection judging failed:', errorText(e));
    }
    if (!sameVault(useAppStore.getState().vaultPath, vault) || proposed === null) return null;
    await addPairKeys(vault, 'asked_pairs.json', candidates.map((c) => pairKey(c.aPath, c.bPath))).catch((e) => console.warn('[Nightwatch] asked pairs not saved:', errorText(e)));
    if (proposed > 0) void drainOnce();
    return { crystals: entries.length, candidates: candidates.length, proposed };
  } finally {
    running = false;
    useInboxStore.getState().setScanning(false);
  }
}

let checking = false;

export async function maybeRunConnectionDiscovery(trigger: DiscoveryTrigger): Promise<void> {
  const vault = useAppStore.getState().vaultPath;
  if (checking || !vault || !engine('credentials').cloudAccess().apiKey) return;
  checking = true;
  try {
    const settings = await getNightwatchSettings(vault);
    if (settings.folders.length === 0) return;
    let total: number;
    try {
      total = (await invoke('crystal_index_stats', { todayIsoPrefix: '' })).total;
    } catch {
      return;
    }
    const state = await readDiscoveryState(vault);
    if (!shouldDiscover(settings, total, state, trigger, Date.now()) || !sameVault(useAppStore.getState().vaultPath, vault)) return;
    const next = state?.nextOffset ?? 0;
    const start = next > 0 && next < total ? next : 0;
    const nextOffset = start + MAX_CRYSTALS_PER_RUN >= total ? 0 : start + MAX_CRYSTALS_PER_RUN;
    const fresh: DiscoveryState = { lastRunAt: Date.now(), lastCrystalCount: total, nextOffset, lastWasCapped: false };
    await writeDiscoveryState(vault, fresh);
    const run = await runConnectionDiscovery(start);
    if (run && run.candidates >= MAX_CANDIDATES && sameVault(useAppStore.getState().vaultPath, vault)) await writeDiscoveryState(vault, { ...fresh, lastWasCapped: true });
  } catch (e) {
    console.warn('[Nightwatch] discovery check failed:', errorText(e));
  } finally {
    checking = false;
  }
}

export function nudgeConnectionDiscoveryAfterCrystal(): void {
  void maybeRunConnectionDiscovery('crystal-added');
}
