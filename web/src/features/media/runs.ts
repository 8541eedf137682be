// Generation runs: the cloud task transport for "image.generate", the pending-run
// list in browser storage, the transaction coordinator that journals every step
// in the Vault before and after it happens, and the create service that starts,
// observes, commits, cancels and resumes runs. A confirmed cancellation is final:
// a result that arrives afterwards is quarantined, never committed.
import { cloudFetch, EventRecordParser, readFrames, taskPaths, type CloudSettings } from '../../platform/cloud';
import {
  FACET_GENERATED_DIR,
  FACET_WRITTEN_SCHEMA_VERSION,
  checkResultMeta,
  createFacetId,
  isRunId,
  nowIso,
  resultMetaPath,
  stagingMediaPath,
  type FacetAsset,
  type FacetErrorEnvelope,
  type FacetRun,
  type FacetTransaction,
  type ResultMeta,
  type RunStatus,
  type TransactionPhase,
} from './records';
import { FacetError, type FacetVaultRepository, type ReferenceWire } from './repository';
import { nativeMessage } from './native';

export const RESULT_MAX_BYTES = 52_428_800;
export const OBSERVE_DEADLINE_MS = 1_080_000;
export const POLL_INTERVAL_MS = 250;

export const RETRYABLE_CODES = new Set(['TRANSPORT_ERROR', 'RATE_LIMITED', 'UPSTREAM_UNAVAILABLE', 'UPSTREAM_TIMEOUT', 'FACET_VAULT_AUTHORITY_UNAVAILABLE', 'RECOVERY_REQUIRED']);
export const isFacetCode = (v: unknown): v is string => typeof v === 'string' && /^[A-Z][A-Z0-9_]{2,127}$/.test(v);

export class FacetOperationError extends Error {
  constructor(readonly envelope: FacetErrorEnvelope) {
    super(envelope.message);
    this.name = 'FacetOperationError';
  }
}

export const envelopeOf = (code: string, message: string, stage: string, retryable = RETRYABLE_CODES.has(code)): FacetErrorEnvelope => ({ code, message, stage, retryable });
const opError = (code: string, message: string, stage: string, retryable?: boolean) => new FacetOperationError(envelopeOf(code, message, stage, retryable));

// A code at the start of a message or after ": ", followed by ":" or the end.
function codeInMessage(message: string): string | null {
  for (const m of message.matchAll(/(?:^|: )([A-Z][A-Z0-9_]{2,127})(?=:|$)/g)) return m[1];
  return null;
}

export function normalizeFacetError(e: unknown, stage: string, fallback: string): FacetErrorEnvelope {
  if (e instanceof FacetOperationError) return { ...e.envelope, stage };
  const own = e && typeof e === 'object' ? (e as { code?: unknown; retryable?: unknown }) : {};
  const message = nativeMessage(e);
  const code = isFacetCode(own.code) ? own.code : (codeInMessage(message) ?? fallback);
  return { code, message, stage, retryable: typeof own.retryable === 'boolean' ? own.retryable : RETRYABLE_CODES.has(code) };
}

async function httpFailure(res: Response, stage: string, resultStage: boolean): Promise<FacetOperationError> {
  let body: Record<string, unknown> = {};
  try {
    const v: unknown = await res.json();
    if (v && typeof v === 'object' && !Array.isArray(v)) body = v as Record<string, unknown>;
  } catch {
    /* no JSON body */
  }
  const message = typeof body.message === 'string' ? body.message : `${stage} HTTP ${res.status}`;
  const byStatus: Record<number, string> = { 401: 'AUTH_REQUIRED', 429: 'RATE_LIMITED', 503: 'UPSTREAM_UNAVAILABLE', 504: 'UPSTREAM_TIMEOUT', 400: 'INVALID_REQUEST' };
  const code = isFacetCode(body.code) ? body.code : isFacetCode(body.message) ? body.message : res.status === 404 ? (resultStage ? 'RESULT_EXPIRED' : 'TASK_EXPIRED') : (byStatus[res.status] ?? 'TRANSPORT_ERROR');
  return opError(code, message, stage);
}

const exactKeys = (o: unknown, keys: readonly string[]): o is Record<string, unknown> =>
  !!o && typeof o === 'object' && !Array.isArray(o) && Object.keys(o).length === keys.length && keys.every((k) => k in (o as object));
const nonEmpty = (v: unknown) => typeof v === 'string' && v !== '';

export interface TaskAcceptance {
  contract_version: '0.1';
  capability_id: 'image.generate';
  capability_version: string;
  manifest_digest: string | null;
  policy_decision: 'allow';
  policy_ref: string;
}

export function checkAcceptance(a: unknown): TaskAcceptance | null {
  const keys = ['contract_version', 'capability_id', 'capability_version', 'manifest_digest', 'policy_decision', 'policy_ref'];
  if (!exactKeys(a, keys)) return null;
  const ok = a.contract_version === '0.1' && a.capability_id === 'image.generate' && nonEmpty(a.capability_version) &&
    (a.manifest_digest === null || typeof a.manifest_digest === 'string') && a.policy_decision === 'allow' && nonEmpty(a.policy_ref);
  return ok ? (a as unknown as TaskAcceptance) : null;
}

export function checkStrictResultMeta(m: unknown): ResultMeta | null {
  const keys = ['contract_version', 'mime_type', 'byte_length', 'sha256', 'model_used', 'fallback_taken', 'capability_version', 'policy_decision', 'policy_ref'];
  if (!exactKeys(m, keys)) return null;
  try {
    checkResultMeta({ ...m });
  } catch {
    return null;
  }
  const ok = m.contract_version === '0.1' && ['image/png', 'image/jpeg', 'image/webp'].includes(m.mime_type as string) && nonEmpty(m.model_used) &&
    typeof m.fallback_taken === 'boolean' && nonEmpty(m.capability_version) && m.policy_decision === 'allow' && nonEmpty(m.policy_ref);
  return ok ? (m as unknown as ResultMeta) : null;
}

