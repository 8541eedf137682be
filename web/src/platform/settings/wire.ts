// The settings snapshot as it crosses a session: the snapshot decoder, the wire
// envelope and event decoders, and how a delta is applied to a held snapshot.
// Everything that arrives is checked against its exact key set and refused
// otherwise; a snapshot that fails decoding is never handed on.
import type { DefinitionResolver, SettingScope, SettingsContext } from './definitions';
import { isSettingsTransportIdentifier } from './document';
import {
  SAVE_STATES, SETTINGS_RUNTIME_STATUSES, SETTING_ERROR_CODES, SETTING_SOURCES, createSettingsSnapshot,
  inspectSettingsSnapshotContract, type SettingProjection, type SettingRuntimeState, type SettingsRuntimeStatus,
  type SettingsSnapshot,
} from './snapshot';
import { deepFreeze, isPlainRecord, settingValuesEqual } from './values';

export interface SettingsDecodeIssue {
  readonly code: string;
  readonly field: string;
  readonly id?: string;
}

export type SnapshotDecodeResult = { ok: true; value: SettingsSnapshot } | { ok: false; issues: readonly SettingsDecodeIssue[] };
export type WireDecodeResult<T> = { ok: true; value: T } | { ok: false; issue: SettingsDecodeIssue };

export const SETTINGS_WINDOW_KINDS = ['main', 'prism', 'editor', 'audio'] as const;
export type SettingsWindowKind = (typeof SETTINGS_WINDOW_KINDS)[number];

const SNAPSHOT_KEYS = ['schemaVersion', 'revision', 'status', 'context', 'values', 'states'];
const CONTEXT_KEYS = ['platform', 'deviceId', 'accountId', 'vaultId', 'sessionId'];
const CONTEXT_IDS = ['deviceId', 'accountId', 'vaultId', 'sessionId'] as const;
const PLATFORMS = ['macos', 'windows', 'ios'];
const SCOPES: readonly SettingScope[] = ['device', 'vault', 'account', 'session'];

const keysAmong = (o: Record<string, unknown>, allowed: readonly string[]) => Object.keys(o).every((k) => allowed.includes(k));
const keysExactly = (o: Record<string, unknown>, keys: readonly string[]) =>
  Object.keys(o).length === keys.length && keysAmong(o, keys);
const wholeFrom = (v: unknown, lo: number) => Number.isInteger(v) && (v as number) >= lo;
const filled = (v: unknown) => typeof v === 'string' && v.trim() !== '';

function isRuntimeState(v: unknown): v is SettingRuntimeState {
  if (!isPlainRecord(v) || !keysAmong(v, ['source', 'saveState', 'errorCode'])) return false;
  if (!(SETTING_SOURCES as readonly unknown[]).includes(v.source) || !(SAVE_STATES as readonly unknown[]).includes(v.saveState)) return false;
  return v.errorCode === undefined ? !('errorCode' in v) : (SETTING_ERROR_CODES as readonly unknown[]).includes(v.errorCode);
}

function isContext(v: unknown): v is SettingsContext {
  if (!isPlainRecord(v) || !keysAmong(v, CONTEXT_KEYS) || !PLATFORMS.includes(v.platform as string) || !filled(v.deviceId)) return false;
  return (['accountId', 'vaultId', 'sessionId'] as const).every((k) => !(k in v) || filled(v[k]));
}

