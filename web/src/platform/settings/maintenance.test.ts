// The maintenance kernel over a receipt store that keeps the native store's rules
// (revision check, exact envelope), the exact decoders, and the product handlers.
import fc from 'fast-check';
import { describe, expect, it } from 'vitest';
import { MemoryStore } from '../storage';
import { openSettingsDocument } from './document';
import {
  EMBEDDING_REVERIFY_SETTING_ID, MaintenanceCommandCatalog, MaintenanceOperationCoordinator, RECEIPT_KEYS, SEARCH_HISTORY_CLEAR_SETTING_ID,
  createEmbeddingReverifyAdapter, createMaintenanceAdoptionGate, createMaintenanceProductCatalog, createMaintenanceReceiptStorePort,
  createSearchHistoryClearHandler, decodeMaintenanceReceiptEnvelope, decodeReceipt, type EmbeddingMaintenanceNativePort,
  type MaintenanceCatalogEntry, type MaintenanceOperationContext, type MaintenanceOperationNativePort, type MaintenanceReceipt,
  type MaintenanceReceiptEnvelope,
} from './maintenance';

const EPOCH = '11111111-1111-4111-8111-111111111111';
const VAULT = '22222222-2222-4222-8222-222222222222';
const OTHER = '33333333-3333-4333-8333-333333333333';
const AUTHORITY = '44444444-4444-4444-8444-444444444444';
let ids = 0;
const uuid = () => `aaaaaaaa-0000-4000-8000-${String(++ids).padStart(12, '0')}`;
const flush = async (n = 30) => {
  for (let i = 0; i < n; i++) await new Promise((r) => setTimeout(r, 0));
};
const deferred = <T = void>() => {
  let resolve!: (v: T) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<T>((a, b) => ((resolve = a), (reject = b)));
  return { promise, resolve, reject };
};

// A receipt store with the native store's revision check and envelope rules.
function memoryReceiptStore(initial?: Partial<MaintenanceReceiptEnvelope>) {
  let stored: MaintenanceReceiptEnvelope = decodeMaintenanceReceiptEnvelope({
    schema: 'sarvoketra.settings-maintenance-receipts', schemaVersion: 1, installationAuthorityId: AUTHORITY, revision: 0, nextSequence: 1, receipts: [],
    ...initial,
  })!;
  const s: {
    commits: number; failCommit: boolean; owner: 'free' | 'busy'; readonly envelope: MaintenanceReceiptEnvelope; port: MaintenanceOperationNativePort;
  } = {
    commits: 0,
    failCommit: false,
    owner: 'free' as 'free' | 'busy',
    get envelope() {
      return stored;
    },
    port: {
      acquireOwner: async () => (s.owner === 'busy' ? { ok: false, error: 'owner-busy', retryable: true } : { ok: true, installationAuthorityId: AUTHORITY, envelope: stored }),
      readReceipts: async () => ({ ok: true, installationAuthorityId: AUTHORITY, envelope: stored }),
      commitReceipts: async (_e, base, envelope) => {
        if (s.failCommit) return { ok: false, error: 'receipt-write-failed', retryable: true };
        if (base !== stored.revision) return { ok: false, error: 'revision-conflict', retryable: true };
        const decoded = decodeMaintenanceReceiptEnvelope(JSON.parse(JSON.stringify(envelope)));
        if (!decoded) return { ok: false, error: 'invalid-payload', retryable: false };
        s.commits++;
        stored = decoded;
        return { ok: true, envelope: stored };
      },
      releaseOwner: async () => ({ ok: true }),
    } as MaintenanceOperationNativePort,
  };
  return s;
}

type Handler = MaintenanceCatalogEntry['handler'];
const definition = (id: string, scope: 'device' | 'vault') => ({
  id, owner: 'Settings Infrastructure', domain: 'maintenance', kind: 'command' as const, scope, platforms: ['windows' as const],
  applyMode: 'explicit' as const, visibility: 'public' as const, syncPolicy: 'not-applicable' as const, resetPolicy: 'not-applicable' as const,
  introducedIn: '1.1.0', searchKeywords: [id.split('.').pop()!],
});
const entry = (id: string, o: Partial<MaintenanceCatalogEntry> & { scope?: 'device' | 'vault' } = {}): MaintenanceCatalogEntry => ({
  setting: definition(id, o.scope ?? 'vault'), targetKind: 'embedding-index', commandSemanticKey: 'reverify', conflictsWith: [],
  cancelPolicy: 'cancellable', progressPhases: ['scanning'], handler: async () => ({ code: 'done' }), reconcile: () => ({ code: 'retry-required', retryable: true }),
  ...o,
});

