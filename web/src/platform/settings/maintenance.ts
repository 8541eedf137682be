// The maintenance kernel: long, side-effecting settings commands (re-verifying the
// embedding index, clearing the search history) run as operations with a durable
// receipt in the installation's receipt store. Receipts move through a fixed life
// cycle and every change is committed (with a revision check) before the kernel
// acts on it; Vault-scoped operations are bound to the Vault context that admitted
// them; a new runtime marks whatever an earlier one left unfinished as interrupted.
import { invoke } from '../ipc';
import type { SettingsCommandBinder } from './adapters';
import { inspectSettingDefinitionContract, type SettingDefinition } from './definitions';
import { openSettingsDocument, type SettingsDocumentStore } from './document';
import {
  MAINTENANCE_RECEIPT_SCHEMA, MAX_ACTIVE_RECEIPTS, MAX_TERMINAL_RECEIPTS, TERMINAL_STATUSES, isMaintenanceIdentifier, isMaintenanceUuid,
  nativeErrorText, type MaintenanceOperationNativePort, type MaintenanceProgress, type MaintenanceReceipt, type MaintenanceReceiptEnvelope,
  type MaintenanceResult, type NativeCall,
} from './maintenance-receipts';
import { deepFreeze, isSettingValue, isolateSettingValue, type SettingValue } from './values';

export * from './maintenance-receipts';

// ---- the catalog -----------------------------------------------------------------------------

export interface EmbeddingMaintenanceAuthorityToken {
  readonly runtimeEpoch: string;
  readonly expectedVaultId: string;
  readonly expectedContextGeneration: number;
}
export interface MaintenanceRunToken {
  readonly runtimeEpoch: string;
  readonly contextGeneration: number;
  readonly expectedVaultId: string | null;
}
export interface MaintenanceOperationContext {
  readonly operationId: string;
  readonly token: MaintenanceRunToken;
  readonly signal: AbortSignal;
  checkpoint(): void;
  reportProgress(phaseCode: string, completedUnits: number, totalUnits: number): Promise<void>;
  runCritical<T>(mode: string, stage: () => Promise<T>): Promise<T>;
}

export interface MaintenanceCatalogEntry {
  readonly setting: SettingDefinition;
  readonly targetKind: string;
  readonly commandSemanticKey: string;
  readonly conflictsWith: readonly string[];
  readonly cancelPolicy: 'cancellable' | 'critical';
  readonly progressPhases: readonly string[];
  readonly handler: (context: MaintenanceOperationContext, input: SettingValue) => Promise<{ code: string }>;
  readonly reconcile: (receipt: MaintenanceReceipt) => { code: string; retryable: boolean } | Promise<{ code: string; retryable: boolean }>;
  readonly mapError?: (error: unknown) => { code: string; retryable: boolean };
}

export class MaintenanceCommandCatalogViolation extends Error {
  constructor(readonly issues: readonly string[]) {
    super(`Invalid maintenance command catalog: ${issues.join(', ')}`);
    this.name = 'MaintenanceCommandCatalogViolation';
  }
}

export class MaintenanceCommandCatalog {
  private readonly entries: readonly MaintenanceCatalogEntry[];
  constructor(entries: readonly MaintenanceCatalogEntry[]) {
    const issues: string[] = [];
    const add = (issue: string) => {
      if (!issues.includes(issue)) issues.push(issue);
    };
    const ids = new Set<string>();
    const pairs = new Set<string>();
    for (const e of entries) {
      const d = e.setting;
      if (inspectSettingDefinitionContract(d).length > 0) add('invalid-setting-definition');
      if (d.kind !== 'command') add('non-command-definition');
      if (d.scope !== 'device' && d.scope !== 'vault') add('invalid-scope');
      if (ids.has(d.id)) add('duplicate-command');
      ids.add(d.id);
      if (!isMaintenanceIdentifier(e.targetKind)) add('invalid-target-kind');
      if (!isMaintenanceIdentifier(e.commandSemanticKey)) add('invalid-semantic-key');
      const pair = `${e.targetKind}:${e.commandSemanticKey}`;
      if (pairs.has(pair)) add('duplicate-semantic-target');
      pairs.add(pair);
      if (!Array.isArray(e.conflictsWith) || e.conflictsWith.some((t) => !isMaintenanceIdentifier(t))) add('invalid-conflict-target');
      const phases = Array.isArray(e.progressPhases) ? e.progressPhases : [];
      if (new Set(phases).size !== phases.length) add('duplicate-progress-phase');
      if (!Array.isArray(e.progressPhases) || phases.some((p) => !isMaintenanceIdentifier(p))) add('invalid-progress-phase');
      if (typeof e.handler !== 'function') add('invalid-handler');
      if (typeof e.reconcile !== 'function') add('invalid-reconciler');
    }
    if (issues.length > 0) throw new MaintenanceCommandCatalogViolation(issues);
    this.entries = Object.freeze(entries.map((e) => Object.freeze({
      ...e, conflictsWith: Object.freeze([...e.conflictsWith]), progressPhases: Object.freeze([...e.progressPhases]),
    })));
  }
  get(settingId: string): MaintenanceCatalogEntry | undefined {
    return this.entries.find((e) => e.setting.id === settingId);
  }
  list(): readonly MaintenanceCatalogEntry[] {
    return this.entries;
  }
  settingDefinitions(): readonly SettingDefinition[] {
    return this.entries.map((e) => e.setting);
  }
}
export const EMPTY_MAINTENANCE_COMMAND_CATALOG = new MaintenanceCommandCatalog([]);

