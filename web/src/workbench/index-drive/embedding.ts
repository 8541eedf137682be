// Embedding runs: which files need vectors (plan-scan), four workers over one
// cursor, the per-file pipeline (read, hash, skip check, cloud route, native
// store, stat), and the single-file fan-out after a change. Nothing private is
// read for the cloud or sent there.
import { errorText } from '../../base/async';
import { invoke, type CommandArgs, type CommandReplies } from '../../platform/ipc';
import { cloudAccess } from '../credentials';
import { useAppStore, type ManifestEntry } from '../workspace';
import { vaultManifest } from './manifest-store';
import { ports } from './ports';
import {
  base64ToBytes,
  byteCapFor,
  bytesToBase64,
  extensionOf,
  FALLBACK_WHITELIST,
  inferMediaTypeAndMime,
  isEmbeddablePath,
  newEmbeddingEventId,
  sha256Hex,
  type EmbeddingCaps,
  type EmbeddingCaps2,
  type MediaType,
} from './rules';
import { setIndexStatus, useIndexDrive, type EmbeddingProgress } from './status';

export const EMBED_TIMEOUT_MS = 180_000;
export const PER_FILE_TIMEOUT_MS = 300_000;
export const STAT_TIMEOUT_MS = 10_000;
export const ATTEMPTED_MARKER = '__attempted_unindexed__';
// Four files at a time are with the cloud service; the reading, hashing and
// store calls of up to sixteen files overlap with them (each native call is a
// round trip through the bridge, so a file's own steps are mostly waiting).
export const CLOUD_SLOTS = 4;
export const PIPELINES = 16;

export type EmbedOutcomeKind = 'embedded' | 'skipped' | 'deleted' | 'rejected_oversize' | 'rejected_unsupported';

export interface EmbedOutcome {
  outcome: EmbedOutcomeKind;
  file_path: string;
  token_count: number;
  model_id: string | null;
  media_type: MediaType;
  reject_reason: 'size_cap_exceeded' | 'unsupported_media_type' | null;
}

export interface RunStats {
  embedded: number;
  skipped: number;
  statSkipped: number;
  rejected: number;
  failed: number;
  total: number;
}

export class EmbedRejectError extends Error {
  constructor(
    message: string,
    readonly rejectReason: string | null,
    readonly status: number,
    readonly code: string | null,
    readonly subModule: string | null,
  ) {
    super(message);
    this.name = 'EmbedRejectError';
  }
}

// The maintenance operation's token-guarded port of the embedding store.
export interface MaintenancePort {
  planScan(token: unknown, filePaths: string[]): Promise<CommandReplies['embedding_plan_scan']>;
  checkSkip(token: unknown, filePath: string, contentHash: string): Promise<boolean>;
  recordStat(token: unknown, filePath: string, contentHash: string): Promise<unknown>;
  upsert(token: unknown, record: CommandArgs['embedding_upsert']['record'], deleted: boolean): Promise<CommandReplies['embedding_upsert']>;
  upsertChunked(token: unknown, base: CommandArgs['embedding_upsert_chunked']['base'], chunks: CommandArgs['embedding_upsert_chunked']['chunks']): Promise<CommandReplies['embedding_upsert_chunked']>;
}

export interface MaintenanceContext {
  token: unknown;
  port: MaintenancePort;
  signal: AbortSignal;
  checkpoint(): void | Promise<void>;
}

