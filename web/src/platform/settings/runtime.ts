// The in-memory settings runtime: loads every storage-backed setting of its
// platform through the adapters, writes with an optimistic "saving" state and
// announces each change as a revisioned, frozen event.
import type { AdapterErrorCode, SettingsCommandBinder, SettingsStorageAdapter } from './adapters';
import {
  isStorageBacked, resolveSettingScope, type SettingDefinition, type SettingScope, type SettingsContext, type SettingsRegistry,
} from './definitions';
import {
  OPERATIONAL_STATUSES, createSettingsSnapshot, valueProjection, type SettingErrorCode, type SettingProjection,
  type SettingRuntimeState, type SettingsRuntimeStatus, type SettingsSnapshot,
} from './snapshot';
import { createImmutableSettingValue, deepFreeze, isolateSettingValue, type SettingValue } from './values';
import { SAVE_FAILED_MESSAGE } from './messages';

export type SettingsRuntimeEvent =
  | { readonly type: 'status-changed'; readonly baseRevision: number; readonly revision: number; readonly status: SettingsRuntimeStatus }
  | { readonly type: 'snapshot-replaced'; readonly snapshot: SettingsSnapshot }
  | {
      readonly type: 'settings-changed'; readonly baseRevision: number; readonly revision: number; readonly changedIds: readonly string[];
      readonly scope: SettingScope; readonly accountId?: string; readonly vaultId?: string;
    };

export type SettingWriteResult =
  | { ok: true; id: string; revision: number; state: SettingRuntimeState }
  | { ok: false; id: string; code: SettingErrorCode; message: string; retryable: boolean };

export { SAVE_FAILED_MESSAGE };

export class MemorySettingsRuntimeViolation extends Error {
  constructor(readonly issues: readonly string[]) {
    super(`Invalid memory settings runtime: ${issues.join(', ')}`);
    this.name = 'MemorySettingsRuntimeViolation';
  }
}

export class MemorySettingsRuntimeOperationError extends Error {
  constructor(readonly code: string, message: string) {
    super(message);
    this.name = 'MemorySettingsRuntimeOperationError';
  }
}

const SOURCE_BY_SCOPE: Record<SettingScope, SettingRuntimeState['source']> = {
  device: 'device', vault: 'vault', account: 'account-cache', session: 'session',
};
const KEPT_READ_CODES: ReadonlySet<AdapterErrorCode> = new Set([
  'adapter-unavailable', 'invalid-context', 'permission-denied', 'storage-full', 'corrupt-data', 'version-unsupported',
]);
const RETRYABLE: ReadonlySet<SettingErrorCode> = new Set(['adapter-unavailable', 'write-failed', 'runtime-not-ready']);

export interface MemorySettingsRuntimeOptions {
  registry: SettingsRegistry;
  adapters: readonly SettingsStorageAdapter[];
  context: SettingsContext;
  schemaVersion?: number;
  onListenerError?: (error: unknown) => void;
  commandBinder?: SettingsCommandBinder;
}

interface Loaded {
  values: Record<string, SettingProjection>;
  states: Record<string, SettingRuntimeState>;
  degraded: boolean;
}

export interface SettingsReader {
  getSnapshot(): SettingsSnapshot;
  subscribe(listener: (event: SettingsRuntimeEvent) => void): () => void;
  setPreference(id: string, value: unknown): Promise<SettingWriteResult>;
}

export class MemorySettingsRuntime implements SettingsReader {
  private readonly registry: SettingsRegistry;
  private readonly adapters = new Map<string, SettingsStorageAdapter>();
  private readonly onListenerError?: (error: unknown) => void;
  private readonly binder?: SettingsCommandBinder;
  private snapshot: SettingsSnapshot;
  private listeners: ((e: SettingsRuntimeEvent) => void)[] = [];
  private chain: Promise<unknown> = Promise.resolve();

