// Settings snapshots: the revisioned, deep-frozen picture of every setting a
// runtime holds, and the contract each projection must meet.
import { isSecretDefinition, type DefinitionResolver, type SettingKind, type SettingsContext } from './definitions';
import { deepFreeze, inspectSettingValueContract, isPlainRecord, type SettingValue } from './values';

export const SETTINGS_RUNTIME_STATUSES = ['cold', 'bootstrapping', 'ready', 'ready-offline', 'degraded', 'recovery-required'] as const;
export type SettingsRuntimeStatus = (typeof SETTINGS_RUNTIME_STATUSES)[number];
export const OPERATIONAL_STATUSES: ReadonlySet<SettingsRuntimeStatus> = new Set(['ready', 'ready-offline', 'degraded']);

export const SETTING_SOURCES = ['default', 'device', 'vault', 'account-cache', 'account-remote', 'session'] as const;
export const SAVE_STATES = ['idle', 'saving', 'pending-sync', 'error'] as const;
export const SETTING_ERROR_CODES = [
  'unknown-setting', 'invalid-value', 'invalid-context', 'scope-unavailable', 'adapter-unavailable', 'write-failed',
  'revision-conflict', 'runtime-not-ready', 'read-failed', 'permission-denied', 'storage-full', 'corrupt-data',
  'version-unsupported',
] as const;
export type SettingErrorCode = (typeof SETTING_ERROR_CODES)[number];

export interface SettingRuntimeState {
  readonly source: (typeof SETTING_SOURCES)[number];
  readonly saveState: (typeof SAVE_STATES)[number];
  readonly errorCode?: SettingErrorCode;
}

export type SettingProjection =
  | { readonly type: 'value'; readonly kind: SettingKind; readonly sensitivity: 'normal' | 'secret'; readonly value: SettingValue }
  | { readonly type: 'credential-availability'; readonly kind: 'credential'; readonly sensitivity: 'secret'; readonly availability: 'configured' | 'missing' | 'invalid' | 'checking' };

export interface SettingsSnapshot {
  readonly schemaVersion: number;
  readonly revision: number;
  readonly status: SettingsRuntimeStatus;
  readonly context: SettingsContext;
  readonly values: { readonly [id: string]: SettingProjection };
  readonly states: { readonly [id: string]: SettingRuntimeState };
}

export interface SnapshotIssue {
  readonly code: string;
  readonly id: string;
}

const sameKeys = (o: Record<string, unknown>, keys: string[]) => {
  const k = Object.keys(o).sort();
  return k.length === keys.length && [...keys].sort().every((x, i) => x === k[i]);
};

export function inspectSettingsSnapshotContract(s: SettingsSnapshot, resolve: DefinitionResolver): SnapshotIssue[] {
  const issues: SnapshotIssue[] = [];
  for (const [id, p] of Object.entries(s.values ?? {})) {
    const add = (code: string) => issues.push({ code, id });
    const d = resolve(id);
    if (!d) { add('unknown-setting'); continue; }
    if (!isPlainRecord(p)) { add('invalid-projection'); continue; }
    if (isSecretDefinition(d)) {
      const ok = sameKeys(p, ['type', 'kind', 'sensitivity', 'availability']) && p.type === 'credential-availability' &&
        p.kind === 'credential' && p.sensitivity === 'secret' &&
        ['configured', 'missing', 'invalid', 'checking'].includes(p.availability as string);
      if (!ok) add('secret-projection-required');
      continue;
    }
    if (!sameKeys(p, ['type', 'kind', 'sensitivity', 'value'])) { add('invalid-projection'); continue; }
    if (p.type !== 'value') { add('public-value-projection-required'); continue; }
    if (p.kind !== d.kind) add('projection-kind-mismatch');
    if (inspectSettingValueContract(p.value) !== undefined) add('invalid-projection-value');
    if (p.sensitivity === 'secret' || p.sensitivity !== (d.sensitivity ?? 'normal')) add('projection-sensitivity-mismatch');
  }
  return issues;
}

export class SettingsSnapshotContractViolation extends Error {
  readonly issues: readonly SnapshotIssue[];
  constructor(issues: SnapshotIssue[]) {
    super(`Invalid settings snapshot: ${issues.map((i) => `${i.code}:${i.id}`).join(', ')}`);
    this.name = 'SettingsSnapshotContractViolation';
    this.issues = issues;
  }
}

export function assertSettingsSnapshotContract(s: SettingsSnapshot, resolve: DefinitionResolver): void {
  const issues = inspectSettingsSnapshotContract(s, resolve);
  if (issues.length > 0) throw new SettingsSnapshotContractViolation(issues);
}

export function createSettingsSnapshot(s: SettingsSnapshot, resolve: DefinitionResolver): SettingsSnapshot {
  assertSettingsSnapshotContract(s, resolve);
  const copy = structuredClone(s) as SettingsSnapshot;
  assertSettingsSnapshotContract(copy, resolve);
  return deepFreeze(copy);
}

export function valueProjection(kind: SettingKind, sensitivity: 'normal' | 'secret' | undefined, value: SettingValue): SettingProjection {
  return { type: 'value', kind, sensitivity: sensitivity ?? 'normal', value };
}