// ---- the adoption gate ------------------------------------------------------------------------

export interface MaintenanceAdoptionGate {
  isAvailable(): boolean;
  disable(): void;
  assertAvailable(): void;
}
export function createMaintenanceAdoptionGate(): MaintenanceAdoptionGate {
  let available = true;
  return {
    isAvailable: () => available,
    disable: () => void (available = false),
    assertAvailable: () => {
      if (!available) throw new Error('maintenance-adoption-unavailable');
    },
  };
}

// ---- the kernel -------------------------------------------------------------------------------

export type MaintenanceLifecycle = 'cold' | 'starting' | 'ready' | 'recovery-required' | 'owner-busy' | 'closing' | 'closed';
export type MaintenanceContextState =
  | { readonly phase: 'unbound' | 'rebinding' | 'poisoned'; readonly generation: number }
  | { readonly phase: 'bound'; readonly generation: number; readonly vaultId: string };
export interface MaintenanceKernelSnapshot {
  readonly schemaVersion: 1;
  readonly revision: number;
  readonly lifecycle: MaintenanceLifecycle;
  readonly context: MaintenanceContextState;
  readonly receipts: readonly {
    readonly operationId: string; readonly settingId: string; readonly targetKind: string; readonly status: string;
    readonly progress: MaintenanceProgress | null; readonly result: MaintenanceResult | null; readonly retryOf: string | null;
  }[];
  readonly errorCode?: string;
}

export type MaintenanceAdmission =
  | { ok: true; operationId: string; status: string; deduplicated: boolean }
  | { ok: false; error: string; retryable: boolean; conflictingOperationId?: string };
export type MaintenanceCancelAnswer = { ok: true; status: 'requested' | 'already-terminal' } | { ok: false; error: string; retryable: boolean };
export type RebindAnswer = { ok: true; generation: number } | { ok: false; stale: true; generation: number };

export const MAINTENANCE_STALE_ERROR = 'maintenance-operation-stale';
export const MAINTENANCE_PERSISTENCE_ERROR = 'maintenance-persistence-unavailable';
class MaintenanceStaleError extends Error {
  constructor() {
    super(MAINTENANCE_STALE_ERROR);
  }
}
class MaintenancePersistenceError extends Error {
  constructor() {
    super(MAINTENANCE_PERSISTENCE_ERROR);
  }
}

interface Run {
  readonly token: MaintenanceRunToken;
  readonly scope: 'device' | 'vault';
  readonly controller: AbortController;
  readonly cancelPolicy: 'cancellable' | 'critical';
  stale: boolean;
  critical?: { mode: string; done: Promise<unknown> };
  done?: Promise<void>;
}

export interface MaintenanceCoordinatorOptions {
  nativePort: MaintenanceOperationNativePort;
  catalog: MaintenanceCommandCatalog;
  runtimeEpoch: string;
  now?: () => number;
  uuid?: () => string;
  onListenerError?: (error: unknown) => void;
}

export class MaintenanceOperationCoordinator implements SettingsCommandBinder {
  private readonly port: MaintenanceOperationNativePort;
  readonly catalog: MaintenanceCommandCatalog;
  private readonly epoch: string;
  private readonly now: () => number;
  private readonly uuid: () => string;
  private readonly onListenerError?: (error: unknown) => void;
  private lifecycle: MaintenanceLifecycle = 'cold';
  private errorCode?: string;
  private context: MaintenanceContextState = { phase: 'unbound', generation: 0 };
  private envelope?: MaintenanceReceiptEnvelope;
  private ownerHeld = false;
  private lastRebind = 0;
  private revision = 0;
  private snapshot: MaintenanceKernelSnapshot;
  private readonly listeners = new Set<(s: MaintenanceKernelSnapshot) => void>();
  private readonly runs = new Map<string, Run>();
  private readonly inputs = new Map<string, { settingId: string; input: SettingValue; vaultId: string | undefined }>();
  private chain: Promise<unknown> = Promise.resolve();
  private starting?: Promise<MaintenanceKernelSnapshot>;
  private closing?: Promise<MaintenanceKernelSnapshot>;