export type TaskStatus = 'pending' | 'running' | 'partial' | 'done' | 'failed' | 'cancelled';
const TASK_STATUSES: TaskStatus[] = ['pending', 'running', 'partial', 'done', 'failed', 'cancelled'];
export interface TaskSnapshot {
  task_id: string;
  status: TaskStatus;
  result_ref: string | null;
  error_message: string | null;
  history: { seq?: number; [k: string]: unknown }[];
}

export interface TaskRequest {
  name: 'image.generate';
  namespace: 'master';
  params: { contract_version: '0.1'; run_id: string; prompt: string; reference_image: ReferenceWire | null; parameters: { quality: 'standard'; aspect_ratio: 'auto' } };
  nonce: string | null;
  push_enabled: false;
  locale: string;
}

export interface FacetTaskTransport {
  submit(request: TaskRequest, signal?: AbortSignal): Promise<{ task_id: string; status: 'pending' | 'running'; idempotent_hit: boolean; acceptance: TaskAcceptance }>;
  poll(taskId: string, since: number, signal?: AbortSignal): Promise<TaskSnapshot>;
  attach(taskId: string, since: number, onEvent: (e: Record<string, unknown>) => boolean | void, signal?: AbortSignal): Promise<void>;
  cancel(taskId: string): Promise<{ task_id: string; status: TaskStatus }>;
  fetchMeta(taskId: string, signal?: AbortSignal): Promise<ResultMeta>;
  fetchResult(taskId: string, signal?: AbortSignal): Promise<{ bytes: Uint8Array; mimeType: string; declaredLength: number | null }>;
}

export class HttpFacetTaskTransport implements FacetTaskTransport {
  constructor(private readonly settings: () => CloudSettings) {}

  private fetch(path: string, init: { method?: 'GET' | 'POST'; query?: Record<string, string | number>; body?: unknown; signal?: AbortSignal }, stage: string) {
    return cloudFetch(this.settings(), path, init).catch((e: unknown) => {
      if (init.signal?.aborted) throw e;
      throw opError('TRANSPORT_ERROR', nativeMessage(e), stage);
    });
  }

  async submit(request: TaskRequest, signal?: AbortSignal) {
    const res = await this.fetch('/api/task/submit-async', { body: request, signal }, 'submit');
    if (!res.ok) throw await httpFailure(res, 'submit', false);
    const a = (await res.json().catch(() => null)) as Record<string, unknown> | null;
    const acceptance = a ? checkAcceptance(a.acceptance) : null;
    if (!a || !nonEmpty(a.task_id) || !['pending', 'running'].includes(a.status as string) || typeof a.idempotent_hit !== 'boolean' || !acceptance) {
      throw opError('INVALID_TASK_ACCEPTANCE', 'The task acceptance is not valid', 'submit', false);
    }
    return { task_id: a.task_id as string, status: a.status as 'pending' | 'running', idempotent_hit: a.idempotent_hit, acceptance };
  }

  async poll(taskId: string, since: number, signal?: AbortSignal): Promise<TaskSnapshot> {
    const res = await this.fetch(taskPaths.poll(taskId), { query: { namespace: 'master', since_seq: since }, signal }, 'observe');
    if (!res.ok) throw await httpFailure(res, 'observe', false);
    const s = (await res.json().catch(() => null)) as Record<string, unknown> | null;
    const ok = s && s.task_id === taskId && TASK_STATUSES.includes(s.status as TaskStatus) && (s.result_ref === null || typeof s.result_ref === 'string') &&
      (s.error_message === null || typeof s.error_message === 'string') && Array.isArray(s.history);
    if (!ok) throw opError('INVALID_TASK_SNAPSHOT', 'The task snapshot is not valid', 'observe', false);
    return s as unknown as TaskSnapshot;
  }

  async attach(taskId: string, since: number, onEvent: (e: Record<string, unknown>) => boolean | void, signal?: AbortSignal): Promise<void> {
    const res = await this.fetch(taskPaths.stream(taskId), { query: { namespace: 'master', since_seq: since }, signal }, 'observe');
    if (!res.ok) throw await httpFailure(res, 'observe', false);
    if (!res.body) throw opError('TRANSPORT_ERROR', 'stream has no body', 'observe');
    await readFrames(res.body, new EventRecordParser(), (f) => onEvent(f) === true, signal, '[Vorir stream]');
  }

  async cancel(taskId: string) {
    const res = await this.fetch(taskPaths.cancel(taskId), { method: 'POST', query: { namespace: 'master' } }, 'observe');
    if (!res.ok) throw await httpFailure(res, 'observe', false);
    const a = (await res.json().catch(() => null)) as Record<string, unknown> | null;
    if (!a || a.task_id !== taskId || !TASK_STATUSES.includes(a.status as TaskStatus)) throw opError('INVALID_CANCEL_RESPONSE', 'The cancel answer is not valid', 'observe', false);
    return { task_id: taskId, status: a.status as TaskStatus };
  }

  async fetchMeta(taskId: string, signal?: AbortSignal): Promise<ResultMeta> {
    const res = await this.fetch(taskPaths.aux(taskId, 'meta.json'), { query: { keep: 1, namespace: 'master' }, signal }, 'fetch_meta');
    if (!res.ok) throw await httpFailure(res, 'fetch_meta', true);
    const meta = checkStrictResultMeta(await res.json().catch(() => null));
    if (!meta) throw opError('INVALID_RESULT_META', 'The result metadata is not valid', 'fetch_meta', false);
    return meta;
  }

