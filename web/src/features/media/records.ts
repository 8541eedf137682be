// Vorir's three record files (Asset, Run, Transaction): Markdown with YAML front
// matter under ".sarvoketra/facet". Readers check every listed field and keep
// any other key; the writer orders keys and always renders, re-reads and renders
// again, so a record that would not read back is never written.
import { yamlModule } from '../../base/yaml';

export const FACET_SYSTEM_ROOT = '.sarvoketra/facet';
export const FACET_SCHEMA_MAJOR = 0;
export const FACET_WRITTEN_SCHEMA_VERSION = '0.1';
export const FACET_GENERATED_DIR = 'SARVOKETRA/Vorir/Generated';
export const FACET_IMPORTED_DIR = 'SARVOKETRA/Vorir/Imported';

export const assetRecordPath = (id: string) => `${FACET_SYSTEM_ROOT}/assets/${id}.md`;
export const runRecordPath = (id: string) => `${FACET_SYSTEM_ROOT}/runs/${id}.md`;
export const transactionRecordPath = (id: string) => `${FACET_SYSTEM_ROOT}/transactions/${id}.md`;
export const stagingMediaPath = (runId: string, ext: string) => `${FACET_SYSTEM_ROOT}/cache/staging/${runId}.${ext}`;
export const resultMetaPath = (runId: string) => `${FACET_SYSTEM_ROOT}/cache/results/${runId}.meta.json`;

export class FacetContractError extends Error {
  constructor(readonly code: string, message: string) {
    super(`${code}: ${message}`);
    this.name = 'FacetContractError';
  }
}

const UUID = '[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-4[0-9a-fA-F]{3}-[89abAB][0-9a-fA-F]{3}-[0-9a-fA-F]{12}';
const ASSET_ID = new RegExp(`^fac_asset_${UUID}$`);
const RUN_ID = new RegExp(`^fac_run_${UUID}$`);
export const isAssetId = (v: unknown): v is string => typeof v === 'string' && ASSET_ID.test(v);
export const isRunId = (v: unknown): v is string => typeof v === 'string' && RUN_ID.test(v);
export const isFingerprint = (v: unknown): v is string => typeof v === 'string' && /^sha256:[0-9a-f]{64}$/.test(v);
export const isSha256Hex = (v: unknown): v is string => typeof v === 'string' && /^[0-9a-f]{64}$/.test(v);

export function createFacetId(kind: 'asset' | 'run'): string {
  return `fac_${kind}_${crypto.randomUUID().toLowerCase()}`;
}

export const MIME_BY_EXTENSION: Readonly<Record<string, string>> = {
  png: 'image/png',
  jpg: 'image/jpeg',
  jpeg: 'image/jpeg',
  webp: 'image/webp',
  gif: 'image/gif',
  avif: 'image/avif',
  bmp: 'image/bmp',
  tif: 'image/tiff',
  tiff: 'image/tiff',
  mp4: 'video/mp4',
  m4v: 'video/mp4',
  mov: 'video/quicktime',
};

// The Vorir media type of a path by the extension of its last segment, or null.
export function facetMimeType(path: string): string | null {
  const name = path.replace(/\\/g, '/').split('/').pop() ?? '';
  const dot = name.lastIndexOf('.');
  if (dot <= 0 || dot === name.length - 1) return null;
  return MIME_BY_EXTENSION[name.slice(dot + 1).toLowerCase()] ?? null;
}

export const mediaTypeOfMime = (mime: string): 'image' | 'video' => (mime.startsWith('video/') ? 'video' : 'image');
export const REFERENCE_MIME_TYPES = ['image/png', 'image/jpeg', 'image/webp'];
export const isReferenceMime = (mime: string) => REFERENCE_MIME_TYPES.includes(mime);

// A path with a segment that begins with "." (hidden or system) is never discovered.
export function isFacetDiscoveryExcludedPath(path: string): boolean {
  return path.replace(/\\/g, '/').split('/').some((s) => s.startsWith('.'));
}

export type AssetOrigin = 'discovered' | 'imported' | 'generated';
export type LocationStatus = 'available' | 'missing' | 'offline' | 'permission_denied';

