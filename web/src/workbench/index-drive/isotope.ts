// The isotope producer and drain. The producer keeps the isotope change index
// current from the watcher and posts each changed note to the service's
// extraction pipeline; the drain fetches the isotope batches that came back and
// consolidates them into the Vault's isotope files.
import { errorText, sleep } from '../../base/async';
import { lastComponent } from '../../base/paths';
import { invoke, type CommandReplies } from '../../platform/ipc';
import { cloudAccess } from '../credentials';
import { useAppStore } from '../workspace';
import { vaultManifest } from './manifest-store';
import { vaultEventBus } from './bus';
import { ports } from './ports';
import { computeRevisionMarker, isClippedContent, isExtractableSource, isVizedChatFile, vizedChatToText } from './rules';
import { setIndexStatus } from './status';

export const DEBOUNCE_MS = 2_500;
export const BATCH_WINDOW_MS = 5_000;
const POST_PAUSE_MS = 15;
const DRAIN_TRIGGER_GAP_MS = 3_000;

const activeVault = () => useAppStore.getState().vaultPath;

// Every path restarts its own timer; a settled path joins the pending set, and
// the set goes out as one batch 5 s after the first of it settled.
export class VaultWatcherCore {
  private timers = new Map<string, ReturnType<typeof setTimeout>>();
  private pending = new Set<string>();
  private batchTimer: ReturnType<typeof setTimeout> | null = null;

  constructor(private readonly onBatch: (paths: string[]) => void | Promise<void>) {}

  report(paths: string[]): void {
    for (const p of paths) {
      const old = this.timers.get(p);
      if (old !== undefined) clearTimeout(old);
      this.timers.set(p, setTimeout(() => this.settle(p), DEBOUNCE_MS));
    }
  }

  private settle(path: string): void {
    this.timers.delete(path);
    this.pending.add(path);
    if (this.batchTimer !== null) return;
    this.batchTimer = setTimeout(() => {
      this.batchTimer = null;
      const batch = [...this.pending];
      this.pending.clear();
      if (batch.length === 0) return;
      try {
        void Promise.resolve(this.onBatch(batch)).catch((e) => console.error('[VaultWatcher] batch failed:', errorText(e)));
      } catch (e) {
        console.error('[VaultWatcher] batch failed:', errorText(e));
      }
    }, BATCH_WINDOW_MS);
  }

  dispose(): void {
    for (const t of this.timers.values()) clearTimeout(t);
    this.timers.clear();
    if (this.batchTimer !== null) clearTimeout(this.batchTimer);
    this.batchTimer = null;
    this.pending.clear();
  }
}

export interface DocumentFinalizedPayload {
  finalized_path: string;
  revision_marker: string;
  content: string;
  namespace: 'master';
  output_language: string;
  watched: boolean;
}

export function buildDocumentFinalizedPayload(path: string, content: string, outputLanguage: string, watched: boolean): DocumentFinalizedPayload {
  return { finalized_path: path, revision_marker: computeRevisionMarker(content), content, namespace: 'master', output_language: outputLanguage, watched };
}

// Answers true only when the service accepted the document.
export async function postDocumentFinalized(path: string): Promise<boolean> {
  if (ports.isPrivate(path)) return false;
  const { apiKey } = cloudAccess();
  const { outputLanguage } = useAppStore.getState().settings;
  const vault = activeVault();
  let content: string;
  try {
    if (!(await ports.exists(path))) return false;
    const raw = await ports.readTextForCloud(path);
    content = isVizedChatFile(path) ? vizedChatToText(raw) : raw;
  } catch (e) {
    console.warn('[DocumentFinalized] read failed:', path, errorText(e));
    return false;
  }
  if (!content || isClippedContent(content) || !apiKey) return false;
  let watched = false;
  try {
    watched = vault ? await ports.isWatched(vault, path) : false;
  } catch {
    watched = false;
  }
  const payload = buildDocumentFinalizedPayload(path, content, outputLanguage || '', watched);
  try {
    const res = await ports.cloud('/api/event/document-finalized', { method: 'POST', body: payload });
    if (!res.ok) {
      console.warn(`[DocumentFinalized] status ${res.status} for ${path}`);
      return false;
    }
    return true;
  } catch (e) {
    console.warn('[DocumentFinalized] post failed:', path, errorText(e));
    return false;
  }
}


export async function scanAndPost(vaultPath: string, paths: string[]): Promise<number> {
  const sources = paths.filter((p) => isExtractableSource(p, ports.isPrivate));
  if (sources.length === 0) return 0;
  let scan: CommandReplies['isotope_index_scan'];
  try {
    scan = await invoke('isotope_index_scan', { filePaths: sources });
  } catch (e) {
    console.warn('[IsotopeProducer] scan failed:', errorText(e));
    return 0;
  }
  let posted = 0;
  for (const p of scan.changed) {
    if (activeVault() !== vaultPath) break;
    if (await postDocumentFinalized(p).catch(() => false)) posted++;
    await sleep(POST_PAUSE_MS);
  }
  if (scan.changed.length > 0 || scan.missing > 0) {
    console.info(`[IsotopeProducer] changed=${scan.changed.length} posted=${posted} stat_skipped=${scan.stat_skipped} hash_skipped=${scan.hash_skipped} missing=${scan.missing}`);
  }
  return posted;
}

