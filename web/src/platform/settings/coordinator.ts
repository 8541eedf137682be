// Serving one settings runtime to window sessions: the coordinator turns the
// runtime's events into revisioned wire events on one stream, and a window
// client keeps a verified copy of the snapshot, applies deltas, and fetches a
// full snapshot whenever a revision does not follow.
import type { DefinitionResolver, SettingScope } from './definitions';
import { isSettingsTransportIdentifier } from './document';
import { SAVE_FAILED_MESSAGE } from './messages';
import type { SettingWriteResult, SettingsRuntimeEvent } from './runtime';
import type { SettingsSnapshot } from './snapshot';
import { deepFreeze, isPlainRecord, isSettingValue, settingValuesEqual, type SettingValue } from './values';
import {
  SETTINGS_WINDOW_KINDS, applySettingsCoordinatorEvent, createSettingsCoordinationDiagnostic, decodeSettingsCoordinatorEvent,
  decodeSettingsCoordinatorSnapshotEnvelope, hasTransportContext, type SettingsCoordinationDiagnostic, type SettingsCoordinatorEvent,
  type SettingsCoordinatorSnapshotEnvelope, type SettingsWindowKind,
} from './wire';

// What the coordinator needs of a runtime (the memory runtime offers it).
export interface CoordinatedSettingsRuntime {
  getSnapshot(): SettingsSnapshot;
  subscribe(listener: (event: SettingsRuntimeEvent) => void): () => void;
  setPreference(id: string, value: unknown): Promise<SettingWriteResult>;
  executeCommand(id: string, input: unknown): Promise<SettingValue>;
  refresh(scope?: SettingScope): Promise<void>;
}

export type SettingsCoordinatorErrorCode =
  | 'invalid-stream-id' | 'invalid-runtime-snapshot' | 'invalid-client' | 'duplicate-client' | 'invalid-payload'
  | 'revision-conflict' | 'coordinator-closed' | 'client-closed';
export class SettingsCoordinatorError extends Error {
  constructor(readonly code: SettingsCoordinatorErrorCode) {
    super(`Settings coordinator failed: ${code}`);
    this.name = 'SettingsCoordinatorError';
  }
}

export interface SettingsClientIdentity {
  readonly clientId: string;
  readonly kind: SettingsWindowKind;
}

export interface SettingsCoordinatorSession {
  readonly identity: SettingsClientIdentity;
  requestSnapshot(): Promise<SettingsCoordinatorSnapshotEnvelope>;
  setPreference(r: { baseRevision: number; id: string; value: unknown }): Promise<SettingWriteResult>;
  executeCommand(r: { baseRevision: number; id: string; input: unknown }): Promise<SettingValue>;
  refresh(r: { baseRevision: number; scope?: SettingScope }): Promise<void>;
  subscribe(listener: (event: unknown) => void): () => void;
  close(): void;
}

function chain() {
  let tail: Promise<unknown> = Promise.resolve();
  return <T>(op: () => Promise<T>): Promise<T> => {
    const run = tail.then(op, op);
    tail = run.catch(() => undefined);
    return run;
  };
}

const report = (handler: ((d: SettingsCoordinationDiagnostic) => void) | undefined, d: SettingsCoordinationDiagnostic) => {
  try {
    handler?.(d);
  } catch {
    // a failing handler changes nothing
  }
};

export interface SettingsCoordinatorOptions {
  runtime: CoordinatedSettingsRuntime;
  streamId: string;
  onListenerError?: (diagnostic: SettingsCoordinationDiagnostic) => void;
}

export class SettingsCoordinator {
  private readonly runtime: CoordinatedSettingsRuntime;
  readonly streamId: string;
  private readonly onListenerError?: (d: SettingsCoordinationDiagnostic) => void;
  private readonly sessions = new Map<string, { listener?: (e: unknown) => void; open: boolean }>();
  private readonly queue = chain();
  private lastPublished: number;
  private closed = false;
  private readonly unsubscribe: () => void;

  constructor(o: SettingsCoordinatorOptions) {
    if (!isSettingsTransportIdentifier(o.streamId)) throw new SettingsCoordinatorError('invalid-stream-id');
    const snapshot = o.runtime.getSnapshot();
    if (!hasTransportContext(snapshot.context)) throw new SettingsCoordinatorError('invalid-runtime-snapshot');
    this.runtime = o.runtime;
    this.streamId = o.streamId;
    this.onListenerError = o.onListenerError;
    this.lastPublished = snapshot.revision;
    this.unsubscribe = o.runtime.subscribe((e) => this.relay(e));
  }

