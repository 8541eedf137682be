import { describe, expect, it } from 'vitest';
import fc from 'fast-check';
import { MemoryStore } from '../storage';
import { APPEARANCE_THEME_DEFINITION, EDITOR_TYPOGRAPHY_DEFINITIONS, VerticalCompatibilityAdapter } from './appearance';
import { SettingsCoordinator, SettingsCoordinatorError, SettingsWindowRuntimeClient, type SettingsCoordinatorSession } from './coordinator';
import { SettingsRegistry, type SettingDefinition } from './definitions';
import { openSettingsDocument } from './document';
import { MemorySettingsRuntime, type SettingsRuntimeEvent } from './runtime';
import type { SettingsSnapshot } from './snapshot';
import { settingValuesEqual } from './values';
import {
  applySettingsCoordinatorEvent, decodeSettingsCoordinatorEvent, decodeSettingsCoordinatorSnapshotEnvelope, decodeSettingsSnapshot,
  type SettingsCoordinatorEvent,
} from './wire';

const vaultNote: SettingDefinition = {
  id: 'notes.vault.sortOrder', owner: 'Notes', domain: 'notes.sort', kind: 'preference', scope: 'vault', platforms: ['windows'],
  defaultValue: 'name', storageAdapter: 'test.vault', applyMode: 'instant', visibility: 'public', syncPolicy: 'local-only',
  searchKeywords: ['sort'], resetPolicy: 'resettable', introducedIn: '1.0.0',
};
const definitions = [APPEARANCE_THEME_DEFINITION, ...EDITOR_TYPOGRAPHY_DEFINITIONS, vaultNote];
const registry = new SettingsRegistry(definitions);
const resolve = registry.resolveDefinition;
const [fontSize] = EDITOR_TYPOGRAPHY_DEFINITIONS;

async function setup(vaultId?: string) {
  const doc = openSettingsDocument(new MemoryStore());
  const runtime = new MemorySettingsRuntime({
    registry,
    adapters: [
      new VerticalCompatibilityAdapter(APPEARANCE_THEME_DEFINITION.storageAdapter!, doc),
      new VerticalCompatibilityAdapter(fontSize.storageAdapter!, doc),
    ],
    context: { platform: 'windows', deviceId: 'local-device', ...(vaultId ? { vaultId } : {}) },
  });
  await runtime.initialize();
  const coordinator = new SettingsCoordinator({ runtime, streamId: 'settings-domain-host' });
  return { runtime, coordinator };
}

const snapshotOf = (over: Partial<Record<keyof SettingsSnapshot, unknown>> = {}) => ({
  schemaVersion: 1, revision: 3, status: 'ready', context: { platform: 'windows', deviceId: 'local-device' },
  values: { 'appearance.theme.mode': { type: 'value', kind: 'preference', sensitivity: 'normal', value: 'light' } },
  states: { 'appearance.theme.mode': { source: 'device', saveState: 'idle' } },
  ...over,
});