async function kernelWith(entries: MaintenanceCatalogEntry[], store = memoryReceiptStore(), now = () => 1000) {
  const k = new MaintenanceOperationCoordinator({ nativePort: store.port, catalog: new MaintenanceCommandCatalog(entries), runtimeEpoch: EPOCH, now, uuid });
  await k.start();
  return { k, store };
}
async function bound(k: MaintenanceOperationCoordinator, request = 1, vaultId = VAULT) {
  await k.beginVaultRebind(request);
  await k.finishVaultRebind(request, vaultId, false);
}
const receipt = (store: ReturnType<typeof memoryReceiptStore>, id: string) => store.envelope.receipts.find((r) => r.operationId === id)!;

// A valid receipt, as the kernel writes them.
const base = (o: Partial<MaintenanceReceipt> = {}): MaintenanceReceipt => ({
  operationId: uuid(), runtimeEpoch: EPOCH, contextGeneration: 1, scope: 'vault', expectedVaultId: VAULT, settingId: EMBEDDING_REVERIFY_SETTING_ID,
  targetKind: 'embedding-index', commandSemanticKey: 'reverify', status: 'running', cancelPolicy: 'cancellable', createdSequence: 1,
  updatedSequence: 1, createdAtMs: 5, updatedAtMs: 5, retryOf: null, progress: null, result: null, ...o,
});

describe('the maintenance catalog', () => {
  it('collects every issue of every entry', () => {
    const bad = [
      entry('system.maintenance.a', { setting: { ...definition('system.maintenance.a', 'vault'), kind: 'preference' as const } }),
      entry('system.maintenance.b', { setting: definition('system.maintenance.b', 'account' as 'vault'), targetKind: 'Bad', commandSemanticKey: '' }),
      entry('system.maintenance.b', { conflictsWith: ['x y'], progressPhases: ['a', 'a'], handler: 1 as unknown as Handler, reconcile: undefined as never }),
      entry('system.maintenance.c'),
      entry('system.maintenance.d'),
    ];
    expect(() => new MaintenanceCommandCatalog(bad)).toThrow(
      'Invalid maintenance command catalog: invalid-setting-definition, non-command-definition, invalid-scope, invalid-target-kind, invalid-semantic-key, ' +
      'duplicate-command, duplicate-semantic-target, invalid-conflict-target, duplicate-progress-phase, invalid-handler, invalid-reconciler',
    );
    const product = createMaintenanceProductCatalog({ gate: createMaintenanceAdoptionGate(), reverify: async () => ({ code: 'reverified' }), searchHistoryClear: async () => ({ code: 'cleared' }), onDeterministicFailure: () => undefined });
    expect(product.list().map((e) => [e.setting.id, e.setting.scope, e.targetKind, e.cancelPolicy])).toEqual([
      [EMBEDDING_REVERIFY_SETTING_ID, 'vault', 'embedding-index', 'cancellable'], [SEARCH_HISTORY_CLEAR_SETTING_ID, 'device', 'search-history', 'critical'],
    ]);
    expect(() => product.get(EMBEDDING_REVERIFY_SETTING_ID)!.setting.validate!({})).toThrow();
  });
});

