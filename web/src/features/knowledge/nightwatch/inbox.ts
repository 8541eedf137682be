// The endorsement inbox: proposals the cloud service distilled (crystals to forge,
// connections between two crystals), fetched by the drain, adopted or rejected by
// the user. A rejection can be undone for 5 s; then it is acknowledged and, for a
// connection, its pair is never proposed again.
import { create } from 'zustand';
import { errorText } from '../../../base/async';
import { isAbsolutePath, isInVault, lastComponent, sameVault } from '../../../base/paths';
import { CLOUD_PATHS, cloudFetch, consumerResultAck } from '../../../platform/cloud';
import { engine, useAppStore } from '../../../workbench';
import { VaultCoreAdapter } from '../crystals/adapter';
import { connectCrystals } from '../crystals/edits';
import { crystallizeFile } from '../crystals/forge';
import { reanchorToVault } from '../crystals/paths';
import { buildValidateCrystalClient } from '../crystals/validator';
import { recordRejectedPair } from './files';

export const REJECT_UNDO_MS = 5000;

export interface Proposal {
  resultId: string;
  kind: string;
  title: string;
  summary: string;
  domain: string[];
  confidence: number;
  source: string;
  sourcePath: string;
  createdAt: string;
  targetPath?: string;
  targetTitle?: string;
}

interface HeldRejection {
  proposal: Proposal;
  index: number;
  timer: ReturnType<typeof setTimeout>;
  vaultPath: string | null;
  settled: boolean;
}

interface InboxState {
  status: 'idle' | 'loading' | 'ready';
  proposals: Proposal[];
  busy: Record<string, true>;
  error: string | null;
  drainFailed: boolean;
  lastReject: HeldRejection | null;
  scanning: boolean;
  ingest(results: unknown[], vaultPath: string): void;
  endorse(resultId: string): Promise<void>;
  reject(resultId: string): void;
  undoReject(): void;
  setScanning(on: boolean): void;
  reset(): void;
}

const activeVault = () => useAppStore.getState().vaultPath;
const str = (v: unknown) => (typeof v === 'string' ? v : '');

// A path reported for another Vault: absolute, and naming neither this Vault's
// folder nor lying below it.
function fromAnotherVault(path: string, vaultPath: string): boolean {
  const p = path.replace(/\\/g, '/');
  if (!isAbsolutePath(p)) return false;
  return !isInVault(vaultPath, p) && !p.includes(`/${lastComponent(vaultPath)}/`);
}

// Every result's proposals, flattened, each re-anchored to this Vault; at most one per result.
export function flattenResults(results: unknown[], vaultPath: string): Proposal[] {
  const out: Proposal[] = [];
  for (const r of results) {
    if (!r || typeof r !== 'object') continue;
    const o = r as Record<string, unknown>;
    const payload = o.intent_payload && typeof o.intent_payload === 'object' ? (o.intent_payload as Record<string, unknown>) : {};
    const proposals = Array.isArray(payload.proposals) ? payload.proposals : [];
    for (const p of proposals) {
      if (!p || typeof p !== 'object') continue;
      const q = p as Record<string, unknown>;
      const title = str(q.title);
      const summary = str(q.summary);
      if (!title && !summary) continue;
      const source = str(q.source_path);
      const target = str(q.target_path);
      if ((source && fromAnotherVault(source, vaultPath)) || (target && fromAnotherVault(target, vaultPath))) continue;
      const sourcePath = reanchorToVault(vaultPath, source);
      if (!sourcePath) continue;
      const targetPath = target ? reanchorToVault(vaultPath, target) : null;
      if (target && !targetPath) continue;
      out.push({
        resultId: str(o.result_id),
        kind: str(q.kind) || 'crystal',
        title,
        summary,
        domain: Array.isArray(q.domain) ? q.domain.filter((d): d is string => typeof d === 'string') : [],
        confidence: typeof q.confidence === 'number' && Number.isFinite(q.confidence) ? q.confidence : 0.5,
        source: str(q.source) || 'Night_Watch_Distill',
        sourcePath,
        createdAt: str(o.created_at),
        ...(targetPath ? { targetPath, targetTitle: str(q.target_title) } : {}),
      });
    }
  }
  return out;
}

const byCreatedDesc = (a: Proposal, b: Proposal) => (a.createdAt < b.createdAt ? 1 : a.createdAt > b.createdAt ? -1 : 0);

async function ack(resultId: string): Promise<void> {
  const res = await cloudFetch(engine('credentials').cloudAccess(), consumerResultAck(resultId), { method: 'POST' });
  if (!res.ok) throw new Error(`NW_ACK_${res.status}`);
}

function commitRejection(held: HeldRejection): void {
  clearTimeout(held.timer);
  if (held.settled) return;
  held.settled = true;
  void ack(held.proposal.resultId).catch((e) => console.warn('[Nightwatch] ack failed:', errorText(e)));
  const p = held.proposal;
  if (p.kind === 'connection' && p.sourcePath && p.targetPath && held.vaultPath) void recordRejectedPair(held.vaultPath, p.sourcePath, p.targetPath);
}

