import { afterEach, describe, expect, it, vi } from 'vitest';
import { MemoryStore } from '../storage';
import { APPEARANCE_MARKER, SYSTEM_UI_LOCALE_DEFINITION } from './appearance';
import { openSettingsDocument, type SettingsDocumentStore } from './document';
import {
  SettingsDomainHost, SettingsDomainVerticalGateway, classifySettingsDurableReadAuthority, decideSettingsDomainCommandRoute,
  transitionSettingsDomainHostLifecycle, type SettingsDomainHostOptions,
} from './host';
import {
  MainOutputLanguageController, PrismLanguageStateController, SYSTEM_AI_OUTPUT_LANGUAGE_DEFINITION, PRISM_OUTPUT_LANGUAGE_DEFINITION,
  SystemUiLocaleCompatibilityAdapter, SystemUiLocaleController, installLanguageOutputSettingsBridge, writeSystemUiLocalePreference,
  writePrismOutputLanguagePreference,
  type LanguageOutputBridge,
} from './language';
import {
  closeSettingsDomainMainEntry, computeSettingsBuildSwitches, executeMaintenanceCommand, getSettingsDomainHydrationOwnership,
  installSettingsDomainMainEntry, isMemoryPersonaVerticalActive, openEmbeddingVaultAfterHandoff, prepareSettingsVaultContext,
  writeAppearanceThemePreference, writeEditorTypographyPreference, awaitSettingsDomainMainEntryStartup, commitSettingsVaultContext,
} from './main-entry';
import { SettingsRegistry } from './definitions';
import { MemorySettingsRuntime } from './runtime';

const KEY = 'sarvoketra.settings.value.v1:device%3Alocal-device:';
const context = { platform: 'windows' as const, deviceId: 'local-device' };

function hostOn(store: MemoryStore, enabled: boolean, applied: unknown[] = []) {
  const doc = openSettingsDocument(store);
  const acquired = { count: 0 };
  const options: SettingsDomainHostOptions = {
    context,
    domains: {
      'appearance-theme': { enabled, applyPreference: (m) => applied.push(['theme', m]) },
      'editor-typography': { enabled, applyPreferences: (v) => applied.push(['typography', v]) },
    },
    acquireDocument: () => {
      acquired.count++;
      return { document: doc, release: () => undefined };
    },
  };
  const host = new SettingsDomainHost(options);
  return { host, gateway: new SettingsDomainVerticalGateway(host), acquired, doc };
}