  async fetchResult(taskId: string, signal?: AbortSignal) {
    const res = await this.fetch(taskPaths.resultBytes(taskId), { query: { keep: 1, namespace: 'master' }, signal }, 'fetch_result');
    if (!res.ok) throw await httpFailure(res, 'fetch_result', true);
    const header = res.headers.get('content-length');
    let declared: number | null = null;
    if (header !== null) {
      declared = Number(header);
      if (!Number.isFinite(declared) || declared < 0 || declared > RESULT_MAX_BYTES) {
        await res.body?.cancel().catch(() => undefined);
        throw opError('RESULT_TOO_LARGE', `The result declares ${header} bytes`, 'fetch_result', false);
      }
    }
    if (!res.body) throw opError('TRANSPORT_ERROR', 'The result has no body', 'fetch_result', true);
    const reader = res.body.getReader();
    const parts: Uint8Array[] = [];
    let total = 0;
    for (;;) {
      const { done, value } = await reader.read();
      if (done) break;
      total += value.length;
      if (total > RESULT_MAX_BYTES) {
        await reader.cancel().catch(() => undefined);
        throw opError('RESULT_TOO_LARGE', 'The result passed 50 MiB', 'fetch_result', false);
      }
      parts.push(value);
    }
    const bytes = new Uint8Array(total);
    let at = 0;
    for (const p of parts) {
      bytes.set(p, at);
      at += p.length;
    }
    return { bytes, mimeType: (res.headers.get('content-type') ?? '').split(';')[0].trim(), declaredLength: declared };
  }
}

// ---- the pending-run list ----

export interface PendingEntry {
  runId: string;
  taskId: string;
  lastSeq: number;
}

export function fnv1a32(text: string): string {
  let h = 2166136261;
  for (const ch of text) {
    h ^= ch.codePointAt(0)!;
    h = Math.imul(h, 16777619) >>> 0;
  }
  return h.toString(16).padStart(8, '0');
}

export const pendingStoreKey = (vaultRoot: string) => `sarvoketra.facet.pending.v0.1.${fnv1a32(vaultRoot.replace(/\\/g, '/'))}`;

export interface KeyValueStorage {
  getItem(key: string): string | null;
  setItem(key: string, value: string): void;
  removeItem(key: string): void;
}

export class LocalStorageFacetPendingRunStore {
  private readonly key: string;
  constructor(vaultRoot: string, private readonly storage: KeyValueStorage = localStorage) {
    this.key = pendingStoreKey(vaultRoot);
  }

  load(): PendingEntry[] {
    const raw = this.storage.getItem(this.key);
    if (raw === null) return [];
    let v: unknown;
    try {
      v = JSON.parse(raw);
    } catch {
      throw new FacetError('FACET_PENDING_STORE_CORRUPT', 'FACET_PENDING_STORE_CORRUPT: invalid JSON');
    }
    if (!Array.isArray(v)) throw new FacetError('FACET_PENDING_STORE_CORRUPT', 'FACET_PENDING_STORE_CORRUPT: root must be an array');
    const seen = new Set<string>();
    for (const e of v) {
      if (!exactKeys(e, ['runId', 'taskId', 'lastSeq']) || !isRunId(e.runId) || !nonEmpty(e.taskId) || !Number.isSafeInteger(e.lastSeq) || (e.lastSeq as number) < 0) {
        throw new FacetError('FACET_PENDING_STORE_CORRUPT', 'FACET_PENDING_STORE_CORRUPT: invalid pending entry');
      }
      if (seen.has(e.runId as string)) throw new FacetError('FACET_PENDING_STORE_CORRUPT', 'FACET_PENDING_STORE_CORRUPT: duplicate run identity');
      seen.add(e.runId as string);
    }
    return v as PendingEntry[];
  }

  save(entry: PendingEntry): void {
    const list = this.load().filter((e) => e.runId !== entry.runId);
    list.push({ runId: entry.runId, taskId: entry.taskId, lastSeq: entry.lastSeq });
    this.storage.setItem(this.key, JSON.stringify(list));
  }

  remove(runId: string): void {
    const list = this.load().filter((e) => e.runId !== runId);
    if (list.length) this.storage.setItem(this.key, JSON.stringify(list));
    else this.storage.removeItem(this.key);
  }
}

// ---- the transaction coordinator ----

class BarrierStop extends Error {
  constructor(readonly boundary: string) {
    super(`stopped at ${boundary}`);
  }
}

export type BarrierHook = (name: string) => void | Promise<void>;

const EXT_BY_MIME: Record<string, string> = { 'image/png': 'png', 'image/jpeg': 'jpg', 'image/webp': 'webp' };

class Landed extends Error {}

export class FacetTransactionCoordinator {
  constructor(readonly repo: FacetVaultRepository, private readonly bytes: { write(vaultRelativePath: string, b: Uint8Array): Promise<void> }) {}

  // The staging file is gone and the final path holds the expected bytes: published already.
  private async landedBefore(staging: string, final: string, sha256: string): Promise<boolean> {
    if (await this.repo.filePort.exists(this.repo.absolute(staging))) return false;
    if (!(await this.repo.filePort.exists(this.repo.absolute(final)))) return false;
    const session = await this.repo.vaultAuthoritySession();
    const h = await this.repo.nativePort.sha256File(session, { vaultRelativePath: final }).catch(() => null);
    return h?.sha256 === sha256;
  }

  async journal(tx: FacetTransaction, phase: TransactionPhase, patch: Partial<FacetTransaction> = {}): Promise<FacetTransaction> {
    const last = phase === 'recovery_required' || phase === 'failed' ? tx.last_safe_phase : phase;
    return this.repo.writeTransaction({ ...tx, ...patch, phase, last_safe_phase: last, updated_at: nowIso() });
  }