// The store calls, either plain or through the maintenance port.
function store(m?: MaintenanceContext) {
  return {
    planScan: (filePaths: string[]) =>
      m ? m.port.planScan(m.token, filePaths) : invoke('embedding_plan_scan', { filePaths }),
    checkSkip: (filePath: string, contentHash: string) =>
      m ? m.port.checkSkip(m.token, filePath, contentHash) : invoke('embedding_check_skip', { filePath, contentHash }),
    recordStat: (filePath: string, contentHash: string) =>
      m ? m.port.recordStat(m.token, filePath, contentHash) : invoke('embedding_record_stat_native', { filePath, contentHash }),
    upsert: (record: CommandArgs['embedding_upsert']['record']) =>
      m ? m.port.upsert(m.token, record, false) : invoke('embedding_upsert', { record, deleted: false }),
    upsertChunked: (base: CommandArgs['embedding_upsert_chunked']['base'], chunks: CommandArgs['embedding_upsert_chunked']['chunks']) =>
      m ? m.port.upsertChunked(m.token, base, chunks) : invoke('embedding_upsert_chunked', { base, chunks }),
  };
}

const withTimeout = <T>(p: Promise<T>, ms: number, what: string): Promise<T> =>
  new Promise<T>((resolve, reject) => {
    const t = setTimeout(() => reject(new Error(`${what} timed out after ${ms} ms`)), ms);
    p.then(
      (v) => (clearTimeout(t), resolve(v)),
      (e) => (clearTimeout(t), reject(e)),
    );
  });

function abortError(signal?: AbortSignal): Error {
  const r = signal?.reason;
  return r instanceof Error ? r : new Error('embedding aborted');
}

function checkAbort(signal?: AbortSignal): void {
  if (signal?.aborted) throw abortError(signal);
}

interface EmbedAnswer {
  vector?: number[];
  chunks?: { vector: number[]; start_ms?: number; end_ms?: number; page?: number; kind?: string; ts_ms?: number }[];
  model_id?: string;
  token_count?: number;
}

const ROUTES: Record<string, { path: string; label: string }> = {
  text: { path: '/api/embedding/embed_text', label: 'embed_text' },
  image: { path: '/api/embedding/embed_image', label: 'embed_image' },
  pdf: { path: '/api/embedding/embed_pdf', label: 'embed_pdf' },
  pdf_paged: { path: '/api/embedding/embed_pdf_paged', label: '/api/embedding/embed_pdf_paged' },
  audio: { path: '/api/embedding/embed_audio', label: '/api/embedding/embed_audio' },
  video: { path: '/api/embedding/embed_video', label: '/api/embedding/embed_video' },
};

// One embedding request with its own time limit, also ended by `signal`.
async function embedRequest(route: keyof typeof ROUTES, body: Record<string, unknown>, signal?: AbortSignal): Promise<EmbedAnswer> {
  const { path, label } = ROUTES[route];
  const ctl = new AbortController();
  const timer = setTimeout(() => ctl.abort(new Error(`${label} timed out after ${EMBED_TIMEOUT_MS} ms`)), EMBED_TIMEOUT_MS);
  const onAbort = () => ctl.abort(abortError(signal));
  signal?.addEventListener('abort', onAbort, { once: true });
  try {
    checkAbort(signal);
    const res = await ports.cloud(path, { method: 'POST', body: { ...body, embedding_event_id: newEmbeddingEventId() }, signal: ctl.signal });
    const json = (await res.json().catch(() => ({}))) as Record<string, unknown>;
    if (!res.ok) {
      const err = typeof json.error === 'string' ? json.error : res.statusText;
      throw new EmbedRejectError(
        `${label} ${res.status}: ${err}`,
        typeof json.reject_reason === 'string' ? json.reject_reason : null,
        res.status,
        typeof json.code === 'string' ? json.code : null,
        typeof json.sub_module === 'string' ? json.sub_module : null,
      );
    }
    return json as EmbedAnswer;
  } finally {
    clearTimeout(timer);
    signal?.removeEventListener('abort', onAbort);
  }
}

interface Content {
  text?: string;
  bytes?: Uint8Array;
  mediaType: MediaType;
  mimeType: string | null;
}

// Admission of a run's file to the cloud service: answers the release.
export type CloudGate = () => Promise<() => void>;