// Checks a snapshot read from storage or another window; success carries a frozen copy.
export function decodeSettingsSnapshot(value: unknown, resolve: DefinitionResolver, expectedSchemaVersion = 1): SnapshotDecodeResult {
  if (!isPlainRecord(value) || !keysAmong(value, SNAPSHOT_KEYS)) {
    return { ok: false, issues: [{ code: 'invalid-envelope', field: 'snapshot' }] };
  }
  const issues: SettingsDecodeIssue[] = [];
  const add = (code: string, field: string, id?: string) => issues.push(id === undefined ? { code, field } : { code, field, id });
  if (!wholeFrom(expectedSchemaVersion, 1)) add('invalid-schema-version', 'expectedSchemaVersion');
  if (!wholeFrom(value.schemaVersion, 1)) add('invalid-schema-version', 'schemaVersion');
  else if (wholeFrom(expectedSchemaVersion, 1) && value.schemaVersion !== expectedSchemaVersion) add('unsupported-schema-version', 'schemaVersion');
  if (!wholeFrom(value.revision, 0)) add('invalid-revision', 'revision');
  if (!(SETTINGS_RUNTIME_STATUSES as readonly unknown[]).includes(value.status)) add('invalid-status', 'status');
  if (!isContext(value.context)) add('invalid-context', 'context');
  const values = isPlainRecord(value.values) ? value.values : undefined;
  const states = isPlainRecord(value.states) ? value.states : undefined;
  if (!values) add('invalid-values-container', 'values');
  if (!states) add('invalid-states-container', 'states');
  if (states) {
    for (const [id, s] of Object.entries(states)) {
      if (!isRuntimeState(s)) {
        add('invalid-runtime-state', `states.${id}`, id);
      } else if ((s.saveState === 'error') !== (s.errorCode !== undefined)) {
        add('runtime-state-error-mismatch', `states.${id}`, id);
      }
      if (!resolve(id)) add('unknown-setting', `states.${id}`, id);
    }
  }
  if (values && states) {
    for (const id of Object.keys(values)) if (!Object.prototype.hasOwnProperty.call(states, id)) add('snapshot-key-mismatch', 'values/states', id);
  }
  if (issues.length === 0) {
    for (const i of inspectSettingsSnapshotContract(value as unknown as SettingsSnapshot, resolve)) add(i.code, `values.${i.id}`, i.id);
  }
  if (issues.length > 0) return { ok: false, issues };
  try {
    return { ok: true, value: createSettingsSnapshot(value as unknown as SettingsSnapshot, resolve) };
  } catch {
    return { ok: false, issues: [{ code: 'invalid-envelope', field: 'snapshot' }] };
  }
}

// A snapshot that may cross a session: decodable, with plain ids only, and every
// public value a value its definition would itself produce.
export function decodeWireSnapshot(value: unknown, resolve: DefinitionResolver, expectedSchemaVersion = 1): WireDecodeResult<SettingsSnapshot> {
  const bad = { ok: false as const, issue: { code: 'invalid-snapshot', field: 'snapshot' } };
  const decoded = decodeSettingsSnapshot(value, resolve, expectedSchemaVersion);
  if (!decoded.ok) return bad;
  const s = decoded.value;
  if (!hasTransportContext(s.context)) return bad;
  for (const [id, p] of Object.entries(s.values)) {
    if (p.type !== 'value') continue;
    const d = resolve(id);
    if (!d?.validate) continue;
    try {
      if (!settingValuesEqual(d.validate(p.value), p.value)) return bad;
    } catch {
      return bad;
    }
  }
  return { ok: true, value: s };
}

export function hasTransportContext(c: SettingsContext): boolean {
  return CONTEXT_IDS.every((k) => c[k] === undefined || isSettingsTransportIdentifier(c[k]));
}

// ---- the wire envelope and events ------------------------------------------------

export interface SettingsCoordinatorSnapshotEnvelope {
  readonly streamId: string;
  readonly snapshot: SettingsSnapshot;
}

export type SettingsCoordinatorEvent =
  | { readonly type: 'snapshot-replaced'; readonly streamId: string; readonly snapshot: SettingsSnapshot }
  | { readonly type: 'status-delta'; readonly streamId: string; readonly baseRevision: number; readonly revision: number; readonly status: SettingsRuntimeStatus }
  | {
      readonly type: 'settings-delta'; readonly streamId: string; readonly baseRevision: number; readonly revision: number;
      readonly changedIds: readonly string[];
      readonly values: { readonly [id: string]: SettingProjection | null };
      readonly states: { readonly [id: string]: SettingRuntimeState | null };
      readonly scope: SettingScope; readonly accountId?: string; readonly vaultId?: string;
    };