  constructor(o: MaintenanceCoordinatorOptions) {
    if (!isMaintenanceUuid(o.runtimeEpoch)) throw new Error('Invalid maintenance runtime epoch.');
    this.port = o.nativePort;
    this.catalog = o.catalog;
    this.epoch = o.runtimeEpoch;
    this.now = o.now ?? (() => Date.now());
    this.uuid = o.uuid ?? (() => crypto.randomUUID());
    this.onListenerError = o.onListenerError;
    this.snapshot = this.makeSnapshot();
  }

  get runtimeEpoch(): string {
    return this.epoch;
  }

  getSnapshot(): MaintenanceKernelSnapshot {
    return this.snapshot;
  }

  subscribe(listener: (s: MaintenanceKernelSnapshot) => void): () => void {
    this.listeners.add(listener);
    return () => void this.listeners.delete(listener);
  }

  private makeSnapshot(): MaintenanceKernelSnapshot {
    return deepFreeze({
      schemaVersion: 1 as const,
      revision: this.revision,
      lifecycle: this.lifecycle,
      context: { ...this.context },
      receipts: (this.envelope?.receipts ?? []).map((r) => ({
        operationId: r.operationId, settingId: r.settingId, targetKind: r.targetKind, status: r.status, progress: r.progress,
        result: r.result, retryOf: r.retryOf,
      })),
      ...(this.errorCode !== undefined ? { errorCode: this.errorCode } : {}),
    });
  }

  private publish(): void {
    this.revision++;
    this.snapshot = this.makeSnapshot();
    for (const l of [...this.listeners]) {
      try {
        l(this.snapshot);
      } catch (e) {
        this.onListenerError?.(e);
      }
    }
  }

  private enqueue<T>(op: () => Promise<T> | T): Promise<T> {
    const run = this.chain.then(op, op);
    this.chain = run.catch(() => undefined);
    return run;
  }

  private clock(): number {
    const t = this.now();
    if (typeof t !== 'number' || !Number.isSafeInteger(t) || t < 0) throw new Error('Invalid maintenance clock.');
    return t;
  }

  private recovery(code: string): void {
    this.lifecycle = 'recovery-required';
    this.errorCode = code;
    this.publish();
  }

  // ---- start ---------------------------------------------------------------------------------

  start(): Promise<MaintenanceKernelSnapshot> {
    if (this.closing || this.lifecycle === 'closing' || this.lifecycle === 'closed') return Promise.resolve(this.snapshot);
    return (this.starting ??= this.enqueue(() => this.doStart()));
  }

  private async doStart(): Promise<MaintenanceKernelSnapshot> {
    this.lifecycle = 'starting';
    this.publish();
    let acquired;
    try {
      acquired = await this.port.acquireOwner(this.epoch);
    } catch {
      this.recovery('receipt-store-unreadable');
      return this.snapshot;
    }
    if (!acquired.ok) {
      if (acquired.error === 'owner-busy') {
        this.lifecycle = 'owner-busy';
        this.errorCode = 'owner-busy';
        this.publish();
      } else this.recovery(acquired.error);
      return this.snapshot;
    }
    this.ownerHeld = true;
    this.envelope = acquired.envelope;
    try {
      for (const stored of acquired.envelope.receipts) {
        if (TERMINAL_STATUSES.has(stored.status)) continue;
        if (stored.status === 'queued') {
          await this.update(stored.operationId, { status: 'interrupted', result: result('previous-runtime-before-start', true, true) });
          continue;
        }
        await this.update(stored.operationId, { status: 'reconciling' });
        const entry = this.catalog.get(stored.settingId);
        let outcome: MaintenanceResult;
        if (!entry) outcome = result('previous-runtime-handler-unavailable', true, true);
        else {
          try {
            const r = await entry.reconcile(this.find(stored.operationId)!);
            outcome = isMaintenanceIdentifier(r?.code) && typeof r.retryable === 'boolean'
              ? result(r.code, r.retryable, true) : result('previous-runtime-reconcile-failed', true, true);
          } catch {
            outcome = result('previous-runtime-reconcile-failed', true, true);
          }
        }
        await this.update(stored.operationId, { status: 'interrupted', result: outcome });
      }
    } catch (e) {
      if (!(e instanceof MaintenancePersistenceError)) this.recovery('receipt-write-failed');
      return this.snapshot;
    }
    this.lifecycle = 'ready';
    this.publish();
    return this.snapshot;
  }

  // ---- receipts and their commits ----------------------------------------------------------------

  private find(operationId: string): MaintenanceReceipt | undefined {
    return this.envelope?.receipts.find((r) => r.operationId === operationId);
  }