// Steps 4 and 5 of the pipeline: the cloud route, then the native store.
async function embedAndStore(path: string, hash: string, c: Content, signal?: AbortSignal, m?: MaintenanceContext, gate?: CloudGate): Promise<EmbedOutcome> {
  const release = gate ? await gate() : null;
  let answer: EmbedAnswer;
  try {
    answer = await cloudAnswer(c, signal);
  } finally {
    release?.();
  }
  return storeAnswer(path, hash, c, answer, signal, m);
}

async function cloudAnswer(c: Content, signal?: AbortSignal): Promise<EmbedAnswer> {
  const vault_context = { namespace: 'master' as const };
  let answer: EmbedAnswer;
  if (c.mediaType === 'text') {
    answer = await embedRequest('text', { text: c.text, purpose: 'document', vault_context }, signal);
  } else {
    const content_base64 = bytesToBase64(c.bytes!);
    if (c.mediaType === 'image') answer = await embedRequest('image', { content_base64, mime_type: c.mimeType, vault_context }, signal);
    else if (c.mediaType === 'audio' || c.mediaType === 'video') answer = await embedRequest(c.mediaType, { content_base64, mime_type: c.mimeType, vault_context }, signal);
    else {
      try {
        answer = await embedRequest('pdf_paged', { content_base64, vault_context }, signal);
      } catch (e) {
        if (!(e instanceof EmbedRejectError && e.rejectReason === 'content_invalid')) throw e;
        answer = await embedRequest('pdf', { content_base64, mime_type: 'application/pdf', vault_context }, signal);
      }
    }
  }
  return answer;
}

async function storeAnswer(path: string, hash: string, c: Content, answer: EmbedAnswer, signal?: AbortSignal, m?: MaintenanceContext): Promise<EmbedOutcome> {
  checkAbort(signal);
  await m?.checkpoint();
  const base = {
    file_path: path,
    content_hash: hash,
    model_id: String(answer.model_id ?? ''),
    vault_namespace: 'master',
    embedded_at: new Date().toISOString(),
    token_count: Number(answer.token_count ?? 0),
    media_type: c.mediaType,
    mime_type: c.mimeType,
  };
  const s = store(m);
  let native: { outcome?: string };
  if (Array.isArray(answer.chunks)) {
    const chunks = answer.chunks.map((k) => ({
      vector: k.vector,
      chunk_start_ms: k.start_ms ?? null,
      chunk_end_ms: k.end_ms ?? null,
      chunk_page: k.page ?? null,
      chunk_frame: k.kind === 'frame' ? (k.ts_ms ?? null) : null,
    }));
    native = await s.upsertChunked(base, chunks);
  } else {
    if (!Array.isArray(answer.vector)) throw new Error(`embedding answer without a vector for ${path}`);
    native = await s.upsert({ ...base, vector: answer.vector });
  }
  await m?.checkpoint();
  return outcome((native?.outcome as EmbedOutcomeKind) ?? 'embedded', path, c.mediaType, base.token_count, base.model_id);
}

const outcome = (o: EmbedOutcomeKind, path: string, media: MediaType, tokens = 0, model: string | null = null, reason: EmbedOutcome['reject_reason'] = null): EmbedOutcome => ({
  outcome: o,
  file_path: path,
  token_count: tokens,
  model_id: model,
  media_type: media,
  reject_reason: reason,
});

async function recordStat(path: string, hash: string, m?: MaintenanceContext): Promise<void> {
  try {
    await withTimeout(Promise.resolve(store(m).recordStat(path, hash)), STAT_TIMEOUT_MS, 'stat record');
  } catch (e) {
    if (m) throw e;
    console.warn('[Embedding] stat record failed:', path, errorText(e));
  }
}

