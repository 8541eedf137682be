import { describe, expect, it } from 'vitest';
import fc from 'fast-check';
import type { AdapterReadResult, AdapterWriteResult, SettingsStorageAdapter } from './adapters';
import { SettingsRegistry, SettingsRegistryViolation, inspectSettingDefinitionContract, isSettingId, type SettingDefinition } from './definitions';
import { MemorySettingsRuntime, MemorySettingsRuntimeOperationError, type SettingsRuntimeEvent } from './runtime';
import {
  SettingValueContractViolation, createImmutableSettingValue, inspectSettingValueContract, settingValuesEqual, type SettingValue,
} from './values';

const settingValue: fc.Arbitrary<SettingValue> = fc.letrec<{ v: SettingValue }>((tie) => ({
  v: fc.oneof(
    { depthSize: 'small' },
    fc.constant(null), fc.string(), fc.boolean(), fc.double({ noNaN: true, noDefaultInfinity: true }),
    fc.array(tie('v'), { maxLength: 4 }),
    fc.dictionary(fc.string().filter((k) => k !== '__proto__'), tie('v'), { maxKeys: 4 }),
  ),
})).v;

describe('setting values', () => {
  it('admits every setting value as an equal, deeply frozen copy', () => {
    fc.assert(fc.property(settingValue, (v) => {
      const copy = createImmutableSettingValue(v);
      expect(settingValuesEqual(copy, v)).toBe(true);
      const frozen = (x: unknown): boolean => x === null || typeof x !== 'object' || (Object.isFrozen(x) && Object.values(x).every(frozen));
      expect(frozen(copy)).toBe(true);
      if (v !== null && typeof v === 'object') expect(copy).not.toBe(v);
    }));
  });

  it('refuses a value with a non-finite number anywhere inside', () => {
    fc.assert(fc.property(settingValue, fc.constantFrom(NaN, Infinity, -Infinity), (v, bad) => {
      expect(inspectSettingValueContract({ a: [v, bad] })).toBe('non-finite-number');
    }));
  });

  const shared = { x: 1 };
  const selfish: Record<string, unknown> = {};
  selfish.me = selfish;
  const withName = Object.assign([1], { extra: 2 });
  const accessor = Object.defineProperty({}, 'a', { get: () => 1, enumerable: true });
  const hidden = Object.defineProperty({}, 'a', { value: 1, enumerable: false });
  // eslint-disable-next-line no-sparse-arrays
  const holey = [1, , 3];
  it.each<[string, unknown, string | undefined]>([
    ['the same record twice', { a: shared, b: [shared] }, undefined],
    ['a null-prototype record', Object.assign(Object.create(null), { a: 1 }), undefined],
    ['a record holding itself', selfish, 'cycle'],
    ['a list with a named property', withName, 'unsupported-type'],
    ['a list with a hole', holey, 'sparse-array'],
    ['undefined', { a: undefined }, 'unsupported-type'],
    ['a function', () => 1, 'unsupported-type'],
    ['a big integer', 1n, 'unsupported-type'],
    ['a symbol key', { [Symbol('s')]: 1 }, 'symbol-key'],
    ['an accessor', accessor, 'accessor-property'],
    ['a non-enumerable property', hidden, 'accessor-property'],
    ['a date', new Date(0), 'non-plain-object'],
    ['a map', new Map(), 'non-plain-object'],
  ])('%s', (_name, candidate, code) => {
    expect(inspectSettingValueContract(candidate)).toBe(code);
    if (code) expect(() => createImmutableSettingValue(candidate)).toThrow(new SettingValueContractViolation(code as never).message);
  });

  it('compares records regardless of key order and lists by position', () => {
    expect(settingValuesEqual({ a: 1, b: [1, 2] }, { b: [1, 2], a: 1 })).toBe(true);
    expect(settingValuesEqual([1, 2], [2, 1])).toBe(false);
    expect(settingValuesEqual({ a: 1 }, { a: 1, b: undefined })).toBe(false);
  });
});

