// The catalogue drive: the client of the native per-Vault catalogue (every answer
// validated), checkpoint and delta splitting, the Vault walk and watch, the
// repository session that turns files into Asset identities, the snapshot and
// the scan of one generation, and the library's projection of it all.
import { vaultFiles, fileService } from '../../platform/vault';
import { vaultEventBus } from '../../workbench';
import {
  createFacetId,
  facetMimeType,
  isAssetId,
  isFacetDiscoveryExcludedPath,
  isFingerprint,
  mediaTypeOfMime,
  nowIso,
  FACET_WRITTEN_SCHEMA_VERSION,
  type FacetAsset,
} from './records';
import { FacetError, codeIn, type FacetVaultRepository } from './repository';
import { nativeMessage, type CatalogEntry, type FacetCatalogIndexPort, type FacetFileObservation } from './native';

export const FACET_CATALOG_INDEX_SCHEMA_VERSION = 1;
export const FACET_CATALOG_INDEX_HASH_VERSION = 'sha256-v1';
export const FACET_CATALOG_MAX_CHECKPOINT_OPERATIONS = 256;
export const FACET_CATALOG_MAX_CHECKPOINT_BYTES = 1_048_576;
export const FACET_CATALOG_MAX_DELTA_OPERATIONS = 256;
export const FACET_CATALOG_MAX_DELTA_BYTES = 1_048_576;
export const PERSISTED_RECORD_ENVELOPE_BYTES = 192;
export const CATALOG_BATCH_SIZE = 16;
export const SNAPSHOT_BATCH_SIZE = 120;
// The first pages: one round of the 4 record readers (the first thumbnail
// requests go out on it), the rest of a small window's screen of tiles, then a
// large one's.
const FIRST_SNAPSHOT_PAGES = [4, 8, 36];
// The Assets of a small window's first screen (the first two pages).
export const FIRST_SCREEN_ASSETS = 12;
export const MAX_COALESCED_WATCHER_CHANGES = 512;
export const WATCH_DELAY_MS = 250;

export class FacetCatalogError extends FacetError {}
const err = (code: string, detail?: string) => new FacetCatalogError(code, detail ? `${code}: ${detail}` : code);