export interface FacetAsset {
  schema: 'sarvoketra.facet.asset';
  schema_version: string | number;
  asset_id: string;
  media_type: 'image' | 'video';
  origin: AssetOrigin;
  content: { fingerprint: string; byte_length: number; mime_type: string; [k: string]: unknown };
  location: { kind: 'vault_file'; vault_relative_path: string; status: LocationStatus; observed_at: string; [k: string]: unknown };
  technical: { width: number | null; height: number | null; duration_seconds?: number | null; [k: string]: unknown };
  lineage: { produced_by_run_id: string | null; [k: string]: unknown };
  created_at: string;
  updated_at: string;
  [k: string]: unknown;
}

export const RUN_STATUSES = [
  'draft', 'submitting', 'queued', 'running', 'cancel_requested', 'cancelled', 'result_ready', 'persisting',
  'recovery_required', 'committed', 'failed',
] as const;
export type RunStatus = (typeof RUN_STATUSES)[number];

export interface FacetErrorEnvelope {
  code: string;
  message: string;
  stage: string;
  retryable: boolean;
  [k: string]: unknown;
}

export interface RunReference {
  role: 'reference';
  asset_id: string;
  content_fingerprint: string;
  mime_type: string;
  [k: string]: unknown;
}

export interface FacetRun {
  schema: 'sarvoketra.facet.run';
  schema_version: string | number;
  run_id: string;
  action: 'image.generate';
  status: RunStatus;
  capability: { id: 'image.generate'; version: string | null; manifest_digest: string | null; [k: string]: unknown };
  input_snapshot: {
    prompt: string;
    retry_nonce?: string | null;
    reference: RunReference | null;
    context_refs: unknown[];
    user_parameters: { aspect_ratio: 'auto'; [k: string]: unknown };
    [k: string]: unknown;
  };
  policy: { decision: 'pending' | 'allow' | 'deny' | 'confirm'; policy_ref: string | null; [k: string]: unknown };
  execution: {
    task_id: string | null;
    attempt: number;
    model_used: string | null;
    fallback_taken: boolean | null;
    submitted_at: string | null;
    finished_at: string | null;
    [k: string]: unknown;
  };
  output: {
    artifact_id: string | null;
    result_mime_type: string | null;
    result_byte_length: number | null;
    result_fingerprint: string | null;
    committed_asset_id: string | null;
    vault_relative_path: string | null;
    [k: string]: unknown;
  };
  error: FacetErrorEnvelope | null;
  created_at: string;
  updated_at: string;
  [k: string]: unknown;
}

export const TRANSACTION_PHASES = [
  'allocating', 'run_created', 'task_accepted', 'result_staged', 'media_committed', 'asset_committed', 'run_committed',
  'committed', 'failed', 'recovery_required', 'abandoned', 'quarantined',
] as const;
export type TransactionPhase = (typeof TRANSACTION_PHASES)[number];

export interface ResultMeta {
  contract_version: string;
  mime_type: string;
  byte_length: number;
  sha256: string;
  model_used: string;
  fallback_taken: boolean;
  capability_version: string;
  policy_decision: string;
  policy_ref: string;
  [k: string]: unknown;
}

export interface FacetTransaction {
  schema: 'sarvoketra.facet.transaction';
  schema_version: string | number;
  phase: TransactionPhase;
  last_safe_phase: TransactionPhase;
  run_id: string;
  task_id: string | null;
  staging_media_path: string | null;
  final_media_path: string | null;
  asset_id: string | null;
  result_meta: ResultMeta | null;
  error: (FacetErrorEnvelope & { boundary?: string; task_id?: string | null }) | null;
  created_at: string;
  updated_at: string;
  [k: string]: unknown;
}

// ---- reading ----

type Obj = Record<string, unknown>;
const fail = (code: string, field: string, what: string): never => {
  throw new FacetContractError(code, `${field} ${what}`);
};
const isObj = (v: unknown): v is Obj => v !== null && typeof v === 'object' && !Array.isArray(v);