  private update(operationId: string, patch: Partial<Pick<MaintenanceReceipt, 'status' | 'progress' | 'result'>>): Promise<void> {
    const env = this.envelope!;
    const at = this.clock();
    const receipts = env.receipts.map((r) =>
      r.operationId !== operationId ? r : { ...r, ...patch, updatedSequence: env.nextSequence, updatedAtMs: Math.max(r.createdAtMs, at) });
    return this.commit(receipts, env.nextSequence + 1);
  }

  private async commit(receipts: readonly MaintenanceReceipt[], nextSequence: number): Promise<void> {
    const env = this.envelope!;
    const active = receipts.filter((r) => !TERMINAL_STATUSES.has(r.status));
    const retried = new Set(active.map((r) => r.retryOf).filter((id): id is string => id !== null));
    const terminal = receipts.filter((r) => TERMINAL_STATUSES.has(r.status)).sort((a, b) => b.updatedSequence - a.updatedSequence);
    const pinned = terminal.filter((r) => retried.has(r.operationId));
    const room = Math.max(0, MAX_TERMINAL_RECEIPTS - pinned.length);
    const kept = new Set([...pinned, ...terminal.filter((r) => !retried.has(r.operationId)).slice(0, room)].map((r) => r.operationId));
    const next: MaintenanceReceiptEnvelope = {
      schema: MAINTENANCE_RECEIPT_SCHEMA, schemaVersion: 1, installationAuthorityId: env.installationAuthorityId, revision: env.revision + 1,
      nextSequence, receipts: receipts.filter((r) => !TERMINAL_STATUSES.has(r.status) || kept.has(r.operationId)),
    };
    let answer;
    try {
      answer = await this.port.commitReceipts(this.epoch, env.revision, next);
    } catch {
      answer = { ok: false as const, error: 'receipt-write-failed', retryable: true };
    }
    if (!answer.ok) {
      this.recovery(answer.error);
      throw new MaintenancePersistenceError();
    }
    this.envelope = answer.envelope;
    this.publish();
  }

  // ---- admission -------------------------------------------------------------------------------

  execute(request: { definition: SettingDefinition; input: SettingValue; context: { vaultId?: string } }): Promise<SettingValue> {
    return this.admit(request.definition.id, request.input, request.context.vaultId) as Promise<SettingValue>;
  }

  admit(settingId: string, input: unknown, vaultId?: string, retryOf?: string): Promise<MaintenanceAdmission> {
    return this.enqueue(async (): Promise<MaintenanceAdmission> => {
      if (this.lifecycle === 'closing' || this.lifecycle === 'closed') return { ok: false, error: 'kernel-closed', retryable: false };
      if (this.lifecycle !== 'ready') return { ok: false, error: 'kernel-unavailable', retryable: true };
      const entry = this.catalog.get(settingId);
      if (!entry) return { ok: false, error: 'unknown-command', retryable: false };
      let admitted = isSettingValue(input) ? isolateSettingValue(input) : undefined;
      if (admitted !== undefined && entry.setting.validate) {
        try {
          admitted = isolateSettingValue(entry.setting.validate(admitted));
        } catch {
          admitted = undefined;
        }
      }
      if (admitted === undefined) return { ok: false, error: 'invalid-input', retryable: false };
      const scope = entry.setting.scope as 'device' | 'vault';
      const ctx = this.context;
      if (scope === 'vault' && (ctx.phase !== 'bound' || ctx.vaultId !== vaultId)) return { ok: false, error: 'invalid-context', retryable: false };
      const key = scope === 'vault'
        ? [this.epoch, ctx.generation, entry.targetKind, vaultId, entry.commandSemanticKey].join(':')
        : [this.epoch, entry.targetKind, 'device', entry.commandSemanticKey].join(':');
      const env = this.envelope!;
      const active = env.receipts.filter((r) => !TERMINAL_STATUSES.has(r.status));
      const same = active.find((r) => this.dedupKey(r) === key);
      if (same) return { ok: true, operationId: same.operationId, status: same.status, deduplicated: true };
      const conflict = active.find((r) =>
        r.targetKind === entry.targetKind || entry.conflictsWith.includes(r.targetKind) || !!this.catalog.get(r.settingId)?.conflictsWith.includes(entry.targetKind));
      if (conflict) return { ok: false, error: 'target-busy', retryable: true, conflictingOperationId: conflict.operationId };
      if (active.length >= MAX_ACTIVE_RECEIPTS) return { ok: false, error: 'active-limit-reached', retryable: true };
      const at = this.clock();
      const operationId = this.uuid();
      const receipt: MaintenanceReceipt = {
        operationId, runtimeEpoch: this.epoch, contextGeneration: scope === 'vault' ? ctx.generation : 0, scope,
        expectedVaultId: scope === 'vault' ? vaultId! : null, settingId, targetKind: entry.targetKind, commandSemanticKey: entry.commandSemanticKey,
        status: 'queued', cancelPolicy: entry.cancelPolicy, createdSequence: env.nextSequence, updatedSequence: env.nextSequence,
        createdAtMs: at, updatedAtMs: at, retryOf: retryOf ?? null, progress: null, result: null,
      };
      try {
        await this.commit([...env.receipts, receipt], env.nextSequence + 1);
      } catch {
        return { ok: false, error: 'kernel-unavailable', retryable: true };
      }
      this.inputs.set(operationId, { settingId, input: admitted, vaultId });
      const run: Run = {
        token: { runtimeEpoch: this.epoch, contextGeneration: receipt.contextGeneration, expectedVaultId: receipt.expectedVaultId },
        scope, controller: new AbortController(), cancelPolicy: entry.cancelPolicy, stale: false,
      };
      this.runs.set(operationId, run);
      run.done = this.runOperation(operationId, entry, admitted, run).finally(() => this.runs.delete(operationId));
      return { ok: true, operationId, status: 'queued', deduplicated: false };
    });
  }