describe('routing by what the settings file holds', () => {
  it('classifies authorities and routes by them', () => {
    expect(classifySettingsDurableReadAuthority('absent', 'absent')).toBe('legacy-readable');
    expect(classifySettingsDurableReadAuthority('unreadable', 'absent')).toBe('unknown');
    expect(classifySettingsDurableReadAuthority('valid', 'valid-deletion')).toBe('canonical-deletion');
    expect(classifySettingsDurableReadAuthority('invalid', 'valid-value')).toBe('invalid');
    expect(classifySettingsDurableReadAuthority('absent', 'corrupt')).toBe('invalid');
    expect(transitionSettingsDomainHostLifecycle('ready', 'bootstrapping')).toBe('invalid-lifecycle-transition');
    expect(transitionSettingsDomainHostLifecycle('failed', 'bootstrapping')).toBe('bootstrapping');
    expect(decideSettingsDomainCommandRoute({ lifecycle: 'inactive' }, 'appearance-theme', 'appearance-theme-mode', 'initial')).toBe('invalid-state-combination');
    const { host } = hostOn(new MemoryStore(), false);
    const snap = host.getSnapshot();
    expect(decideSettingsDomainCommandRoute(snap, 'appearance-theme', 'editor-font-size', 'initial')).toBe('invalid-target');
    expect(decideSettingsDomainCommandRoute(snap, 'appearance-theme', 'appearance-theme-mode', 'initial')).toBe('resolve-authority');
    expect(decideSettingsDomainCommandRoute(snap, 'appearance-theme', 'appearance-theme-mode', 'after-authority-resolution')).toBe('authority-unavailable');
  });

  it('with every domain off, a theme write on a plain file observes once and runs the caller write', async () => {
    const store = new MemoryStore();
    store.values.set('theme', 'dark');
    const { gateway, acquired } = hostOn(store, false);
    const legacy = vi.fn(async () => void store.values.set('theme', 'light'));
    expect(await gateway.writeAppearanceThemePreference('light', legacy)).toEqual({ ok: true, route: 'plain-legacy' });
    expect(await gateway.writeAppearanceThemePreference('system', legacy)).toEqual({ ok: true, route: 'plain-legacy' });
    expect(acquired.count).toBe(1);
    expect(legacy).toHaveBeenCalledTimes(2);
    expect(store.values.has(`${KEY}appearance.theme.mode`)).toBe(false);
    expect(await gateway.start()).toEqual({ ok: true, status: 'inactive' });
  });

  it('with a canonical theme envelope the write keeps envelope and plain key in step and applies the theme', async () => {
    const store = new MemoryStore();
    store.values.set(`${KEY}appearance.theme.mode`, { schemaVersion: 1, value: 'dark' });
    const applied: unknown[] = [];
    const { gateway } = hostOn(store, false, applied);
    const legacy = vi.fn();
    expect(await gateway.writeAppearanceThemePreference('light', legacy)).toEqual({ ok: true, route: 'safe-compatibility' });
    expect(store.values.get(`${KEY}appearance.theme.mode`)).toEqual({ schemaVersion: 1, value: 'light' });
    expect(store.values.get('theme')).toBe('light');
    expect(applied).toEqual([['theme', 'light']]);
    expect(legacy).not.toHaveBeenCalled();
    // a typography write on a file with a canonical font size applies all three values
    store.values.set(`${KEY}editor.typography.fontSize`, { schemaVersion: 1, value: 18 });
    const fresh = hostOn(store, false, applied);
    expect(await fresh.gateway.writeEditorTypographyPreference('editorLineHeight', 1.8, legacy)).toMatchObject({ ok: true, route: 'plain-legacy' });
    expect(await fresh.gateway.writeEditorTypographyPreference('editorFontSize', 20, legacy)).toMatchObject({ ok: true, route: 'safe-compatibility' });
    expect(applied.at(-1)).toEqual(['typography', { editorFontSize: 20, editorLineHeight: 1.5, editorSpellCheck: false }]);
  });

  it('a corrupt canonical entry refuses the write and runs no callback', async () => {
    const store = new MemoryStore();
    store.values.set(`${KEY}appearance.theme.mode`, { schemaVersion: 1, value: 'purple' });
    const { gateway } = hostOn(store, false);
    const legacy = vi.fn();
    expect(await gateway.writeAppearanceThemePreference('light', legacy)).toEqual({ ok: false, error: 'invalid-authority', retryable: false });
    expect(legacy).not.toHaveBeenCalled();
  });

  it('a second write while the first caller write runs is refused as retryable', async () => {
    const { gateway } = hostOn(new MemoryStore(), false);
    let finish = () => undefined as void;
    const slow = () => new Promise<void>((r) => (finish = r));
    const first = gateway.writeAppearanceThemePreference('light', slow);
    await vi.waitFor(() => expect(gateway['legacyInFlight']).toBe(true));
    expect(await gateway.writeAppearanceThemePreference('dark', vi.fn())).toEqual({ ok: false, error: 'legacy-callback-in-flight', retryable: true });
    finish();
    expect(await first).toEqual({ ok: true, route: 'plain-legacy' });
  });

  it('switched on, the host promotes the plain theme, goes live and writes through its controller', async () => {
    const store = new MemoryStore();
    store.values.set('theme', 'system');
    store.values.set('editorFontSize', 40); // out of range: not promoted
    const applied: unknown[] = [];
    const { gateway } = hostOn(store, true, applied);
    expect(await gateway.start()).toEqual({ ok: true, status: 'ready' });
    expect(store.values.get(APPEARANCE_MARKER)).toBe(1);
    expect(store.values.get(`${KEY}appearance.theme.mode`)).toEqual({ schemaVersion: 1, value: 'system' });
    expect(store.values.has(`${KEY}editor.typography.fontSize`)).toBe(false);
    expect(applied).toContainEqual(['theme', 'system']);
    const snap = gateway.getSnapshot();
    expect(snap.domains['appearance-theme'].controller).toBe('present');
    expect(await gateway.writeAppearanceThemePreference('light', vi.fn())).toEqual({ ok: true, route: 'controller' });
    expect(store.values.get('theme')).toBe('light');
    expect(applied.filter((a) => (a as string[])[0] === 'theme').at(-1)).toEqual(['theme', 'light']);
    await gateway.close();
    expect(await gateway.writeAppearanceThemePreference('dark', vi.fn())).toMatchObject({ ok: false, error: 'host-closed' });
  });

  it('with language output on, the host applies the stored languages and the writers go through its controllers', async () => {
    let locale: string | null = 'ko';
    let prismState: unknown = null;
    const shown: unknown[] = [];
    const host = new SettingsDomainHost({
      context,
      domains: {
        'appearance-theme': { enabled: false, applyPreference: () => undefined },
        'editor-typography': { enabled: false, applyPreferences: () => undefined },
        'language-output': {
          enabled: true,
          uiLocalePort: { read: async () => locale, write: async (l) => void (locale = l), remove: async () => void (locale = null) },
          prismStatePort: { read: async () => prismState, write: async (st) => void (prismState = st), remove: async () => void (prismState = null) },
          applyUiLocale: (l) => shown.push(['ui', l]),
          applyPrismState: (st) => shown.push(['deck', st.deckLang]),
        },
      },
      acquireDocument: () => ({ document: openSettingsDocument(new MemoryStore()), release: () => undefined }),
    });
    expect(await host.start()).toEqual({ ok: true, status: 'ready' });
    expect(shown).toEqual(expect.arrayContaining([['ui', 'ko'], ['deck', 'ko']]));
    const legacy = vi.fn();
    expect(await writeSystemUiLocalePreference('ja', legacy)).toEqual({ ok: true, route: 'controller' });
    expect(locale).toBe('ja');
    expect(await writePrismOutputLanguagePreference('fr', legacy)).toEqual({ ok: true, route: 'controller' });
    expect(prismState).toEqual({ deckLang: 'fr', userOverride: true, syncDismissed: false });
    expect(legacy).not.toHaveBeenCalled();
    await host.close();
    expect(await writeSystemUiLocalePreference('en', legacy)).toEqual({ ok: true, route: 'legacy' });
  });

  it('a Vault context change follows the next Vault, restores on a failed publish and poisons on a failed finalize', async () => {
    const store = new MemoryStore();
    const host = new SettingsDomainHost({
      context,
      domains: {
        'appearance-theme': { enabled: false, applyPreference: () => undefined },
        'editor-typography': { enabled: false, applyPreferences: () => undefined },
      },
      vaultContextRebind: { enabled: true },
      acquireDocument: () => ({ document: openSettingsDocument(store), release: () => undefined }),
    });
    const gateway = new SettingsDomainVerticalGateway(host);
    expect(await gateway.start()).toEqual({ ok: true, status: 'ready' });
    const vaultOf = () => host['parts'].runtime!.getSnapshot().context.vaultId;
    expect(await gateway.prepareVaultContext(1, 'bad id')).toMatchObject({ ok: false, error: 'hydrate-rejected' });
    const first = await gateway.prepareVaultContext(1, 'vault-1');
    if (!first.ok || first.status !== 'prepared') throw new Error('not prepared');
    expect(await gateway.prepareVaultContext(1, 'vault-1')).toEqual({ ok: true, status: 'superseded' });
    expect(await gateway.commitVaultContext(first.token, async () => undefined)).toMatchObject({ ok: false, error: 'publish-failed' });
    expect(await gateway.abortVaultContext(first.token)).toEqual({ ok: true, status: 'restored-awaiting-finalize' });
    expect(gateway.finalizeAbortVaultContext(first.token, 'clean')).toEqual({ ok: true, status: 'aborted' });
    expect(vaultOf()).toBeUndefined();
    const second = await gateway.prepareVaultContext(2, 'vault-2');
    if (!second.ok || second.status !== 'prepared') throw new Error('not prepared');
    expect(await gateway.commitVaultContext('2:0:9', () => undefined)).toMatchObject({ ok: false, error: 'stale-token' });
    expect(await gateway.commitVaultContext(second.token, () => undefined)).toEqual({ ok: true, status: 'committed' });
    expect(vaultOf()).toBe('vault-2');
    const third = await gateway.prepareVaultContext(3, 'vault-3');
    if (!third.ok || third.status !== 'prepared') throw new Error('not prepared');
    await gateway.commitVaultContext(third.token, () => {
      throw new Error('publish');
    });
    await gateway.abortVaultContext(third.token);
    expect(gateway.finalizeAbortVaultContext(third.token, 'failed')).toMatchObject({ ok: false, error: 'poisoned' });
    expect(await gateway.prepareVaultContext(4, 'vault-4')).toMatchObject({ ok: false, error: 'poisoned' });
    expect(vaultOf()).toBe('vault-2');
    expect(await gateway.writeAppearanceThemePreference('light', vi.fn())).toEqual({ ok: true, route: 'plain-legacy' });
  });
});