export async function embedFileToBackend(
  path: string,
  caps: EmbeddingCaps,
  caps2: EmbeddingCaps2,
  signal?: AbortSignal,
  m?: MaintenanceContext,
  gate?: CloudGate,
): Promise<EmbedOutcome> {
  if (ports.isPrivate(path)) throw new Error(`Refusing to embed a private path: ${path}`);
  checkAbort(signal);
  const { mediaType, mimeType } = inferMediaTypeAndMime(path);
  let content: Content;
  let hash: string;
  if (mediaType === 'text') {
    const text = await ports.readTextForCloud(path);
    checkAbort(signal);
    if (text.trim() === '') return outcome('skipped', path, mediaType);
    hash = await sha256Hex(text);
    content = { text, mediaType, mimeType };
  } else {
    // The size is known before a byte is read, so an oversized video is never loaded.
    const size = await ports.fileSize(path);
    const cap = byteCapFor(mediaType, caps, caps2);
    if (cap !== null && size > cap) return outcome('rejected_oversize', path, mediaType, 0, null, 'size_cap_exceeded');
    const release = await mediaBudget.acquire(size, signal);
    try {
      const bytes = await ports.readBytesForCloud(path);
      checkAbort(signal);
      if (cap !== null && bytes.length > cap) return outcome('rejected_oversize', path, mediaType, 0, null, 'size_cap_exceeded');
      hash = await sha256Hex(bytes);
      content = { bytes, mediaType, mimeType };
      return await skipOrEmbed(path, hash, content, signal, m, gate);
    } finally {
      release();
    }
  }
  return skipOrEmbed(path, hash, content, signal, m, gate);
}

async function skipOrEmbed(path: string, hash: string, content: Content, signal?: AbortSignal, m?: MaintenanceContext, gate?: CloudGate): Promise<EmbedOutcome> {
  checkAbort(signal);
  await m?.checkpoint();
  if (await store(m).checkSkip(path, hash)) {
    await recordStat(path, hash, m);
    return outcome('skipped', path, content.mediaType);
  }
  checkAbort(signal);
  const result = await embedAndStore(path, hash, content, signal, m, gate);
  await recordStat(path, hash, m);
  return result;
}

// Media bytes held at once by the workers: a file waits while others hold the
// budget; one file alone may always go (its own cap bounds it).
export const MEDIA_BYTES_IN_FLIGHT = 256 * 1024 * 1024;

export function createByteBudget(limit: number) {
  let held = 0;
  const waiting: { bytes: number; go: () => void }[] = [];
  const pump = () => {
    while (waiting.length > 0 && (held === 0 || held + waiting[0].bytes <= limit)) {
      const w = waiting.shift()!;
      held += w.bytes;
      w.go();
    }
  };
  return {
    get held() {
      return held;
    },
    acquire(bytes: number, signal?: AbortSignal): Promise<() => void> {
      return new Promise((resolve, reject) => {
        let released = false;
        const entry = {
          bytes,
          go: () => {
            signal?.removeEventListener('abort', onAbort);
            resolve(() => {
              if (released) return;
              released = true;
              held -= bytes;
              pump();
            });
          },
        };
        const onAbort = () => {
          const i = waiting.indexOf(entry);
          if (i >= 0) waiting.splice(i, 1);
          reject(abortError(signal));
        };
        signal?.addEventListener('abort', onAbort, { once: true });
        waiting.push(entry);
        pump();
      });
    },
  };
}

const mediaBudget = createByteBudget(MEDIA_BYTES_IN_FLIGHT);

export interface IndexVaultInput {
  manifest: ManifestEntry[];
  whitelist: readonly string[];
  caps: EmbeddingCaps;
  caps2: EmbeddingCaps2;
  onProgress(p: { current: number; total: number; running: boolean }): void | Promise<void>;
  shouldStop(): boolean;
  maintenance?: MaintenanceContext;
  perFileTimeoutMs?: number;
  statTimeoutMs?: number;
  onFileFailed?(path: string, error: unknown): void;
}

class RunStopped extends Error {}