  private dedupKey(r: MaintenanceReceipt): string {
    return r.scope === 'vault'
      ? [r.runtimeEpoch, r.contextGeneration, r.targetKind, r.expectedVaultId, r.commandSemanticKey].join(':')
      : [r.runtimeEpoch, r.targetKind, 'device', r.commandSemanticKey].join(':');
  }

  // ---- runs --------------------------------------------------------------------------------

  private checkpoint(run: Run): void {
    const c = this.context;
    if (run.stale || run.controller.signal.aborted || run.token.runtimeEpoch !== this.epoch || this.lifecycle !== 'ready') throw new MaintenanceStaleError();
    if (run.scope === 'vault' && (c.phase !== 'bound' || c.generation !== run.token.contextGeneration || c.vaultId !== run.token.expectedVaultId)) {
      throw new MaintenanceStaleError();
    }
  }

  private async runOperation(operationId: string, entry: MaintenanceCatalogEntry, input: SettingValue, run: Run): Promise<void> {
    await Promise.resolve();
    try {
      const started = await this.enqueue(async () => {
        const r = this.find(operationId);
        if (!r || TERMINAL_STATUSES.has(r.status)) return false;
        this.checkpoint(run);
        await this.update(operationId, { status: 'running' });
        return true;
      });
      if (!started) return;
      const context: MaintenanceOperationContext = Object.freeze({
        operationId,
        token: run.token,
        signal: run.controller.signal,
        checkpoint: () => this.checkpoint(run),
        reportProgress: (phaseCode: string, completedUnits: number, totalUnits: number) => this.progress(operationId, entry, run, phaseCode, completedUnits, totalUnits),
        runCritical: <T>(mode: string, stage: () => Promise<T>) => this.critical(run, mode, stage),
      });
      const out = await entry.handler(context, input);
      const code = out?.code;
      if (!isMaintenanceIdentifier(code)) throw new Error('Invalid maintenance result code.');
      await this.enqueue(async () => {
        this.checkpoint(run);
        await this.update(operationId, { status: 'succeeded', result: result(code, false, false) });
      });
    } catch (e) {
      if (e instanceof MaintenancePersistenceError || this.lifecycle === 'recovery-required') return;
      await this.enqueue(async () => {
        const r = this.find(operationId);
        if (!r || TERMINAL_STATUSES.has(r.status) || this.lifecycle === 'recovery-required') return;
        if (e instanceof MaintenanceStaleError || run.stale || run.controller.signal.aborted) {
          await this.update(operationId, { status: 'interrupted', result: result(run.scope === 'vault' ? 'vault-context-stale' : 'kernel-closed', true, false) });
          return;
        }
        let mapped = { code: 'operation-failed', retryable: true };
        if (entry.mapError) {
          try {
            const m = entry.mapError(e);
            mapped = { code: isMaintenanceIdentifier(m?.code) ? m.code : 'operation-failed', retryable: typeof m?.retryable === 'boolean' ? m.retryable : true };
          } catch {
            // an unmappable failure stays a plain failure
          }
        }
        await this.update(operationId, { status: 'failed', result: result(mapped.code, mapped.retryable, false) });
      }).catch(() => undefined);
    }
  }

  private progress(operationId: string, entry: MaintenanceCatalogEntry, run: Run, phase: string, done: number, total: number): Promise<void> {
    const units = (n: unknown) => typeof n === 'number' && Number.isSafeInteger(n) && n >= 0;
    if (!entry.progressPhases.includes(phase) || !units(done) || !units(total) || done > total) {
      return Promise.reject(new Error('Invalid maintenance progress.'));
    }
    return this.enqueue(async () => {
      this.checkpoint(run);
      const r = this.find(operationId);
      if (!r || TERMINAL_STATUSES.has(r.status)) throw new MaintenanceStaleError();
      await this.update(operationId, { progress: { phaseCode: phase, completedUnits: done, totalUnits: total } });
    });
  }