function obj(o: Obj, key: string, field = key): Obj {
  const v = o[key];
  if (!isObj(v)) fail('INVALID_RECORD', field, 'must be an object');
  return v as Obj;
}
function str(o: Obj, key: string, field = key, nonEmpty = false): string {
  const v = o[key];
  if (typeof v !== 'string' || (nonEmpty && v === '')) fail('INVALID_STRING', field, 'must be a string');
  return v as string;
}
function nstr(o: Obj, key: string, field = key): string | null {
  const v = o[key];
  if (v === null) return null;
  return str(o, key, field);
}
function num(o: Obj, key: string, field = key): number {
  const v = o[key];
  if (typeof v !== 'number' || !Number.isFinite(v)) fail('INVALID_NUMBER', field, 'must be a number');
  return v as number;
}
function nnum(o: Obj, key: string, field = key): number | null {
  return o[key] === null ? null : num(o, key, field);
}
function nbool(o: Obj, key: string, field = key): boolean | null {
  const v = o[key];
  if (v === null) return null;
  if (typeof v !== 'boolean') fail('INVALID_BOOLEAN', field, 'must be a boolean');
  return v as boolean;
}
const RFC3339 = /^\d{4}-\d{2}-\d{2}[Tt]\d{2}:\d{2}:\d{2}(\.\d+)?([Zz]|[+-]\d{2}:\d{2})$/;
export const isTimestamp = (v: unknown): v is string => typeof v === 'string' && RFC3339.test(v) && !Number.isNaN(Date.parse(v));
function time(o: Obj, key: string, field = key): string {
  const v = o[key];
  if (!isTimestamp(v)) fail('INVALID_TIMESTAMP', field, 'must be an RFC 3339 time');
  return v as string;
}
function ntime(o: Obj, key: string, field = key): string | null {
  return o[key] === null ? null : time(o, key, field);
}
function oneOf<T extends string>(o: Obj, key: string, values: readonly T[], field = key): T {
  const v = o[key];
  if (typeof v !== 'string' || !values.includes(v as T)) fail('INVALID_ENUM', field, `must be one of ${values.join(', ')}`);
  return v as T;
}
function byteLength(o: Obj, key: string, field = key, positive = false): number {
  const v = o[key];
  if (!Number.isSafeInteger(v) || (v as number) < (positive ? 1 : 0)) fail('INVALID_BYTE_LENGTH', field, 'must be a non-negative integer');
  return v as number;
}

// A Vault-relative path as records hold it (backslashes read as "/").
export function recordPath(o: Obj, key: string, field = key): string {
  const raw = str(o, key, field, true).replace(/\\/g, '/');
  if (raw.startsWith('/') || /^[A-Za-z]:/.test(raw) || raw.split('/').includes('..')) {
    fail('ABSOLUTE_OR_TRAVERSAL_PATH', field, 'must be Vault-relative');
  }
  o[key] = raw;
  return raw;
}
function nrecordPath(o: Obj, key: string, field = key): string | null {
  return o[key] === null ? null : recordPath(o, key, field);
}

function checkSchemaVersion(v: unknown): void {
  let major: number;
  if (typeof v === 'number') {
    if (!Number.isFinite(v) || v < 0) fail('INVALID_SCHEMA_VERSION', 'schema_version', 'is not a version');
    major = Math.trunc(v);
  } else if (typeof v === 'string') {
    const m = /^(\d+)\.(\d+)(?:\.(\d+))?$/.exec(v);
    if (!m) fail('INVALID_SCHEMA_VERSION', 'schema_version', 'is not MAJOR.MINOR or MAJOR.MINOR.PATCH');
    major = Number(m![1]);
  } else {
    return fail('INVALID_SCHEMA_VERSION', 'schema_version', 'is missing');
  }
  if (major !== FACET_SCHEMA_MAJOR) fail('UNSUPPORTED_SCHEMA_MAJOR', 'schema_version', `major ${major} is not supported`);
}

const FRONT_MATTER = /^---\r?\n([\s\S]*?)\r?\n---(?:\r?\n([\s\S]*))?$/;

// The front matter of a record file as an object, and its body.
export function splitRecord(text: string): { data: Obj; body: string } {
  const m = FRONT_MATTER.exec(text);
  if (!m) throw new FacetContractError('INVALID_RECORD', 'the file has no front matter');
  const { parse } = yamlModule();
  let data: unknown;
  try {
    data = parse(m[1], { schema: 'core', uniqueKeys: true });
  } catch (e) {
    throw new FacetContractError('INVALID_RECORD', `front matter is not YAML: ${(e as Error).message}`);
  }
  if (!isObj(data)) throw new FacetContractError('INVALID_RECORD', 'front matter is not a mapping');
  return { data, body: m[2] ?? '' };
}