// A file's time limit, which can be paused (while the file waits for its turn).
function fileDeadline(ms: number, onExpire: () => void) {
  let left = ms;
  let since = Date.now();
  let timer: ReturnType<typeof setTimeout> | undefined = setTimeout(onExpire, ms);
  let over = false;
  return {
    pause() {
      if (over || timer === undefined) return;
      clearTimeout(timer);
      timer = undefined;
      left -= Date.now() - since;
    },
    resume() {
      if (over || timer !== undefined) return;
      since = Date.now();
      timer = setTimeout(onExpire, Math.max(0, left));
    },
    clear() {
      over = true;
      clearTimeout(timer);
    },
  };
}

const isRejection = (e: unknown) => e instanceof EmbedRejectError && (e.rejectReason === 'content_invalid' || e.status === 400 || e.status === 413);

export async function indexVault(input: IndexVaultInput): Promise<RunStats> {
  const started = performance.now();
  const m = input.maintenance;
  const allowed = new Set(input.whitelist.map((x) => x.toLowerCase()));
  const eligible = input.manifest
    .filter((e) => !e.isDir && allowed.has(extensionOf(e.path)) && isEmbeddablePath(e.path, ports.isPrivate))
    .map((e) => e.path);
  const stats: RunStats = { embedded: 0, skipped: 0, statSkipped: 0, rejected: 0, failed: 0, total: eligible.length };
  if (eligible.length === 0) {
    await input.onProgress({ current: 0, total: 0, running: false });
    return stats;
  }
  let work: string[];
  try {
    const plan = await store(m).planScan(eligible);
    work = plan.needs_work;
    stats.statSkipped = plan.stat_skipped;
  } catch (e) {
    if (m) throw e;
    console.warn('[Embedding] plan-scan failed; every eligible file is worked:', errorText(e));
    work = eligible;
  }
  const secs = () => ((performance.now() - started) / 1000).toFixed(1);
  if (work.length === 0) {
    console.info(`[Embedding] probe: eligible=${eligible.length} stat_skipped=${stats.statSkipped} nothing to do elapsed_s=${secs()}`);
    await input.onProgress({ current: eligible.length, total: eligible.length, running: false });
    return stats;
  }
  const n = work.length;
  await input.onProgress({ current: 0, total: n, running: true });
  let cursor = 0;
  let completed = 0;
  let fatal: unknown = null;
  const perFile = input.perFileTimeoutMs ?? PER_FILE_TIMEOUT_MS;
  const cloudSlots = createByteBudget(CLOUD_SLOTS);
  const worker = async () => {
    while (cursor < n && !input.shouldStop() && fatal === null && !m?.signal.aborted) {
      const path = work[cursor++];
      const ctl = new AbortController();
      const onOuter = () => ctl.abort(abortError(m?.signal));
      m?.signal.addEventListener('abort', onOuter, { once: true });
      const deadline = fileDeadline(perFile, () => ctl.abort(new Error(`embedding of ${path} timed out after ${perFile} ms`)));
      // A file waiting for a cloud slot is not running out of time; one that
      // gets its slot after the run was told to stop is left for the next run.
      const gate: CloudGate = async () => {
        deadline.pause();
        try {
          const release = await cloudSlots.acquire(1, ctl.signal);
          if (input.shouldStop() || fatal !== null) {
            release();
            throw new RunStopped();
          }
          return release;
        } finally {
          deadline.resume();
        }
      };
      let attempted = false;
      try {
        const run = embedFileToBackend(path, input.caps, input.caps2, ctl.signal, m, gate);
        run.catch(() => undefined); // after a time-out its late failure is no one's
        const aborted = new Promise<never>((_, reject) => ctl.signal.addEventListener('abort', () => reject(abortError(ctl.signal)), { once: true }));
        aborted.catch(() => undefined);
        const o = await Promise.race([run, aborted]);
        if (o.outcome === 'embedded') stats.embedded++;
        else if (o.outcome === 'skipped') stats.skipped++;
        else if (o.outcome === 'rejected_oversize' || o.outcome === 'rejected_unsupported') {
          stats.rejected++;
          attempted = true;
        }
      } catch (e) {
        if (e instanceof RunStopped) break;
        if (m) {
          fatal = e;
          break;
        }
        attempted = true;
        if (isRejection(e)) stats.rejected++;
        else {
          stats.failed++;
          console.warn('[Embedding] file failed:', path, errorText(e));
          input.onFileFailed?.(path, e);
        }
      } finally {
        deadline.clear();
        m?.signal.removeEventListener('abort', onOuter);
      }
      if (attempted) await recordStat(path, ATTEMPTED_MARKER, m).catch(() => undefined);
      completed++;
      await input.onProgress({ current: completed, total: n, running: completed < n });
    }
  };
  await Promise.all(Array.from({ length: Math.min(PIPELINES, n) }, worker));
  if (fatal !== null) throw fatal;
  console.info(
    `[Embedding] probe: eligible=${eligible.length} worked=${completed}/${n} all=${completed === n} embedded=${stats.embedded} ` +
      `skipped=${stats.skipped} stat_skipped=${stats.statSkipped} rejected=${stats.rejected} failed=${stats.failed} elapsed_s=${secs()}`,
  );
  await input.onProgress({ current: completed, total: n, running: false });
  return stats;
}