  async allocate(a: { prompt: string; nonce: string | null; reference: ReferenceWire | null }): Promise<{ run: FacetRun; tx: FacetTransaction }> {
    const runId = createFacetId('run');
    const now = nowIso();
    let tx: FacetTransaction = await this.repo.writeTransaction({
      schema: 'sarvoketra.facet.transaction',
      schema_version: FACET_WRITTEN_SCHEMA_VERSION,
      phase: 'allocating',
      last_safe_phase: 'allocating',
      run_id: runId,
      task_id: null,
      staging_media_path: null,
      final_media_path: null,
      asset_id: createFacetId('asset'),
      result_meta: null,
      error: null,
      created_at: now,
      updated_at: now,
    });
    const run = await this.repo.writeRun({
      schema: 'sarvoketra.facet.run',
      schema_version: FACET_WRITTEN_SCHEMA_VERSION,
      run_id: runId,
      action: 'image.generate',
      status: 'draft',
      capability: { id: 'image.generate', version: null, manifest_digest: null },
      input_snapshot: {
        prompt: a.prompt.trim(),
        retry_nonce: a.nonce,
        reference: a.reference ? { role: 'reference', asset_id: a.reference.asset_id, content_fingerprint: a.reference.content_fingerprint, mime_type: a.reference.mime_type } : null,
        context_refs: [],
        user_parameters: { aspect_ratio: 'auto' },
      },
      policy: { decision: 'pending', policy_ref: null },
      execution: { task_id: null, attempt: 0, model_used: null, fallback_taken: null, submitted_at: null, finished_at: null },
      output: { artifact_id: null, result_mime_type: null, result_byte_length: null, result_fingerprint: null, committed_asset_id: null, vault_relative_path: null },
      error: null,
      created_at: now,
      updated_at: now,
    });
    tx = await this.journal(tx, 'run_created');
    return { run, tx };
  }

  async acceptTask(run: FacetRun, tx: FacetTransaction, taskId: string, acc: TaskAcceptance): Promise<{ run: FacetRun; tx: FacetTransaction }> {
    const next = await this.repo.writeRun({
      ...run,
      status: 'queued',
      capability: { ...run.capability, id: acc.capability_id, version: acc.capability_version, manifest_digest: acc.manifest_digest },
      policy: { ...run.policy, decision: acc.policy_decision, policy_ref: acc.policy_ref },
      execution: { ...run.execution, task_id: taskId, attempt: 1, submitted_at: nowIso() },
      updated_at: nowIso(),
    });
    return { run: next, tx: await this.journal(tx, 'task_accepted', { task_id: taskId }) };
  }

  async stageResult(run: FacetRun, tx: FacetTransaction, meta: ResultMeta, bytes: Uint8Array, barrier: (n: string) => Promise<void>): Promise<{ run: FacetRun; tx: FacetTransaction }> {
    if (bytes.length !== meta.byte_length) throw opError('RESULT_BYTE_LENGTH_MISMATCH', 'The result length differs from its metadata', 'staging', false);
    const ext = EXT_BY_MIME[meta.mime_type];
    if (!ext) throw opError('UNSUPPORTED_RESULT_MIME', `UNSUPPORTED_RESULT_MIME: ${meta.mime_type}`, 'staging', false);
    await barrier('stage:anchor_transaction');
    const staging = stagingMediaPath(run.run_id, ext);
    // A final path chosen before (after a name conflict) is kept, so a retried commit lands where the first one did.
    tx = await this.repo.writeTransaction({ ...tx, staging_media_path: staging, final_media_path: tx.final_media_path ?? `${FACET_GENERATED_DIR}/${run.run_id}.${ext}`, result_meta: meta, updated_at: nowIso() });
    await barrier('stage:write_staging_media');
    await this.bytes.write(staging, bytes);
    const session = await this.repo.vaultAuthoritySession();
    const h = await this.repo.nativePort.sha256File(session, { vaultRelativePath: staging });
    if (h.byteLength !== meta.byte_length || h.sha256 !== meta.sha256) throw opError('RESULT_SHA256_MISMATCH', 'The staged result differs from its metadata', 'staging', false);
    await barrier('stage:write_result_ready_run');
    run = await this.repo.writeRun({
      ...run,
      status: 'result_ready',
      execution: { ...run.execution, model_used: meta.model_used, fallback_taken: meta.fallback_taken, finished_at: nowIso() },
      output: { ...run.output, result_mime_type: meta.mime_type, result_byte_length: meta.byte_length, result_fingerprint: `sha256:${meta.sha256}` },
      updated_at: nowIso(),
    });
    await barrier('stage:journal_result_staged');
    tx = await this.journal(tx, 'result_staged');
    return { run, tx };
  }

