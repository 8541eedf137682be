import { describe, expect, it } from 'vitest';
import fc from 'fast-check';
import { MemoryStore } from '../storage';
import { SettingsRegistry, type SettingDefinition } from './definitions';
import {
  SETTINGS_SCHEMA_VERSION_KEY, STORE_COMPATIBILITY_ADAPTER_ID, SettingsDocumentCommitError, StoreCompatibilityAdapter,
  createSettingsDeletionEnvelope, createSettingsValueEnvelope, decodeSettingsDeletionEnvelope, decodeSettingsValueEnvelope,
  isSettingsTransportIdentifier, openSettingsDocument, settingsDocumentValueKey,
} from './document';
import { MemorySettingsRuntime } from './runtime';

// A store whose save fails on demand, as a full disk would.
class FlakyStore extends MemoryStore {
  failSaves = 0;
  async save(): Promise<void> {
    if (this.failSaves > 0) {
      this.failSaves--;
      throw new Error('disk full');
    }
    await super.save();
  }
}

const theme: SettingDefinition = {
  id: 'appearance.theme.mode', owner: 'Appearance', domain: 'appearance.theme', kind: 'preference', scope: 'device',
  platforms: ['windows'], defaultValue: 'system', storageAdapter: STORE_COMPATIBILITY_ADAPTER_ID, applyMode: 'instant',
  visibility: 'public', syncPolicy: 'local-only', searchKeywords: ['theme'], resetPolicy: 'resettable', introducedIn: '1.0.1',
};
const context = { platform: 'windows' as const, deviceId: 'local-device' };
const themeKey = 'sarvoketra.settings.value.v1:device%3Alocal-device:appearance.theme.mode';

describe('settings document', () => {
  it('a commit that fails while saving leaves every key as it was', async () => {
    const store = new FlakyStore();
    store.values.set('a', 1);
    const doc = openSettingsDocument(store);
    store.failSaves = 1;
    await expect(doc.commit([{ type: 'set', key: 'a', value: 2 }, { type: 'set', key: 'b', value: 3 }])).rejects.toThrow('Settings document commit failed: commit-failed');
    expect(await doc.get('a')).toBe(1);
    expect(await doc.get('b')).toBeUndefined();
    store.failSaves = 2;
    await expect(doc.commit([{ type: 'delete', key: 'a' }])).rejects.toThrow('rollback-failed');
    await doc.commit([{ type: 'set', key: 'c', value: { x: [1] } }]);
    expect(await doc.entries()).toContainEqual(['c', { x: [1] }]);
  });

  it.each<[string, unknown, string]>([
    ['the same key twice', [{ type: 'set', key: 'k', value: 1 }, { type: 'delete', key: 'k' }], 'duplicate-mutation'],
    ['a blank key', [{ type: 'set', key: ' ', value: 1 }], 'invalid-key'],
    ['a key with NUL', [{ type: 'delete', key: 'a\0b' }], 'invalid-key'],
    ['a value that is no setting value', [{ type: 'set', key: 'k', value: NaN }], 'commit-failed'],
    ['an unknown mutation', [{ type: 'merge', key: 'k' }], 'commit-failed'],
    ['no list', { length: 0 }, 'commit-failed'],
  ])('refuses %s before anything is written', async (_name, batch, code) => {
    const store = new MemoryStore();
    const doc = openSettingsDocument(store);
    const err = await doc.commit(batch as never).catch((e) => e);
    expect(err).toBeInstanceOf(SettingsDocumentCommitError);
    expect(err.code).toBe(code);
    expect(store.values.size).toBe(0);
    expect(store.saves).toBe(0);
  });

  it('shares one handle per store', () => {
    const store = new MemoryStore();
    expect(openSettingsDocument(store)).toBe(openSettingsDocument(store));
  });
});

describe('envelopes and keys', () => {
  it('puts the percent-encoded namespace into the canonical key', () => {
    expect(settingsDocumentValueKey(theme, context)).toBe(themeKey);
    expect(settingsDocumentValueKey({ ...theme, scope: 'vault' }, context)).toBeUndefined();
    expect(settingsDocumentValueKey({ ...theme, scope: 'session' }, { ...context, sessionId: 's' })).toBeUndefined();
  });

  it('decodes exactly the two envelope forms', () => {
    expect(decodeSettingsValueEnvelope({ schemaVersion: 1, value: 'dark' })).toEqual({ schemaVersion: 1, value: 'dark' });
    expect(decodeSettingsDeletionEnvelope({ schemaVersion: 1, deleted: true })).toEqual({ schemaVersion: 1, deleted: true });
    for (const bad of [{ schemaVersion: 2, value: 1 }, { schemaVersion: 1, value: 1, x: 1 }, { schemaVersion: 1 }, 'dark', null]) {
      expect(decodeSettingsValueEnvelope(bad)).toBeUndefined();
    }
    expect(decodeSettingsDeletionEnvelope({ schemaVersion: 1, deleted: false })).toBeUndefined();
    expect(() => createSettingsValueEnvelope(1, 0)).toThrow('Invalid settings value envelope version.');
    expect(() => createSettingsDeletionEnvelope(1.5)).toThrow('Invalid settings deletion envelope version.');
  });
});