const base = (over: Partial<SettingDefinition> = {}): SettingDefinition => ({
  id: 'appearance.theme.mode', owner: 'Appearance', domain: 'appearance.theme', kind: 'preference', scope: 'device',
  platforms: ['macos', 'windows'], defaultValue: 'system', storageAdapter: 'test', applyMode: 'instant', visibility: 'public',
  syncPolicy: 'local-only', searchKeywords: ['theme', 'dark'], resetPolicy: 'resettable', introducedIn: '1.0.1',
  validate: (v) => {
    if (v !== 'light' && v !== 'dark' && v !== 'system') throw new Error('bad theme');
    return v;
  },
  ...over,
});

describe('setting definitions', () => {
  it('tests identifiers', () => {
    for (const ok of ['a.b', 'editor.typography.fontSize', 'x1.y2Z']) expect(isSettingId(ok)).toBe(true);
    for (const bad of ['a', 'A.b', 'a.B', 'a..b', 'a.b.', '1a.b', 'a-b.c', 7]) expect(isSettingId(bad)).toBe(false);
  });

  it.each<[string, Partial<SettingDefinition>, string[]]>([
    ['a sound definition', {}, []],
    ['a bad id and blank owner', { id: 'Theme', owner: ' ' }, ['invalid-id', 'missing-owner']],
    ['no platform', { platforms: [] }, ['missing-platform']],
    ['a repeated platform', { platforms: ['ios', 'ios'] }, ['duplicate-platform']],
    ['keywords blank and repeated after trimming', { searchKeywords: [' ', 'a', 'a '] }, ['invalid-search-keyword', 'duplicate-search-keyword']],
    ['a default present but undefined', { defaultValue: undefined }, ['missing-default']],
    ['a default that is no setting value', { defaultValue: NaN }, ['invalid-default-value']],
    ['a secret preference with a default', { sensitivity: 'secret' }, ['secret-default-forbidden', 'secret-kind-mismatch', 'secret-storage-adapter-forbidden']],
    ['a credential that is not secret', { kind: 'credential', defaultValue: undefined, storageAdapter: undefined }, ['credential-must-be-secret']],
    ['a preference without adapter', { storageAdapter: ' ' }, ['storage-adapter-required']],
    ['a command with an adapter', { kind: 'command' }, ['storage-adapter-forbidden']],
    ['a session override outside the session', { kind: 'session-override', storageAdapter: undefined }, ['session-override-scope']],
    ['account sync on a device setting', { syncPolicy: 'account-sync' }, ['account-sync-scope']],
  ])('%s', (_name, over, codes) => {
    expect(inspectSettingDefinitionContract(base(over)).map((i) => i.code)).toEqual(codes);
  });

  it('registers a batch whole or not at all', () => {
    const r = new SettingsRegistry([base()]);
    const batch = [base({ id: 'editor.typography.fontSize', defaultValue: 14, validate: undefined }), base(), base({ id: 'x.y', scope: 'session' })];
    expect(() => r.registerMany(batch)).toThrow(SettingsRegistryViolation);
    try {
      r.registerMany(batch);
    } catch (e) {
      expect((e as Error).message).toBe('Invalid settings registry: duplicate-setting:appearance.theme.mode, persistent-session-scope-forbidden:x.y');
    }
    expect(r.has('editor.typography.fontSize')).toBe(false);
    expect(Object.isFrozen(r.get('appearance.theme.mode'))).toBe(true);
    expect(r.list('ios')).toEqual([]);
  });
});

// A storage adapter over a map, with switches for the failures a store can give.
class MapAdapter implements SettingsStorageAdapter {
  readonly id = 'test';
  readonly scopes = ['device', 'vault', 'account'] as const;
  readonly stored = new Map<string, unknown>();
  readFails: 'throw' | 'corrupt-data' | 'write-failed' | null = null;
  writeFails: 'throw' | 'storage-full' | null = null;
  private key(r: { definition: SettingDefinition; context: { vaultId?: string } }) {
    return `${r.definition.scope}:${r.definition.scope === 'vault' ? r.context.vaultId : ''}:${r.definition.id}`;
  }
  async read(r: Parameters<SettingsStorageAdapter['read']>[0]): Promise<AdapterReadResult> {
    if (this.readFails === 'throw') throw new Error('disk');
    if (this.readFails) return { ok: false, error: { code: this.readFails, message: 'x', retryable: false } };
    const k = this.key(r);
    return this.stored.has(k)
      ? { ok: true, value: { status: 'value', value: this.stored.get(k) as SettingValue, schemaVersion: 1 } }
      : { ok: true, value: { status: 'missing' } };
  }
  async write(r: Parameters<SettingsStorageAdapter['write']>[0]): Promise<AdapterWriteResult> {
    if (this.writeFails === 'throw') throw new Error('disk');
    if (this.writeFails) return { ok: false, error: { code: this.writeFails, message: 'x', retryable: false } };
    this.stored.set(this.key(r), r.value);
    return { ok: true, value: { settingId: r.definition.id, persisted: true } };
  }
  async remove(r: Parameters<SettingsStorageAdapter['remove']>[0]): Promise<AdapterWriteResult> {
    this.stored.delete(this.key(r));
    return { ok: true, value: { settingId: r.definition.id, persisted: true } };
  }
}