function header(data: Obj, schema: string): void {
  if (data.schema !== schema) fail('WRONG_SCHEMA', 'schema', `must be ${schema}`);
  checkSchemaVersion(data.schema_version);
}

function checkEnvelope(o: Obj, key: string): void {
  if (o[key] === null) return;
  const e = obj(o, key);
  str(e, 'code', `${key}.code`, true);
  str(e, 'message', `${key}.message`);
  str(e, 'stage', `${key}.stage`);
  if (typeof e.retryable !== 'boolean') fail('INVALID_BOOLEAN', `${key}.retryable`, 'must be a boolean');
}

export function checkFacetAsset(data: Obj): FacetAsset {
  header(data, 'sarvoketra.facet.asset');
  if (!isAssetId(data.asset_id)) fail('INVALID_ASSET_ID', 'asset_id', 'is not an Asset id');
  oneOf(data, 'media_type', ['image', 'video']);
  const origin = oneOf(data, 'origin', ['discovered', 'imported', 'generated']);
  const content = obj(data, 'content');
  if (!isFingerprint(content.fingerprint)) fail('INVALID_FINGERPRINT', 'content.fingerprint', 'is not "sha256:" and 64 lowercase hex digits');
  byteLength(content, 'byte_length', 'content.byte_length');
  str(content, 'mime_type', 'content.mime_type', true);
  const location = obj(data, 'location');
  oneOf(location, 'kind', ['vault_file'], 'location.kind');
  recordPath(location, 'vault_relative_path', 'location.vault_relative_path');
  oneOf(location, 'status', ['available', 'missing', 'offline', 'permission_denied'], 'location.status');
  time(location, 'observed_at', 'location.observed_at');
  const technical = obj(data, 'technical');
  nnum(technical, 'width', 'technical.width');
  nnum(technical, 'height', 'technical.height');
  if ('duration_seconds' in technical) nnum(technical, 'duration_seconds', 'technical.duration_seconds');
  const lineage = obj(data, 'lineage');
  const run = lineage.produced_by_run_id ?? null;
  if (origin === 'generated') {
    if (run === null) fail('MISSING_GENERATED_LINEAGE', 'lineage.produced_by_run_id', 'is required for a generated Asset');
    if (!isRunId(run)) fail('INVALID_RUN_ID', 'lineage.produced_by_run_id', 'is not a Run id');
  } else if (run !== null) {
    fail('INVALID_GENERATED_LINEAGE', 'lineage.produced_by_run_id', 'is only allowed for a generated Asset');
  }
  if (!('produced_by_run_id' in lineage)) lineage.produced_by_run_id = null;
  time(data, 'created_at');
  time(data, 'updated_at');
  return data as FacetAsset;
}

function checkReference(ref: Obj): void {
  oneOf(ref, 'role', ['reference'], 'reference.role');
  if (!isAssetId(ref.asset_id)) fail('INVALID_ASSET_ID', 'reference.asset_id', 'is not an Asset id');
  if (!isFingerprint(ref.content_fingerprint)) fail('INVALID_FINGERPRINT', 'reference.content_fingerprint', 'is not a fingerprint');
  str(ref, 'mime_type', 'reference.mime_type', true);
  const walk = (o: Obj, at: string) => {
    for (const [k, v] of Object.entries(o)) {
      if (typeof v === 'string' && /path|location/i.test(k)) fail('PATH_IN_RUN_SNAPSHOT', `${at}.${k}`, 'may not name a path');
      if (isObj(v)) walk(v, `${at}.${k}`);
    }
  };
  walk(ref, 'reference');
}