describe('the settings main entry in its shipped state', () => {
  afterEach(async () => {
    await closeSettingsDomainMainEntry();
  });

  it('with the rebind switched on, a Vault whose identity cannot be resolved stops the switch', async () => {
    installSettingsDomainMainEntry({
      platform: 'windows', applyAppearancePreference: () => undefined, applyTypographyPreferences: () => undefined,
      buildEnv: { SETTINGS_VAULT_CONTEXT_REBIND: '1' }, openDocument: () => openSettingsDocument(new MemoryStore()),
      vaultIdentityPort: async (path) => {
        if (path === '/locked') throw new Error('identity-lock-failed');
        if (path === '/file') throw new Error('invalid-vault-root: not a directory');
        return { vaultId: '5d0c7b1e-0b7a-4c59-9a43-3f1f0e6e2b11' };
      },
    });
    expect(await prepareSettingsVaultContext('/locked', 1)).toMatchObject({ ok: false, error: 'identity-failed', code: 'identity-lock-failed', retryable: true });
    expect(await prepareSettingsVaultContext('/file', 2)).toMatchObject({ ok: false, error: 'identity-failed', code: 'invalid-vault-root', retryable: false });
    const prepared = await prepareSettingsVaultContext('/notes', 3);
    expect(prepared).toMatchObject({ ok: true, status: 'prepared' });
    if (!prepared.ok || !('token' in prepared)) return;
    let published = 0;
    expect(await commitSettingsVaultContext(prepared.token, () => void published++)).toEqual({ ok: true, status: 'committed' });
    expect(published).toBe(1);
  });

  it('switches are on only for exactly "1" and only with what they need', () => {
    const seen: string[] = [];
    const s = computeSettingsBuildSwitches({
      SETTINGS_APPEARANCE_THEME_VERTICAL: 'true', SETTINGS_EDITOR_TYPOGRAPHY_VERTICAL: '1', SETTINGS_EDITOR_IOS_TITLE_SYNC_VERTICAL: '1',
      SETTINGS_MEMORY_PERSONA_VERTICAL: '1', SETTINGS_SAFE_MAINTENANCE_ADOPTION: '1', SETTINGS_MAINTENANCE_KERNEL: '1',
    }, 'windows', true, (d) => seen.push(d));
    expect(s).toMatchObject({ appearance: false, typography: true, titleSync: false, memoryPersona: false, safeMaintenanceAdoption: false });
    expect(seen).toEqual(['memory-persona-requires-vault-rebind']);
  });

  it('leaves Vault switches, personas, maintenance and the embedding authority alone', async () => {
    const store = new MemoryStore();
    const install = () => installSettingsDomainMainEntry({
      platform: 'windows', applyAppearancePreference: () => undefined, applyTypographyPreferences: () => undefined, buildEnv: {},
      openDocument: () => openSettingsDocument(store) as SettingsDocumentStore,
    });
    expect(await install()).toEqual({ ok: true });
    expect(await install()).toEqual({ ok: false, error: 'already-installed' });
    await awaitSettingsDomainMainEntryStartup();
    expect(getSettingsDomainHydrationOwnership()).toEqual({ appearance: 'legacy', typography: 'legacy', titleSync: 'unavailable', memoryPersona: 'legacy' });
    expect(await prepareSettingsVaultContext('/vault', 1)).toEqual({ ok: true, status: 'inactive' });
    expect(isMemoryPersonaVerticalActive()).toBe(false);
    await expect(executeMaintenanceCommand('maintenance.reverify', {})).rejects.toThrow('Maintenance kernel is unavailable.');
    const opener = vi.fn(async (token?: unknown) => token);
    expect(await openEmbeddingVaultAfterHandoff('/vault', opener)).toBeUndefined();
    expect(opener).toHaveBeenCalledWith(undefined);
    const legacy = vi.fn();
    expect(await writeEditorTypographyPreference('editorFontSize', 33, legacy)).toEqual({ ok: false, error: 'invalid-value', retryable: false });
    expect(await writeEditorTypographyPreference('editorZoom', 1, legacy)).toMatchObject({ ok: false, error: 'unknown-setting' });
    expect(legacy).not.toHaveBeenCalled();
    expect(await writeAppearanceThemePreference('light', () => void store.values.set('theme', 'light'))).toEqual({ ok: true, route: 'plain-legacy' });
    expect(store.values.get('theme')).toBe('light');
    await closeSettingsDomainMainEntry();
    expect(await writeAppearanceThemePreference('dark', legacy)).toMatchObject({ ok: false, error: 'host-closed' });
    expect(getSettingsDomainHydrationOwnership().appearance).toBe('discard');
  });
});