  openSession(identity: unknown): SettingsCoordinatorSession {
    if (this.closed) throw new SettingsCoordinatorError('coordinator-closed');
    if (!isPlainRecord(identity) || Object.keys(identity).sort().join(',') !== 'clientId,kind' ||
        !isSettingsTransportIdentifier(identity.clientId) || !(SETTINGS_WINDOW_KINDS as readonly unknown[]).includes(identity.kind)) {
      throw new SettingsCoordinatorError('invalid-client');
    }
    const clientId = identity.clientId;
    if (this.sessions.get(clientId)?.open) throw new SettingsCoordinatorError('duplicate-client');
    const entry: { listener?: (e: unknown) => void; open: boolean } = { open: true };
    this.sessions.set(clientId, entry);
    const frozenIdentity = Object.freeze({ clientId, kind: identity.kind as SettingsWindowKind });
    const check = () => {
      if (this.closed) throw new SettingsCoordinatorError('coordinator-closed');
      if (!entry.open || this.sessions.get(clientId) !== entry) throw new SettingsCoordinatorError('client-closed');
    };
    const guarded = <T>(op: () => Promise<T>): Promise<T> => {
      try {
        check();
      } catch (e) {
        return Promise.reject(e);
      }
      return op();
    };
    const runtime = this.runtime;
    const stale = (base: number) => base !== runtime.getSnapshot().revision;
    return {
      identity: frozenIdentity,
      requestSnapshot: () => guarded(async () => this.envelope()),
      setPreference: ({ baseRevision, id, value }) => guarded(() => {
        if (!isSettingValue(value)) {
          return Promise.resolve({ ok: false, id, code: 'invalid-value', message: SAVE_FAILED_MESSAGE, retryable: false } as SettingWriteResult);
        }
        return this.queue(async () => {
          check();
          if (stale(baseRevision)) return { ok: false, id, code: 'revision-conflict', message: SAVE_FAILED_MESSAGE, retryable: false };
          return runtime.setPreference(id, value);
        });
      }),
      executeCommand: ({ baseRevision, id, input }) => guarded(() => {
        if (!isSettingValue(input)) return Promise.reject(new SettingsCoordinatorError('invalid-payload'));
        return this.queue(async () => {
          check();
          if (stale(baseRevision)) throw new SettingsCoordinatorError('revision-conflict');
          return runtime.executeCommand(id, input);
        });
      }),
      refresh: ({ baseRevision, scope }) => guarded(() => this.queue(async () => {
        check();
        if (stale(baseRevision)) throw new SettingsCoordinatorError('revision-conflict');
        await runtime.refresh(scope);
      })),
      subscribe: (listener) => {
        check();
        entry.listener = listener;
        return () => {
          if (entry.listener === listener) entry.listener = undefined;
        };
      },
      close: () => {
        entry.open = false;
        entry.listener = undefined;
        if (this.sessions.get(clientId) === entry) this.sessions.delete(clientId);
      },
    };
  }

  close(): void {
    if (this.closed) return;
    this.closed = true;
    this.unsubscribe();
    for (const entry of this.sessions.values()) {
      entry.open = false;
      entry.listener = undefined;
    }
    this.sessions.clear();
  }

  private envelope(): SettingsCoordinatorSnapshotEnvelope {
    return deepFreeze(structuredClone({ streamId: this.streamId, snapshot: this.runtime.getSnapshot() }));
  }

  private relay(e: SettingsRuntimeEvent): void {
    if (this.closed) return;
    const current = this.runtime.getSnapshot();
    if (!hasTransportContext(current.context)) {
      report(this.onListenerError, createSettingsCoordinationDiagnostic('authority-snapshot-rejected'));
      return;
    }
    const streamId = this.streamId;
    let wire: SettingsCoordinatorEvent;
    const follows = e.type !== 'snapshot-replaced' && e.baseRevision === this.lastPublished && e.revision === this.lastPublished + 1 &&
      current.revision === e.revision;
    if (!follows) {
      wire = { type: 'snapshot-replaced', streamId, snapshot: current };
    } else if (e.type === 'status-changed') {
      wire = { type: 'status-delta', streamId, baseRevision: e.baseRevision, revision: e.revision, status: e.status };
    } else {
      const values: Record<string, unknown> = {};
      const states: Record<string, unknown> = {};
      for (const id of e.changedIds) {
        values[id] = current.values[id] ?? null;
        states[id] = current.states[id] ?? null;
      }
      const ids: { accountId?: string; vaultId?: string } = {};
      if (e.scope === 'account' && current.context.accountId) ids.accountId = current.context.accountId;
      if (e.scope === 'vault' && current.context.vaultId) ids.vaultId = current.context.vaultId;
      wire = {
        type: 'settings-delta', streamId, baseRevision: e.baseRevision, revision: e.revision, changedIds: e.changedIds,
        values: values as never, states: states as never, scope: e.scope, ...ids,
      };
    }
    this.lastPublished = current.revision;
    for (const entry of [...this.sessions.values()]) {
      if (!entry.open || !entry.listener) continue;
      try {
        entry.listener(deepFreeze(structuredClone(wire)));
      } catch {
        report(this.onListenerError, createSettingsCoordinationDiagnostic('listener-failed'));
      }
    }
  }
}