  async commit(run: FacetRun, tx: FacetTransaction, barrier: (n: string) => Promise<void>, setRun: (r: FacetRun) => Promise<FacetRun>): Promise<{ run: FacetRun; tx: FacetTransaction; asset: FacetAsset }> {
    const meta = tx.result_meta;
    if (!meta || !tx.staging_media_path || !tx.final_media_path || !tx.asset_id) throw opError('TRANSACTION_NOT_READY_FOR_COMMIT', 'The transaction is not ready for commit', 'commit', false);
    const ext = tx.final_media_path.slice(tx.final_media_path.lastIndexOf('.') + 1);
    if (!['media_committed', 'asset_committed', 'run_committed'].includes(tx.phase) && !['media_committed', 'asset_committed', 'run_committed'].includes(tx.last_safe_phase)) {
      await barrier('commit:media');
      try {
        if (await this.landedBefore(tx.staging_media_path, tx.final_media_path, meta.sha256)) throw new Landed();
        await this.repo.commitMediaExclusive({ stagingVaultRelativePath: tx.staging_media_path, finalVaultRelativePath: tx.final_media_path, expectedSha256: meta.sha256 });
      } catch (e) {
        if (e instanceof Landed) {
          /* an earlier attempt published it and was stopped before its journal step */
        } else {
        if (!(e instanceof FacetError && e.code === 'FINAL_PATH_CONFLICT')) throw e;
        await barrier('commit:journal_media_conflict');
        tx = await this.repo.writeTransaction({ ...tx, final_media_path: `${FACET_GENERATED_DIR}/${run.run_id}_${crypto.randomUUID()}.${ext}`, updated_at: nowIso() });
        await barrier('commit:media_conflict_retry');
        await this.repo.commitMediaExclusive({ stagingVaultRelativePath: tx.staging_media_path!, finalVaultRelativePath: tx.final_media_path!, expectedSha256: meta.sha256 });
        }
      }
      await barrier('commit:journal_media_committed');
      tx = await this.journal(tx, 'media_committed');
    }
    const stamp = nowIso();
    const assetId = tx.asset_id!;
    let asset: FacetAsset | null = await this.repo.readAsset(assetId);
    if (!asset || tx.last_safe_phase === 'media_committed') {
      await barrier('commit:asset');
      asset = await this.repo.writeAsset({
        schema: 'sarvoketra.facet.asset',
        schema_version: FACET_WRITTEN_SCHEMA_VERSION,
        asset_id: assetId,
        media_type: 'image',
        origin: 'generated',
        content: { fingerprint: `sha256:${meta.sha256}`, byte_length: meta.byte_length, mime_type: meta.mime_type },
        location: { kind: 'vault_file', vault_relative_path: tx.final_media_path!, status: 'available', observed_at: stamp },
        technical: { width: null, height: null },
        lineage: { produced_by_run_id: run.run_id },
        created_at: asset?.created_at ?? stamp,
        updated_at: stamp,
      });
      await barrier('commit:journal_asset_committed');
      tx = await this.journal(tx, 'asset_committed');
    }
    if (tx.last_safe_phase !== 'run_committed') {
      await barrier('commit:run');
      run = await setRun({
        ...run,
        status: 'committed',
        output: {
          ...run.output,
          artifact_id: asset.asset_id,
          committed_asset_id: asset.asset_id,
          result_mime_type: meta.mime_type,
          result_byte_length: meta.byte_length,
          result_fingerprint: `sha256:${meta.sha256}`,
          vault_relative_path: tx.final_media_path,
        },
        error: null,
        updated_at: nowIso(),
      });
      await barrier('commit:journal_run_committed');
      tx = await this.journal(tx, 'run_committed');
    }
    await barrier('commit:journal_committed');
    tx = await this.journal(tx, 'committed', { error: null });
    return { run, tx, asset };
  }
}

// ---- the create service ----

export interface FacetCreateDeps {
  repo: FacetVaultRepository;
  transport: FacetTaskTransport;
  pending: LocalStorageFacetPendingRunStore;
  writeBytes: (vaultRelativePath: string, bytes: Uint8Array) => Promise<void>;
  decodes: (bytes: Uint8Array, mime: string) => Promise<string | null>; // null, or why it does not decode
  onRun: (run: FacetRun) => void;
  barrierHook?: BarrierHook;
  pollIntervalMs?: number;
  observeDeadlineMs?: number;
  now?: () => number;
}

const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms));

export class FacetCreateService {
  readonly coordinator: FacetTransactionCoordinator;
  private resuming: Promise<void> | null = null;

  constructor(private readonly d: FacetCreateDeps) {
    this.coordinator = new FacetTransactionCoordinator(d.repo, { write: (p, b) => d.writeBytes(p, b) });
  }

  private async readRunOrThrow(runId: string): Promise<FacetRun> {
    const run = await this.d.repo.readRun(runId);
    if (!run) throw opError('RESUME_INCONSISTENT', `Run ${runId} is missing`, 'resume', false);
    return run;
  }

  // Status changes re-read the stored Run: a confirmed cancel is final, and a requested cancel is not undone by progress.
  async setRunStatus(run: FacetRun, status: RunStatus, patch: Partial<FacetRun> = {}): Promise<FacetRun> {
    const stored = (await this.d.repo.readRun(run.run_id)) ?? run;
    if (stored.status === 'cancelled' && status !== 'cancelled') throw new BarrierStop('confirmed_cancel');
    if (stored.status === 'cancel_requested' && (status === 'queued' || status === 'running')) return stored;
    const next = await this.d.repo.writeRun({ ...stored, ...patch, status, updated_at: nowIso() });
    this.d.onRun(next);
    return next;
  }

  private async writeRunChecked(run: FacetRun): Promise<FacetRun> {
    return this.setRunStatus(run, run.status, run);
  }

  private barrierFor(runId: string) {
    return async (name: string) => {
      await this.d.barrierHook?.(name);
      const stored = await this.d.repo.readRun(runId);
      if (stored?.status === 'cancelled') throw new BarrierStop(name);
    };
  }