describe('language controllers and writers', () => {
  it('"auto" is a main output language and a deck language', () => {
    expect(SYSTEM_AI_OUTPUT_LANGUAGE_DEFINITION.validate!('auto')).toBe('auto');
    expect(PRISM_OUTPUT_LANGUAGE_DEFINITION.validate!('auto')).toBe('auto');
    expect(() => SYSTEM_AI_OUTPUT_LANGUAGE_DEFINITION.validate!('xx')).toThrow('Invalid system AI output language.');
  });

  it('a UI-locale write the runtime refuses leaves the interface in the stored locale', async () => {
    let stored = 'ja';
    let failWrites = true;
    const port = {
      read: async () => stored,
      write: async (v: string) => {
        if (failWrites) throw new Error('disk');
        stored = v;
      },
      remove: async () => undefined,
    };
    const runtime = new MemorySettingsRuntime({
      registry: new SettingsRegistry([SYSTEM_UI_LOCALE_DEFINITION]), adapters: [new SystemUiLocaleCompatibilityAdapter(port)], context,
    });
    await runtime.initialize();
    const shown: string[] = [];
    const controller = new SystemUiLocaleController({ client: runtime, apply: (l) => shown.push(l) });
    controller.start();
    const r = await controller.setLocale('ko');
    expect(r).toMatchObject({ ok: false, code: 'write-failed' });
    expect(shown).toEqual(['ja', 'ko', 'ja']);
    failWrites = false;
    expect(await controller.setLocale('zh-CN')).toEqual({ ok: true });
    expect(shown.at(-1)).toBe('zh-CN');
    expect(stored).toBe('zh-CN');
    controller.close();
    expect(await controller.setLocale('en')).toMatchObject({ ok: false, code: 'runtime-not-ready', retryable: false });
    expect(() => new MainOutputLanguageController({ client: runtime, apply: () => undefined }).setLanguage('klingon')).toThrow();
  });

  it('the deck-language state shows the persisted state again after a failed write', async () => {
    let saved: unknown = { deckLang: null, userOverride: false, syncDismissed: false };
    let fail = false;
    const applied: string[] = [];
    const c = new PrismLanguageStateController({
      port: {
        read: async () => saved,
        write: async (s) => {
          if (fail) throw new Error('disk');
          saved = s;
        },
        remove: async () => undefined,
      },
      applyState: (s) => applied.push(s.deckLang),
    });
    expect(await c.selectLanguage('fr')).toMatchObject({ ok: false, error: 'not-ready' });
    expect(await c.initialize('ja')).toMatchObject({ source: 'native', state: { deckLang: 'ja' } });
    expect(await c.selectLanguage('fr')).toMatchObject({ ok: true, state: { deckLang: 'fr', userOverride: true } });
    fail = true;
    expect(await c.selectLanguage('de')).toMatchObject({ ok: false, error: 'write-failed', retryable: true });
    expect(c.getState()?.deckLang).toBe('fr');
    expect(applied).toEqual(['ja', 'fr', 'fr', 'de', 'fr']);
    expect(c.createBootSnapshot()).toEqual({ version: 1, state: { deckLang: 'fr', userOverride: true, syncDismissed: false } });
  });

  it('without a bridge the writers take the plain path; a second bridge is refused', async () => {
    const legacy = vi.fn();
    expect(await writeSystemUiLocalePreference('zh-TW', legacy)).toEqual({ ok: true, route: 'legacy' });
    expect(await writeSystemUiLocalePreference('tlh', legacy)).toEqual({ ok: false, route: 'legacy', error: 'invalid-value', retryable: false });
    const ok = async () => ({ ok: true as const });
    const bridge = { setUiLocale: ok } as unknown as LanguageOutputBridge;
    const handle = installLanguageOutputSettingsBridge(bridge);
    expect(handle).toBeDefined();
    expect(installLanguageOutputSettingsBridge(bridge)).toBeUndefined();
    expect(await writeSystemUiLocalePreference('en', legacy)).toEqual({ ok: true, route: 'controller' });
    expect(legacy).toHaveBeenCalledTimes(1);
    handle!.close();
    expect(await writeSystemUiLocalePreference('en', legacy)).toEqual({ ok: true, route: 'legacy' });
  });
});
