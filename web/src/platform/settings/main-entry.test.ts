// The mobile title-sync writer and the gateway factory of the settings entry.
import { afterEach, describe, expect, it } from 'vitest';
import { MemoryStore } from '../storage';
import { openSettingsDocument } from './document';
import { createSettingsDomainVerticalGateway } from './host';
import { closeSettingsDomainMainEntry, installSettingsDomainMainEntry, writeEditorIosTitleSyncPreference } from './main-entry';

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
    if (platform) expect(install(platform)).toEqual({ ok: true });
    let wrote = 0;
    const r = await writeEditorIosTitleSyncPreference(mode, async () => void wrote++);
    expect(r.ok ? r.route : r.error).toBe(answer);
    expect(wrote).toBe(answer === 'plain-legacy' ? 1 : 0);
  });

  it('refuses a second write while the first plain write runs', async () => {
    install('ios');
    let release!: () => void;
    const first = writeEditorIosTitleSyncPreference('on', () => new Promise<void>((r) => (release = r)));
    expect(await writeEditorIosTitleSyncPreference('off', async () => undefined)).toEqual({ ok: false, error: 'legacy-callback-in-flight', retryable: true });
    release();
    expect(await first).toEqual({ ok: true, route: 'plain-legacy' });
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