export const isCatalogToken = (v: unknown): v is string => typeof v === 'string' && /^[A-Za-z0-9_-]{16,160}$/.test(v);
const isObj = (v: unknown): v is Record<string, unknown> => v !== null && typeof v === 'object' && !Array.isArray(v);
const isCount = (v: unknown): v is number => Number.isSafeInteger(v) && (v as number) >= 0;
const LOWER_ASSET_ID = /^fac_asset_[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/;

// A rejection of the core as a catalogue code.
export function catalogCode(e: unknown): string {
  if (e instanceof FacetError) return e.code;
  const m = typeof e === 'string' ? /^FACET_CATALOG_[A-Z_]+/.exec(e) : null;
  return m ? m[0] : 'FACET_CATALOG_NATIVE_FAILURE';
}

async function native<T>(p: Promise<T>): Promise<T> {
  try {
    return await p;
  } catch (e) {
    throw err(catalogCode(e), nativeMessage(e));
  }
}

function validObservation(o: unknown): o is FacetFileObservation {
  if (!isObj(o) || !isCount(o.byteLength)) return false;
  const opt = (v: unknown, max: number) => v === null || v === undefined || (typeof v === 'string' && v.length > 0 && v.length <= max);
  return opt(o.modifiedNs, 64) && opt(o.fileIdentity, 512) && opt(o.changeToken, 512);
}

export function isValidCatalogEntry(e: unknown): e is CatalogEntry {
  if (!isObj(e)) return false;
  const loc = e.location;
  return (
    typeof e.key === 'string' && e.key.length >= 1 && e.key.length <= 512 &&
    typeof loc === 'string' && loc.length >= 1 && loc.length <= 16384 && !loc.startsWith('/') && !loc.includes('\\') && !loc.split('/').includes('..') &&
    validObservation(e.observation) &&
    isFingerprint(e.verifiedFingerprint) &&
    typeof e.assetId === 'string' && LOWER_ASSET_ID.test(e.assetId) &&
    e.verifiedByteLength === (e.observation as FacetFileObservation).byteLength &&
    typeof e.verifiedAt === 'string' && e.verifiedAt.length >= 1 && e.verifiedAt.length <= 128 &&
    e.hashVersion === FACET_CATALOG_INDEX_HASH_VERSION
  );
}

export type CheckpointOperation = { kind: 'upsert'; entry: CatalogEntry } | { kind: 'observe'; key: string };
export type DeltaOperation = { kind: 'upsert'; entry: CatalogEntry } | { kind: 'tombstone'; key: string };

export interface WriteMetrics {
  checkpointCount: number;
  contentSegmentsWritten: number;
  serializedOperationBytes: number;
  indexBytesWritten: number;
  fullCatalogRewrites: number;
  tombstoneCount: number;
}
const METRIC_KEYS: (keyof WriteMetrics)[] = ['checkpointCount', 'contentSegmentsWritten', 'serializedOperationBytes', 'indexBytesWritten', 'fullCatalogRewrites', 'tombstoneCount'];
export const emptyMetrics = (): WriteMetrics => ({ checkpointCount: 0, contentSegmentsWritten: 0, serializedOperationBytes: 0, indexBytesWritten: 0, fullCatalogRewrites: 0, tombstoneCount: 0 });
export function addMetrics(a: WriteMetrics, b: WriteMetrics): WriteMetrics {
  const out = emptyMetrics();
  for (const k of METRIC_KEYS) out[k] = a[k] + b[k];
  return out;
}
function checkMetrics(m: unknown): WriteMetrics {
  if (!isObj(m) || !METRIC_KEYS.every((k) => isCount(m[k]))) throw err('FACET_CATALOG_INVALID_RESPONSE', 'write metrics');
  return m as unknown as WriteMetrics;
}

const utf8Length = (v: unknown) => new TextEncoder().encode(JSON.stringify(v)).length;

function checkOperation(op: unknown, kinds: readonly string[]): void {
  if (!isObj(op) || !kinds.includes(op.kind as string)) throw err('FACET_CATALOG_INVALID_ENTRY', 'operation kind');
  if (op.kind === 'upsert') {
    if (!isValidCatalogEntry(op.entry)) throw err('FACET_CATALOG_INVALID_ENTRY', 'entry');
  } else if (typeof op.key !== 'string' || op.key.length < 1 || op.key.length > 512) {
    throw err('FACET_CATALOG_INVALID_ENTRY', 'key');
  }
}

// Checkpoint batches in order: at most 256 operations and 1 MiB each (an operation
// counts its JSON plus the persisted envelope).
export function splitCheckpointOperations(ops: readonly CheckpointOperation[]): CheckpointOperation[][] {
  const batches: CheckpointOperation[][] = [];
  let batch: CheckpointOperation[] = [];
  let bytes = 0;
  for (const op of ops) {
    checkOperation(op, ['upsert', 'observe']);
    const size = utf8Length(op) + PERSISTED_RECORD_ENVELOPE_BYTES;
    if (size > FACET_CATALOG_MAX_CHECKPOINT_BYTES) throw err('FACET_CATALOG_OPERATION_TOO_LARGE');
    if (batch.length === FACET_CATALOG_MAX_CHECKPOINT_OPERATIONS || bytes + size > FACET_CATALOG_MAX_CHECKPOINT_BYTES) {
      batches.push(batch);
      batch = [];
      bytes = 0;
    }
    batch.push(op);
    bytes += size;
  }
  if (batch.length) batches.push(batch);
  return batches;
}

// Delta chunks of at most 256 operations and 1 MiB of JSON each, keys distinct within a chunk.
export function splitDeltaOperations(ops: readonly DeltaOperation[]): DeltaOperation[][] {
  const chunks: DeltaOperation[][] = [];
  let chunk: DeltaOperation[] = [];
  let keys = new Set<string>();
  for (const op of ops) {
    checkOperation(op, ['upsert', 'tombstone']);
    const key = op.kind === 'upsert' ? op.entry.key : op.key;
    if (utf8Length([op]) > FACET_CATALOG_MAX_DELTA_BYTES) throw err('FACET_CATALOG_OPERATION_TOO_LARGE');
    if (chunk.length === FACET_CATALOG_MAX_DELTA_OPERATIONS || keys.has(key) || utf8Length([...chunk, op]) > FACET_CATALOG_MAX_DELTA_BYTES) {
      chunks.push(chunk);
      chunk = [];
      keys = new Set();
    }
    chunk.push(op);
    keys.add(key);
  }
  if (chunk.length) chunks.push(chunk);
  return chunks;
}

function checkDelta(ops: readonly DeltaOperation[]): void {
  if (ops.length < 1 || ops.length > FACET_CATALOG_MAX_DELTA_OPERATIONS) throw err('FACET_CATALOG_OPERATION_TOO_LARGE');
  const keys = new Set<string>();
  for (const op of ops) {
    checkOperation(op, ['upsert', 'tombstone']);
    const key = op.kind === 'upsert' ? op.entry.key : op.key;
    if (keys.has(key)) throw err('FACET_CATALOG_INVALID_ENTRY', 'repeated key');
    keys.add(key);
  }
  if (utf8Length(ops) > FACET_CATALOG_MAX_DELTA_BYTES) throw err('FACET_CATALOG_OPERATION_TOO_LARGE');
}

export async function commitFacetCatalogDelta(
  port: FacetCatalogIndexPort,
  a: { vaultAuthoritySessionId: string; runtimeEpoch: string; operations: DeltaOperation[] },
): Promise<{ metrics: WriteMetrics; operationCount: number; upsertCount: number; tombstoneCount: number }> {
  checkDelta(a.operations);
  const r = await native(port.commitDelta({ ...a, operations: a.operations }));
  const ups = a.operations.filter((o) => o.kind === 'upsert').length;
  const tombs = a.operations.length - ups;
  if (!isObj(r)) throw err('FACET_CATALOG_INVALID_RESPONSE', 'delta');
  const m = checkMetrics(r.metrics);
  const ok =
    r.operationCount === a.operations.length && r.upsertCount === ups && r.tombstoneCount === tombs &&
    m.checkpointCount === 1 && m.contentSegmentsWritten === 1 && m.fullCatalogRewrites === 0 && m.tombstoneCount === tombs;
  if (!ok) throw err('FACET_CATALOG_INVALID_RESPONSE', 'delta counts');
  return { metrics: m, operationCount: ups + tombs, upsertCount: ups, tombstoneCount: tombs };
}

export async function clearFacetCatalogLocalState(port: FacetCatalogIndexPort, vaultAuthoritySessionId: string): Promise<{ revokedSessions: number }> {
  const r = await native(port.clearLocalState({ vaultAuthoritySessionId }));
  if (!isObj(r) || !isCount(r.revokedSessions)) throw err('FACET_CATALOG_INVALID_RESPONSE', 'clear');
  return { revokedSessions: r.revokedSessions };
}

export class FacetCatalogIndexSession {
  private closed = false;
  private constructor(
    private readonly port: FacetCatalogIndexPort,
    readonly sessionId: string,
    readonly access: 'reader' | 'writer',
    readonly entryCount: number,
    readonly cursor: string | null,
  ) {}

  static async open(port: FacetCatalogIndexPort, a: { vaultAuthoritySessionId: string; runtimeEpoch: string; access: 'reader' | 'writer' }): Promise<FacetCatalogIndexSession> {
    const r = await native(port.open(a));
    const ok =
      isObj(r) && isCatalogToken(r.sessionId) && r.sessionKind === a.access && r.schemaVersion === FACET_CATALOG_INDEX_SCHEMA_VERSION &&
      isCount(r.entryCount) && (a.access === 'reader' ? isCatalogToken(r.cursor) || (r.entryCount === 0 && r.cursor === null) : r.cursor === null);
    if (!ok) throw err('FACET_CATALOG_INVALID_RESPONSE', 'open');
    const o = r as { sessionId: string; entryCount: number; cursor: string | null };
    return new FacetCatalogIndexSession(port, o.sessionId, a.access, o.entryCount, o.cursor);
  }

  private live(kind?: 'reader' | 'writer'): void {
    if (this.closed) throw err('FACET_CATALOG_SESSION_CLOSED');
    if (kind && this.access !== kind) throw err('FACET_CATALOG_WRONG_SESSION_KIND');
  }

  async readBatch(cursor: string): Promise<{ entries: CatalogEntry[]; nextCursor: string | null; done: boolean }> {
    this.live('reader');
    if (!isCatalogToken(cursor)) throw err('FACET_CATALOG_INVALID_SESSION', 'cursor');
    const r = await native(this.port.readBatch({ sessionId: this.sessionId, cursor }));
    if (!isObj(r) || !Array.isArray(r.entries) || !r.entries.every(isValidCatalogEntry)) throw err('FACET_CATALOG_INVALID_RESPONSE', 'batch');
    const next = r.nextCursor;
    if (!(next === null || isCatalogToken(next)) || r.done !== (next === null)) throw err('FACET_CATALOG_INVALID_RESPONSE', 'cursor');
    return { entries: r.entries as CatalogEntry[], nextCursor: next as string | null, done: r.done as boolean };
  }

  async checkpoint(operations: CheckpointOperation[]): Promise<WriteMetrics> {
    this.live('writer');
    let total = emptyMetrics();
    for (const batch of splitCheckpointOperations(operations)) {
      total = addMetrics(total, checkMetrics(await native(this.port.checkpoint({ sessionId: this.sessionId, operations: batch }))));
    }
    return total;
  }

  async completeScan(signal?: AbortSignal): Promise<{ metrics: WriteMetrics; entryCount: number }> {
    this.live('writer');
    let cancelAnswer: Promise<unknown> | null = null;
    const cancel = () => {
      cancelAnswer ??= this.port.cancelCompleteScan({ sessionId: this.sessionId }).catch(() => null);
      return cancelAnswer;
    };
    if (signal?.aborted) {
      await cancel();
      throw err('FACET_CATALOG_CANCELLED');
    }
    const onAbort = () => void cancel();
    signal?.addEventListener('abort', onAbort, { once: true });
    try {
      const r = await native(this.port.completeScan({ sessionId: this.sessionId }));
      if (cancelAnswer && (await cancelAnswer) === 'cancelled') throw err('FACET_CATALOG_CANCELLED');
      if (!isObj(r) || !isCount(r.entryCount)) throw err('FACET_CATALOG_INVALID_RESPONSE', 'complete');
      this.closed = true;
      return { metrics: checkMetrics(r.metrics), entryCount: r.entryCount };
    } catch (e) {
      if (cancelAnswer && (await cancelAnswer) === 'cancelled') throw err('FACET_CATALOG_CANCELLED');
      throw e;
    } finally {
      signal?.removeEventListener('abort', onAbort);
    }
  }

  async compact(): Promise<{ compacted: boolean; metrics: WriteMetrics; retainedGenerations: number }> {
    this.live();
    const r = await native(this.port.compact({ sessionId: this.sessionId }));
    if (!isObj(r) || typeof r.compacted !== 'boolean' || !isCount(r.retainedGenerations)) throw err('FACET_CATALOG_INVALID_RESPONSE', 'compact');
    return { compacted: r.compacted, metrics: checkMetrics(r.metrics), retainedGenerations: r.retainedGenerations };
  }

  async collectGarbage(maxGenerations = 8): Promise<{ removedGenerations: number; retainedGenerations: number }> {
    this.live();
    if (!Number.isInteger(maxGenerations) || maxGenerations < 0 || maxGenerations > 16) throw err('FACET_CATALOG_INVALID_ENTRY', 'maxGenerations');
    const r = await native(this.port.collectGarbage({ sessionId: this.sessionId, maxGenerations }));
    if (!isObj(r) || !isCount(r.removedGenerations) || !isCount(r.retainedGenerations)) throw err('FACET_CATALOG_INVALID_RESPONSE', 'garbage');
    return { removedGenerations: r.removedGenerations, retainedGenerations: r.retainedGenerations };
  }

  async abort(): Promise<{ revoked: boolean }> {
    if (this.closed) return { revoked: false };
    this.closed = true;
    const r = await native(this.port.abort({ sessionId: this.sessionId }));
    if (!isObj(r) || typeof r.revoked !== 'boolean') throw err('FACET_CATALOG_INVALID_RESPONSE', 'abort');
    return { revoked: r.revoked };
  }
}

// ---- walk and watch ----

export type WalkEvent =
  | { kind: 'directory'; vaultRelativePath: string }
  | { kind: 'file'; vaultRelativePath: string; observation: FacetFileObservation }
  | { kind: 'skipped'; vaultRelativePath: string; count: 1 }
  | { kind: 'failure'; vaultRelativePath: string; code: string; message: string }
  | { kind: 'done' };

export interface FacetTraversalPort {
  list(vaultRelativeDir: string): Promise<{ name: string; isDirectory: boolean; isFile: boolean; isSymlink: boolean }[]>;
  observe(vaultRelativePath: string, signal?: AbortSignal): Promise<FacetFileObservation>;
}

export function vaultTraversal(repo: FacetVaultRepository): FacetTraversalPort {
  return {
    list: (dir) => vaultFiles.readDir(dir === '' ? repo.vaultRoot : repo.absolute(dir)),
    observe: (p, signal) => repo.observe(p, signal),
  };
}

const isPermissionText = (m: string) => /permission|denied|forbidden|not allowed|scope|EACCES|EPERM/i.test(m);

export async function* walkMedia(port: FacetTraversalPort, signal?: AbortSignal, dir = ''): AsyncGenerator<WalkEvent> {
  if (signal?.aborted) return;
  yield { kind: 'directory', vaultRelativePath: dir === '' ? '.' : dir };
  let entries;
  try {
    entries = await port.list(dir);
  } catch (e) {
    const m = nativeMessage(e);
    yield { kind: 'failure', vaultRelativePath: dir === '' ? '.' : dir, code: isPermissionText(m) ? 'FACET_CATALOG_PERMISSION_DENIED' : 'FACET_CATALOG_READ_FAILED', message: m };
    if (dir === '') yield { kind: 'done' };
    return;
  }
  entries = [...entries].sort((a, b) => a.name.localeCompare(b.name));
  for (const e of entries) {
    if (signal?.aborted) return;
    const path = dir === '' ? e.name : `${dir}/${e.name}`;
    if (e.isSymlink || isFacetDiscoveryExcludedPath(path)) {
      yield { kind: 'skipped', vaultRelativePath: path, count: 1 };
    } else if (e.isDirectory) {
      for await (const ev of walkMedia(port, signal, path)) {
        if (ev.kind === 'done') break;
        yield ev;
      }
    } else if (e.isFile && facetMimeType(path)) {
      try {
        yield { kind: 'file', vaultRelativePath: path, observation: await port.observe(path, signal) };
      } catch (err) {
        if (signal?.aborted) return;
        const m = nativeMessage(err);
        yield { kind: 'failure', vaultRelativePath: path, code: isPermissionText(m) ? 'FACET_CATALOG_PERMISSION_DENIED' : 'FACET_CATALOG_STAT_FAILED', message: m };
      }
    }
  }
  if (dir === '') yield { kind: 'done' };
}

export type WatchChange = { vaultRelativePath: string; kind: 'remove' | 'upsert_candidate' | 'revalidate' };

// Watch reports are path lists (the Vault's one recursive watcher); after the
// delay each path's kind is read from the disk: gone means "remove", present
// "upsert_candidate". The last change per path wins.
export function watchMedia(repo: FacetVaultRepository, onChanges: (changes: WatchChange[]) => void, onRecordChanged?: (assetId: string) => void): () => void {
  const root = repo.vaultRoot;
  if (!vaultEventBus.vaultPath || vaultEventBus.vaultPath.replace(/\\/g, '/').replace(/\/+$/, '') !== root) {
    throw err('FACET_CATALOG_WATCH_UNAVAILABLE', 'the Vault is not being watched');
  }
  const pending = new Set<string>();
  let timer: ReturnType<typeof setTimeout> | null = null;
  let stopped = false;
  const relative = (p: string): string | null => {
    const s = p.replace(/\\/g, '/');
    return s.startsWith(`${root}/`) ? s.slice(root.length + 1) : null;
  };
  const flush = async () => {
    timer = null;
    const paths = [...pending].sort();
    pending.clear();
    const changes: WatchChange[] = [];
    for (const rel of paths) {
      const present = await fileService.exists(repo.absolute(rel)).catch(() => false);
      changes.push({ vaultRelativePath: rel, kind: present ? 'upsert_candidate' : 'remove' });
    }
    if (!stopped && changes.length) onChanges(changes);
  };
  const id = `facet-catalog-${Math.random().toString(36).slice(2)}`;
  const unsubscribe = vaultEventBus.subscribe({
    id,
    match: (p) => {
      const rel = relative(p);
      if (rel === null) return false;
      if (onRecordChanged && /^\.sarvoketra\/facet\/assets\/fac_asset_[^/]+\.md$/.test(rel)) return true;
      return !isFacetDiscoveryExcludedPath(rel) && facetMimeType(rel) !== null;
    },
    onEvent: (paths) => {
      for (const p of paths) {
        const rel = relative(p);
        if (rel === null) continue;
        const rec = /^\.sarvoketra\/facet\/assets\/(fac_asset_[^/]+)\.md$/.exec(rel);
        if (rec) onRecordChanged?.(rec[1]);
        else pending.add(rel);
      }
      if (pending.size && !timer) timer = setTimeout(() => void flush(), WATCH_DELAY_MS);
    },
  });
  return () => {
    stopped = true;
    if (timer) clearTimeout(timer);
    unsubscribe();
  };
}

// ---- the repository session ----

export function observationReusable(a: FacetFileObservation | null | undefined, b: FacetFileObservation | null | undefined): boolean {
  if (!a || !b) return false;
  const set = (o: FacetFileObservation) => o.modifiedNs != null && o.fileIdentity != null && o.changeToken != null;
  return set(a) && set(b) && a.byteLength === b.byteLength && a.modifiedNs === b.modifiedNs && a.fileIdentity === b.fileIdentity && a.changeToken === b.changeToken;
}

const cleanObservation = (o: FacetFileObservation): FacetFileObservation => ({
  byteLength: o.byteLength,
  modifiedNs: o.modifiedNs ?? null,
  fileIdentity: o.fileIdentity ?? null,
  changeToken: o.changeToken ?? null,
});

export function catalogEntryFor(asset: FacetAsset, observation: FacetFileObservation): CatalogEntry {
  return {
    key: asset.asset_id,
    assetId: asset.asset_id,
    location: asset.location.vault_relative_path,
    observation: cleanObservation(observation) as CatalogEntry['observation'],
    verifiedFingerprint: asset.content.fingerprint,
    verifiedByteLength: observation.byteLength,
    verifiedAt: nowIso(),
    hashVersion: FACET_CATALOG_INDEX_HASH_VERSION,
  };
}

export function newDiscoveredAsset(path: string, mime: string, fingerprint: string, byteLength: number, size: { width: number; height: number } | null = null): FacetAsset {
  const now = nowIso();
  return {
    schema: 'sarvoketra.facet.asset',
    schema_version: FACET_WRITTEN_SCHEMA_VERSION,
    asset_id: createFacetId('asset'),
    media_type: mediaTypeOfMime(mime),
    origin: 'discovered',
    content: { fingerprint, byte_length: byteLength, mime_type: mime },
    location: { kind: 'vault_file', vault_relative_path: path, status: 'available', observed_at: now },
    technical: { width: size?.width ?? null, height: size?.height ?? null },
    lineage: { produced_by_run_id: null },
    created_at: now,
    updated_at: now,
  };
}

// The catalogue is append-only: before a scan writes into it, the writer
// compacts the last complete generation when the native rule asks for it and
// drops generations no session uses beyond the newest 8. Neither failure stops
// the scan (the catalogue stays as it was).
export async function tidyCatalog(writer: FacetCatalogIndexSession): Promise<void> {
  try {
    await writer.compact();
  } catch (e) {
    console.warn('[Vorir] catalogue compaction skipped:', catalogCode(e));
  }
  try {
    await writer.collectGarbage();
  } catch (e) {
    console.warn('[Vorir] catalogue garbage collection skipped:', catalogCode(e));
  }
}

type PixelSize = { width: number; height: number };
const hasPixelSize = (a: FacetAsset | null) => !!(a?.technical.width && a.technical.height);

export class FacetCatalogRepositorySession {
  private readonly byLocation = new Map<string, CatalogEntry>();
  private readonly byFingerprint = new Map<string, CatalogEntry>();
  private readonly assetCache = new Map<string, FacetAsset | null>();
  private readonly placed = new Map<string, FacetAsset>(); // by fingerprint, Assets this session wrote
  // Asset records the catalogue does not name: written by a scan that never
  // completed (cancelled, partial) or kept through a cleared catalogue.
  private unnamedRecords = false;
  private readonly assetReads = new Map<string, Promise<FacetAsset | null>>();
  private readonly sizes = new Map<string, Promise<PixelSize | null>>();

  private constructor(private readonly repo: FacetVaultRepository, private readonly writer: FacetCatalogIndexSession) {}

  // Entries the catalogue held when the session opened.
  get entryCount(): number {
    return this.byLocation.size;
  }

  static async open(repo: FacetVaultRepository, port: FacetCatalogIndexPort, runtimeEpoch: string, signal?: AbortSignal): Promise<FacetCatalogRepositorySession> {
    const authority = await repo.vaultAuthoritySession(signal);
    let entries: CatalogEntry[] = [];
    const reader = await FacetCatalogIndexSession.open(port, { vaultAuthoritySessionId: authority, runtimeEpoch, access: 'reader' });
    try {
      let cursor = reader.cursor;
      while (cursor) {
        const b = await reader.readBatch(cursor);
        entries.push(...b.entries);
        cursor = b.nextCursor;
      }
    } catch (e) {
      if (catalogCode(e) !== 'FACET_CATALOG_CORRUPT') throw e;
      await reader.abort().catch(() => undefined);
      await clearFacetCatalogLocalState(port, authority);
      entries = [];
    } finally {
      await reader.abort().catch(() => undefined);
    }
    const writer = await FacetCatalogIndexSession.open(port, { vaultAuthoritySessionId: authority, runtimeEpoch, access: 'writer' });
    await tidyCatalog(writer);
    const s = new FacetCatalogRepositorySession(repo, writer);
    const named = new Set<string>();
    for (const e of entries) {
      s.byLocation.set(e.location, e);
      if (!s.byFingerprint.has(e.verifiedFingerprint)) s.byFingerprint.set(e.verifiedFingerprint, e);
      named.add(e.assetId);
    }
    s.unnamedRecords = (await repo.listAssetIds().catch(() => [])).some((id) => !named.has(id));
    return s;
  }

  // An image's pixel size from its header, unless the Asset recorded at its path
  // already has one: the library then lays the tile out at its own shape, and
  // asks for the thumbnail that fits it, from the first screen on.
  private async sizeOf(a: { vaultRelativePath: string; mimeType: string; requestId: string; signal?: AbortSignal }): Promise<PixelSize | null> {
    const known = this.byLocation.get(a.vaultRelativePath);
    if (hasPixelSize(known ? await this.asset(known.assetId) : null)) return null;
    return this.repo.probeImageSize({ ...a, requestId: `${a.requestId}_probe` });
  }

  // Reads the headers of a batch's files at once, beside the hashes that run one
  // at a time, so the sizes add no wait to the scan.
  readSizesAhead(files: { vaultRelativePath: string; mimeType: string; requestId: string }[], signal?: AbortSignal): void {
    for (const f of files) if (!this.sizes.has(f.vaultRelativePath)) this.sizes.set(f.vaultRelativePath, this.sizeOf({ ...f, signal }));
  }

  // One read per record, however many steps ask for it at once; an Asset this
  // session wrote meanwhile stays the one remembered.
  private async asset(id: string): Promise<FacetAsset | null> {
    if (this.assetCache.has(id)) return this.assetCache.get(id) ?? null;
    let read = this.assetReads.get(id);
    if (!read) {
      read = isAssetId(id) ? this.repo.readAsset(id).catch(() => null) : Promise.resolve(null);
      this.assetReads.set(id, read);
    }
    const asset = await read;
    this.assetReads.delete(id);
    if (!this.assetCache.has(id)) this.assetCache.set(id, asset);
    return this.assetCache.get(id) ?? null;
  }

  async resolveIdentity(a: { vaultRelativePath: string; observation: FacetFileObservation; mimeType: string; signal?: AbortSignal; requestId: string }): Promise<{ asset: FacetAsset; entry: CatalogEntry; operation: CheckpointOperation; cacheHit: boolean }> {
    const path = a.vaultRelativePath;
    const ahead = this.sizes.get(path);
    this.sizes.delete(path);
    const known = this.byLocation.get(path);
    if (known) {
      const asset = await this.asset(known.assetId);
      if (
        asset && asset.location.status === 'available' && asset.location.vault_relative_path === path &&
        asset.content.fingerprint === known.verifiedFingerprint && asset.content.byte_length === known.verifiedByteLength &&
        observationReusable(known.observation, a.observation)
      ) {
        return { asset, entry: known, operation: { kind: 'observe', key: known.key }, cacheHit: true };
      }
    }
    const probing = ahead ?? this.sizeOf(a);
    const hash = await this.repo.sha256FileCancellable({ vaultRelativePath: path, requestId: a.requestId, expectedObservation: a.observation, signal: a.signal });
    const size = await probing;
    const fingerprint = `sha256:${hash.sha256}`;
    const candidateEntry = this.byFingerprint.get(fingerprint);
    let asset: FacetAsset;
    const mine = this.placed.get(fingerprint);
    if (mine && mine.location.vault_relative_path === path) {
      asset = mine;
    } else {
      // The catalogue's Asset for this content, else (when records exist that it does not
      // name) the one recorded for this file: a file keeps its Asset through a scan that
      // did not complete.
      const base =
        mine ??
        (candidateEntry ? await this.asset(candidateEntry.assetId) : null) ??
        (this.unnamedRecords ? await this.repo.recordedAssetFor(path, fingerprint).catch(() => null) : null);
      if (base) {
        asset = {
          ...base,
          location: { ...base.location, vault_relative_path: path, status: 'available', observed_at: nowIso() },
          technical: size && !hasPixelSize(base) ? { ...base.technical, ...size } : base.technical,
          updated_at: nowIso(),
        };
      } else {
        asset = newDiscoveredAsset(path, a.mimeType, fingerprint, hash.byteLength, size);
      }
      asset = await this.repo.writeAsset(asset);
    }
    this.placed.set(fingerprint, asset);
    this.assetCache.set(asset.asset_id, asset);
    const entry = catalogEntryFor(asset, hash.observationAfter ?? a.observation);
    this.byLocation.set(path, entry);
    if (!this.byFingerprint.has(fingerprint)) this.byFingerprint.set(fingerprint, entry);
    return { asset, entry, operation: { kind: 'upsert', entry }, cacheHit: false };
  }

  checkpoint(operations: CheckpointOperation[], signal?: AbortSignal): Promise<WriteMetrics> {
    if (signal?.aborted) return Promise.reject(err('FACET_CATALOG_CANCELLED'));
    return operations.length ? this.writer.checkpoint(operations) : Promise.resolve(emptyMetrics());
  }

  complete(signal?: AbortSignal) {
    return this.writer.completeScan(signal);
  }

  abort() {
    return this.writer.abort();
  }
}

// ---- snapshot ----

export interface SnapshotPage {
  assets: FacetAsset[];
  entries: CatalogEntry[];
  failureCount: number;
}

async function mapLimited<T, R>(items: readonly T[], limit: number, fn: (t: T) => Promise<R>): Promise<R[]> {
  const out = new Array<R>(items.length);
  let next = 0;
  await Promise.all(
    Array.from({ length: Math.min(limit, items.length) }, async () => {
      while (next < items.length) {
        const i = next++;
        out[i] = await fn(items[i]);
      }
    }),
  );
  return out;
}

export async function readCatalogSnapshot(
  repo: FacetVaultRepository,
  port: FacetCatalogIndexPort,
  a: { runtimeEpoch: string; limit?: number; signal?: AbortSignal; onPage: (page: SnapshotPage) => void },
): Promise<{ complete: boolean; entryCount: number; failureCount: number }> {
  const limit = a.limit ?? SNAPSHOT_BATCH_SIZE;
  if (!Number.isInteger(limit) || limit < 1 || limit > SNAPSHOT_BATCH_SIZE) throw err('FACET_CATALOG_INVALID_SNAPSHOT_LIMIT');
  const authority = await repo.vaultAuthoritySession(a.signal);
  const reader = await FacetCatalogIndexSession.open(port, { vaultAuthoritySessionId: authority, runtimeEpoch: a.runtimeEpoch, access: 'reader' });
  let failures = 0;
  try {
    if (reader.entryCount === 0) {
      a.onPage({ assets: [], entries: [], failureCount: 0 });
      return { complete: true, entryCount: 0, failureCount: 0 };
    }
    if (!reader.cursor) return { complete: false, entryCount: reader.entryCount, failureCount: 0 };
    let cursor: string | null = reader.cursor;
    let pages = 0;
    while (cursor) {
      if (a.signal?.aborted) throw err('FACET_CATALOG_CANCELLED');
      const batch = await reader.readBatch(cursor);
      // The first pages are small, so the library's first screen asks for its
      // thumbnails before the rest of the records are read.
      for (let i = 0; i < batch.entries.length; ) {
        const size = Math.min(limit, FIRST_SNAPSHOT_PAGES[pages++] ?? limit);
        const slice = batch.entries.slice(i, i + size);
        i += size;
        let pageFailures = 0;
        const read = await mapLimited(slice, 4, async (e) => {
          try {
            return await repo.readAsset(e.assetId);
          } catch {
            pageFailures++;
            return null;
          }
        });
        const assets: FacetAsset[] = [];
        const entries: CatalogEntry[] = [];
        read.forEach((asset, j) => {
          if (asset && asset.location.status === 'available') {
            assets.push(asset);
            entries.push(slice[j]);
          }
        });
        failures += pageFailures;
        if (a.signal?.aborted) throw err('FACET_CATALOG_CANCELLED');
        a.onPage({ assets, entries, failureCount: pageFailures });
      }
      cursor = batch.nextCursor;
    }
    return { complete: true, entryCount: reader.entryCount, failureCount: failures };
  } finally {
    await reader.abort().catch(() => undefined);
  }
}

// ---- deltas and the scan ----

export type CatalogDelta =
  | { type: 'scan_started' }
  | { type: 'snapshot_loaded'; assets: FacetAsset[]; entries: CatalogEntry[]; failureCount: number }
  | { type: 'progress'; discoveredCount: number; bufferedCount: number; skippedCount: number; failureCount: number }
  | { type: 'assets_added'; assets: FacetAsset[]; entries: CatalogEntry[] }
  | { type: 'assets_removed'; assetIds: string[] }
  | { type: 'failure'; code: string }
  | { type: 'identity_complete'; discoveredCount: number; skippedCount: number; failureCount: number }
  | { type: 'scan_cancelled'; reason: string }
  | { type: 'performance'; metrics: ScanMetrics };

export const SCAN_STAGES = ['open', 'walk', 'identity', 'checkpoint', 'complete'] as const;
export type ScanStage = (typeof SCAN_STAGES)[number];

export interface ScanMetrics {
  entriesInSnapshot: number;
  foldersWalked: number;
  filesObserved: number;
  filesHashed: number;
  bytesHashed: number;
  cancellationAckMs: number | null;
  // Each of SCAN_STAGES and `scan`, the whole scan, in milliseconds.
  stageDurations: Record<string, number>;
  terminalCode: string | null;
}

export const isCancellation = (e: unknown) => {
  const code = e instanceof FacetError ? e.code : '';
  return code === 'FACET_CATALOG_CANCELLED' || code === 'FACET_MEDIA_CANCELLED' || /FACET_MEDIA_CANCELLED|FACET_CATALOG_CANCELLED/.test(nativeMessage(e));
};

export class FacetCatalogService {
  private counter = 0;
  constructor(
    private readonly repo: FacetVaultRepository,
    private readonly traversal: FacetTraversalPort,
    private readonly index: FacetCatalogIndexPort,
    readonly runtimeEpoch: string,
  ) {}

  async hydrateSnapshot(a: { generation: number; signal?: AbortSignal; onDelta: (d: CatalogDelta) => void }) {
    return readCatalogSnapshot(this.repo, this.index, {
      runtimeEpoch: this.runtimeEpoch,
      signal: a.signal,
      onPage: (p) => a.onDelta({ type: 'snapshot_loaded', ...p }),
    });
  }

  async scan(a: { generation: number; signal: AbortSignal; onDelta: (d: CatalogDelta) => void; cancellationReason: () => string; cancellationRequestedAt: () => number | null }): Promise<void> {
    const emit = a.onDelta;
    const started = performance.now();
    const metrics: ScanMetrics = { entriesInSnapshot: 0, foldersWalked: 0, filesObserved: 0, filesHashed: 0, bytesHashed: 0, cancellationAckMs: null, stageDurations: {}, terminalCode: null };
    // Milliseconds spent in each stage of the scan: opening the session (reading
    // the catalogue), walking and observing, resolving identities (hashing and
    // writing records), checkpoints, and completing (or aborting) the writer.
    const stages = metrics.stageDurations;
    for (const k of SCAN_STAGES) stages[k] = 0;
    const timed = async <T>(stage: ScanStage, work: () => Promise<T>): Promise<T> => {
      const t = performance.now();
      try {
        return await work();
      } finally {
        stages[stage] += performance.now() - t;
      }
    };
    let discovered = 0;
    let skipped = 0;
    let failures = 0;
    let buffer: { vaultRelativePath: string; observation: FacetFileObservation }[] = [];
    let session: FacetCatalogRepositorySession | null = null;
    const progress = () => emit({ type: 'progress', discoveredCount: discovered, bufferedCount: buffer.length, skippedCount: skipped, failureCount: failures });
    const finish = () => {
      stages.scan = performance.now() - started;
      emit({ type: 'performance', metrics });
    };
    const processBuffer = async () => {
      const batch = buffer;
      buffer = [];
      const ops: CheckpointOperation[] = [];
      const assets: FacetAsset[] = [];
      const entries: CatalogEntry[] = [];
      await timed('identity', async () => {
        const media = batch.flatMap((f) => {
          const mimeType = facetMimeType(f.vaultRelativePath);
          return mimeType ? [{ ...f, mimeType, requestId: `${this.runtimeEpoch}_${a.generation}_${++this.counter}` }] : [];
        });
        skipped += batch.length - media.length;
        session!.readSizesAhead(media, a.signal);
        for (const f of media) {
          if (a.signal.aborted) throw err('FACET_CATALOG_CANCELLED');
          try {
            const r = await session!.resolveIdentity({ ...f, signal: a.signal });
            if (!r.cacheHit) {
              metrics.filesHashed++;
              metrics.bytesHashed += r.entry.verifiedByteLength;
            }
            ops.push(r.operation);
            assets.push(r.asset);
            entries.push(r.entry);
          } catch (e) {
            if (a.signal.aborted || isCancellation(e)) throw e;
            failures++;
            emit({ type: 'failure', code: codeIn(nativeMessage(e), ['FACET_', 'CATALOG_'], 'CATALOG_DISCOVERY_FAILED') });
          }
        }
      });
      await timed('checkpoint', () => session!.checkpoint(ops, a.signal));
      discovered += assets.length;
      if (assets.length) emit({ type: 'assets_added', assets, entries });
      progress();
    };
    emit({ type: 'scan_started' });
    try {
      session = await timed('open', () => FacetCatalogRepositorySession.open(this.repo, this.index, this.runtimeEpoch, a.signal));
      metrics.entriesInSnapshot = session.entryCount;
      const walk = walkMedia(this.traversal, a.signal);
      try {
        for (;;) {
          const step = await timed('walk', () => walk.next());
          if (step.done || step.value.kind === 'done') break;
          const ev = step.value;
          if (ev.kind === 'directory') metrics.foldersWalked++;
          else if (ev.kind === 'skipped') skipped += ev.count;
          else if (ev.kind === 'failure') {
            if (ev.vaultRelativePath === '.') throw err(`FACET_CATALOG_ROOT_READ_FAILED:${ev.code}`);
            failures++;
            emit({ type: 'failure', code: ev.code });
          } else {
            metrics.filesObserved++;
            buffer.push(ev);
            progress();
            if ((discovered === 0 && buffer.length > 0) || buffer.length >= CATALOG_BATCH_SIZE) await processBuffer();
          }
        }
      } finally {
        await walk.return(undefined);
      }
      if (a.signal.aborted) throw err('FACET_CATALOG_CANCELLED');
      if (buffer.length) await processBuffer();
      if (failures > 0) {
        await timed('complete', () => session!.abort().catch(() => undefined));
        metrics.terminalCode = 'FACET_CATALOG_PARTIAL_SCAN';
      } else {
        await timed('complete', () => session!.complete(a.signal));
      }
      emit({ type: 'identity_complete', discoveredCount: discovered, skippedCount: skipped, failureCount: failures });
      finish();
    } catch (e) {
      if (a.signal.aborted || isCancellation(e)) {
        await session?.abort().catch(() => undefined);
        const at = a.cancellationRequestedAt();
        metrics.cancellationAckMs = at === null ? null : performance.now() - at;
        metrics.terminalCode = 'FACET_CATALOG_CANCELLED';
        emit({ type: 'scan_cancelled', reason: a.cancellationReason() });
        finish();
        return;
      }
      await session?.abort().catch(() => undefined);
      failures++;
      const code = e instanceof FacetError ? e.code : codeIn(nativeMessage(e), ['FACET_', 'CATALOG_'], 'FACET_CATALOG_NATIVE_FAILURE');
      metrics.terminalCode = code;
      emit({ type: 'failure', code });
      emit({ type: 'identity_complete', discoveredCount: discovered, skippedCount: skipped, failureCount: failures });
      finish();
    }
  }
}

// ---- the projection ----

export interface LibraryError {
  code: string;
  message: string;
  stage: string;
  retryable: boolean;
}

export type LibraryState =
  | { kind: 'discovering'; discovered: number; buffered: number }
  | { kind: 'ready' }
  | { kind: 'empty' }
  | { kind: 'degraded'; error: LibraryError };

export function libraryErrorFor(code: string | null): LibraryError {
  const c = code ?? 'FACET_CATALOG_NATIVE_FAILURE';
  const message = c.includes('ROOT_READ_FAILED')
    ? 'The Vault root could not be read. Existing Library facts remain available.'
    : /PERMISSION|DENIED/.test(c)
      ? 'Some Vault locations require permission. Existing Library facts remain available.'
      : 'The catalog operation did not complete. Existing Library facts remain available.';
  return { code: c, message, stage: 'catalog', retryable: !/AUTHORITY_REVOKED|CORRUPT|INVALID/.test(c) };
}

export class FacetCatalogProjection {
  readonly assets = new Map<string, FacetAsset>();
  private order: string[] = [];
  private readonly locationToId = new Map<string, string>();
  private readonly idToLocation = new Map<string, string>();
  readonly entryByLocation = new Map<string, CatalogEntry>();
  generation = 0;
  complete = false;
  discovered = 0;
  buffered = 0;
  skipped = 0;
  failed = 0;
  lastFailureCode: string | null = null;
  watcherUnavailable = false;
  metrics: ScanMetrics | null = null;
  private seen = new Set<string>();
  private version = 0;

  get revision(): number {
    return this.version;
  }

  begin(generation: number): void {
    this.generation = generation;
  }

  orderedAssets(): FacetAsset[] {
    return this.order.map((id) => this.assets.get(id)!).filter(Boolean);
  }

  private place(asset: FacetAsset, entry?: CatalogEntry): void {
    const path = asset.location.vault_relative_path;
    const before = this.idToLocation.get(asset.asset_id);
    if (before !== undefined && before !== path) {
      this.locationToId.delete(before);
      this.entryByLocation.delete(before);
    }
    if (!facetMimeType(path) || isFacetDiscoveryExcludedPath(path) || asset.location.status !== 'available') {
      this.removeId(asset.asset_id);
      return;
    }
    const displaced = this.locationToId.get(path);
    if (displaced && displaced !== asset.asset_id) this.removeId(displaced);
    if (!this.assets.has(asset.asset_id)) this.order.push(asset.asset_id);
    this.assets.set(asset.asset_id, asset);
    this.locationToId.set(path, asset.asset_id);
    this.idToLocation.set(asset.asset_id, path);
    if (entry) this.entryByLocation.set(path, entry);
    this.seen.add(asset.asset_id);
  }

  removeId(id: string): void {
    if (!this.assets.delete(id)) return;
    this.order = this.order.filter((x) => x !== id);
    const loc = this.idToLocation.get(id);
    this.idToLocation.delete(id);
    if (loc !== undefined && this.locationToId.get(loc) === id) {
      this.locationToId.delete(loc);
      this.entryByLocation.delete(loc);
    }
  }

  idAt(path: string): string | undefined {
    return this.locationToId.get(path);
  }

  // Puts an Asset again (sizes learned from thumbnails).
  update(asset: FacetAsset): void {
    if (this.assets.has(asset.asset_id)) {
      this.assets.set(asset.asset_id, asset);
      this.version++;
    }
  }

  apply(generation: number, d: CatalogDelta): boolean {
    if (generation < this.generation) return false;
    this.version++;
    switch (d.type) {
      case 'scan_started':
        this.discovered = this.buffered = this.skipped = this.failed = 0;
        this.lastFailureCode = this.watcherUnavailable ? 'FACET_CATALOG_WATCH_UNAVAILABLE' : null;
        this.complete = false;
        this.seen = new Set();
        break;
      case 'snapshot_loaded':
        d.assets.forEach((a, i) => this.place(a, d.entries[i]));
        this.failed += d.failureCount;
        this.discovered = this.assets.size;
        break;
      case 'assets_added':
        d.assets.forEach((a, i) => this.place(a, d.entries[i]));
        break;
      case 'assets_removed':
        d.assetIds.forEach((id) => this.removeId(id));
        break;
      case 'progress':
        this.discovered = d.discoveredCount;
        this.buffered = d.bufferedCount;
        this.skipped = d.skippedCount;
        this.failed = d.failureCount;
        break;
      case 'failure':
        if (!this.watcherUnavailable || d.code === 'FACET_CATALOG_WATCH_UNAVAILABLE') this.lastFailureCode = d.code;
        break;
      case 'identity_complete':
        this.discovered = d.discoveredCount;
        this.skipped = d.skippedCount;
        this.failed = d.failureCount;
        if (d.failureCount === 0) for (const id of [...this.assets.keys()]) if (!this.seen.has(id)) this.removeId(id);
        this.complete = true;
        this.buffered = 0;
        break;
      case 'scan_cancelled':
        this.complete = false;
        break;
      case 'performance':
        this.metrics = d.metrics;
        break;
    }
    return true;
  }

  state(): LibraryState {
    if (!this.complete) return { kind: 'discovering', discovered: this.discovered, buffered: this.buffered };
    if (this.failed > 0 || this.lastFailureCode) return { kind: 'degraded', error: libraryErrorFor(this.lastFailureCode) };
    return this.assets.size ? { kind: 'ready' } : { kind: 'empty' };
  }
}

export { newDiscoveredAsset as createDiscoveredAsset };