let afterAdopt: (() => void) | null = null;
export function onCrystalAdopted(fn: () => void): void {
  afterAdopt = fn;
}

export const useInboxStore = create<InboxState>((set, get) => ({
  status: 'idle',
  proposals: [],
  busy: {},
  error: null,
  drainFailed: false,
  lastReject: null,
  scanning: false,

  ingest(results, vaultPath) {
    const held = get().lastReject?.proposal.resultId;
    const list = [...get().proposals];
    for (const p of flattenResults(results, vaultPath)) {
      if (p.resultId === held || list.some((x) => x.resultId === p.resultId)) continue;
      list.push(p);
    }
    list.sort(byCreatedDesc);
    set({ proposals: list, status: 'ready', drainFailed: false });
  },

  async endorse(resultId) {
    const p = get().proposals.find((x) => x.resultId === resultId);
    if (!p || get().busy[resultId]) return;
    const vault = activeVault();
    const access = engine('credentials').cloudAccess();
    const fail = (msg: string) => set({ error: msg });
    if (!vault) return fail('vault unavailable');
    if (!p.sourcePath) return fail('proposal missing source');
    set({ busy: { ...get().busy, [resultId]: true }, error: null });
    try {
      const source = reanchorToVault(vault, p.sourcePath);
      if (!source) throw new Error('proposal belongs to another vault');
      const adapter = new VaultCoreAdapter(vault);
      await adapter.init();
      if (p.kind === 'connection') {
        if (!p.targetPath) throw new Error('connection proposal missing target');
        const target = reanchorToVault(vault, p.targetPath);
        if (!target) throw new Error('connection target belongs to another vault');
        await connectCrystals(adapter, buildValidateCrystalClient(access.serverUrl, access.apiKey), vault, source, target);
        for (const path of [source, target]) await engine('index-drive').refreshCrystalIndexPath(path).catch(() => undefined);
      } else {
        const rel = adapter.rel(source);
        const file = rel ? adapter.getFileMeta(rel) : null;
        if (!file) throw new Error(`File not found in vault index: ${rel ?? source}`);
        await crystallizeFile(adapter, file, { ...access, outputLanguage: useAppStore.getState().settings.outputLanguage }, 'batch', () => undefined);
        afterAdopt?.();
      }
      await ack(resultId).catch((e) => console.warn('[Nightwatch] ack failed:', errorText(e)));
      const { [resultId]: _gone, ...busy } = get().busy;
      set({ proposals: get().proposals.filter((x) => x.resultId !== resultId), busy });
    } catch (e) {
      const { [resultId]: _gone, ...busy } = get().busy;
      set({ busy, error: errorText(e) });
    }
  },

  reject(resultId) {
    const list = get().proposals;
    const index = list.findIndex((x) => x.resultId === resultId);
    if (index < 0) return;
    const earlier = get().lastReject;
    if (earlier) commitRejection(earlier);
    const proposal = list[index];
    // The timer runs on across a Vault change: the rejection is still committed.
    const held: HeldRejection = { proposal, index, vaultPath: activeVault(), settled: false, timer: setTimeout(() => {
      commitRejection(held);
      if (get().lastReject === held) set({ lastReject: null });
    }, REJECT_UNDO_MS) };
    set({ proposals: list.filter((_, i) => i !== index), lastReject: held });
  },

  undoReject() {
    const held = get().lastReject;
    if (!held || held.settled) return;
    clearTimeout(held.timer);
    held.settled = true;
    const list = [...get().proposals];
    list.splice(Math.min(held.index, list.length), 0, held.proposal);
    list.sort(byCreatedDesc);
    set({ proposals: list, lastReject: null });
  },

  setScanning: (scanning) => set({ scanning }),

  reset() {
    set({ status: 'idle', proposals: [], busy: {}, error: null, drainFailed: false, lastReject: null, scanning: false });
  },
}));

let draining = false;

export async function drainOnce(): Promise<void> {
  const vault = activeVault();
  const access = engine('credentials').cloudAccess();
  if (draining || !vault || !access.apiKey) return;
  draining = true;
  const store = useInboxStore.getState();
  if (store.status === 'idle') useInboxStore.setState({ status: 'loading' });
  try {
    const res = await cloudFetch(access, CLOUD_PATHS.consumerResultPending, { query: { consumer_type: 'nightwatch' } });
    if (!res.ok) throw new Error(`NW_FETCH_${res.status}`);
    const body = (await res.json().catch(() => ({}))) as { results?: unknown };
    if (!sameVault(activeVault(), vault)) return;
    useInboxStore.getState().ingest(Array.isArray(body.results) ? body.results : [], vault);
  } catch (e) {
    console.warn('[Nightwatch] drain failed:', errorText(e));
    if (sameVault(activeVault(), vault)) useInboxStore.setState({ status: 'ready', drainFailed: true });
  } finally {
    draining = false;
  }
}

export function isProposalCrystalFormatError(error: string | null): boolean {
  return error === 'CRYSTAL_FORMAT_LEGACY';
}