  private async quarantine(runId: string, boundary: string): Promise<never> {
    const run = await this.d.repo.readRun(runId);
    const tx = await this.d.repo.readTransaction(runId);
    if (!run || run.status !== 'cancelled') throw opError('FACET_CANCEL_BARRIER_WITHOUT_CANCELLED_RUN', 'FACET_CANCEL_BARRIER_WITHOUT_CANCELLED_RUN', 'quarantine', false);
    if (tx) {
      await this.coordinator.journal(tx, 'quarantined', {
        error: { code: 'LATE_RESULT_AFTER_CONFIRMED_CANCEL', message: 'Late Task result quarantined after confirmed cancellation', stage: 'quarantine', retryable: false, boundary, task_id: tx.task_id ?? run.execution.task_id },
      });
    }
    this.d.pending.remove(runId);
    this.d.onRun(run);
    throw opError('LATE_RESULT_AFTER_CONFIRMED_CANCEL', 'Late Task result quarantined after confirmed cancellation', 'quarantine', false);
  }

  // Settles a failure: persisted in the Run and the Transaction before it is thrown.
  private async fail(runId: string, e: unknown, stage: string, fallback: string, opts: { recovery?: boolean; keepPending?: boolean } = {}): Promise<never> {
    if (e instanceof BarrierStop) return this.quarantine(runId, e.boundary);
    const env = normalizeFacetError(e, stage, fallback);
    const recovery = opts.recovery || env.retryable;
    const status: RunStatus = recovery ? 'recovery_required' : 'failed';
    const run = await this.d.repo.readRun(runId);
    if (run && run.status !== 'cancelled') {
      const next = await this.d.repo.writeRun({ ...run, status, error: env, updated_at: nowIso() });
      this.d.onRun(next);
    }
    const tx = await this.d.repo.readTransaction(runId);
    if (tx && tx.phase !== 'quarantined') await this.coordinator.journal(tx, recovery ? 'recovery_required' : 'failed', { error: env });
    if (!opts.keepPending) this.d.pending.remove(runId);
    throw new FacetOperationError(env);
  }

  async start(a: { prompt: string; reference: ReferenceWire | null; locale: string; nonce: string | null }): Promise<FacetRun> {
    let { run, tx } = await this.coordinator.allocate({ prompt: a.prompt, nonce: a.nonce, reference: a.reference });
    this.d.onRun(run);
    run = await this.setRunStatus(run, 'submitting');
    let accepted;
    try {
      accepted = await this.d.transport.submit({
        name: 'image.generate',
        namespace: 'master',
        params: { contract_version: '0.1', run_id: run.run_id, prompt: a.prompt.trim(), reference_image: a.reference, parameters: { quality: 'standard', aspect_ratio: 'auto' } },
        nonce: a.nonce,
        push_enabled: false,
        locale: a.locale,
      });
    } catch (e) {
      return this.fail(run.run_id, e, 'submit', 'TRANSPORT_ERROR');
    }
    try {
      ({ run, tx } = await this.coordinator.acceptTask(run, tx, accepted.task_id, accepted.acceptance));
      this.d.onRun(run);
      this.d.pending.save({ runId: run.run_id, taskId: accepted.task_id, lastSeq: 0 });
    } catch (e) {
      return this.fail(run.run_id, opError('RECOVERY_REQUIRED', nativeMessage(e), 'staging', true), 'staging', 'RECOVERY_REQUIRED', { recovery: true });
    }
    return this.observeAndCommit(run.run_id, 0);
  }