const activeVault = () => useAppStore.getState().vaultPath;

type ProgressCount = { current: number; total: number; running: boolean };

// The counts between a run's start and its end reach the store (and the top
// bar) at most every 100 ms; the start and the end at once.
export const PROGRESS_EVERY_MS = 100;
let progressTimer: ReturnType<typeof setTimeout> | undefined;
let latestProgress: { vaultPath: string; p: ProgressCount } | null = null;

function publishProgress(vaultPath: string, p: ProgressCount): void {
  if (activeVault() !== vaultPath) return;
  const progress: EmbeddingProgress = { ...p, vaultPath };
  useIndexDrive.setState({ embeddingIndexProgress: progress });
  setIndexStatus(vaultPath, 'embedding', { phase: p.running ? 'running' : 'ready', done: p.current, total: p.total });
}

function showProgress(vaultPath: string, p: ProgressCount): void {
  if (activeVault() !== vaultPath) return;
  if (p.running && p.current > 0) {
    latestProgress = { vaultPath, p };
    progressTimer ??= setTimeout(() => {
      progressTimer = undefined;
      const last = latestProgress;
      latestProgress = null;
      if (last) publishProgress(last.vaultPath, last.p);
    }, PROGRESS_EVERY_MS);
    return;
  }
  clearTimeout(progressTimer);
  progressTimer = undefined;
  latestProgress = null;
  publishProgress(vaultPath, p);
}

export async function runEmbeddingIndex(vaultPath: string, manifest?: ManifestEntry[]): Promise<RunStats | null> {
  const { serverUrl } = cloudAccess();
  const entries = manifest ?? vaultManifest();
  if (!serverUrl || entries.length === 0) {
    setIndexStatus(vaultPath, 'embedding', { phase: serverUrl ? 'ready' : 'off' });
    return null;
  }
  const d = useIndexDrive.getState();
  let failed = 0;
  try {
    const stats = await indexVault({
      manifest: entries,
      whitelist: d.extensionWhitelist,
      caps: d.embeddingCaps,
      caps2: d.embeddingCaps2,
      onProgress: (p) => {
        showProgress(vaultPath, p);
        if (!p.running) {
          setTimeout(() => {
            const cur = useIndexDrive.getState().embeddingIndexProgress;
            if (cur && cur.vaultPath === vaultPath && !cur.running) useIndexDrive.setState({ embeddingIndexProgress: null });
          }, 5_000);
        }
      },
      shouldStop: () => activeVault() !== vaultPath,
      onFileFailed: (path, e) => setIndexStatus(vaultPath, 'embedding', { failed: ++failed, error: `${path}: ${errorText(e)}` }),
    });
    console.info('[Embedding] run finished:', JSON.stringify(stats));
    setIndexStatus(vaultPath, 'embedding', { failed: stats.failed });
    return stats;
  } catch (e) {
    console.error('[Embedding] run failed:', errorText(e));
    if (useIndexDrive.getState().embeddingIndexProgress?.vaultPath === vaultPath) useIndexDrive.setState({ embeddingIndexProgress: null });
    setIndexStatus(vaultPath, 'embedding', { phase: 'failed', error: errorText(e) });
    return null;
  }
}