  private async critical<T>(run: Run, mode: string, stage: () => Promise<T>): Promise<T> {
    this.checkpoint(run);
    if (run.critical) throw new Error('Nested critical stage is forbidden.');
    let finished!: () => void;
    run.critical = { mode, done: new Promise<void>((r) => (finished = r)) };
    try {
      return await stage();
    } finally {
      run.critical = undefined;
      finished();
      this.checkpoint(run);
    }
  }

  // Marks runs stale and aborts the cancellable ones outside a critical stage;
  // answers the rebind-drain stages to wait for.
  private staleRuns(filter: (run: Run) => boolean): Promise<unknown>[] {
    const drains: Promise<unknown>[] = [];
    for (const run of this.runs.values()) {
      if (!filter(run)) continue;
      run.stale = true;
      if (run.critical?.mode === 'rebind-drain') drains.push(run.critical.done);
      if (run.cancelPolicy === 'cancellable' && !run.critical) run.controller.abort();
    }
    return drains;
  }

  // ---- cancel and retry --------------------------------------------------------------------

  cancelOperation(operationId: string): Promise<MaintenanceCancelAnswer> {
    return this.enqueue(async (): Promise<MaintenanceCancelAnswer> => {
      if (this.lifecycle !== 'ready') return { ok: false, error: 'kernel-unavailable', retryable: true };
      const r = this.find(operationId);
      if (!r) return { ok: false, error: 'unknown-operation', retryable: false };
      if (TERMINAL_STATUSES.has(r.status)) return { ok: true, status: 'already-terminal' };
      const run = this.runs.get(operationId);
      if (r.cancelPolicy === 'critical' || run?.critical) return { ok: false, error: 'not-cancellable', retryable: false };
      if (r.status === 'queued') {
        if (run) run.stale = true;
        try {
          await this.update(operationId, { status: 'interrupted', result: result('cancelled-before-start', true, false) });
        } catch {
          return { ok: false, error: 'kernel-unavailable', retryable: true };
        }
      } else run?.controller.abort();
      return { ok: true, status: 'requested' };
    });
  }

  retryOperation(operationId: string): Promise<MaintenanceAdmission> {
    const r = this.find(operationId);
    const remembered = this.inputs.get(operationId);
    if (!r || !TERMINAL_STATUSES.has(r.status) || !remembered) return Promise.resolve({ ok: false, error: 'unknown-command', retryable: false });
    return this.admit(remembered.settingId, remembered.input, remembered.vaultId, operationId);
  }

  // ---- the Vault rebind ----------------------------------------------------------------------

  async beginVaultRebind(requestId: number): Promise<RebindAnswer> {
    const step = await this.enqueue(async () => {
      if (!Number.isSafeInteger(requestId) || requestId <= this.lastRebind) return { answer: { ok: false, stale: true, generation: this.context.generation } as RebindAnswer, drains: [] };
      this.lastRebind = requestId;
      this.context = { phase: 'rebinding', generation: this.context.generation + 1 };
      const withRun = new Set<string>();
      const drains = this.staleRuns((run) => run.scope === 'vault');
      for (const [id, run] of this.runs) if (run.scope === 'vault') withRun.add(id);
      const env = this.envelope;
      if (env && this.ownerHeld && (this.lifecycle === 'ready' || this.lifecycle === 'starting')) {
        let seq = env.nextSequence;
        let changed = false;
        const at = this.clock();
        const receipts = env.receipts.map((r) => {
          if (r.scope !== 'vault' || TERMINAL_STATUSES.has(r.status) || withRun.has(r.operationId) || r.runtimeEpoch !== this.epoch) return r;
          changed = true;
          return { ...r, status: 'interrupted' as const, result: result('vault-context-stale', true, false), updatedSequence: seq++, updatedAtMs: Math.max(r.createdAtMs, at) };
        });
        if (changed) await this.commit(receipts, seq).catch(() => undefined);
      }
      this.publish();
      return { answer: { ok: true, generation: this.context.generation } as RebindAnswer, drains };
    });
    await Promise.all(step.drains);
    return step.answer;
  }

  finishVaultRebind(requestId: number, vaultId: string | undefined, poisoned: boolean): Promise<RebindAnswer> {
    return this.enqueue(() => {
      if (requestId !== this.lastRebind || this.context.phase !== 'rebinding') return { ok: false, stale: true, generation: this.context.generation } as RebindAnswer;
      const generation = this.context.generation;
      this.context = poisoned ? { phase: 'poisoned', generation } : vaultId ? { phase: 'bound', generation, vaultId } : { phase: 'unbound', generation };
      this.publish();
      return { ok: true, generation } as RebindAnswer;
    });
  }