describe('the maintenance kernel', () => {
  it('runs an admitted operation to a receipt and answers a second execution with the first operation', async () => {
    const release = deferred();
    const { k, store } = await kernelWith([entry(EMBEDDING_REVERIFY_SETTING_ID, { handler: async (ctx) => (await ctx.reportProgress('scanning', 0, 1), await release.promise, { code: 'reverified' }) })]);
    expect(await k.admit(EMBEDDING_REVERIFY_SETTING_ID, null, VAULT)).toEqual({ ok: false, error: 'invalid-context', retryable: false });
    await bound(k);
    const first = await k.admit(EMBEDDING_REVERIFY_SETTING_ID, null, VAULT);
    expect(first).toMatchObject({ ok: true, status: 'queued', deduplicated: false });
    const id = (first as { operationId: string }).operationId;
    await flush();
    expect(receipt(store, id)).toMatchObject({ status: 'running', progress: { phaseCode: 'scanning', completedUnits: 0, totalUnits: 1 }, contextGeneration: 1, expectedVaultId: VAULT });
    expect(await k.execute({ definition: definition(EMBEDDING_REVERIFY_SETTING_ID, 'vault'), input: null, context: { vaultId: VAULT } }))
      .toEqual({ ok: true, operationId: id, status: 'running', deduplicated: true });
    expect(await k.admit(EMBEDDING_REVERIFY_SETTING_ID, null, OTHER)).toMatchObject({ ok: false, error: 'invalid-context' });
    expect(await k.admit('system.maintenance.unknown', null, VAULT)).toMatchObject({ ok: false, error: 'unknown-command' });
    expect(await k.admit(EMBEDDING_REVERIFY_SETTING_ID, () => 1, VAULT)).toMatchObject({ ok: false, error: 'invalid-input' });
    release.resolve();
    await flush();
    expect(receipt(store, id)).toMatchObject({ status: 'succeeded', result: { code: 'reverified', retryable: false, reconciled: false } });
    expect(k.getSnapshot().receipts[0]).toMatchObject({ operationId: id, status: 'succeeded' });
  });

  it('refuses a second command on the same target with target-busy naming the running one, and a progress above its total', async () => {
    const release = deferred();
    let refused: unknown;
    const { k, store } = await kernelWith([
      entry(EMBEDDING_REVERIFY_SETTING_ID, {
        handler: async (ctx) => {
          refused = await ctx.reportProgress('scanning', 2, 1).catch((e: Error) => e.message);
          await release.promise;
          return { code: 'reverified' };
        },
      }),
      entry('system.maintenance.rebuild', { commandSemanticKey: 'rebuild' }),
    ]);
    await bound(k);
    const first = (await k.admit(EMBEDDING_REVERIFY_SETTING_ID, null, VAULT)) as { operationId: string };
    await flush();
    expect(refused).toBe('Invalid maintenance progress.');
    expect(receipt(store, first.operationId).progress).toBeNull();
    expect(await k.admit('system.maintenance.rebuild', null, VAULT)).toEqual({ ok: false, error: 'target-busy', retryable: true, conflictingOperationId: first.operationId });
    release.resolve();
    await flush();
  });

  it('keeps 128 terminal receipts, dropping the oldest one that no active receipt retries', async () => {
    const terminal = Array.from({ length: 128 }, (_, i) => base({
      status: 'failed', result: { code: 'operation-failed', retryable: true, reconciled: false }, createdSequence: i + 1, updatedSequence: i + 1,
    }));
    const store = memoryReceiptStore({ receipts: terminal, nextSequence: 129 });
    const pinned = terminal[0].operationId;
    const hold = deferred();
    const { k } = await kernelWith([
      entry(EMBEDDING_REVERIFY_SETTING_ID, { handler: async () => (await hold.promise, { code: 'reverified' }) }),
      entry('system.maintenance.quick', { targetKind: 'quick', scope: 'device' }),
    ], store);
    await bound(k);
    // while a retry of the oldest runs, the oldest stays and the next oldest goes
    await k.admit(EMBEDDING_REVERIFY_SETTING_ID, null, VAULT, pinned);
    await k.admit('system.maintenance.quick', null);
    await flush();
    const kept = store.envelope.receipts.map((r) => r.operationId);
    expect(store.envelope.receipts.filter((r) => r.status !== 'running')).toHaveLength(128);
    expect(kept).toContain(pinned);
    expect(kept).not.toContain(terminal[1].operationId);
    expect(kept).toContain(terminal[2].operationId);
    hold.resolve();
    await flush();
  });

  it('turns what an earlier runtime left unfinished into interrupted, reconciled receipts', async () => {
    const running = base({ status: 'running', progress: { phaseCode: 'scanning', completedUnits: 3, totalUnits: 9 }, createdSequence: 1, updatedSequence: 1 });
    const queued = base({ status: 'queued', createdSequence: 2, updatedSequence: 2 });
    const orphan = base({ status: 'reconciling', settingId: 'system.maintenance.gone', createdSequence: 3, updatedSequence: 3 });
    const throwing = base({ status: 'running', settingId: 'system.maintenance.throws', targetKind: 'other', createdSequence: 4, updatedSequence: 4 });
    const store = memoryReceiptStore({ receipts: [running, queued, orphan, throwing], nextSequence: 5 });
    const { k } = await kernelWith([
      entry(EMBEDDING_REVERIFY_SETTING_ID),
      entry('system.maintenance.throws', { targetKind: 'other', reconcile: () => { throw new Error('no'); } }),
    ], store);
    expect(k.getSnapshot().lifecycle).toBe('ready');
    const result = (r: MaintenanceReceipt) => receipt(store, r.operationId);
    expect(result(running)).toMatchObject({ status: 'interrupted', progress: { completedUnits: 3 }, result: { code: 'retry-required', retryable: true, reconciled: true } });
    expect(result(queued)).toMatchObject({ status: 'interrupted', result: { code: 'previous-runtime-before-start', retryable: true, reconciled: true } });
    expect(result(orphan).result).toEqual({ code: 'previous-runtime-handler-unavailable', retryable: true, reconciled: true });
    expect(result(throwing).result).toEqual({ code: 'previous-runtime-reconcile-failed', retryable: true, reconciled: true });
    // every change on its own commit: reconciling + interrupted for three, interrupted for the queued one
    expect(store.commits).toBe(7);
  });

  it('aborts a running re-verify when a Vault rebind begins: interrupted with "vault-context-stale"', async () => {
    let seen: AbortSignal | undefined;
    const { k, store } = await kernelWith([entry(EMBEDDING_REVERIFY_SETTING_ID, {
      handler: (ctx) => new Promise((_, reject) => {
        seen = ctx.signal;
        ctx.signal.addEventListener('abort', () => reject(new Error('aborted')));
      }),
    })]);
    await bound(k);
    const op = (await k.admit(EMBEDDING_REVERIFY_SETTING_ID, null, VAULT)) as { operationId: string };
    await flush();
    expect(await k.beginVaultRebind(1)).toEqual({ ok: false, stale: true, generation: 1 });
    expect(await k.beginVaultRebind(2)).toEqual({ ok: true, generation: 2 });
    await flush();
    expect(seen?.aborted).toBe(true);
    expect(receipt(store, op.operationId)).toMatchObject({ status: 'interrupted', result: { code: 'vault-context-stale', retryable: true, reconciled: false } });
    expect(await k.finishVaultRebind(1, VAULT, false)).toMatchObject({ ok: false, stale: true });
    expect(await k.finishVaultRebind(2, OTHER, false)).toEqual({ ok: true, generation: 2 });
    expect(k.getSnapshot().context).toEqual({ phase: 'bound', generation: 2, vaultId: OTHER });
    // retry: admitted again in the new context, naming the interrupted one
    const again = await k.retryOperation(op.operationId);
    expect(again).toEqual({ ok: false, error: 'invalid-context', retryable: false });
  });

  it('answers cancellation by policy: not-cancellable for the critical clear, cancelled-before-start for a queued run', async () => {
    const release = deferred();
    const { k, store } = await kernelWith([
      entry(SEARCH_HISTORY_CLEAR_SETTING_ID, { scope: 'device', targetKind: 'search-history', commandSemanticKey: 'clear', cancelPolicy: 'critical', handler: async () => (await release.promise, { code: 'cleared' }) }),
      entry(EMBEDDING_REVERIFY_SETTING_ID),
    ]);
    await bound(k);
    const clear = (await k.admit(SEARCH_HISTORY_CLEAR_SETTING_ID, null)) as { operationId: string };
    expect(await k.cancelOperation(clear.operationId)).toEqual({ ok: false, error: 'not-cancellable', retryable: false });
    // the queue is held by a slow commit: the cancel reaches the receipt before its run starts
    const slow = deferred();
    const commit = store.port.commitReceipts;
    store.port.commitReceipts = async (...a: Parameters<typeof commit>) => (await slow.promise, commit(...a));
    const admitted = k.admit(EMBEDDING_REVERIFY_SETTING_ID, null, VAULT);
    const next = `aaaaaaaa-0000-4000-8000-${String(ids + 1).padStart(12, '0')}`;
    const cancelled = k.cancelOperation(next);
    slow.resolve();
    store.port.commitReceipts = commit;
    const reverify = (await admitted) as { operationId: string };
    expect(reverify.operationId).toBe(next);
    expect(await cancelled).toEqual({ ok: true, status: 'requested' });
    expect(receipt(store, reverify.operationId).result).toEqual({ code: 'cancelled-before-start', retryable: true, reconciled: false });
    expect(await k.cancelOperation(reverify.operationId)).toEqual({ ok: true, status: 'already-terminal' });
    expect(await k.cancelOperation(uuid())).toMatchObject({ ok: false, error: 'unknown-operation' });
    release.resolve();
    await flush();
    expect(receipt(store, clear.operationId).status).toBe('succeeded');
    // a retry of a terminal operation of this runtime is admitted with retryOf
    const retried = (await k.retryOperation(reverify.operationId)) as { operationId: string };
    await flush();
    expect(receipt(store, retried.operationId)).toMatchObject({ retryOf: reverify.operationId, status: 'succeeded' });
  });

  it('maps handler failures: failed with operation-failed, a bad result code failing too, nested critical stages refused', async () => {
    const { k, store } = await kernelWith([
      entry('system.maintenance.a', { targetKind: 'a', handler: async () => { throw new Error('boom'); } }),
      entry('system.maintenance.b', { targetKind: 'b', handler: async () => ({ code: 'Not An Id' }) }),
      entry('system.maintenance.c', { targetKind: 'c', handler: (ctx) => ctx.runCritical('identity-bound', () => ctx.runCritical('identity-bound', async () => 1)).then(() => ({ code: 'x' })) }),
      entry('system.maintenance.d', { targetKind: 'd', handler: async () => { throw new Error('boom'); }, mapError: () => ({ code: 'disk-full', retryable: false }) }),
    ]);
    await bound(k);
    const ops = [];
    for (const id of ['a', 'b', 'c', 'd']) ops.push(((await k.admit(`system.maintenance.${id}`, null, VAULT)) as { operationId: string }).operationId);
    await flush();
    expect(ops.map((id) => [receipt(store, id).status, receipt(store, id).result])).toEqual([
      ['failed', { code: 'operation-failed', retryable: true, reconciled: false }],
      ['failed', { code: 'operation-failed', retryable: true, reconciled: false }],
      ['failed', { code: 'operation-failed', retryable: true, reconciled: false }],
      ['failed', { code: 'disk-full', retryable: false, reconciled: false }],
    ]);
  });

  it('stops at a store failure: owner-busy, invalid answers and failed commits leave a kernel that admits nothing', async () => {
    const busy = memoryReceiptStore();
    busy.owner = 'busy';
    const { k: k1 } = await kernelWith([entry(EMBEDDING_REVERIFY_SETTING_ID)], busy);
    expect(k1.getSnapshot()).toMatchObject({ lifecycle: 'owner-busy', errorCode: 'owner-busy' });
    expect(await k1.admit(EMBEDDING_REVERIFY_SETTING_ID, null, VAULT)).toMatchObject({ ok: false, error: 'kernel-unavailable', retryable: true });

    const failing = memoryReceiptStore();
    const { k: k2 } = await kernelWith([entry(EMBEDDING_REVERIFY_SETTING_ID)], failing);
    await bound(k2);
    failing.failCommit = true;
    expect(await k2.admit(EMBEDDING_REVERIFY_SETTING_ID, null, VAULT)).toEqual({ ok: false, error: 'kernel-unavailable', retryable: true });
    expect(k2.getSnapshot()).toMatchObject({ lifecycle: 'recovery-required', errorCode: 'receipt-write-failed' });
    failing.failCommit = false;
    expect(await k2.admit(EMBEDDING_REVERIFY_SETTING_ID, null, VAULT)).toMatchObject({ ok: false, error: 'kernel-unavailable' });

    // the store port: an envelope with 33 non-terminal receipts does not decode
    const crowded = { ...memoryReceiptStore().envelope, nextSequence: 40, receipts: Array.from({ length: 33 }, (_, i) => base({ createdSequence: i + 1, updatedSequence: i + 1 })) };
    const native = createMaintenanceReceiptStorePort(async (cmd) => {
      if (cmd === 'settings_maintenance_release_owner') throw 'owner-stale';
      if (cmd === 'settings_maintenance_read_receipts') throw 'something else';
      return { status: 'acquired', installationAuthorityId: AUTHORITY, envelope: crowded };
    });
    expect(await native.acquireOwner(EPOCH)).toEqual({ ok: false, error: 'invalid-payload', retryable: false });
    expect(await native.readReceipts(EPOCH)).toEqual({ ok: false, error: 'receipt-store-unreadable', retryable: false });
    expect(await native.releaseOwner(EPOCH)).toEqual({ ok: false, error: 'owner-stale', retryable: false });
    const k3 = new MaintenanceOperationCoordinator({ nativePort: native, catalog: new MaintenanceCommandCatalog([]), runtimeEpoch: EPOCH });
    expect((await k3.start()).lifecycle).toBe('recovery-required');
    expect(k3.getSnapshot().errorCode).toBe('invalid-payload');
  });

  it('closes once: runs are stopped, the owner released, later admissions refused', async () => {
    const { k, store } = await kernelWith([entry(EMBEDDING_REVERIFY_SETTING_ID, { handler: (ctx) => new Promise((_, reject) => ctx.signal.addEventListener('abort', () => reject(new Error('x')))) })]);
    await bound(k);
    const op = (await k.admit(EMBEDDING_REVERIFY_SETTING_ID, null, VAULT)) as { operationId: string };
    await flush();
    const snapshot = await k.close();
    expect(snapshot).toMatchObject({ lifecycle: 'closed', errorCode: 'kernel-closed', context: { phase: 'unbound', generation: 2 } });
    expect(receipt(store, op.operationId).result?.code).toBe('vault-context-stale');
    expect(await k.admit(EMBEDDING_REVERIFY_SETTING_ID, null, VAULT)).toEqual({ ok: false, error: 'kernel-closed', retryable: false });
    expect(await k.start()).toBe(k.getSnapshot());
  });
});