  constructor(o: MemorySettingsRuntimeOptions) {
    const issues: string[] = [];
    const version = o.schemaVersion ?? 1;
    if (!Number.isInteger(version) || version < 1) issues.push('invalid-schema-version');
    if (typeof o.context?.deviceId !== 'string' || o.context.deviceId.trim() === '') issues.push('invalid-device-context');
    for (const a of o.adapters) {
      if (typeof a.id !== 'string' || a.id.trim() === '') issues.push('invalid-adapter-id');
      else if (this.adapters.has(a.id)) issues.push(`duplicate-adapter:${a.id}`);
      else this.adapters.set(a.id, a);
    }
    if (issues.length > 0) throw new MemorySettingsRuntimeViolation(issues);
    this.registry = o.registry;
    this.onListenerError = o.onListenerError;
    this.binder = o.commandBinder;
    this.snapshot = this.make({ schemaVersion: version, revision: 0, status: 'cold', context: { ...o.context }, values: {}, states: {} });
  }

  getSnapshot(): SettingsSnapshot {
    return this.snapshot;
  }

  subscribe(listener: (event: SettingsRuntimeEvent) => void): () => void {
    this.listeners.push(listener);
    return () => {
      this.listeners = this.listeners.filter((l) => l !== listener);
    };
  }

  initialize(): Promise<void> {
    return this.queue(async () => {
      this.publishStatus('bootstrapping');
      const loaded = await this.load(this.snapshot.context);
      this.replace(loaded.values, loaded.states, loaded.degraded ? 'degraded' : 'ready');
    });
  }

  // Loads every setting under the new context. With `changedScopesOnly`, the values
  // of scopes whose namespace the new context leaves as it was are kept (a Vault
  // switch reads only the Vault's settings); the rest load as usual.
  switchContext(context: SettingsContext, options: { changedScopesOnly?: boolean } = {}): Promise<void> {
    if (!this.operational()) return Promise.reject(notReady('switch-context'));
    return this.queue(async () => {
      const changed = options.changedScopesOnly ? changedScopes(this.snapshot.context, context) : undefined;
      if (!changed) {
        const loaded = await this.load(context);
        this.replace(loaded.values, loaded.states, loaded.degraded ? 'degraded' : 'ready', context, true);
        return;
      }
      const loaded = await this.load(context, changed);
      const values = { ...this.snapshot.values };
      const states = { ...this.snapshot.states };
      for (const d of this.registry.list()) {
        if (!changed.has(d.scope)) continue;
        delete values[d.id];
        delete states[d.id];
      }
      Object.assign(values, loaded.values);
      Object.assign(states, loaded.states);
      const anyError = Object.values(states).some((s) => s.saveState === 'error');
      this.replace(values, states, loaded.degraded || anyError ? 'degraded' : 'ready', context, true);
    });
  }

  refresh(scope?: SettingScope): Promise<void> {
    if (!this.operational()) return Promise.reject(notReady('refresh'));
    return this.queue(async () => {
      const loaded = await this.load(this.snapshot.context, scope === undefined ? undefined : new Set([scope]));
      let values = loaded.values;
      let states = loaded.states;
      if (scope !== undefined) {
        values = { ...this.snapshot.values };
        states = { ...this.snapshot.states };
        for (const d of this.registry.list()) {
          if (d.scope !== scope) continue;
          delete values[d.id];
          delete states[d.id];
        }
        Object.assign(values, loaded.values);
        Object.assign(states, loaded.states);
      }
      const anyError = Object.values(states).some((s) => s.saveState === 'error');
      this.replace(values, states, loaded.degraded || anyError ? 'degraded' : 'ready');
    });
  }

  setPreference(id: string, value: unknown): Promise<SettingWriteResult> {
    return this.queue(() => this.write(id, value, ['preference', 'platform-override']));
  }

  setResourcePointer(id: string, value: unknown): Promise<SettingWriteResult> {
    return this.queue(() => this.write(id, value, ['resource-pointer']));
  }

  async executeCommand(id: string, input: unknown): Promise<SettingValue> {
    if (!this.operational()) throw notReady('execute-command');
    const d = this.registry.get(id);
    if (!d || d.kind !== 'command') throw new MemorySettingsRuntimeOperationError('unknown-setting', `Unknown settings command: ${id}`);
    const context = this.snapshot.context;
    if (!d.platforms.includes(context.platform) || !resolveSettingScope(d, context).ok) {
      throw new MemorySettingsRuntimeOperationError('invalid-context', `Settings command is unavailable in this context: ${id}`);
    }
    let admitted: SettingValue | undefined = isolateSettingValue(input);
    if (admitted !== undefined && d.validate) {
      try {
        admitted = isolateSettingValue(d.validate(admitted));
      } catch {
        admitted = undefined;
      }
    }
    if (admitted === undefined) throw new MemorySettingsRuntimeOperationError('invalid-value', `Invalid settings command input: ${id}`);
    if (!this.binder) throw new MemorySettingsRuntimeOperationError('adapter-unavailable', `Settings command is not bound in memory runtime: ${id}`);
    const result = await this.binder.execute({ definition: d, context: deepFreeze({ ...context }), input: admitted });
    return createImmutableSettingValue(result);
  }