describe('the generic adapter', () => {
  const setup = (entries: Record<string, unknown>) => {
    const store = new MemoryStore();
    for (const [k, v] of Object.entries(entries)) store.values.set(k, v);
    const document = openSettingsDocument(store);
    return { store, adapter: new StoreCompatibilityAdapter({ document, legacyKeys: { [theme.id]: 'theme' } }) };
  };

  it.each<[string, Record<string, unknown>, unknown]>([
    ['a legacy value while the schema key is absent', { theme: 'dark' }, { status: 'value', value: 'dark', schemaVersion: 0 }],
    ['a legacy value while the schema key is 0', { theme: 'dark', [SETTINGS_SCHEMA_VERSION_KEY]: 0 }, { status: 'value', value: 'dark', schemaVersion: 0 }],
    ['a legacy value once the schema key is 1', { theme: 'dark', [SETTINGS_SCHEMA_VERSION_KEY]: 1 }, { status: 'missing' }],
    ['a deletion envelope over a legacy value', { theme: 'dark', [themeKey]: { schemaVersion: 1, deleted: true } }, { status: 'missing' }],
    ['a value envelope', { theme: 'dark', [themeKey]: { schemaVersion: 1, value: 'light' } }, { status: 'value', value: 'light', schemaVersion: 1 }],
    ['nothing at all', {}, { status: 'missing' }],
  ])('reads %s', async (_name, entries, expected) => {
    const { adapter } = setup(entries);
    expect(await adapter.read({ definition: theme, context })).toEqual({ ok: true, value: expected });
  });

  it.each<[string, Record<string, unknown>]>([
    ['a canonical entry that is no envelope', { [themeKey]: 'dark' }],
    ['a schema key that is no whole number', { theme: 'dark', [SETTINGS_SCHEMA_VERSION_KEY]: 'one' }],
  ])('answers corrupt-data for %s', async (_name, entries) => {
    const { adapter } = setup(entries);
    expect(await adapter.read({ definition: theme, context })).toEqual({ ok: false, error: { code: 'corrupt-data', message: 'The stored setting is invalid.', retryable: false } });
  });

  it('writes envelopes under the canonical key alone and refuses what it does not serve', async () => {
    const { store, adapter } = setup({ theme: 'dark' });
    expect(await adapter.write({ definition: theme, context, value: 'light' })).toMatchObject({ ok: true });
    expect(store.values.get(themeKey)).toEqual({ schemaVersion: 1, value: 'light' });
    expect(store.values.get('theme')).toBe('dark');
    await adapter.remove({ definition: theme, context });
    expect(store.values.get(themeKey)).toEqual({ schemaVersion: 1, deleted: true });
    expect(await adapter.read({ definition: { ...theme, storageAdapter: 'other' }, context })).toMatchObject({ ok: false, error: { code: 'adapter-unavailable' } });
    expect(await adapter.read({ definition: theme, context: { ...context, platform: 'ios' } })).toMatchObject({ ok: false, error: { code: 'invalid-context', message: 'The setting is unavailable on this platform.' } });
    expect(() => new StoreCompatibilityAdapter({ document: openSettingsDocument(store), envelopeVersion: 0 })).toThrow('Invalid compatibility adapter envelope version.');
  });

  it('carries a runtime write to the settings file and back after a restart', async () => {
    const store = new MemoryStore();
    const make = () => new MemorySettingsRuntime({
      registry: new SettingsRegistry([theme]), context,
      adapters: [new StoreCompatibilityAdapter({ document: openSettingsDocument(store), legacyKeys: { [theme.id]: 'theme' } })],
    });
    const first = make();
    await first.initialize();
    expect(await first.setPreference(theme.id, 'dark')).toMatchObject({ ok: true });
    const second = make();
    await second.initialize();
    expect(second.getSnapshot().values[theme.id]).toMatchObject({ value: 'dark' });
  });
});

describe('transport identifiers', () => {
  it.each<[string, boolean]>([
    ['settings-domain-host-main', true], ['device:local-1', true], ['a', true], ['x'.repeat(128), true],
    ['x'.repeat(129), false], ['', false], [' padded', false], ['-leading', false], ['trailing.', false], ['with space', false],
    ['my_API-Key_window', false], ['apikey', false], ['client-secret', false], ['Bearer1', false], ['user-password', false],
    ['access_token', false], ['refreshtoken', false], ['sk-abcdefgh', false], ['sk-abcdefg', true], ['task-abcdefgh12', true],
    ['eyJhbGciOiJIUzI1.eyJzdWIiOiIxMjM0.abcdefgh', false], ['license', false],
  ])('%s → %s', (id, ok) => {
    expect(isSettingsTransportIdentifier(id)).toBe(ok);
  });

  it('refuses anything holding a secret word, whatever surrounds it', () => {
    fc.assert(fc.property(
      fc.stringMatching(/^[a-z0-9]{0,20}$/), fc.constantFrom('api_key', 'APIKEY', 'credential', 'Secret', 'access-token'), fc.stringMatching(/^[a-z0-9]{0,20}$/),
      (a, word, b) => !isSettingsTransportIdentifier(`x${a}${word}${b}x`),
    ));
  });
});