  // ---- close ---------------------------------------------------------------------------------

  close(): Promise<MaintenanceKernelSnapshot> {
    if (this.lifecycle === 'closed') return Promise.resolve(this.snapshot);
    return (this.closing ??= this.doClose().catch((e) => {
      this.closing = undefined;
      throw e;
    }));
  }

  private async doClose(): Promise<MaintenanceKernelSnapshot> {
    const drains = await this.enqueue(() => {
      const wasReady = this.lifecycle === 'ready';
      if (this.lifecycle !== 'recovery-required' && this.lifecycle !== 'owner-busy') this.lifecycle = 'closing';
      this.context = { phase: 'unbound', generation: this.context.generation + 1 };
      const d = this.staleRuns(() => true);
      if (wasReady || this.lifecycle === 'closing') this.publish();
      return d;
    });
    await Promise.all(drains);
    await Promise.all([...this.runs.values()].map((r) => r.done));
    await this.enqueue(async () => {
      if (this.ownerHeld) {
        let released;
        try {
          released = await this.port.releaseOwner(this.epoch);
        } catch {
          released = { ok: false as const, error: 'receipt-write-failed' };
        }
        if (!released.ok) {
          this.recovery(released.error);
          throw new MaintenancePersistenceError();
        }
        this.ownerHeld = false;
      }
      this.lifecycle = 'closed';
      this.errorCode = 'kernel-closed';
      this.publish();
    });
    return this.snapshot;
  }
}

const result = (code: string, retryable: boolean, reconciled: boolean): MaintenanceResult => ({ code, retryable, reconciled });

// ---- the embedding maintenance authority port ----------------------------------------------------

export interface EmbeddingMaintenanceNativePort {
  startRuntime(runtimeEpoch: string): Promise<unknown>;
  beginRebind(runtimeEpoch: string, contextGeneration: number): Promise<unknown>;
  finishRebind(token: EmbeddingMaintenanceAuthorityToken, vaultPath: string): Promise<unknown>;
  markUnavailable(runtimeEpoch: string): Promise<unknown>;
  clearStat(token: EmbeddingMaintenanceAuthorityToken): Promise<unknown>;
  planScan(token: unknown, filePaths: string[]): Promise<never>;
  checkSkip(token: unknown, filePath: string, contentHash: string): Promise<boolean>;
  recordStat(token: unknown, filePath: string, contentHash: string): Promise<unknown>;
  upsert(token: unknown, record: unknown, deleted?: boolean): Promise<never>;
  upsertChunked(token: unknown, base: unknown, chunks: unknown): Promise<never>;
}

export function createEmbeddingMaintenanceNativePort(call: NativeCall = (c, a) => invoke(c as never, a as never)): EmbeddingMaintenanceNativePort {
  const c = call as (command: string, args: Record<string, unknown>) => Promise<never>;
  return {
    startRuntime: (runtimeEpoch) => c('settings_embedding_maintenance_start_runtime', { runtimeEpoch }),
    beginRebind: (runtimeEpoch, contextGeneration) => c('settings_embedding_maintenance_begin_rebind', { runtimeEpoch, contextGeneration }),
    finishRebind: (token, vaultPath) => c('settings_embedding_maintenance_finish_rebind', { token, vaultPath }),
    markUnavailable: (runtimeEpoch) => c('settings_embedding_maintenance_mark_unavailable', { runtimeEpoch }),
    clearStat: (token) => c('settings_embedding_maintenance_clear_stat', { token }),
    planScan: (token, filePaths) => c('settings_embedding_maintenance_plan_scan', { token, filePaths }),
    checkSkip: (token, filePath, contentHash) => c('settings_embedding_maintenance_check_skip', { token, filePath, contentHash }),
    recordStat: (token, filePath, contentHash) => c('settings_embedding_maintenance_record_stat_native', { token, filePath, contentHash }),
    upsert: (token, record, deleted = false) => c('settings_embedding_maintenance_upsert', { token, record, deleted }),
    upsertChunked: (token, base, chunks) => c('settings_embedding_maintenance_upsert_chunked', { token, base, chunks }),
  };
}

// ---- the product commands ------------------------------------------------------------------------

export const EMBEDDING_REVERIFY_SETTING_ID = 'system.maintenance.embeddingReverify';
export const SEARCH_HISTORY_CLEAR_SETTING_ID = 'system.maintenance.searchHistoryClear';

// The maintenance form of the embedding index run, as the index drive offers it.
export type MaintenanceIndexRun = (vaultPath: string, m: {
  token: EmbeddingMaintenanceAuthorityToken; port: EmbeddingMaintenanceNativePort; signal: AbortSignal; checkpoint(): void;
}) => Promise<unknown>;