  async observeAndCommit(runId: string, lastSeq: number): Promise<FacetRun> {
    let run = await this.readRunOrThrow(runId);
    const taskId = run.execution.task_id;
    if (!taskId) return this.fail(runId, opError('RESUME_INCONSISTENT', 'The Run has no task', 'resume', false), 'resume', 'RESUME_INCONSISTENT', { recovery: true });
    const barrier = this.barrierFor(runId);
    let snapshot: TaskSnapshot;
    try {
      await barrier('observe:before_running');
      run = await this.setRunStatus(run, 'running');
      let seq = lastSeq;
      const deadline = (this.d.now ?? Date.now)() + (this.d.observeDeadlineMs ?? OBSERVE_DEADLINE_MS);
      const stream = new AbortController();
      const streamTimer = setTimeout(() => stream.abort(), Math.max(0, deadline - (this.d.now ?? Date.now)()));
      try {
        await this.d.transport.attach(taskId, seq, (ev) => {
          const s = typeof ev.seq === 'number' ? ev.seq : null;
          if (s !== null && s <= seq) return false;
          if (s !== null) seq = s;
          return ev.type === 'done' || ev.type === 'failed' || ev.type === 'cancelled';
        }, stream.signal);
      } catch {
        /* stream errors are ignored: the poll decides */
      } finally {
        clearTimeout(streamTimer);
      }
      for (;;) {
        snapshot = await this.d.transport.poll(taskId, seq);
        for (const h of snapshot.history) if (typeof h.seq === 'number' && h.seq > seq) seq = h.seq;
        if (['done', 'failed', 'cancelled'].includes(snapshot.status)) break;
        if ((this.d.now ?? Date.now)() >= deadline) throw opError('TRANSPORT_ERROR', 'The task gave no terminal status within the observation deadline', 'observe', true);
        await sleep(this.d.pollIntervalMs ?? POLL_INTERVAL_MS);
      }
      this.d.pending.save({ runId, taskId, lastSeq: seq });
    } catch (e) {
      return this.fail(runId, e, 'observe', 'TRANSPORT_ERROR', { keepPending: !(e instanceof BarrierStop) });
    }
    try {
      await barrier('observe:terminal_snapshot');
    } catch (e) {
      return this.fail(runId, e, 'observe', 'TRANSPORT_ERROR');
    }
    if (snapshot.status === 'cancelled') {
      await this.confirmCancelled(runId);
      return this.readRunOrThrow(runId);
    }
    if (snapshot.status === 'failed') return this.fail(runId, opError(isFacetCode(snapshot.error_message) ? snapshot.error_message : 'TASK_FAILED', snapshot.error_message ?? 'TASK_FAILED', 'observe', false), 'observe', 'TASK_FAILED');
    let meta: ResultMeta;
    try {
      await barrier('fetch:meta');
      meta = await this.d.transport.fetchMeta(taskId);
      if (meta.capability_version !== run.capability.version) throw opError('RESULT_CAPABILITY_VERSION_MISMATCH', 'RESULT_CAPABILITY_VERSION_MISMATCH', 'fetch_meta', false);
      if (meta.policy_ref !== run.policy.policy_ref) throw opError('RESULT_POLICY_REF_MISMATCH', 'RESULT_POLICY_REF_MISMATCH', 'fetch_meta', false);
    } catch (e) {
      return this.fail(runId, e instanceof FacetOperationError ? e : opError('INVALID_RESULT_META', nativeMessage(e), 'fetch_meta', false), 'fetch_meta', 'INVALID_RESULT_META');
    }
    try {
      await barrier('stage:result_meta_sidecar');
      await this.d.repo.writeText(resultMetaPath(runId), `${JSON.stringify(meta, null, 2)}\n`);
    } catch (e) {
      return this.fail(runId, e, 'staging', 'RECOVERY_REQUIRED', { recovery: true });
    }
    let result: { bytes: Uint8Array; mimeType: string; declaredLength: number | null };
    try {
      await barrier('fetch:result');
      result = await this.d.transport.fetchResult(taskId);
    } catch (e) {
      return this.fail(runId, e, 'fetch_result', 'TRANSPORT_ERROR');
    }
    try {
      const n = result.bytes.length;
      if (meta.byte_length > RESULT_MAX_BYTES || n > RESULT_MAX_BYTES || (result.declaredLength ?? 0) > RESULT_MAX_BYTES) throw opError('RESULT_TOO_LARGE', 'RESULT_TOO_LARGE', 'integrity', false);
      if (n !== meta.byte_length || (result.declaredLength !== null && result.declaredLength !== n)) throw opError('RESULT_BYTE_LENGTH_MISMATCH', 'RESULT_BYTE_LENGTH_MISMATCH', 'integrity', false);
      if (result.mimeType !== meta.mime_type) throw opError('RESULT_MIME_MISMATCH', 'RESULT_MIME_MISMATCH', 'integrity', false);
      const digest = new Uint8Array(await crypto.subtle.digest('SHA-256', result.bytes as BufferSource));
      const hex = [...digest].map((b) => b.toString(16).padStart(2, '0')).join('');
      if (hex !== meta.sha256) throw opError('RESULT_SHA256_MISMATCH', 'RESULT_SHA256_MISMATCH', 'integrity', false);
      const why = await this.d.decodes(result.bytes, meta.mime_type);
      if (why !== null) throw opError('RESULT_IMAGE_UNDECODABLE', `RESULT_IMAGE_UNDECODABLE: ${why}`, 'integrity', false);
    } catch (e) {
      const inner = e instanceof FacetOperationError ? e.envelope : null;
      return this.fail(runId, opError('RESULT_INTEGRITY_FAILED', inner ? `${inner.code}: ${inner.message}` : nativeMessage(e), 'integrity', false), 'integrity', 'RESULT_INTEGRITY_FAILED');
    }
    let tx = (await this.d.repo.readTransaction(runId))!;
    try {
      await barrier('stage:begin');
      ({ run, tx } = await this.coordinator.stageResult(run, tx, meta, result.bytes, barrier));
      this.d.onRun(run);
      await barrier('stage:before_persisting');
      run = await this.setRunStatus(run, 'persisting');
    } catch (e) {
      return this.fail(runId, e instanceof BarrierStop ? e : opError('RECOVERY_REQUIRED', nativeMessage(e), 'staging', true), 'staging', 'RECOVERY_REQUIRED', { recovery: true });
    }
    return this.commitRun(runId, run, tx, barrier);
  }

  private async commitRun(runId: string, run: FacetRun, tx: FacetTransaction, barrier: (n: string) => Promise<void>): Promise<FacetRun> {
    try {
      await barrier('commit:begin');
      const done = await this.coordinator.commit(run, tx, barrier, (r) => this.writeRunChecked(r));
      this.d.pending.remove(runId);
      this.d.onRun(done.run);
      return done.run;
    } catch (e) {
      return this.fail(runId, e instanceof BarrierStop ? e : opError('RECOVERY_REQUIRED', nativeMessage(e), 'commit', true), 'commit', 'RECOVERY_REQUIRED', { recovery: true });
    }
  }

  private async confirmCancelled(runId: string): Promise<void> {
    const run = await this.readRunOrThrow(runId);
    if (run.status !== 'cancelled') {
      const next = await this.d.repo.writeRun({ ...run, status: 'cancelled', updated_at: nowIso() });
      this.d.onRun(next);
    }
    const tx = await this.d.repo.readTransaction(runId);
    if (tx && tx.phase !== 'quarantined' && tx.phase !== 'abandoned') {
      await this.coordinator.journal(tx, 'abandoned', { error: envelopeOf('TASK_CANCELLED', 'Task cancellation confirmed', 'observe', false) });
    }
    this.d.pending.remove(runId);
  }

  async cancel(runId: string): Promise<FacetRun> {
    const run = await this.readRunOrThrow(runId);
    if (!['queued', 'running', 'cancel_requested'].includes(run.status)) throw opError('FACET_CANCEL_NOT_AUTHORIZED', `FACET_CANCEL_NOT_AUTHORIZED:${run.status}`, 'authorize', false);
    const taskId = run.execution.task_id;
    if (!taskId) throw opError('RESUME_INCONSISTENT', 'The Run has no task', 'resume', false);
    const requested = await this.setRunStatus(run, 'cancel_requested');
    try {
      const answer = await this.d.transport.cancel(taskId);
      if (answer.status === 'cancelled') {
        await this.confirmCancelled(runId);
        return this.readRunOrThrow(runId);
      }
    } catch {
      /* observation decides */
    }
    return requested;
  }