describe('receipt and envelope decoding', () => {
  const identifier = fc.stringMatching(/^[a-z][a-z0-9-]{0,20}$/);
  const validReceipt = fc.record({
    terminal: fc.boolean(), scope: fc.constantFrom('device', 'vault'), generation: fc.integer({ min: 1, max: 1e6 }), created: fc.nat(1e6),
    later: fc.nat(1e6), at: fc.nat(1e9), code: identifier, phase: identifier, total: fc.nat(100), done: fc.nat(100), progress: fc.boolean(),
  }).map((v): MaintenanceReceipt => {
    const status = v.terminal ? 'interrupted' : v.progress ? 'running' : 'queued';
    return base({
      scope: v.scope as 'device' | 'vault', expectedVaultId: v.scope === 'vault' ? VAULT : null, contextGeneration: v.scope === 'vault' ? v.generation : 0,
      status, createdSequence: v.created, updatedSequence: v.created + v.later, createdAtMs: v.at, updatedAtMs: v.at + v.later,
      progress: v.progress ? { phaseCode: v.phase, completedUnits: Math.min(v.done, v.total), totalUnits: v.total } : null,
      result: v.terminal ? { code: v.code, retryable: true, reconciled: false } : null,
    });
  });
  // Each rule broken on its own.
  const BREAKS: [string, (r: Record<string, unknown>) => void][] = [
    ['an extra key', (r) => void (r.extra = 1)],
    ['a missing key', (r) => void delete r.retryOf],
    ['a bad operation id', (r) => void (r.operationId = 'not-a-uuid')],
    ['a version-0 uuid', (r) => void (r.runtimeEpoch = '11111111-1111-0111-8111-111111111111')],
    ['device scope with a Vault id', (r) => void ((r.scope = 'device'), (r.contextGeneration = 0), (r.expectedVaultId = VAULT))],
    ['vault scope with generation 0', (r) => void ((r.scope = 'vault'), (r.expectedVaultId = VAULT), (r.contextGeneration = 0))],
    ['an unknown status', (r) => void (r.status = 'paused')],
    ['a terminal status without result', (r) => void ((r.status = 'failed'), (r.result = null))],
    ['a result while running', (r) => void ((r.status = 'running'), (r.result = { code: 'x', retryable: true, reconciled: false }))],
    ['progress while queued', (r) => void ((r.status = 'queued'), (r.result = null), (r.progress = { phaseCode: 'a', completedUnits: 0, totalUnits: 0 }))],
    ['updated before created', (r) => void ((r.createdSequence = 5), (r.updatedSequence = 4))],
    ['a clock before creation', (r) => void ((r.createdAtMs = 9), (r.updatedAtMs = 8))],
    ['a fractional sequence', (r) => void (r.createdSequence = 0.5)],
    ['a bad setting id', (r) => void (r.settingId = 'System')],
    ['a bad cancel policy', (r) => void (r.cancelPolicy = 'maybe')],
    ['a bad target kind', (r) => void (r.targetKind = '-x')],
  ];

  it('round-trips valid receipts and envelopes and refuses each broken rule', () => {
    fc.assert(fc.property(validReceipt, fc.constantFrom(...BREAKS), (r, [, brk]) => {
      expect(decodeReceipt(JSON.parse(JSON.stringify(r)))).toEqual(r);
      const envelope = { schema: 'sarvoketra.settings-maintenance-receipts', schemaVersion: 1, installationAuthorityId: AUTHORITY, revision: 3, nextSequence: r.updatedSequence + 1, receipts: [r] };
      expect(decodeMaintenanceReceiptEnvelope(envelope)).toEqual(envelope);
      const broken = JSON.parse(JSON.stringify(r));
      brk(broken);
      expect(decodeReceipt(broken)).toBeUndefined();
      expect(decodeMaintenanceReceiptEnvelope({ ...envelope, receipts: [broken] })).toBeUndefined();
    }), { numRuns: 300 });
    expect(RECEIPT_KEYS).toHaveLength(17);
    const ok = { schema: 'sarvoketra.settings-maintenance-receipts', schemaVersion: 1, installationAuthorityId: AUTHORITY, revision: 0, nextSequence: 3, receipts: [] as unknown[] };
    const r = base({ updatedSequence: 2, createdSequence: 2 });
    for (const bad of [
      { ...ok, schemaVersion: 2 }, { ...ok, schema: 'other' }, { ...ok, nextSequence: 0 }, { ...ok, receipts: [r, r] }, { ...ok, nextSequence: 2, receipts: [r] },
      { ...ok, installationAuthorityId: 'x' }, { ...ok, revision: -1 }, { ...ok, more: 1 },
    ]) expect(decodeMaintenanceReceiptEnvelope(bad)).toBeUndefined();
  });

  it('keeps the envelope within its limits and its sequence numbers growing under random admissions, progress, cancels and rebinds', async () => {
    const kinds = ['a', 'b', 'c', 'd', 'e'];
    await fc.assert(fc.asyncProperty(fc.array(fc.tuple(fc.constantFrom('admit', 'progress', 'cancel', 'rebind', 'finish', 'release'), fc.nat(4)), { maxLength: 60 }), async (steps) => {
      const store = memoryReceiptStore({ nextSequence: 200, receipts: Array.from({ length: 120 }, (_, i) => base({ status: 'succeeded', result: { code: 'x', retryable: false, reconciled: false }, createdSequence: i, updatedSequence: i })) });
      const gates: (() => void)[] = [];
      const contexts: MaintenanceOperationContext[] = [];
      const { k } = await kernelWith(kinds.map((t) => entry(`system.maintenance.${t}`, {
        targetKind: t, commandSemanticKey: t, scope: t === 'e' ? 'device' : 'vault',
        handler: (ctx) => new Promise((resolve, reject) => {
          contexts.push(ctx);
          gates.push(() => resolve({ code: 'done' }));
          ctx.signal.addEventListener('abort', () => reject(new Error('aborted')));
        }),
      })), store);
      let request = 1;
      await bound(k, request);
      let lastSeq = store.envelope.nextSequence;
      let lastRevision = store.envelope.revision;
      for (const [step, n] of steps) {
        if (step === 'admit') await k.admit(`system.maintenance.${kinds[n]}`, null, VAULT);
        else if (step === 'progress') await contexts[n]?.reportProgress('scanning', n, 4).catch(() => undefined);
        else if (step === 'cancel') await k.cancelOperation(store.envelope.receipts.at(-1 - n)?.operationId ?? uuid());
        else if (step === 'rebind') await k.beginVaultRebind(++request);
        else if (step === 'finish') await k.finishVaultRebind(request, VAULT, false);
        else gates[n]?.();
        await flush(3);
        const env = store.envelope;
        const active = env.receipts.filter((r) => !['succeeded', 'failed', 'interrupted'].includes(r.status)).length;
        expect(env.receipts.length).toBeLessThanOrEqual(160);
        expect(active).toBeLessThanOrEqual(32);
        expect(env.receipts.length - active).toBeLessThanOrEqual(128);
        expect(env.nextSequence).toBeGreaterThanOrEqual(lastSeq);
        expect(env.revision).toBeGreaterThanOrEqual(lastRevision);
        for (const r of env.receipts) expect(r.updatedSequence).toBeLessThan(env.nextSequence);
        lastSeq = env.nextSequence;
        lastRevision = env.revision;
      }
      for (const g of gates) g();
      await k.close();
    }), { numRuns: 40 });
  });
});