describe('snapshot decoding', () => {
  it.each([
    ['not a record', 7, ['invalid-envelope']],
    ['an extra key', { ...snapshotOf(), extra: 1 }, ['invalid-envelope']],
    ['a negative revision and an unknown status', snapshotOf({ revision: -1, status: 'asleep' }), ['invalid-revision', 'invalid-status']],
    ['another schema version', snapshotOf({ schemaVersion: 2 }), ['unsupported-schema-version']],
    ['a blank device id', snapshotOf({ context: { platform: 'windows', deviceId: ' ' } }), ['invalid-context']],
    ['a linux platform', snapshotOf({ context: { platform: 'linux', deviceId: 'd' } }), ['invalid-context']],
    ['a value without a state', snapshotOf({ states: {} }), ['snapshot-key-mismatch']],
    ['an error state without a code', snapshotOf({ states: { 'appearance.theme.mode': { source: 'device', saveState: 'error' } } }), ['runtime-state-error-mismatch']],
    ['a state of an unknown setting', snapshotOf({ states: { 'appearance.theme.mode': { source: 'device', saveState: 'idle' }, 'no.such': { source: 'default', saveState: 'idle' } } }), ['unknown-setting']],
    ['a projection of the wrong kind', snapshotOf({ values: { 'appearance.theme.mode': { type: 'value', kind: 'command', sensitivity: 'normal', value: 'x' } } }), ['projection-kind-mismatch']],
  ])('refuses %s', (_, value, codes) => {
    const r = decodeSettingsSnapshot(value, resolve);
    expect(r.ok).toBe(false);
    if (!r.ok) expect(r.issues.map((i) => i.code)).toEqual(codes);
  });

  it('answers a frozen copy of a valid snapshot', () => {
    const raw = snapshotOf();
    const r = decodeSettingsSnapshot(raw, resolve);
    expect(r.ok && settingValuesEqual(r.value, raw) && Object.isFrozen(r.value.values) && r.value !== (raw as never)).toBe(true);
  });

  it('a wire snapshot also needs plain ids and values its validator keeps', () => {
    const env = (snapshot: unknown) => decodeSettingsCoordinatorSnapshotEnvelope({ streamId: 's1', snapshot }, resolve);
    expect(env(snapshotOf()).ok).toBe(true);
    expect(env(snapshotOf({ context: { platform: 'windows', deviceId: 'my_api_key_1' } }))).toMatchObject({ ok: false, issue: { code: 'invalid-snapshot' } });
    const outOfRange = { 'editor.typography.fontSize': { type: 'value', kind: 'preference', sensitivity: 'normal', value: 40 } };
    expect(env(snapshotOf({ values: outOfRange, states: { 'editor.typography.fontSize': { source: 'device', saveState: 'idle' } } }))).toMatchObject({ ok: false });
    expect(decodeSettingsCoordinatorSnapshotEnvelope({ streamId: 'eyJhbGciOiJIUzI1.eyJzdWIiOiIxMjM0.c2lnbmF0dXJl', snapshot: snapshotOf() }, resolve))
      .toMatchObject({ ok: false, issue: { code: 'invalid-stream-id' } });
  });
});

const delta = (over: Record<string, unknown> = {}) => ({
  type: 'settings-delta', streamId: 's1', baseRevision: 3, revision: 4, changedIds: ['appearance.theme.mode'],
  values: { 'appearance.theme.mode': { type: 'value', kind: 'preference', sensitivity: 'normal', value: 'dark' } },
  states: { 'appearance.theme.mode': { source: 'device', saveState: 'saving' } }, scope: 'device', ...over,
});