export function checkFacetRun(data: Obj): FacetRun {
  header(data, 'sarvoketra.facet.run');
  if (!isRunId(data.run_id)) fail('INVALID_RUN_ID', 'run_id', 'is not a Run id');
  oneOf(data, 'action', ['image.generate']);
  oneOf(data, 'status', RUN_STATUSES);
  const cap = obj(data, 'capability');
  oneOf(cap, 'id', ['image.generate'], 'capability.id');
  nstr(cap, 'version', 'capability.version');
  nstr(cap, 'manifest_digest', 'capability.manifest_digest');
  const input = obj(data, 'input_snapshot');
  str(input, 'prompt', 'input_snapshot.prompt');
  if ('retry_nonce' in input) nstr(input, 'retry_nonce', 'input_snapshot.retry_nonce');
  if (input.reference !== null) checkReference(obj(input, 'reference', 'input_snapshot.reference'));
  if (!Array.isArray(input.context_refs)) fail('INVALID_CONTEXT_REFS', 'input_snapshot.context_refs', 'must be a list');
  const params = obj(input, 'user_parameters', 'input_snapshot.user_parameters');
  oneOf(params, 'aspect_ratio', ['auto'], 'input_snapshot.user_parameters.aspect_ratio');
  const policy = obj(data, 'policy');
  oneOf(policy, 'decision', ['pending', 'allow', 'deny', 'confirm'], 'policy.decision');
  nstr(policy, 'policy_ref', 'policy.policy_ref');
  const ex = obj(data, 'execution');
  nstr(ex, 'task_id', 'execution.task_id');
  num(ex, 'attempt', 'execution.attempt');
  nstr(ex, 'model_used', 'execution.model_used');
  nbool(ex, 'fallback_taken', 'execution.fallback_taken');
  ntime(ex, 'submitted_at', 'execution.submitted_at');
  ntime(ex, 'finished_at', 'execution.finished_at');
  const out = obj(data, 'output');
  nstr(out, 'artifact_id', 'output.artifact_id');
  nstr(out, 'result_mime_type', 'output.result_mime_type');
  if (out.result_byte_length !== null) byteLength(out, 'result_byte_length', 'output.result_byte_length');
  if (out.result_fingerprint !== null && !isFingerprint(out.result_fingerprint)) fail('INVALID_FINGERPRINT', 'output.result_fingerprint', 'is not a fingerprint');
  if (out.committed_asset_id !== null && !isAssetId(out.committed_asset_id)) fail('INVALID_ASSET_ID', 'output.committed_asset_id', 'is not an Asset id');
  nrecordPath(out, 'vault_relative_path', 'output.vault_relative_path');
  checkEnvelope(data, 'error');
  time(data, 'created_at');
  time(data, 'updated_at');
  return data as FacetRun;
}

export function checkResultMeta(m: Obj, field = 'result_meta'): ResultMeta {
  str(m, 'contract_version', `${field}.contract_version`, true);
  str(m, 'mime_type', `${field}.mime_type`, true);
  byteLength(m, 'byte_length', `${field}.byte_length`, true);
  if (!isSha256Hex(m.sha256)) fail('INVALID_SHA256', `${field}.sha256`, 'is not 64 lowercase hex digits');
  str(m, 'model_used', `${field}.model_used`);
  nbool(m, 'fallback_taken', `${field}.fallback_taken`);
  str(m, 'capability_version', `${field}.capability_version`);
  str(m, 'policy_decision', `${field}.policy_decision`);
  str(m, 'policy_ref', `${field}.policy_ref`);
  return m as ResultMeta;
}

export function checkFacetTransaction(data: Obj): FacetTransaction {
  header(data, 'sarvoketra.facet.transaction');
  oneOf(data, 'phase', TRANSACTION_PHASES);
  oneOf(data, 'last_safe_phase', TRANSACTION_PHASES);
  if (!isRunId(data.run_id)) fail('INVALID_RUN_ID', 'run_id', 'is not a Run id');
  nstr(data, 'task_id');
  nrecordPath(data, 'staging_media_path');
  nrecordPath(data, 'final_media_path');
  if (data.asset_id !== null && !isAssetId(data.asset_id)) fail('INVALID_ASSET_ID', 'asset_id', 'is not an Asset id');
  if (data.result_meta !== null) checkResultMeta(obj(data, 'result_meta'));
  checkEnvelope(data, 'error');
  time(data, 'created_at');
  time(data, 'updated_at');
  return data as FacetTransaction;
}