export async function runEmbeddingIndexForMaintenance(vaultPath: string, m: MaintenanceContext): Promise<RunStats> {
  if (!cloudAccess().serverUrl) throw new Error('embedding-service-unavailable');
  const d = useIndexDrive.getState();
  return indexVault({
    manifest: vaultManifest(),
    whitelist: d.extensionWhitelist,
    caps: d.embeddingCaps,
    caps2: d.embeddingCaps2,
    maintenance: m,
    onProgress: async (p) => {
      await m.checkpoint();
      if (activeVault() !== vaultPath) throw new Error('vault-context-stale');
      showProgress(vaultPath, p);
    },
    shouldStop: () => m.signal.aborted || activeVault() !== vaultPath,
  });
}

export async function reverifyEmbeddingIndex(): Promise<void> {
  const vault = activeVault();
  if (!vault) return;
  try {
    await invoke('embedding_clear_stat');
  } catch (e) {
    console.warn('[Embedding] clear stat failed:', errorText(e));
  }
  await runEmbeddingIndex(vault);
}

export interface UpsertParams {
  file_path: string;
  content?: string;
  content_base64?: string;
  mime_type?: string | null;
  media_type?: MediaType;
}

export const EmbeddingService = {
  openLocalVault: (vaultPath: string, maintenanceAuthority?: CommandArgs['embedding_open_vault']['maintenanceAuthority']) =>
    invoke('embedding_open_vault', maintenanceAuthority ? { vaultPath, maintenanceAuthority } : { vaultPath }),

  async embedQuery(text: string, signal?: AbortSignal): Promise<number[]> {
    const a = await embedRequest('text', { text, purpose: 'query' }, signal);
    if (!Array.isArray(a.vector)) throw new Error('embed_text answered without a vector');
    return a.vector;
  },

  // Hashes the content, asks the skip check, and embeds and stores; records no stat.
  async upsert(p: UpsertParams): Promise<EmbedOutcome> {
    if (ports.isPrivate(p.file_path)) throw new Error(`Refusing to embed a private path: ${p.file_path}`);
    if (typeof p.content === 'string') {
      if (p.content.trim() === '') return outcome('skipped', p.file_path, 'text');
      const hash = await sha256Hex(p.content);
      if (await store().checkSkip(p.file_path, hash)) return outcome('skipped', p.file_path, 'text');
      return embedAndStore(p.file_path, hash, { text: p.content, mediaType: 'text', mimeType: null });
    }
    if (typeof p.content_base64 !== 'string' || !p.mime_type || !p.media_type) {
      throw new Error('EmbeddingService.upsert: invalid params (missing content/content_base64/mime_type/media_type)');
    }
    const bytes = base64ToBytes(p.content_base64);
    const hash = await sha256Hex(bytes);
    if (await store().checkSkip(p.file_path, hash)) return outcome('skipped', p.file_path, p.media_type);
    return embedAndStore(p.file_path, hash, { bytes, mediaType: p.media_type, mimeType: p.mime_type });
  },

  // The service's whitelist and caps, each from its own request; anything missing keeps the fallback.
  async fetchWhitelist(): Promise<string[]> {
    const b = await whitelistAnswer();
    const v2 = b?.extensions_v2;
    if (Array.isArray(v2) && v2.length > 0) return v2.map(String);
    if (Array.isArray(b?.extensions) && b.extensions.length > 0) return b.extensions.map(String);
    return [...FALLBACK_WHITELIST];
  },
  async fetchCaps(): Promise<EmbeddingCaps | null> {
    const b = await whitelistAnswer();
    return b?.caps && typeof b.caps === 'object' ? (b.caps as EmbeddingCaps) : null;
  },
  async fetchCaps2(): Promise<EmbeddingCaps2 | null> {
    const b = await whitelistAnswer();
    return b?.caps2 && typeof b.caps2 === 'object' ? (b.caps2 as EmbeddingCaps2) : null;
  },

  indexVault,
};