export function createEmbeddingReverifyAdapter(o: {
  port: EmbeddingMaintenanceNativePort; currentVaultPath: () => string | null | undefined; runIndex: MaintenanceIndexRun;
}): (context: MaintenanceOperationContext) => Promise<{ code: string }> {
  return async (ctx) => {
    const vaultPath = o.currentVaultPath();
    if (!vaultPath || !ctx.token.expectedVaultId) throw new Error('vault-context-stale');
    const token: EmbeddingMaintenanceAuthorityToken = Object.freeze({
      runtimeEpoch: ctx.token.runtimeEpoch, expectedVaultId: ctx.token.expectedVaultId, expectedContextGeneration: ctx.token.contextGeneration,
    });
    ctx.checkpoint();
    await ctx.reportProgress('clearing-stat', 0, 1);
    await ctx.runCritical('identity-bound', () => o.port.clearStat(token));
    ctx.checkpoint();
    await ctx.reportProgress('scanning', 0, 1);
    await o.runIndex(vaultPath, { token, port: o.port, signal: ctx.signal, checkpoint: () => ctx.checkpoint() });
    ctx.checkpoint();
    await ctx.reportProgress('complete', 1, 1);
    return { code: 'reverified' };
  };
}

export const SEARCH_HISTORY_STORE_KEY = 'cfp_search_history';

export function createSearchHistoryClearHandler(o: {
  gate: MaintenanceAdoptionGate; openDocument?: () => SettingsDocumentStore; clearInMemory: () => void;
}): (context: MaintenanceOperationContext) => Promise<{ code: string }> {
  return async (ctx) => {
    o.gate.assertAvailable();
    await ctx.reportProgress('clearing-history', 0, 1);
    await ctx.runCritical('identity-bound', async () => {
      const doc = (o.openDocument ?? (() => openSettingsDocument()))();
      await doc.commit([{ type: 'set', key: SEARCH_HISTORY_STORE_KEY, value: [] }]);
      await doc.reloadFromDisk();
      const back = await doc.get(SEARCH_HISTORY_STORE_KEY);
      if (!Array.isArray(back) || back.length !== 0) throw new Error('search-history-verification-failed');
      o.clearInMemory();
    });
    ctx.checkpoint();
    await ctx.reportProgress('verifying-history', 1, 1);
    return { code: 'cleared' };
  };
}

const commandDefinition = (id: string, scope: 'device' | 'vault', domain: string, keywords: string[]): SettingDefinition => ({
  id, owner: 'Settings Infrastructure', domain, kind: 'command', scope, platforms: ['macos', 'windows', 'ios'], applyMode: 'explicit',
  visibility: 'public', syncPolicy: 'not-applicable', resetPolicy: 'not-applicable', introducedIn: '1.1.0', searchKeywords: keywords,
  validate: (v) => {
    if (v !== null) throw new Error('Maintenance commands take no input.');
    return v;
  },
});

const RETRY_REQUIRED = () => ({ code: 'retry-required', retryable: true });
const DETERMINISTIC = ['embedding-maintenance-operation-failed', 'embedding-maintenance-unavailable'];

export function createMaintenanceProductCatalog(o: {
  gate: MaintenanceAdoptionGate;
  reverify: (context: MaintenanceOperationContext) => Promise<{ code: string }>;
  searchHistoryClear: (context: MaintenanceOperationContext) => Promise<{ code: string }>;
  onDeterministicFailure: () => void;
}): MaintenanceCommandCatalog {
  return new MaintenanceCommandCatalog([
    {
      setting: commandDefinition(EMBEDDING_REVERIFY_SETTING_ID, 'vault', 'maintenance', ['embedding', 'vector', 'index', 'reverify']),
      targetKind: 'embedding-index', commandSemanticKey: 'reverify', conflictsWith: ['embedding-index'], cancelPolicy: 'cancellable',
      progressPhases: ['clearing-stat', 'scanning', 'complete'],
      handler: async (ctx) => {
        o.gate.assertAvailable();
        try {
          return await o.reverify(ctx);
        } catch (e) {
          const text = nativeErrorText(e);
          if (DETERMINISTIC.some((c) => text.includes(c))) o.onDeterministicFailure();
          throw e;
        }
      },
      reconcile: RETRY_REQUIRED,
    },
    {
      setting: commandDefinition(SEARCH_HISTORY_CLEAR_SETTING_ID, 'device', 'privacy', ['search', 'history', 'privacy', 'clear']),
      targetKind: 'search-history', commandSemanticKey: 'clear', conflictsWith: ['search-history'], cancelPolicy: 'critical',
      progressPhases: ['clearing-history', 'verifying-history'],
      handler: (ctx) => o.searchHistoryClear(ctx),
      reconcile: RETRY_REQUIRED,
    },
  ]);
}