describe('the product handlers', () => {
  const context = (o: Partial<MaintenanceOperationContext> = {}) => {
    const progress: string[] = [];
    const ctx: MaintenanceOperationContext = {
      operationId: uuid(), token: { runtimeEpoch: EPOCH, contextGeneration: 4, expectedVaultId: VAULT }, signal: new AbortController().signal,
      checkpoint: () => undefined, reportProgress: async (p, a, b) => void progress.push(`${p} ${a}/${b}`), runCritical: async (mode, f) => (progress.push(mode), f()),
      ...o,
    };
    return { ctx, progress };
  };

  it('re-verifies the open Vault under the run token, and a deterministic native failure disables adoption', async () => {
    const calls: string[] = [];
    const port = {
      clearStat: async (t: unknown) => void calls.push(`clear ${JSON.stringify(t)}`),
    } as unknown as EmbeddingMaintenanceNativePort;
    const adapter = createEmbeddingReverifyAdapter({ port, currentVaultPath: () => '/v', runIndex: async (path, m) => void calls.push(`index ${path} ${m.token.expectedContextGeneration}`) });
    const { ctx, progress } = context();
    expect(await adapter(ctx)).toEqual({ code: 'reverified' });
    expect(calls).toEqual([`clear {"runtimeEpoch":"${EPOCH}","expectedVaultId":"${VAULT}","expectedContextGeneration":4}`, 'index /v 4']);
    expect(progress).toEqual(['clearing-stat 0/1', 'identity-bound', 'scanning 0/1', 'complete 1/1']);
    await expect(createEmbeddingReverifyAdapter({ port, currentVaultPath: () => null, runIndex: async () => undefined })(ctx)).rejects.toThrow('vault-context-stale');

    const gate = createMaintenanceAdoptionGate();
    let disabled = 0;
    const catalog = createMaintenanceProductCatalog({
      gate, reverify: async () => { throw 'embedding-maintenance-unavailable'; }, searchHistoryClear: async () => ({ code: 'cleared' }),
      onDeterministicFailure: () => ((disabled++), gate.disable()),
    });
    await expect(catalog.get(EMBEDDING_REVERIFY_SETTING_ID)!.handler(ctx, null)).rejects.toBe('embedding-maintenance-unavailable');
    expect(disabled).toBe(1);
    await expect(catalog.get(EMBEDDING_REVERIFY_SETTING_ID)!.handler(ctx, null)).rejects.toThrow('maintenance-adoption-unavailable');
  });

  it('clears the search history on the shared settings document and checks it on disk', async () => {
    const store = new MemoryStore();
    await store.set('cfp_search_history', ['a', 'b']);
    let cleared = 0;
    const handler = createSearchHistoryClearHandler({ gate: createMaintenanceAdoptionGate(), openDocument: () => openSettingsDocument(store), clearInMemory: () => void cleared++ });
    const { ctx, progress } = context();
    expect(await handler(ctx)).toEqual({ code: 'cleared' });
    expect(await store.get('cfp_search_history')).toEqual([]);
    expect(cleared).toBe(1);
    expect(progress).toEqual(['clearing-history 0/1', 'identity-bound', 'verifying-history 1/1']);
    const liar = new MemoryStore();
    liar.reload = async () => void (await liar.set('cfp_search_history', ['kept']));
    await expect(createSearchHistoryClearHandler({ gate: createMaintenanceAdoptionGate(), openDocument: () => openSettingsDocument(liar), clearInMemory: () => undefined })(ctx))
      .rejects.toThrow('search-history-verification-failed');
  });
});