// ---- the window client --------------------------------------------------------------

export type SettingsWindowClientErrorCode = 'client-closed' | 'client-not-started' | 'revision-conflict' | 'coordinator-unavailable' | 'invalid-snapshot';
export class SettingsWindowClientError extends Error {
  constructor(readonly code: SettingsWindowClientErrorCode) {
    super(`Settings window client failed: ${code}`);
    this.name = 'SettingsWindowClientError';
  }
}

export interface SettingsWindowRuntimeClientOptions {
  session: SettingsCoordinatorSession;
  resolveDefinition: DefinitionResolver;
  expectedSchemaVersion?: number;
  onEventError?: (diagnostic: SettingsCoordinationDiagnostic) => void;
  onListenerError?: (diagnostic: SettingsCoordinationDiagnostic) => void;
}

export class SettingsWindowRuntimeClient {
  private readonly o: SettingsWindowRuntimeClientOptions;
  private readonly events = chain();
  private readonly calls = chain();
  private listeners: ((e: SettingsRuntimeEvent) => void)[] = [];
  private snapshot?: SettingsSnapshot;
  private streamId?: string;
  private started = false;
  private closed = false;
  private starting?: Promise<SettingsSnapshot>;
  private held?: unknown[];
  private unsubscribe?: () => void;
  private request = 0;

  constructor(o: SettingsWindowRuntimeClientOptions) {
    this.o = o;
  }

  start(): Promise<SettingsSnapshot> {
    if (this.closed) return Promise.reject(new SettingsWindowClientError('client-closed'));
    if (this.started) return Promise.resolve(this.snapshot!);
    return (this.starting ??= this.begin().catch((e) => {
      this.unsubscribe?.();
      this.unsubscribe = undefined;
      this.held = undefined;
      this.starting = undefined;
      throw e;
    }));
  }

  private async begin(): Promise<SettingsSnapshot> {
    this.held = [];
    try {
      this.unsubscribe = this.o.session.subscribe((e) => {
        if (this.held) this.held.push(e);
        else void this.events(() => this.handle(e));
      });
    } catch {
      throw new SettingsWindowClientError('coordinator-unavailable');
    }
    await this.resync();
    if (this.closed) throw new SettingsWindowClientError('client-closed');
    this.started = true;
    const held = this.held;
    this.held = undefined;
    for (const e of held) void this.events(() => this.handle(e));
    await this.events(async () => undefined);
    return this.snapshot!;
  }

  getSnapshot(): SettingsSnapshot {
    if (this.closed) throw new SettingsWindowClientError('client-closed');
    if (!this.started || !this.snapshot) throw new SettingsWindowClientError('client-not-started');
    return this.snapshot;
  }

  subscribe(listener: (event: SettingsRuntimeEvent) => void): () => void {
    this.listeners.push(listener);
    return () => {
      this.listeners = this.listeners.filter((l) => l !== listener);
    };
  }

  setPreference(id: string, value: unknown): Promise<SettingWriteResult> {
    return this.calls(async () => {
      const base = this.getSnapshot().revision;
      let answer: SettingWriteResult;
      try {
        answer = await this.o.session.setPreference({ baseRevision: base, id, value });
      } catch {
        answer = { ok: false, id, code: 'runtime-not-ready', message: SAVE_FAILED_MESSAGE, retryable: true };
      }
      await this.events(async () => undefined);
      const conflict = !answer.ok && answer.code === 'revision-conflict';
      if (!this.closed && (conflict || (answer.ok && answer.revision !== this.snapshot?.revision))) await this.recover();
      return answer;
    });
  }

