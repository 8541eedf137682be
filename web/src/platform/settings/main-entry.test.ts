// The mobile title-sync writer and the gateway factory of the settings entry.
import { afterEach, describe, expect, it, vi } from 'vitest';
import { MemoryStore } from '../storage';
import { openSettingsDocument } from './document';
import { createSettingsDomainVerticalGateway } from './host';
import {
  awaitSettingsDomainMainEntryStartup, closeSettingsDomainMainEntry, getSettingsDomainHydrationOwnership, installSettingsDomainMainEntry,
  writeAppearanceThemePreference, writeEditorIosTitleSyncPreference,
} from './main-entry';

afterEach(async () => {
  await closeSettingsDomainMainEntry();
});

const install = (platform: 'windows' | 'ios') => installSettingsDomainMainEntry({
  platform, applyAppearancePreference: () => undefined, applyTypographyPreferences: () => undefined, buildEnv: {},
  openDocument: () => openSettingsDocument(new MemoryStore()),
});

describe('the title-sync writer', () => {
  it.each<[string, 'windows' | 'ios' | null, unknown, string]>([
    ['no installation', null, 'on', 'host-closed'],
    ['a mode outside off/on', 'ios', 'maybe', 'invalid-value'],
    ['off the ios platform', 'windows', 'on', 'invalid-context'],
    ['on ios, without its switch: the plain write', 'ios', 'off', 'plain-legacy'],
  ])('%s', async (_name, platform, mode, answer) => {
    if (platform) expect(await install(platform)).toEqual({ ok: true });
    let wrote = 0;
    const r = await writeEditorIosTitleSyncPreference(mode, async () => void wrote++);
    expect(r.ok ? r.route : r.error).toBe(answer);
    expect(wrote).toBe(answer === 'plain-legacy' ? 1 : 0);
  });

  it('refuses a second write while the first plain write runs', async () => {
    await install('ios');
    let release!: () => void;
    const first = writeEditorIosTitleSyncPreference('on', () => new Promise<void>((r) => (release = r)));
    expect(await writeEditorIosTitleSyncPreference('off', async () => undefined)).toEqual({ ok: false, error: 'legacy-callback-in-flight', retryable: true });
    release();
    expect(await first).toEqual({ ok: true, route: 'plain-legacy' });
  });
});

describe('a build that switches nothing on', () => {
  const KEY = 'sarvoketra.settings.value.v1:device%3Alocal-device:appearance.theme.mode';
  const tick = () => new Promise((r) => setTimeout(r, 0));

  // The start-up settles at once; the gateway is made when `gatewayAfter` settles or a
  // write asks for it, and a write made before then is routed by it all the same.
  it.each<[string, 'released' | 'write' | 'closed', unknown]>([
    ['made once the caller says so', 'released', { ok: true }],
    ['made by a write that came first: the file holds a canonical theme, so the write keeps it in step', 'write', { ok: true, route: 'safe-compatibility' }],
    ['closed before it was made: nothing is made and a write is refused', 'closed', { ok: false, error: 'host-closed', retryable: false }],
  ])('%s', async (_name, what, written) => {
    const store = new MemoryStore();
    store.values.set(KEY, { schemaVersion: 1, value: 'dark' });
    let release!: () => void;
    const gatewayAfter = new Promise<void>((r) => (release = r));
    const opened = vi.fn(() => openSettingsDocument(store));
    let answered: unknown;
    void installSettingsDomainMainEntry({
      platform: 'windows', applyAppearancePreference: () => undefined, applyTypographyPreferences: () => undefined, buildEnv: {},
      openDocument: opened, gatewayAfter,
    }).then((a) => (answered = a));
    await awaitSettingsDomainMainEntryStartup();
    await tick();
    expect(getSettingsDomainHydrationOwnership()).toEqual({ appearance: 'legacy', typography: 'legacy', titleSync: 'unavailable', memoryPersona: 'legacy' });
    expect(answered).toBeUndefined();
    const legacy = vi.fn();
    if (what === 'released') release();
    if (what === 'closed') await closeSettingsDomainMainEntry();
    const r = what === 'released' ? (await tick(), { ok: true }) : await writeAppearanceThemePreference('light', legacy);
    expect(r).toEqual(written);
    await tick();
    expect(answered).toEqual({ ok: true });
    expect(legacy).not.toHaveBeenCalled();
    expect(store.values.get(KEY)).toEqual({ schemaVersion: 1, value: what === 'write' ? 'light' : 'dark' });
    expect(opened).toHaveBeenCalledTimes(what === 'write' ? 1 : 0);
  });
});

describe('createSettingsDomainVerticalGateway', () => {
  it('answers a gateway over a new host', async () => {
    const options = {
      context: { platform: 'windows' as const, deviceId: 'local-device' },
      domains: { 'appearance-theme': { enabled: false, applyPreference: () => undefined }, 'editor-typography': { enabled: false, applyPreferences: () => undefined } },
      acquireDocument: () => ({ document: openSettingsDocument(new MemoryStore()), release: () => undefined }),
    };
    const r = createSettingsDomainVerticalGateway(options);
    expect(r.ok).toBe(true);
    if (!r.ok) return;
    expect(await r.gateway.writeEditorIosTitleSyncPreference('on', () => undefined)).toEqual({ ok: false, error: 'invalid-context', retryable: false });
    expect(await r.gateway.start()).toEqual({ ok: true, status: 'inactive' });
  });
});