const theme = base();
const fontSize = base({ id: 'editor.typography.fontSize', domain: 'editor.typography', defaultValue: 14, validate: (v) => {
  if (typeof v !== 'number' || v < 10 || v > 32) throw new Error('size');
  return v;
} });
const pointer = base({ id: 'vault.layout.pointer', kind: 'resource-pointer', scope: 'vault', defaultValue: undefined, validate: undefined });

function setup(adapter = new MapAdapter(), context: { vaultId?: string } = {}) {
  const registry = new SettingsRegistry([theme, fontSize, pointer]);
  const runtime = new MemorySettingsRuntime({ registry, adapters: [adapter], context: { platform: 'windows', deviceId: 'dev-1', ...context } });
  const events: SettingsRuntimeEvent[] = [];
  runtime.subscribe((e) => events.push(e));
  return { runtime, adapter, events };
}

describe('settings runtime', () => {
  it('starts cold, loads defaults and stored values, and says ready', async () => {
    const adapter = new MapAdapter();
    adapter.stored.set('device::appearance.theme.mode', 'dark');
    const { runtime, events } = setup(adapter);
    expect(runtime.getSnapshot()).toMatchObject({ revision: 0, status: 'cold', values: {} });
    await runtime.initialize();
    const s = runtime.getSnapshot();
    expect(s).toMatchObject({ revision: 2, status: 'ready' });
    expect(s.values['appearance.theme.mode']).toEqual({ type: 'value', kind: 'preference', sensitivity: 'normal', value: 'dark' });
    expect(s.states['appearance.theme.mode']).toEqual({ source: 'device', saveState: 'idle' });
    expect(s.states['editor.typography.fontSize']).toEqual({ source: 'default', saveState: 'idle' });
    expect(events.map((e) => e.type)).toEqual(['status-changed', 'snapshot-replaced']);
    expect(Object.isFrozen(s.values['appearance.theme.mode'])).toBe(true);
  });

  it.each<[string, MapAdapter['readFails'] | 'invalid', string]>([
    ['a thrown read', 'throw', 'read-failed'],
    ['a corrupt entry', 'corrupt-data', 'corrupt-data'],
    ['an adapter write code on read', 'write-failed', 'read-failed'],
    ['a value the validator refuses', 'invalid', 'invalid-value'],
  ])('%s loads the default, marks the error and degrades', async (_name, fault, code) => {
    const adapter = new MapAdapter();
    if (fault === 'invalid') adapter.stored.set('device::appearance.theme.mode', 'purple');
    else adapter.readFails = fault;
    const { runtime } = setup(adapter);
    await runtime.initialize();
    const s = runtime.getSnapshot();
    expect(s.status).toBe('degraded');
    expect(s.values['appearance.theme.mode']).toMatchObject({ value: 'system' });
    expect(s.states['appearance.theme.mode']).toEqual({ source: 'default', saveState: 'error', errorCode: code });
  });

  it('writes with two revisions, saving then settled, and stores the value', async () => {
    const { runtime, adapter, events } = setup();
    await runtime.initialize();
    events.length = 0;
    const seen: string[] = [];
    runtime.subscribe(() => seen.push(runtime.getSnapshot().states['editor.typography.fontSize'].saveState));
    const r = await runtime.setPreference('editor.typography.fontSize', 18);
    expect(r).toEqual({ ok: true, id: 'editor.typography.fontSize', revision: 4, state: { source: 'device', saveState: 'idle' } });
    expect(seen).toEqual(['saving', 'idle']);
    expect(events).toEqual([
      { type: 'settings-changed', baseRevision: 2, revision: 3, changedIds: ['editor.typography.fontSize'], scope: 'device' },
      { type: 'settings-changed', baseRevision: 3, revision: 4, changedIds: ['editor.typography.fontSize'], scope: 'device' },
    ]);
    expect(adapter.stored.get('device::editor.typography.fontSize')).toBe(18);
  });

  it('refuses writes in order and leaves the snapshot untouched', async () => {
    const { runtime } = setup();
    expect(await runtime.setPreference('appearance.theme.mode', 'dark')).toMatchObject({ ok: false, code: 'runtime-not-ready', retryable: true });
    await runtime.initialize();
    const before = runtime.getSnapshot();
    const cases: [string, unknown, string, 'pref' | 'pointer'][] = [
      ['no.such', 1, 'unknown-setting', 'pref'],
      ['vault.layout.pointer', 'a', 'invalid-value', 'pref'],
      ['appearance.theme.mode', 'dark', 'invalid-value', 'pointer'],
      ['vault.layout.pointer', 'a', 'scope-unavailable', 'pointer'],
      ['appearance.theme.mode', 'purple', 'invalid-value', 'pref'],
      ['editor.typography.fontSize', NaN, 'invalid-value', 'pref'],
    ];
    for (const [id, value, code, op] of cases) {
      const r = op === 'pref' ? await runtime.setPreference(id, value) : await runtime.setResourcePointer(id, value);
      expect(r, id).toMatchObject({ ok: false, code, message: 'The setting could not be saved.' });
    }
    expect(runtime.getSnapshot()).toBe(before);
  });

  it('a failed write restores the previous value, or leaves none when there was none', async () => {
    const { runtime, adapter } = setup(new MapAdapter(), { vaultId: 'v1' });
    await runtime.initialize();
    adapter.writeFails = 'storage-full';
    const r = await runtime.setPreference('appearance.theme.mode', 'dark');
    expect(r).toEqual({ ok: false, id: 'appearance.theme.mode', code: 'write-failed', message: 'The setting could not be saved.', retryable: false });
    const s = runtime.getSnapshot();
    expect(s.values['appearance.theme.mode']).toMatchObject({ value: 'system' });
    expect(s.states['appearance.theme.mode']).toEqual({ source: 'default', saveState: 'error', errorCode: 'storage-full' });
    adapter.writeFails = 'throw';
    const p = await runtime.setResourcePointer('vault.layout.pointer', 'layouts/a.json');
    expect(p).toMatchObject({ ok: false, code: 'write-failed', retryable: true });
    expect(runtime.getSnapshot().values['vault.layout.pointer']).toBeUndefined();
    expect(runtime.getSnapshot().states['vault.layout.pointer']).toEqual({ source: 'default', saveState: 'error', errorCode: 'write-failed' });
  });

  it('names the Vault of a Vault-scoped change and reloads on a context switch', async () => {
    const { runtime, adapter, events } = setup(new MapAdapter(), { vaultId: 'v1' });
    await runtime.initialize();
    adapter.stored.set('vault:v2:vault.layout.pointer', 'b.json');
    await runtime.setResourcePointer('vault.layout.pointer', 'a.json');
    expect(events.at(-1)).toMatchObject({ type: 'settings-changed', scope: 'vault', vaultId: 'v1' });
    await runtime.switchContext({ platform: 'windows', deviceId: 'dev-1', vaultId: 'v2' });
    expect(runtime.getSnapshot().values['vault.layout.pointer']).toMatchObject({ value: 'b.json' });
    expect(runtime.getSnapshot().context.vaultId).toBe('v2');
    adapter.stored.set('vault:v2:vault.layout.pointer', 'c.json');
    adapter.stored.set('device::appearance.theme.mode', 'light');
    await runtime.refresh('vault');
    expect(runtime.getSnapshot().values['vault.layout.pointer']).toMatchObject({ value: 'c.json' });
    expect(runtime.getSnapshot().values['appearance.theme.mode']).toMatchObject({ value: 'system' });
  });

  it('on a Vault switch reads only the Vault settings when asked, and keeps the rest', async () => {
    const { runtime, adapter, events } = setup(new MapAdapter(), { vaultId: 'v1' });
    adapter.stored.set('vault:v1:vault.layout.pointer', 'a.json');
    adapter.stored.set('vault:v2:vault.layout.pointer', 'b.json');
    await runtime.initialize();
    await runtime.setPreference('appearance.theme.mode', 'light');
    adapter.stored.set('device::appearance.theme.mode', 'dark'); // not read again: the device namespace is the same
    const read = adapter.read.bind(adapter);
    const ids: string[] = [];
    adapter.read = (r) => (ids.push(r.definition.id), read(r));
    const revision = runtime.getSnapshot().revision;
    await runtime.switchContext({ platform: 'windows', deviceId: 'dev-1', vaultId: 'v2' }, { changedScopesOnly: true });
    expect(ids).toEqual(['vault.layout.pointer']);
    let s = runtime.getSnapshot();
    expect([s.context.vaultId, s.status, s.revision]).toEqual(['v2', 'ready', revision + 1]);
    expect(s.values['vault.layout.pointer']).toMatchObject({ value: 'b.json' });
    expect(s.values['appearance.theme.mode']).toMatchObject({ value: 'light' });
    expect(s.states['appearance.theme.mode']).toEqual({ source: 'device', saveState: 'idle' });
    expect(events.at(-1)).toMatchObject({ type: 'snapshot-replaced' });
    // a Vault without a stored value falls back to the default; a failed read makes the runtime degraded
    adapter.readFails = 'corrupt-data';
    await runtime.switchContext({ platform: 'windows', deviceId: 'dev-1', vaultId: 'v3' }, { changedScopesOnly: true });
    s = runtime.getSnapshot();
    expect([s.status, s.states['vault.layout.pointer']?.errorCode, s.values['appearance.theme.mode']?.type]).toEqual(['degraded', 'corrupt-data', 'value']);
    // another platform, or no option, loads everything again
    adapter.readFails = null;
    ids.length = 0;
    await runtime.switchContext({ platform: 'windows', deviceId: 'dev-1', vaultId: 'v1' });
    expect(ids.sort()).toEqual(['appearance.theme.mode', 'editor.typography.fontSize', 'vault.layout.pointer']);
    expect(runtime.getSnapshot().values['appearance.theme.mode']).toMatchObject({ value: 'dark' });
    ids.length = 0;
    await runtime.switchContext({ platform: 'macos', deviceId: 'dev-1', vaultId: 'v1' }, { changedScopesOnly: true });
    expect(ids.length).toBeGreaterThan(0);
    expect(runtime.getSnapshot().status).toBe('ready');
  });

  it('refuses context switches and commands before it is ready', async () => {
    const { runtime } = setup();
    await expect(runtime.switchContext({ platform: 'ios', deviceId: 'd' })).rejects.toThrow('Settings runtime is not ready for switch-context.');
    await expect(runtime.refresh()).rejects.toBeInstanceOf(MemorySettingsRuntimeOperationError);
    await expect(runtime.executeCommand('x.y', null)).rejects.toThrow('Settings runtime is not ready for execute-command.');
  });

  it('keeps calling listeners after one throws', async () => {
    const errors: unknown[] = [];
    const registry = new SettingsRegistry([theme]);
    const runtime = new MemorySettingsRuntime({
      registry, adapters: [new MapAdapter()], context: { platform: 'macos', deviceId: 'd' },
      onListenerError: (e) => { errors.push(e); throw new Error('handler too'); },
    });
    let calls = 0;
    runtime.subscribe(() => { throw new Error('bad listener'); });
    runtime.subscribe(() => calls++);
    await runtime.initialize();
    expect(calls).toBe(2);
    expect(errors).toHaveLength(2);
  });

  it('refuses a runtime without device id or with two adapters of one id', () => {
    const registry = new SettingsRegistry([]);
    expect(() => new MemorySettingsRuntime({ registry, adapters: [new MapAdapter(), new MapAdapter()], context: { platform: 'macos', deviceId: ' ' }, schemaVersion: 0 }))
      .toThrow('Invalid memory settings runtime: invalid-schema-version, invalid-device-context, duplicate-adapter:test');
  });
});