const issue = (code: string, field: string) => ({ ok: false as const, issue: { code, field } });

export function decodeSettingsCoordinatorSnapshotEnvelope(
  value: unknown, resolve: DefinitionResolver, expectedSchemaVersion = 1,
): WireDecodeResult<SettingsCoordinatorSnapshotEnvelope> {
  try {
    if (!isPlainRecord(value) || !keysExactly(value, ['streamId', 'snapshot'])) return issue('invalid-envelope', 'envelope');
    if (!isSettingsTransportIdentifier(value.streamId)) return issue('invalid-stream-id', 'streamId');
    const s = decodeWireSnapshot(value.snapshot, resolve, expectedSchemaVersion);
    if (!s.ok) return s;
    return { ok: true, value: Object.freeze({ streamId: value.streamId, snapshot: s.value }) };
  } catch {
    return issue('invalid-envelope', 'envelope');
  }
}

function isProjectionShape(v: unknown): boolean {
  if (!isPlainRecord(v)) return false;
  return keysExactly(v, ['type', 'kind', 'sensitivity', 'value']) || keysExactly(v, ['type', 'kind', 'sensitivity', 'availability']);
}

export function decodeSettingsCoordinatorEvent(
  value: unknown, resolve: DefinitionResolver, expectedSchemaVersion = 1,
): WireDecodeResult<SettingsCoordinatorEvent> {
  try {
    return decodeEvent(value, resolve, expectedSchemaVersion);
  } catch {
    return issue('invalid-envelope', 'event');
  }
}

function decodeEvent(value: unknown, resolve: DefinitionResolver, expectedSchemaVersion: number): WireDecodeResult<SettingsCoordinatorEvent> {
  if (!isPlainRecord(value)) return issue('invalid-envelope', 'event');
  const type = value.type;
  if (type !== 'snapshot-replaced' && type !== 'status-delta' && type !== 'settings-delta') return issue('invalid-event-type', 'type');
  if (!isSettingsTransportIdentifier(value.streamId)) return issue('invalid-stream-id', 'streamId');
  if (type === 'snapshot-replaced') {
    if (!keysExactly(value, ['type', 'streamId', 'snapshot'])) return issue('invalid-envelope', 'event');
    const s = decodeWireSnapshot(value.snapshot, resolve, expectedSchemaVersion);
    if (!s.ok) return s;
    return { ok: true, value: deepFreeze({ type, streamId: value.streamId, snapshot: s.value }) };
  }
  if (!wholeFrom(value.baseRevision, 0) || value.revision !== (value.baseRevision as number) + 1) return issue('invalid-revision', 'revision');
  const base = { streamId: value.streamId, baseRevision: value.baseRevision as number, revision: value.revision as number };
  if (type === 'status-delta') {
    if (!keysExactly(value, ['type', 'streamId', 'baseRevision', 'revision', 'status'])) return issue('invalid-envelope', 'event');
    if (!(SETTINGS_RUNTIME_STATUSES as readonly unknown[]).includes(value.status)) return issue('invalid-status', 'status');
    return { ok: true, value: deepFreeze({ type, ...base, status: value.status as SettingsRuntimeStatus }) };
  }
  const required = ['type', 'streamId', 'baseRevision', 'revision', 'changedIds', 'values', 'states', 'scope'];
  if (!required.every((k) => k in value) || !keysAmong(value, [...required, 'accountId', 'vaultId'])) return issue('invalid-envelope', 'event');
  const ids = value.changedIds;
  if (!Array.isArray(ids) || ids.length === 0 || !ids.every((id) => typeof id === 'string' && resolve(id) !== undefined) ||
      new Set(ids).size !== ids.length) {
    return issue('invalid-changed-ids', 'changedIds');
  }
  const { values, states } = value;
  if (!isPlainRecord(values) || !isPlainRecord(states) || !keysExactly(values, ids) || !keysExactly(states, ids)) return issue('invalid-patch', 'values');
  for (const id of ids as string[]) {
    if (values[id] !== null && !isProjectionShape(values[id])) return issue('invalid-patch', `values.${id}`);
    if (states[id] !== null && !isRuntimeState(states[id])) return issue('invalid-patch', `states.${id}`);
    const st = states[id] as SettingRuntimeState | null;
    if (st && (st.saveState === 'error') !== (st.errorCode !== undefined)) return issue('invalid-patch', `states.${id}`);
  }
  const scope = value.scope as SettingScope;
  if (!SCOPES.includes(scope)) return issue('invalid-scope', 'scope');
  const hasAccount = 'accountId' in value;
  const hasVault = 'vaultId' in value;
  const idOk = (v: unknown) => isSettingsTransportIdentifier(v);
  const scopeIdsOk =
    scope === 'vault' ? hasVault && !hasAccount && idOk(value.vaultId)
      : scope === 'account' ? hasAccount && !hasVault && idOk(value.accountId)
        : !hasAccount && !hasVault;
  if (!scopeIdsOk) return issue('invalid-context-id', scope === 'account' ? 'accountId' : 'vaultId');
  return {
    ok: true,
    value: deepFreeze({
      type, ...base, changedIds: [...ids] as string[], values: structuredClone(values) as never, states: structuredClone(states) as never, scope,
      ...(hasAccount ? { accountId: value.accountId as string } : {}), ...(hasVault ? { vaultId: value.vaultId as string } : {}),
    }),
  };
}