describe('event decoding', () => {
  it.each([
    ['a list', [], 'invalid-envelope'],
    ['an unknown type', delta({ type: 'settings-changed' }), 'invalid-event-type'],
    ['a stream id with a secret word', delta({ streamId: 'bearer-1' }), 'invalid-stream-id'],
    ['a revision that skips', delta({ revision: 5 }), 'invalid-revision'],
    ['an extra key', delta({ more: 1 }), 'invalid-envelope'],
    ['a status delta with an unknown status', { type: 'status-delta', streamId: 's1', baseRevision: 1, revision: 2, status: 'asleep' }, 'invalid-status'],
    ['no changed ids', delta({ changedIds: [] }), 'invalid-changed-ids'],
    ['a changed id twice', delta({ changedIds: ['appearance.theme.mode', 'appearance.theme.mode'] }), 'invalid-changed-ids'],
    ['a values key that did not change', delta({ values: { 'editor.typography.fontSize': null } }), 'invalid-patch'],
    ['a malformed state', delta({ states: { 'appearance.theme.mode': { source: 'cloud', saveState: 'idle' } } }), 'invalid-patch'],
    ['an unknown scope', delta({ scope: 'planet' }), 'invalid-scope'],
    ['a device scope with a Vault id', delta({ vaultId: 'v1' }), 'invalid-context-id'],
    ['a Vault scope without a Vault id', delta({ scope: 'vault' }), 'invalid-context-id'],
    ['a Vault scope with an account id too', delta({ scope: 'vault', vaultId: 'v1', accountId: 'a1' }), 'invalid-context-id'],
    ['a snapshot replacement with a bad snapshot', { type: 'snapshot-replaced', streamId: 's1', snapshot: snapshotOf({ revision: 'x' }) }, 'invalid-snapshot'],
  ])('refuses %s', (_, value, code) => {
    expect(decodeSettingsCoordinatorEvent(value, resolve)).toMatchObject({ ok: false, issue: { code } });
  });

  it('an accessor that throws while decoding is an invalid envelope', () => {
    const hostile = delta();
    Object.defineProperty(hostile, 'scope', { enumerable: true, get: () => { throw new Error('boom'); } });
    expect(decodeSettingsCoordinatorEvent(hostile, resolve)).toMatchObject({ ok: false, issue: { code: 'invalid-envelope' } });
  });

  const themeMode = fc.constantFrom('dark', 'light', 'system');
  const saveState = fc.constantFrom(
    { source: 'device', saveState: 'idle' }, { source: 'device', saveState: 'saving' }, { source: 'default', saveState: 'error', errorCode: 'write-failed' },
  );
  it('a decoded delta applied to its base equals patching the snapshot directly', () => {
    fc.assert(fc.property(fc.nat(1000), fc.option(themeMode, { nil: null }), saveState, (base, mode, state) => {
      const snapshot = decodeSettingsSnapshot(snapshotOf({ revision: base }), resolve);
      if (!snapshot.ok) throw new Error('fixture');
      const value = mode === null ? null : { type: 'value', kind: 'preference', sensitivity: 'normal', value: mode };
      const raw = delta({ baseRevision: base, revision: base + 1, values: { 'appearance.theme.mode': value }, states: { 'appearance.theme.mode': mode === null ? null : state } });
      const decoded = decodeSettingsCoordinatorEvent(raw, resolve);
      expect(decoded.ok).toBe(true);
      if (!decoded.ok) return;
      const applied = applySettingsCoordinatorEvent(snapshot.value, decoded.value, resolve);
      expect(applied.ok).toBe(true);
      if (!applied.ok) return;
      expect(applied.value.revision).toBe(base + 1);
      expect(applied.value.values['appearance.theme.mode']).toEqual(value ?? undefined);
      const wrongBase = applySettingsCoordinatorEvent(snapshot.value, { ...decoded.value, baseRevision: base + 1, revision: base + 2 } as SettingsCoordinatorEvent, resolve);
      expect(wrongBase).toMatchObject({ ok: false, issue: { code: 'invalid-revision' } });
    }));
  });

  it('any change to a valid delta key set is refused', () => {
    fc.assert(fc.property(fc.string({ minLength: 1 }).filter((k) => !['type', 'streamId', 'baseRevision', 'revision', 'changedIds', 'values', 'states', 'scope', 'accountId', 'vaultId'].includes(k)), (key) => {
      expect(decodeSettingsCoordinatorEvent({ ...delta(), [key]: 1 }, resolve).ok).toBe(false);
    }));
  });

  it('applying a delta checks the scope and the Vault of the held snapshot', () => {
    const held = decodeSettingsSnapshot(snapshotOf({ context: { platform: 'windows', deviceId: 'local-device', vaultId: 'v1' } }), resolve);
    if (!held.ok) throw new Error('fixture');
    const forVault = (vaultId: string) => decodeSettingsCoordinatorEvent(delta({
      changedIds: ['notes.vault.sortOrder'], scope: 'vault', vaultId,
      values: { 'notes.vault.sortOrder': { type: 'value', kind: 'preference', sensitivity: 'normal', value: 'date' } },
      states: { 'notes.vault.sortOrder': { source: 'vault', saveState: 'idle' } },
    }), resolve);
    const ok = forVault('v1');
    const other = forVault('v2');
    const wrongScope = decodeSettingsCoordinatorEvent(delta({ scope: 'account', accountId: 'a1' }), resolve);
    if (!ok.ok || !other.ok || !wrongScope.ok) throw new Error('fixture');
    expect(applySettingsCoordinatorEvent(held.value, ok.value, resolve).ok).toBe(true);
    expect(applySettingsCoordinatorEvent(held.value, other.value, resolve)).toMatchObject({ ok: false, issue: { code: 'invalid-patch' } });
    expect(applySettingsCoordinatorEvent(held.value, wrongScope.value, resolve)).toMatchObject({ ok: false, issue: { code: 'invalid-patch' } });
  });
});