  // ---- internals -------------------------------------------------------------

  private queue<T>(op: () => Promise<T>): Promise<T> {
    const run = this.chain.then(op, op);
    this.chain = run.catch(() => undefined);
    return run;
  }

  private operational(): boolean {
    return OPERATIONAL_STATUSES.has(this.snapshot.status);
  }

  private make(s: SettingsSnapshot): SettingsSnapshot {
    return createSettingsSnapshot(s, this.registry.resolveDefinition);
  }

  private emit(event: SettingsRuntimeEvent): void {
    const frozen = deepFreeze(event);
    for (const l of [...this.listeners]) {
      try {
        l(frozen);
      } catch (e) {
        try {
          this.onListenerError?.(e);
        } catch {
          // a failing error handler must not stop the other listeners
        }
      }
    }
  }

  private publishStatus(status: SettingsRuntimeStatus): void {
    const base = this.snapshot.revision;
    this.snapshot = this.make({ ...this.snapshot, revision: base + 1, status });
    this.emit({ type: 'status-changed', baseRevision: base, revision: base + 1, status });
  }

  private replace(
    values: Record<string, SettingProjection>, states: Record<string, SettingRuntimeState>, status: SettingsRuntimeStatus,
    context = this.snapshot.context, announce = true,
  ): void {
    this.snapshot = this.make({ ...this.snapshot, context: { ...context }, revision: this.snapshot.revision + 1, status, values, states });
    if (announce) this.emit({ type: 'snapshot-replaced', snapshot: this.snapshot });
  }

  private patch(d: SettingDefinition, projection: SettingProjection | undefined, state: SettingRuntimeState): number {
    const base = this.snapshot.revision;
    const values = { ...this.snapshot.values };
    if (projection === undefined) delete values[d.id];
    else values[d.id] = projection;
    this.snapshot = this.make({ ...this.snapshot, revision: base + 1, values, states: { ...this.snapshot.states, [d.id]: state } });
    const c = this.snapshot.context;
    const ids: { accountId?: string; vaultId?: string } = {};
    if (d.scope === 'account' && c.accountId) ids.accountId = c.accountId;
    if (d.scope === 'vault' && c.vaultId) ids.vaultId = c.vaultId;
    this.emit({ type: 'settings-changed', baseRevision: base, revision: base + 1, changedIds: [d.id], scope: d.scope, ...ids });
    return base + 1;
  }

  private async load(context: SettingsContext, scopes?: ReadonlySet<SettingScope>): Promise<Loaded> {
    const out: Loaded = { values: {}, states: {}, degraded: false };
    const fallback = (d: SettingDefinition, state: SettingRuntimeState) => {
      if (d.defaultValue !== undefined) out.values[d.id] = valueProjection(d.kind, d.sensitivity, d.defaultValue);
      out.states[d.id] = state;
      if (state.saveState === 'error') out.degraded = true;
    };
    const definitions = this.registry.list(context.platform).filter((d) => isStorageBacked(d) && (scopes === undefined || scopes.has(d.scope)));
    // The reads are independent: they go out together and are taken in definition order.
    const reads = await Promise.all(definitions.map(async (d) => {
      const adapter = this.adapters.get(d.storageAdapter!);
      if (!adapter || d.scope === 'session') return undefined;
      try {
        return await adapter.read({ definition: d, context });
      } catch {
        return { ok: false as const, error: { code: 'read-failed' as const, message: 'The setting could not be read.', retryable: true } };
      }
    }));
    for (const [i, d] of definitions.entries()) {
      const read = reads[i];
      if (!read) {
        fallback(d, { source: 'default', saveState: 'error', errorCode: 'adapter-unavailable' });
        continue;
      }
      if (!read.ok) {
        const code = KEPT_READ_CODES.has(read.error.code) ? (read.error.code as SettingErrorCode) : 'read-failed';
        fallback(d, { source: 'default', saveState: 'error', errorCode: code });
        continue;
      }
      if (read.value.status === 'missing') {
        fallback(d, { source: 'default', saveState: 'idle' });
        continue;
      }
      const admitted = admit(d, read.value.value);
      if (admitted === undefined) {
        fallback(d, { source: 'default', saveState: 'error', errorCode: 'invalid-value' });
        continue;
      }
      out.values[d.id] = valueProjection(d.kind, d.sensitivity, admitted);
      out.states[d.id] = { source: SOURCE_BY_SCOPE[d.scope], saveState: 'idle' };
    }
    return out;
  }