// The held snapshot with one decoded event applied; the result is decoded again.
export function applySettingsCoordinatorEvent(
  snapshot: SettingsSnapshot, event: SettingsCoordinatorEvent, resolve: DefinitionResolver,
): WireDecodeResult<SettingsSnapshot> {
  if (event.type === 'snapshot-replaced') return { ok: true, value: event.snapshot };
  if (event.baseRevision !== snapshot.revision) return issue('invalid-revision', 'baseRevision');
  let next: Record<string, unknown>;
  if (event.type === 'status-delta') {
    next = { ...snapshot, revision: event.revision, status: event.status };
  } else {
    for (const id of event.changedIds) if (resolve(id)?.scope !== event.scope) return issue('invalid-patch', 'changedIds');
    if (event.scope === 'vault' && event.vaultId !== snapshot.context.vaultId) return issue('invalid-patch', 'vaultId');
    if (event.scope === 'account' && event.accountId !== snapshot.context.accountId) return issue('invalid-patch', 'accountId');
    const values: Record<string, unknown> = { ...snapshot.values };
    const states: Record<string, unknown> = { ...snapshot.states };
    for (const id of event.changedIds) {
      if (event.values[id] === null) delete values[id];
      else values[id] = event.values[id];
      if (event.states[id] === null) delete states[id];
      else states[id] = event.states[id];
    }
    next = { ...snapshot, revision: event.revision, values, states };
  }
  const decoded = decodeWireSnapshot(next, resolve, snapshot.schemaVersion);
  return decoded.ok ? decoded : issue('invalid-patch', 'snapshot');
}

// ---- diagnostics -------------------------------------------------------------------

export const DIAGNOSTIC_MESSAGES = Object.freeze({
  'listener-failed': 'A settings listener failed.',
  'event-recovery-failed': 'A settings event could not be recovered.',
  'authority-snapshot-rejected': 'The authoritative settings snapshot was rejected.',
} as const);
export type SettingsCoordinationDiagnosticCode = keyof typeof DIAGNOSTIC_MESSAGES;
export interface SettingsCoordinationDiagnostic {
  readonly code: SettingsCoordinationDiagnosticCode;
  readonly message: string;
}

export function createSettingsCoordinationDiagnostic(code: SettingsCoordinationDiagnosticCode): SettingsCoordinationDiagnostic {
  return Object.freeze({ code, message: DIAGNOSTIC_MESSAGES[code] });
}