async function whitelistAnswer(): Promise<{ extensions_v2?: unknown[]; extensions?: unknown[]; caps?: unknown; caps2?: unknown } | null> {
  try {
    const res = await ports.cloud('/api/embedding/whitelist', { method: 'GET' });
    if (!res.ok) return null;
    return (await res.json()) as Record<string, never>;
  } catch {
    return null;
  }
}

let whitelistFetched = false;

// Once per process, when a service address and a key are set (without a key the
// service refuses and the fallbacks would stay for the whole process).
export function fetchEmbeddingSettingsOnce(): void {
  const { serverUrl, apiKey } = cloudAccess();
  if (whitelistFetched || !serverUrl || !apiKey) return;
  whitelistFetched = true;
  void EmbeddingService.fetchWhitelist().then((extensionWhitelist) => useIndexDrive.setState({ extensionWhitelist }));
  void EmbeddingService.fetchCaps().then((c) => c && useIndexDrive.setState({ embeddingCaps: { ...useIndexDrive.getState().embeddingCaps, ...c } }));
  void EmbeddingService.fetchCaps2().then((c) => c && useIndexDrive.setState({ embeddingCaps2: { ...useIndexDrive.getState().embeddingCaps2, ...c } }));
}

// The full-text build; answers the number of indexed files.
export async function buildSearchIndex(vaultPath: string): Promise<number> {
  const r = await invoke('search_build_index', { vaultPath });
  return r.count;
}

// One changed file: the full-text reindex (its failure is the caller's), then the embedding fan-out.
export async function reindexFile(filePath: string): Promise<void> {
  await invoke('search_reindex_file', { filePath });
  void embedFanOut(filePath).catch((e) => console.warn('[Embedding] reindex fan-out failed:', filePath, errorText(e)));
}

async function embedFanOut(filePath: string): Promise<void> {
  const d = useIndexDrive.getState();
  const ext = extensionOf(filePath);
  if (!d.extensionWhitelist.some((x) => x.toLowerCase() === ext) || !isEmbeddablePath(filePath, ports.isPrivate)) return;
  if (!cloudAccess().apiKey) return;
  if (!(await ports.exists(filePath))) {
    await invoke('embedding_delete', { filePath });
    return;
  }
  const { mediaType, mimeType } = inferMediaTypeAndMime(filePath);
  if (mediaType === 'text') {
    await EmbeddingService.upsert({ file_path: filePath, content: await ports.readTextForCloud(filePath) });
    return;
  }
  const cap = byteCapFor(mediaType, d.embeddingCaps, d.embeddingCaps2);
  if (cap !== null && (await ports.fileSize(filePath)) > cap) {
    console.warn(`[Embedding] ${filePath} is over the ${mediaType} size cap; not embedded`);
    return;
  }
  const bytes = await ports.readBytesForCloud(filePath);
  if (cap !== null && bytes.length > cap) return;
  await EmbeddingService.upsert({ file_path: filePath, content_base64: bytesToBase64(bytes), mime_type: mimeType, media_type: mediaType });
}