  resumePending(): Promise<void> {
    if (!this.resuming) {
      this.resuming = this.resumeAll().finally(() => {
        this.resuming = null;
      });
    }
    return this.resuming;
  }

  private async resumeAll(): Promise<void> {
    const entries = this.d.pending.load();
    const failures: unknown[] = [];
    for (const entry of entries) {
      try {
        const run = await this.d.repo.readRun(entry.runId).catch(() => undefined);
        const tx = await this.d.repo.readTransaction(entry.runId).catch(() => undefined);
        if (!run || !tx || run.execution.task_id !== entry.taskId || tx.task_id !== entry.taskId) {
          await this.settleInconsistent(entry, run ?? null, tx ?? null);
          continue;
        }
        if (run.status === 'cancelled' || run.status === 'committed') {
          if (run.status === 'committed' && tx.phase === 'run_committed') await this.coordinator.journal(tx, 'committed', { error: null });
          this.d.pending.remove(entry.runId);
          continue;
        }
        await this.observeAndCommit(entry.runId, entry.lastSeq);
      } catch (e) {
        failures.push(e);
      }
    }
    if (failures.length) throw new FacetOperationError(envelopeOf('RECOVERY_REQUIRED', `Vorir resume failed for ${failures.length} pending run(s)`, 'lifecycle', true));
  }

  private async settleInconsistent(entry: PendingEntry, run: FacetRun | null, tx: FacetTransaction | null): Promise<void> {
    const env = envelopeOf('RESUME_INCONSISTENT', 'RESUME_INCONSISTENT: pending/run/transaction task identity mismatch', 'resume', false);
    if (run) {
      const next = await this.d.repo.writeRun({ ...run, status: 'recovery_required', error: env, updated_at: nowIso() });
      this.d.onRun(next);
    }
    if (tx) {
      await this.coordinator.journal(tx, 'recovery_required', { error: env });
    } else if (isRunId(entry.runId)) {
      const now = nowIso();
      await this.d.repo.writeTransaction({
        schema: 'sarvoketra.facet.transaction',
        schema_version: FACET_WRITTEN_SCHEMA_VERSION,
        phase: 'recovery_required',
        last_safe_phase: run ? 'run_created' : 'allocating',
        run_id: entry.runId,
        task_id: entry.taskId,
        staging_media_path: null,
        final_media_path: null,
        asset_id: null,
        result_meta: null,
        error: env,
        created_at: now,
        updated_at: now,
      });
    }
    this.d.pending.remove(entry.runId);
  }

  // ---- recovery of one Run ----

  async inspectRecovery(runId: string): Promise<string> {
    const run = await this.d.repo.readRun(runId);
    const tx = await this.d.repo.readTransaction(runId);
    if (!tx) return run ? 'rebuild_journal' : 'none';
    if (!run) return tx.phase === 'allocating' ? 'abandon_allocation' : 'manual';
    if (run.status === 'cancelled') return 'none';
    const p = tx.phase === 'recovery_required' || tx.phase === 'failed' ? tx.last_safe_phase : tx.phase;
    if (p === 'allocating') return 'journal_run_created';
    if (p === 'run_created' && run.execution.task_id) return 'journal_task_accepted';
    if ((p === 'task_accepted' && tx.staging_media_path && tx.result_meta) || p === 'result_staged') return 'commit';
    if (p === 'media_committed' || p === 'asset_committed' || p === 'run_committed') return 'commit';
    return 'none';
  }

  async recover(runId: string): Promise<FacetRun | null> {
    const action = await this.inspectRecovery(runId);
    const run = await this.d.repo.readRun(runId);
    let tx = await this.d.repo.readTransaction(runId);
    const now = nowIso();
    switch (action) {
      case 'rebuild_journal': {
        const phase: TransactionPhase = run!.execution.task_id ? 'task_accepted' : 'run_created';
        await this.d.repo.writeTransaction({
          schema: 'sarvoketra.facet.transaction', schema_version: FACET_WRITTEN_SCHEMA_VERSION, phase, last_safe_phase: phase, run_id: runId,
          task_id: run!.execution.task_id, staging_media_path: null, final_media_path: null, asset_id: createFacetId('asset'), result_meta: null, error: null, created_at: now, updated_at: now,
        });
        return run;
      }
      case 'abandon_allocation':
        await this.coordinator.journal(tx!, 'abandoned');
        return null;
      case 'journal_run_created':
        await this.coordinator.journal(tx!, 'run_created');
        return run;
      case 'journal_task_accepted':
        await this.coordinator.journal(tx!, 'task_accepted', { task_id: run!.execution.task_id });
        return run;
      case 'commit': {
        tx = tx!;
        const restored = tx.phase === 'recovery_required' || tx.phase === 'failed' ? { ...tx, phase: tx.last_safe_phase } : tx;
        const r = await this.setRunStatus(run!, 'persisting', { error: null });
        return this.commitRun(runId, r, restored, this.barrierFor(runId));
      }
      default:
        return run;
    }
  }
}

// Whether the bytes decode as an image in the page (null when they do).
export async function decodesInPage(bytes: Uint8Array, mime: string): Promise<string | null> {
  try {
    if (typeof createImageBitmap !== 'function') return null;
    const bitmap = await createImageBitmap(new Blob([bytes as BlobPart], { type: mime }));
    bitmap.close();
    return null;
  } catch (e) {
    return nativeMessage(e);
  }
}