const producer = { ready: false, vault: null as string | null, subscribed: false };
const core = new VaultWatcherCore((paths) => {
  const vault = activeVault();
  if (!vault || !producer.ready || producer.vault !== vault) return;
  return scanAndPost(vault, paths).then(() => undefined);
});

export function isIsotopeProducerReady(vaultPath: string): boolean {
  return producer.ready && producer.vault === vaultPath;
}

export function runVaultWatcher(vaultPath: string, manifest = vaultManifest()): Promise<void> {
  if (!producer.subscribed) {
    producer.subscribed = true;
    vaultEventBus.subscribe({ id: 'vault-watcher', match: (p) => isExtractableSource(p, ports.isPrivate), onEvent: (paths) => core.report(paths) });
  }
  producer.ready = false;
  producer.vault = vaultPath;
  const status = (p: Parameters<typeof setIndexStatus>[2]) => setIndexStatus(vaultPath, 'isotope', p);
  status({ phase: 'running', error: null });
  return (async () => {
    try {
      const health = await invoke('isotope_index_open_vault', { vaultPath });
      if (activeVault() !== vaultPath) return;
      const sources = manifest.filter((e) => !e.isDir && isExtractableSource(e.path, ports.isPrivate)).map((e) => e.path);
      status({ total: sources.length });
      if (health.count === 0 || !health.integrity_seal) {
        // A new index records the corpus as it is: existing notes are not extracted.
        await invoke('isotope_index_seed', { filePaths: sources });
      } else {
        await scanAndPost(vaultPath, sources);
      }
      if (activeVault() !== vaultPath) return;
      producer.ready = true;
      status({ phase: 'ready', done: sources.length });
    } catch (e) {
      console.error('[IsotopeProducer] start failed:', errorText(e));
      status({ phase: 'failed', error: errorText(e) });
    }
  })();
}

// The consolidation step is the soul profile's; it is handed in at wiring time.
export type ConsolidateBatch = (vaultPath: string, batch: unknown[]) => Promise<void>;
let consolidate: ConsolidateBatch = async () => {
  throw new Error('isotope consolidation is not available');
};
export function setIsotopeConsolidator(fn: ConsolidateBatch): void {
  consolidate = fn;
}

// True when the first isotope's origin lies in this Vault (or either is unknown).
export function originInVault(origin: string, vaultPath: string): boolean {
  const o = origin.replace(/^\[\[/, '').replace(/\]\]$/, '');
  if (!o || !vaultPath) return true;
  return o.replace(/\\/g, '/').includes(`/${lastComponent(vaultPath)}/`);
}

function firstOrigin(markdown: unknown): string {
  if (typeof markdown !== 'string') return '';
  const m = /^---\r?\n([\s\S]*?)\r?\n---/.exec(markdown);
  if (!m) return '';
  const line = m[1].split(/\r?\n/).find((l) => /^sarv:origin_source:/.test(l));
  if (!line) return '';
  let v = line.slice('sarv:origin_source:'.length).trim();
  if (v.length >= 2 && (v[0] === '"' || v[0] === "'") && v.endsWith(v[0])) v = v.slice(1, -1);
  return v;
}

const drain = { running: false, lastTrigger: 0, installed: false };

export async function drainIsotopesOnce(): Promise<number> {
  const vault = activeVault();
  const { apiKey } = cloudAccess();
  if (drain.running || !vault || !apiKey) return 0;
  drain.running = true;
  let consolidated = 0;
  try {
    const res = await ports.cloud('/api/consumer-result/pending', { method: 'GET', query: { consumer_type: 'isotope' } });
    if (!res.ok) return 0;
    const body = (await res.json().catch(() => null)) as { results?: unknown } | null;
    const results = Array.isArray(body?.results) ? body.results : [];
    for (const r of results) {
      if (activeVault() !== vault) break;
      const { result_id, intent_payload } = (r ?? {}) as { result_id?: unknown; intent_payload?: { isotopes?: unknown } };
      if (typeof result_id !== 'string' || !result_id) continue;
      const isotopes = Array.isArray(intent_payload?.isotopes) ? intent_payload.isotopes : [];
      if (isotopes.length > 0) {
        if (!originInVault(firstOrigin((isotopes[0] as { markdown?: unknown })?.markdown), vault)) continue;
        try {
          await consolidate(vault, isotopes);
          consolidated++;
        } catch (e) {
          console.warn('[IsotopeDrain] consolidation failed; the result stays pending:', errorText(e));
          continue;
        }
      }
      try {
        const ack = await ports.cloud(`/api/consumer-result/${encodeURIComponent(result_id)}/ack`, { method: 'POST' });
        if (!ack.ok) console.warn(`[IsotopeDrain] ack status ${ack.status}`);
      } catch (e) {
        console.warn('[IsotopeDrain] ack failed:', errorText(e));
      }
    }
  } catch (e) {
    console.warn('[IsotopeDrain] drain failed:', errorText(e));
  } finally {
    drain.running = false;
  }
  return consolidated;
}

export function runIsotopeDrain(): void {
  if (!drain.installed) {
    drain.installed = true;
    const trigger = () => {
      if (document.visibilityState === 'hidden') return;
      const now = Date.now();
      if (now - drain.lastTrigger < DRAIN_TRIGGER_GAP_MS) return;
      drain.lastTrigger = now;
      void drainIsotopesOnce();
    };
    window.addEventListener('focus', trigger);
    document.addEventListener('visibilitychange', trigger);
  }
  drain.lastTrigger = Date.now();
  void drainIsotopesOnce();
}