  executeCommand(id: string, input: unknown): Promise<SettingValue> {
    return this.calls(async () => {
      const base = this.getSnapshot().revision;
      try {
        return await this.o.session.executeCommand({ baseRevision: base, id, input });
      } catch (e) {
        throw await this.mapFailure(e);
      }
    });
  }

  refresh(scope?: SettingScope): Promise<void> {
    return this.calls(async () => {
      const base = this.getSnapshot().revision;
      try {
        await this.o.session.refresh({ baseRevision: base, ...(scope ? { scope } : {}) });
      } catch (e) {
        throw await this.mapFailure(e);
      }
      await this.events(async () => undefined);
      await this.resync();
    });
  }

  close(): void {
    if (this.closed) return;
    this.closed = true;
    this.request++;
    this.unsubscribe?.();
    this.listeners = [];
    try {
      this.o.session.close();
    } catch {
      // the session may already be gone with its coordinator
    }
  }

  // ---- internals ------------------------------------------------------------------

  private async mapFailure(e: unknown): Promise<SettingsWindowClientError> {
    if ((e as { code?: string })?.code === 'revision-conflict') {
      await this.recover();
      return new SettingsWindowClientError('revision-conflict');
    }
    return new SettingsWindowClientError('coordinator-unavailable');
  }

  private announce(e: SettingsRuntimeEvent): void {
    const frozen = deepFreeze(e);
    for (const l of [...this.listeners]) {
      try {
        l(frozen);
      } catch {
        report(this.o.onListenerError, createSettingsCoordinationDiagnostic('listener-failed'));
      }
    }
  }

  private async recover(): Promise<void> {
    try {
      await this.resync();
    } catch {
      report(this.o.onEventError, createSettingsCoordinationDiagnostic('event-recovery-failed'));
    }
  }

  // Fetches the full snapshot; an answer overtaken by a newer request or by close is dropped.
  private async resync(): Promise<void> {
    const n = ++this.request;
    let raw: unknown;
    try {
      raw = await this.o.session.requestSnapshot();
    } catch {
      if (n === this.request) throw new SettingsWindowClientError('coordinator-unavailable');
      return;
    }
    if (n !== this.request || this.closed) return;
    const decoded = decodeSettingsCoordinatorSnapshotEnvelope(raw, this.o.resolveDefinition, this.o.expectedSchemaVersion ?? 1);
    if (!decoded.ok) throw new SettingsWindowClientError('invalid-snapshot');
    const { streamId, snapshot } = decoded.value;
    const had = this.snapshot;
    if (had && streamId === this.streamId) {
      if (snapshot.revision < had.revision) throw new SettingsWindowClientError('invalid-snapshot');
      if (snapshot.revision === had.revision) {
        if (settingValuesEqual(snapshot, had)) return;
        throw new SettingsWindowClientError('invalid-snapshot');
      }
    }
    this.streamId = streamId;
    this.snapshot = snapshot;
    if (had) this.announce({ type: 'snapshot-replaced', snapshot });
  }

  private async handle(raw: unknown): Promise<void> {
    if (this.closed || !this.started || !this.snapshot) return;
    const decoded = decodeSettingsCoordinatorEvent(raw, this.o.resolveDefinition, this.o.expectedSchemaVersion ?? 1);
    if (!decoded.ok || decoded.value.streamId !== this.streamId) return this.recover();
    const e = decoded.value;
    const local = this.snapshot;
    if (e.type === 'snapshot-replaced') {
      if (e.snapshot.revision < local.revision) return this.recover();
      if (e.snapshot.revision === local.revision) return settingValuesEqual(e.snapshot, local) ? undefined : this.recover();
      this.snapshot = e.snapshot;
      this.announce({ type: 'snapshot-replaced', snapshot: e.snapshot });
      return;
    }
    if (e.revision <= local.revision) return; // a duplicate
    if (e.baseRevision !== local.revision) return this.recover();
    const applied = applySettingsCoordinatorEvent(local, e, this.o.resolveDefinition);
    if (!applied.ok) return this.recover();
    this.snapshot = applied.value;
    if (e.type === 'status-delta') {
      this.announce({ type: 'status-changed', baseRevision: e.baseRevision, revision: e.revision, status: e.status });
    } else {
      const ids: { accountId?: string; vaultId?: string } = {};
      if (e.accountId !== undefined) ids.accountId = e.accountId;
      if (e.vaultId !== undefined) ids.vaultId = e.vaultId;
      this.announce({ type: 'settings-changed', baseRevision: e.baseRevision, revision: e.revision, changedIds: e.changedIds, scope: e.scope, ...ids });
    }
  }
}
