// Maintenance receipts: the exact decoders of a receipt and of the installation's
// receipt envelope, and the receipt store port over the native maintenance owner.
// Everything the store answers is decoded before the kernel believes it.
import { invoke } from '../ipc';
import { isSettingId } from './definitions';
import { nativeErrorText } from './native-error';
import { deepFreeze, isPlainRecord } from './values';

export { nativeErrorText };

export const MAINTENANCE_RECEIPT_SCHEMA = 'sarvoketra.settings-maintenance-receipts';
export const MAX_RECEIPTS = 160;
export const MAX_ACTIVE_RECEIPTS = 32;
export const MAX_TERMINAL_RECEIPTS = 128;

const IDENTIFIER = /^[a-z][a-z0-9-]{0,63}$/;
const UUID = /^[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[1-5][0-9a-fA-F]{3}-[89abAB][0-9a-fA-F]{3}-[0-9a-fA-F]{12}$/;

export const isMaintenanceIdentifier = (v: unknown): v is string => typeof v === 'string' && IDENTIFIER.test(v);
export const isMaintenanceUuid = (v: unknown): v is string => typeof v === 'string' && UUID.test(v);
const whole = (v: unknown): v is number => typeof v === 'number' && Number.isSafeInteger(v) && v >= 0;

export type MaintenanceStatus = 'queued' | 'running' | 'reconciling' | 'succeeded' | 'failed' | 'interrupted';
export const TERMINAL_STATUSES: ReadonlySet<string> = new Set(['succeeded', 'failed', 'interrupted']);
const STATUSES: ReadonlySet<string> = new Set(['queued', 'running', 'reconciling', 'succeeded', 'failed', 'interrupted']);

export interface MaintenanceProgress {
  readonly phaseCode: string;
  readonly completedUnits: number;
  readonly totalUnits: number;
}
export interface MaintenanceResult {
  readonly code: string;
  readonly retryable: boolean;
  readonly reconciled: boolean;
}
export interface MaintenanceReceipt {
  readonly operationId: string;
  readonly runtimeEpoch: string;
  readonly contextGeneration: number;
  readonly scope: 'device' | 'vault';
  readonly expectedVaultId: string | null;
  readonly settingId: string;
  readonly targetKind: string;
  readonly commandSemanticKey: string;
  readonly status: MaintenanceStatus;
  readonly cancelPolicy: 'cancellable' | 'critical';
  readonly createdSequence: number;
  readonly updatedSequence: number;
  readonly createdAtMs: number;
  readonly updatedAtMs: number;
  readonly retryOf: string | null;
  readonly progress: MaintenanceProgress | null;
  readonly result: MaintenanceResult | null;
}
export interface MaintenanceReceiptEnvelope {
  readonly schema: typeof MAINTENANCE_RECEIPT_SCHEMA;
  readonly schemaVersion: 1;
  readonly installationAuthorityId: string;
  readonly revision: number;
  readonly nextSequence: number;
  readonly receipts: readonly MaintenanceReceipt[];
}

function exactKeys(v: unknown, keys: readonly string[]): v is Record<string, unknown> {
  if (!isPlainRecord(v)) return false;
  const own = Object.keys(v);
  return own.length === keys.length && keys.every((k) => Object.prototype.hasOwnProperty.call(v, k));
}

const PROGRESS_KEYS = ['phaseCode', 'completedUnits', 'totalUnits'] as const;
export function decodeProgress(v: unknown): MaintenanceProgress | undefined {
  if (!exactKeys(v, PROGRESS_KEYS)) return undefined;
  const { phaseCode, completedUnits, totalUnits } = v;
  if (!isMaintenanceIdentifier(phaseCode) || !whole(completedUnits) || !whole(totalUnits) || completedUnits > totalUnits) return undefined;
  return Object.freeze({ phaseCode, completedUnits, totalUnits });
}

const RESULT_KEYS = ['code', 'retryable', 'reconciled'] as const;
export function decodeResult(v: unknown): MaintenanceResult | undefined {
  if (!exactKeys(v, RESULT_KEYS)) return undefined;
  const { code, retryable, reconciled } = v;
  if (!isMaintenanceIdentifier(code) || typeof retryable !== 'boolean' || typeof reconciled !== 'boolean') return undefined;
  return Object.freeze({ code, retryable, reconciled });
}

export const RECEIPT_KEYS = [
  'operationId', 'runtimeEpoch', 'contextGeneration', 'scope', 'expectedVaultId', 'settingId', 'targetKind', 'commandSemanticKey', 'status',
  'cancelPolicy', 'createdSequence', 'updatedSequence', 'createdAtMs', 'updatedAtMs', 'retryOf', 'progress', 'result',
] as const;

export function decodeReceipt(v: unknown): MaintenanceReceipt | undefined {
  if (!exactKeys(v, RECEIPT_KEYS)) return undefined;
  const r = v;
  if (!isMaintenanceUuid(r.operationId) || !isMaintenanceUuid(r.runtimeEpoch) || !whole(r.contextGeneration)) return undefined;
  if (r.scope === 'device') {
    if (r.expectedVaultId !== null || r.contextGeneration !== 0) return undefined;
  } else if (r.scope === 'vault') {
    if (!isMaintenanceUuid(r.expectedVaultId) || r.contextGeneration === 0) return undefined;
  } else return undefined;
  if (!isSettingId(r.settingId) || !isMaintenanceIdentifier(r.targetKind) || !isMaintenanceIdentifier(r.commandSemanticKey)) return undefined;
  if (typeof r.status !== 'string' || !STATUSES.has(r.status)) return undefined;
  if (r.cancelPolicy !== 'cancellable' && r.cancelPolicy !== 'critical') return undefined;
  if (!whole(r.createdSequence) || !whole(r.updatedSequence) || r.updatedSequence < r.createdSequence) return undefined;
  if (!whole(r.createdAtMs) || !whole(r.updatedAtMs) || r.updatedAtMs < r.createdAtMs) return undefined;
  if (r.retryOf !== null && !isMaintenanceUuid(r.retryOf)) return undefined;
  let progress: MaintenanceProgress | null = null;
  if (r.progress !== null) {
    const p = decodeProgress(r.progress);
    if (!p || r.status === 'queued') return undefined;
    progress = p;
  }
  const terminal = TERMINAL_STATUSES.has(r.status);
  let result: MaintenanceResult | null = null;
  if (r.result !== null) {
    const d = decodeResult(r.result);
    if (!d || !terminal) return undefined;
    result = d;
  } else if (terminal) return undefined;
  return Object.freeze({
    operationId: r.operationId, runtimeEpoch: r.runtimeEpoch, contextGeneration: r.contextGeneration, scope: r.scope,
    expectedVaultId: r.expectedVaultId as string | null, settingId: r.settingId, targetKind: r.targetKind,
    commandSemanticKey: r.commandSemanticKey, status: r.status as MaintenanceStatus, cancelPolicy: r.cancelPolicy,
    createdSequence: r.createdSequence, updatedSequence: r.updatedSequence, createdAtMs: r.createdAtMs, updatedAtMs: r.updatedAtMs,
    retryOf: r.retryOf as string | null, progress, result,
  });
}

const ENVELOPE_KEYS = ['schema', 'schemaVersion', 'installationAuthorityId', 'revision', 'nextSequence', 'receipts'] as const;
export function decodeMaintenanceReceiptEnvelope(v: unknown): MaintenanceReceiptEnvelope | undefined {
  if (!exactKeys(v, ENVELOPE_KEYS)) return undefined;
  if (v.schema !== MAINTENANCE_RECEIPT_SCHEMA || v.schemaVersion !== 1 || !isMaintenanceUuid(v.installationAuthorityId)) return undefined;
  if (!whole(v.revision) || !whole(v.nextSequence) || v.nextSequence < 1) return undefined;
  if (!Array.isArray(v.receipts) || v.receipts.length > MAX_RECEIPTS) return undefined;
  const receipts: MaintenanceReceipt[] = [];
  const ids = new Set<string>();
  let active = 0;
  for (const raw of v.receipts) {
    const r = decodeReceipt(raw);
    if (!r || ids.has(r.operationId) || r.updatedSequence >= v.nextSequence) return undefined;
    ids.add(r.operationId);
    if (!TERMINAL_STATUSES.has(r.status)) active++;
    receipts.push(r);
  }
  if (active > MAX_ACTIVE_RECEIPTS || receipts.length - active > MAX_TERMINAL_RECEIPTS) return undefined;
  return Object.freeze({
    schema: MAINTENANCE_RECEIPT_SCHEMA, schemaVersion: 1, installationAuthorityId: v.installationAuthorityId, revision: v.revision,
    nextSequence: v.nextSequence, receipts: Object.freeze(receipts),
  });
}

// ---- the receipt store port ----------------------------------------------------------------

export type ReceiptStoreError =
  | 'owner-busy' | 'owner-stale' | 'invalid-payload' | 'receipt-store-missing' | 'receipt-store-corrupt' | 'receipt-store-unreadable'
  | 'receipt-version-unsupported' | 'permission-denied' | 'revision-conflict' | 'receipt-write-failed' | 'receipt-verification-failed';
const STORE_ERRORS: readonly ReceiptStoreError[] = [
  'owner-busy', 'owner-stale', 'invalid-payload', 'receipt-store-missing', 'receipt-store-corrupt', 'receipt-store-unreadable',
  'receipt-version-unsupported', 'permission-denied', 'revision-conflict', 'receipt-write-failed', 'receipt-verification-failed',
];
const RETRYABLE_STORE_ERRORS: ReadonlySet<string> = new Set(['owner-busy', 'permission-denied', 'revision-conflict', 'receipt-write-failed', 'receipt-verification-failed']);

export type StoreFailure = { ok: false; error: ReceiptStoreError; retryable: boolean };
export type OwnerAnswer = { ok: true; installationAuthorityId: string; envelope: MaintenanceReceiptEnvelope } | StoreFailure;
export type CommitAnswer = { ok: true; envelope: MaintenanceReceiptEnvelope } | StoreFailure;
export type ReleaseAnswer = { ok: true } | StoreFailure;

export interface MaintenanceOperationNativePort {
  acquireOwner(runtimeEpoch: string): Promise<OwnerAnswer>;
  readReceipts(runtimeEpoch: string): Promise<OwnerAnswer>;
  commitReceipts(runtimeEpoch: string, baseRevision: number, envelope: MaintenanceReceiptEnvelope): Promise<CommitAnswer>;
  releaseOwner(runtimeEpoch: string): Promise<ReleaseAnswer>;
}

export type NativeCall = (command: string, args: Record<string, unknown>) => Promise<unknown>;

const storeFailure = (e: unknown): StoreFailure => {
  const text = nativeErrorText(e);
  const error = STORE_ERRORS.find((c) => text === c) ?? STORE_ERRORS.find((c) => text.includes(c)) ?? 'receipt-store-unreadable';
  return { ok: false, error, retryable: RETRYABLE_STORE_ERRORS.has(error) };
};
const invalidPayload: StoreFailure = { ok: false, error: 'invalid-payload', retryable: false };

function decodeOwnerAnswer(v: unknown): OwnerAnswer {
  if (!exactKeys(v, ['status', 'installationAuthorityId', 'envelope']) || v.status !== 'acquired') return invalidPayload;
  const envelope = decodeMaintenanceReceiptEnvelope(v.envelope);
  if (!envelope || !isMaintenanceUuid(v.installationAuthorityId) || envelope.installationAuthorityId !== v.installationAuthorityId) return invalidPayload;
  return { ok: true, installationAuthorityId: v.installationAuthorityId, envelope };
}

export function createMaintenanceReceiptStorePort(call: NativeCall = (c, a) => invoke(c as never, a as never)): MaintenanceOperationNativePort {
  const owner = async (command: string, runtimeEpoch: string): Promise<OwnerAnswer> => {
    let answer: unknown;
    try {
      answer = await call(command, { runtimeEpoch });
    } catch (e) {
      return storeFailure(e);
    }
    return decodeOwnerAnswer(answer);
  };
  return {
    acquireOwner: (epoch) => owner('settings_maintenance_acquire_owner', epoch),
    readReceipts: (epoch) => owner('settings_maintenance_read_receipts', epoch),
    async commitReceipts(runtimeEpoch, baseRevision, envelope) {
      let answer: unknown;
      try {
        answer = await call('settings_maintenance_commit_receipts', { runtimeEpoch, baseRevision, envelope: deepFreeze(structuredClone(envelope)) });
      } catch (e) {
        return storeFailure(e);
      }
      const decoded = decodeMaintenanceReceiptEnvelope(answer);
      return decoded ? { ok: true, envelope: decoded } : invalidPayload;
    },
    async releaseOwner(runtimeEpoch) {
      try {
        await call('settings_maintenance_release_owner', { runtimeEpoch });
        return { ok: true };
      } catch (e) {
        return nativeErrorText(e).includes('owner-stale')
          ? { ok: false, error: 'owner-stale', retryable: false }
          : { ok: false, error: 'receipt-write-failed', retryable: true };
      }
    },
  };
}