export const parseFacetAsset = (text: string): FacetAsset => checkFacetAsset(splitRecord(text).data);
export const parseFacetRun = (text: string): FacetRun => checkFacetRun(splitRecord(text).data);
export const parseFacetTransaction = (text: string): FacetTransaction => checkFacetTransaction(splitRecord(text).data);

// ---- writing ----

const RECORD_KEYS: Record<string, readonly string[]> = {
  'sarvoketra.facet.asset': ['schema', 'schema_version', 'asset_id', 'media_type', 'origin', 'content', 'location', 'technical', 'lineage', 'created_at', 'updated_at'],
  'sarvoketra.facet.run': ['schema', 'schema_version', 'run_id', 'action', 'status', 'capability', 'input_snapshot', 'policy', 'execution', 'output', 'error', 'created_at', 'updated_at'],
  'sarvoketra.facet.transaction': ['schema', 'schema_version', 'phase', 'last_safe_phase', 'run_id', 'task_id', 'staging_media_path', 'final_media_path', 'asset_id', 'result_meta', 'error', 'created_at', 'updated_at'],
};

const NESTED_KEYS: Record<string, readonly string[]> = {
  content: ['fingerprint', 'byte_length', 'mime_type'],
  location: ['kind', 'vault_relative_path', 'status', 'observed_at'],
  technical: ['width', 'height', 'duration_seconds'],
  lineage: ['produced_by_run_id'],
  capability: ['id', 'version', 'manifest_digest'],
  input_snapshot: ['prompt', 'retry_nonce', 'reference', 'context_refs', 'user_parameters'],
  reference: ['role', 'asset_id', 'content_fingerprint', 'mime_type'],
  user_parameters: ['aspect_ratio'],
  policy: ['decision', 'policy_ref'],
  execution: ['task_id', 'attempt', 'model_used', 'fallback_taken', 'submitted_at', 'finished_at'],
  output: ['artifact_id', 'result_mime_type', 'result_byte_length', 'result_fingerprint', 'committed_asset_id', 'vault_relative_path'],
  result_meta: ['contract_version', 'mime_type', 'byte_length', 'sha256', 'model_used', 'fallback_taken', 'capability_version', 'policy_decision', 'policy_ref'],
};

const codePointCompare = (a: string, b: string) => (a < b ? -1 : a > b ? 1 : 0);

function ordered(value: unknown, listed: readonly string[] = []): unknown {
  if (Array.isArray(value)) return value.map((v) => ordered(v));
  if (!isObj(value)) return value;
  const out: Obj = {};
  for (const k of listed) if (k in value && value[k] !== undefined) out[k] = ordered(value[k], NESTED_KEYS[k]);
  for (const k of Object.keys(value).filter((k) => !listed.includes(k)).sort(codePointCompare)) {
    if (value[k] !== undefined) out[k] = ordered(value[k], NESTED_KEYS[k]);
  }
  return out;
}

// The record as a front-matter document; the body trimmed, plus a newline.
export function writeFacetRecord(record: Obj, body = ''): string {
  const listed = RECORD_KEYS[String(record.schema)] ?? [];
  const yaml = yamlModule().stringify(ordered(record, listed), { lineWidth: 0, schema: 'core' });
  const trimmed = body.trim();
  return `---\n${yaml}---\n${trimmed ? `${trimmed}\n` : ''}`;
}

const CHECKERS: Record<string, (o: Obj) => unknown> = {
  'sarvoketra.facet.asset': checkFacetAsset,
  'sarvoketra.facet.run': checkFacetRun,
  'sarvoketra.facet.transaction': checkFacetTransaction,
};

// The text to store: rendered, read back under its schema's rules and rendered
// again. A record its reader refuses throws here, before anything is written.
export function renderCheckedRecord(record: Obj, body = ''): string {
  const check = CHECKERS[String(record.schema)];
  if (!check) throw new FacetContractError('WRONG_SCHEMA', `schema ${String(record.schema)} is not a Vorir record`);
  const first = writeFacetRecord(record, body);
  const { data, body: readBody } = splitRecord(first);
  return writeFacetRecord(check(data) as Obj, readBody);
}

export const nowIso = () => new Date().toISOString();