  private async write(id: string, value: unknown, kinds: readonly string[]): Promise<SettingWriteResult> {
    const fail = (code: SettingErrorCode, retryable = RETRYABLE.has(code)): SettingWriteResult =>
      ({ ok: false, id, code, message: SAVE_FAILED_MESSAGE, retryable });
    if (!this.operational()) return fail('runtime-not-ready');
    const d = this.registry.get(id);
    if (!d) return fail('unknown-setting');
    const context = this.snapshot.context;
    if (!d.platforms.includes(context.platform)) return fail('invalid-context', false);
    if (!kinds.includes(d.kind)) return fail('invalid-value');
    if (!isStorageBacked(d)) return fail('adapter-unavailable');
    const scope = resolveSettingScope(d, context);
    if (!scope.ok) return fail(scope.code);
    const adapter = this.adapters.get(d.storageAdapter!);
    if (!adapter || d.scope === 'session') return fail('adapter-unavailable');
    const admitted = admit(d, value);
    if (admitted === undefined) return fail('invalid-value');

    const previous = this.snapshot.values[id];
    const previousState = this.snapshot.states[id];
    const source = SOURCE_BY_SCOPE[d.scope];
    this.patch(d, valueProjection(d.kind, d.sensitivity, admitted), { source, saveState: 'saving' });
    let result;
    try {
      result = await adapter.write({ definition: d, context, value: admitted });
    } catch {
      result = { ok: false as const, error: { code: 'write-failed' as const, message: SAVE_FAILED_MESSAGE, retryable: true } };
    }
    if (!result.ok) {
      const kept = KEPT_READ_CODES.has(result.error.code) || result.error.code === 'write-failed' || result.error.code === 'remove-failed';
      const stateCode: SettingErrorCode = kept && result.error.code !== 'remove-failed' ? (result.error.code as SettingErrorCode) : 'write-failed';
      this.patch(d, previous, { source: previousState?.source ?? source, saveState: 'error', errorCode: stateCode });
      const code: SettingErrorCode = result.error.code === 'adapter-unavailable' || result.error.code === 'invalid-context' ? result.error.code : 'write-failed';
      return fail(code, result.error.retryable);
    }
    const state: SettingRuntimeState = { source, saveState: d.syncPolicy === 'account-sync' ? 'pending-sync' : 'idle' };
    const revision = this.patch(d, this.snapshot.values[id], state);
    return { ok: true, id, revision, state };
  }
}

// The scopes whose storage namespace differs between two contexts; undefined when
// the platform differs (then every setting must load again).
function changedScopes(from: SettingsContext, to: SettingsContext): Set<SettingScope> | undefined {
  if (from.platform !== to.platform) return undefined;
  const out = new Set<SettingScope>();
  if (from.deviceId !== to.deviceId) out.add('device');
  if (from.vaultId !== to.vaultId) out.add('vault');
  if (from.accountId !== to.accountId) out.add('account');
  if (from.sessionId !== to.sessionId) out.add('session');
  return out;
}

function notReady(operation: string): MemorySettingsRuntimeOperationError {
  return new MemorySettingsRuntimeOperationError('runtime-not-ready', `Settings runtime is not ready for ${operation}.`);
}

// The candidate through the definition's validator, as an immutable value; undefined when refused.
function admit(d: SettingDefinition, candidate: unknown): SettingValue | undefined {
  const first = isolateSettingValue(candidate);
  if (first === undefined) return undefined;
  if (!d.validate) return first;
  try {
    return isolateSettingValue(d.validate(first));
  } catch {
    return undefined;
  }
}