// A session that lets a test drop, repeat or reorder what the coordinator sends.
function tamper(session: SettingsCoordinatorSession, change: (e: unknown, deliver: (e: unknown) => void) => void): SettingsCoordinatorSession {
  return {
    ...session,
    subscribe: (listener) => session.subscribe((e) => change(e, listener)),
  };
}

describe('coordinator and window client', () => {
  it('refuses bad stream and client ids, and a second session for one client', async () => {
    const { runtime, coordinator } = await setup();
    expect(() => new SettingsCoordinator({ runtime, streamId: 'has space' })).toThrow('Settings coordinator failed: invalid-stream-id');
    expect(() => coordinator.openSession({ clientId: 'win_api_key', kind: 'main' })).toThrow('invalid-client');
    expect(() => coordinator.openSession({ clientId: 'w1', kind: 'tablet' })).toThrow('invalid-client');
    expect(() => coordinator.openSession({ clientId: 'w1', kind: 'main', extra: 1 })).toThrow('invalid-client');
    const first = coordinator.openSession({ clientId: 'w1', kind: 'main' });
    expect(() => coordinator.openSession({ clientId: 'w1', kind: 'editor' })).toThrow('Settings coordinator failed: duplicate-client');
    first.close();
    expect(coordinator.openSession({ clientId: 'w1', kind: 'editor' }).identity.kind).toBe('editor');
    await expect(first.requestSnapshot()).rejects.toThrow('client-closed');
    coordinator.close();
    expect(() => coordinator.openSession({ clientId: 'w2', kind: 'main' })).toThrow('coordinator-closed');
  });

  it('a stale base revision answers revision-conflict and the client then holds the current snapshot', async () => {
    const { runtime, coordinator } = await setup();
    const session = coordinator.openSession({ clientId: 'w1', kind: 'main' });
    const client = new SettingsWindowRuntimeClient({ session: tamper(session, () => undefined), resolveDefinition: resolve });
    await client.start();
    await runtime.setPreference(APPEARANCE_THEME_DEFINITION.id, 'light'); // the client hears nothing of it
    expect(client.getSnapshot().revision).toBeLessThan(runtime.getSnapshot().revision);
    const r = await client.setPreference(APPEARANCE_THEME_DEFINITION.id, 'system');
    expect(r).toMatchObject({ ok: false, code: 'revision-conflict', retryable: false });
    expect(client.getSnapshot()).toEqual(runtime.getSnapshot());
    expect(client.getSnapshot().values['appearance.theme.mode']).toMatchObject({ value: 'light' });
    await runtime.setPreference(APPEARANCE_THEME_DEFINITION.id, 'dark');
    await expect(client.refresh()).rejects.toThrow('Settings window client failed: revision-conflict');
    expect(client.getSnapshot()).toEqual(runtime.getSnapshot());
  });

  it('a delta whose base skips a revision makes the client fetch a full snapshot', async () => {
    const { runtime, coordinator } = await setup();
    let drop = 1;
    const session = tamper(coordinator.openSession({ clientId: 'w1', kind: 'main' }), (e, deliver) => {
      if (drop-- > 0) return;
      deliver(e);
    });
    let fetched = 0;
    const counting = { ...session, requestSnapshot: () => (fetched++, session.requestSnapshot()) };
    const client = new SettingsWindowRuntimeClient({ session: counting, resolveDefinition: resolve });
    const events: SettingsRuntimeEvent[] = [];
    client.subscribe((e) => events.push(e));
    await client.start();
    expect(fetched).toBe(1);
    await runtime.setPreference(fontSize.id, 20); // "saving" is dropped, the settled delta skips
    await client.setPreference(fontSize.id, 21);
    expect(fetched).toBeGreaterThan(1);
    expect(events.some((e) => e.type === 'snapshot-replaced')).toBe(true);
    expect(client.getSnapshot()).toEqual(runtime.getSnapshot());
  });

  it('whatever the wire drops, repeats or reorders, the client ends with the runtime snapshot', async () => {
    const op = fc.oneof(
      fc.record({ id: fc.constant(APPEARANCE_THEME_DEFINITION.id), value: fc.constantFrom('dark', 'light', 'system', 'purple') }),
      fc.record({ id: fc.constant(fontSize.id), value: fc.integer({ min: 10, max: 34 }) }),
    );
    const fate = fc.constantFrom('deliver', 'drop', 'twice', 'hold');
    await fc.assert(fc.asyncProperty(fc.array(fc.tuple(op, fate), { maxLength: 8 }), async (steps) => {
      const { runtime, coordinator } = await setup();
      const fates = steps.map(([, f]) => f);
      let held: unknown[] = [];
      const session = tamper(coordinator.openSession({ clientId: 'w1', kind: 'editor' }), (e, deliver) => {
        const f = fates.shift() ?? 'deliver';
        if (f === 'drop') return;
        if (f === 'hold') {
          held.push(e);
          return;
        }
        deliver(e);
        if (f === 'twice') deliver(e);
        for (const h of held.reverse()) deliver(h);
        held = [];
      });
      const client = new SettingsWindowRuntimeClient({ session, resolveDefinition: resolve });
      await client.start();
      for (const [{ id, value }] of steps) await client.setPreference(id, value);
      await client.setPreference(fontSize.id, 18); // one last write the wire delivers
      expect(client.getSnapshot()).toEqual(runtime.getSnapshot());
    }), { numRuns: 40 });
  });

  it('a listener that throws is reported and the other sessions still hear the event', async () => {
    const diagnostics: string[] = [];
    const { runtime } = await setup();
    const coordinator = new SettingsCoordinator({ runtime, streamId: 's1', onListenerError: (d) => diagnostics.push(d.message) });
    coordinator.openSession({ clientId: 'bad', kind: 'audio' }).subscribe(() => {
      throw new Error('boom');
    });
    const heard: unknown[] = [];
    coordinator.openSession({ clientId: 'good', kind: 'prism' }).subscribe((e) => heard.push(e));
    await runtime.setPreference(APPEARANCE_THEME_DEFINITION.id, 'light');
    expect(diagnostics).toEqual(['A settings listener failed.', 'A settings listener failed.']);
    expect(heard).toHaveLength(2);
    expect(heard[0]).toMatchObject({ type: 'settings-delta', streamId: 's1', scope: 'device' });
  });

  it('an invalid value is refused before it reaches the runtime', async () => {
    const { runtime, coordinator } = await setup();
    const session = coordinator.openSession({ clientId: 'w1', kind: 'main' });
    const before = runtime.getSnapshot().revision;
    expect(await session.setPreference({ baseRevision: before, id: fontSize.id, value: () => 1 })).toMatchObject({ ok: false, code: 'invalid-value' });
    await expect(session.executeCommand({ baseRevision: before, id: 'x.y', input: new Date() })).rejects.toBeInstanceOf(SettingsCoordinatorError);
    expect(runtime.getSnapshot().revision).toBe(before);
  });
});
