// The start-up sequence of the main window and the per-Vault start.
import { errorText } from '../base/async';
import { loadYaml } from '../base/yaml';
import { joinPath } from '../base/paths';
import { forgetEarlyReads } from '../platform/ipc';
import {
  applyUiLocaleProjection, getCurrentLocale, isUiLocale, onUiLocaleProjected, resolveStartupLocale, uiLocaleSettled, type UiLocale,
} from '../platform/i18n';
import { loadApiKey } from '../platform/credentials';
import {
  loadEditorSession,
  loadSetting,
  loadVaultList,
  loadVaultPath,
  saveEditorSession,
} from '../platform/storage';
import {
  establishVaultFilesystemAuthority, persistVaultRelocation, savedVaultAuthority, type SavedVaultAuthority,
} from '../platform/vault';
import { useCloudAccess } from './credentials';
import { useMemoryPersona } from './persona';
import { useEditorTypography } from './typography';
import { isDocumentSurface, parseFacetSurface, useAppStore, type Theme } from './workspace';
import { addOpenVaultToLibrary, switchVault } from './vaults';
import { checkSettingsFileSetAside } from './settings-notice';
import { applyPrismLanguageState, followProjectedSettings, installMainSettingsEntry, loadPrismLanguageState } from './settings';
import {
  awaitSettingsDomainMainEntryStartup, getSettingsDomainHydrationOwnership, isLanguageOutputHydratedBySettingsHost,
} from '../platform/settings';
import { startFoundryWorkers } from './foundry';

import { vaultFs } from '../platform/vault/vault-files';
async function readPreferences(): Promise<void> {
  const s = useAppStore.getState();
  // Opening the file first tells whether it had to be kept aside (then every read below answers its default).
  await checkSettingsFileSetAside();
  // The credential store may need its service started first: the key arrives when it can.
  void loadApiKey().then((apiKey) => useCloudAccess.getState().setCloudAccess({ apiKey }));
  const [theme, outputLanguage, memoryMode, activePrompt, fontSize, lineHeight, spell] =
    await Promise.all([
      loadSetting<Theme>('theme', 'dark'),
      loadSetting('outputLanguage', 'auto'),
      loadSetting('memoryMode', 'smart'),
      loadSetting('activePrompt', 'The Architect'),
      loadSetting('editorFontSize', 17),
      loadSetting('editorLineHeight', 1.5),
      loadSetting('editorSpellCheck', false),
    ]);
  // The settings entry may own the theme and the typography; what it owns it applies itself.
  installMainSettingsEntry();
  await awaitSettingsDomainMainEntryStartup();
  const owner = getSettingsDomainHydrationOwnership();
  if (owner.appearance === 'legacy') s.setTheme(theme === 'light' || theme === 'system' ? theme : 'dark');
  // With language output hosted, the interface and deck languages are applied by their controllers.
  const hosted = isLanguageOutputHydratedBySettingsHost();
  // The first screen waits for its language's texts.
  if (hosted) await uiLocaleSettled();
  const uiLocale = hosted ? getCurrentLocale() : await storedUiLocale(outputLanguage);
  if (!hosted) {
    applyUiLocaleProjection(uiLocale);
    await uiLocaleSettled();
    applyPrismLanguageState(await loadPrismLanguageState(uiLocale));
  }
  s.updateSettings({ uiLocale, outputLanguage });
  if (owner.memoryPersona === 'legacy') useMemoryPersona.getState().applyMemoryPersona({ memoryMode, activePrompt });
  if (owner.typography === 'legacy') useEditorTypography.getState().setTypography({ editorFontSize: fontSize, editorLineHeight: lineHeight, editorSpellCheck: spell });
}

// The interface language this program stored, else the platform's choice.
async function storedUiLocale(fallback: string): Promise<UiLocale> {
  const stored = await loadSetting<unknown>('uiLocale', null);
  return isUiLocale(stored) ? stored : resolveStartupLocale(fallback);
}

async function restoreEditorSession(): Promise<void> {
  const session = await loadEditorSession();
  if (!session) return;
  const kept: string[] = [];
  for (const tab of session.openTabs) {
    if (!isDocumentSurface(tab)) continue;
    if (await vaultFs.exists(tab).catch(() => false)) kept.push(tab);
  }
  if (kept.length === 0) return;
  const active = session.activeFile && kept.includes(session.activeFile) ? session.activeFile : kept[0];
  useAppStore.getState().restoreSession(kept, active);
}

// Opens the saved Vault once its authority is known; answers the work left for after
// the first screen (the system prompt and the editor session), which must not hold
// the card home back.
async function openSavedVault(authority: SavedVaultAuthority | null): Promise<(() => Promise<void>) | null> {
  if (!authority) return null;
  if ('refused' in authority) {
    // A saved folder that is gone (or no longer a folder) is refused here.
    console.warn('[App] Initial Vault context bind failed:', errorText(authority.refused));
    return null;
  }
  let { path } = authority;
  const { authorized } = authority;
  try {
    if (authorized !== path) {
      useAppStore.getState().setVaultList(await persistVaultRelocation(path, authorized));
      path = authorized;
    }
  } catch (e) {
    console.warn('[App] Initial Vault context bind failed:', errorText(e));
    return null;
  }
  // The authority answered for this folder as it exists now (resolved, a directory):
  // it is not asked again whether it exists.
  performance.mark('sv:vault-authorized');
  // The authority was established during this start-up for this very root.
  const r = await switchVault(path, { authorizedRoot: authorized });
  if (r.outcome !== 'success') {
    console.warn('[App] Initial Vault context bind failed:', errorText(r.error));
    return null;
  }
  return async () => {
    try {
      const prompt = joinPath(path, `SARVOKETRA/system-prompts/${useMemoryPersona.getState().activePrompt}.md`);
      if (getSettingsDomainHydrationOwnership().memoryPersona === 'legacy' && (await vaultFs.exists(prompt))) {
        useMemoryPersona.getState().applyMemoryPersona({ systemPrompt: await vaultFs.readTextFile(prompt) });
      }
    } catch (e) {
      console.warn('[App] system prompt restore failed:', errorText(e));
    }
    try {
      await restoreEditorSession();
    } catch (e) {
      console.warn('[App] editor session restore failed:', errorText(e));
    }
    await addOpenVaultToLibrary().catch((e) => console.warn('[App] Vault library save failed:', errorText(e)));
  };
}

let mainStartup: Promise<void> | null = null;

// The main window's start-up, begun once per page: the entry calls it before the
// first render, so the settings reads overlap the script's first paint.
export function startMainStartup(): Promise<void> {
  return (mainStartup ??= runMainStartup());
}

// The YAML reader loads beside the start-up's first reads; every Vault record
// needs it, so it is there before a Vault opens.
function loadYamlForStartup(): Promise<void> {
  return loadYaml().catch((e) => console.error('[App] the YAML reader could not be loaded:', errorText(e)));
}

async function runMainStartup(): Promise<void> {
  const s = useAppStore.getState();
  s.setLoading(true);
  try {
    performance.mark('sv:startup');
    const yamlReady = loadYamlForStartup();
    // The library and the saved Vault are read beside the preferences (reading the
    // preferences changes neither), and the saved Vault's authority asked for (or taken
    // from the first script's early call).
    const savedVaults = Promise.all([loadVaultList(), loadVaultPath()]);
    const authority = savedVaults.then(([, saved]) => (saved ? savedVaultAuthority(saved) : null), () => null);
    await readPreferences();
    performance.mark('sv:preferences');
    startFoundryWorkers();
    const [vaultList] = await savedVaults;
    s.setVaultList(vaultList);
    await yamlReady;
    const rest = await openSavedVault(await authority);
    forgetEarlyReads();
    performance.mark('sv:vault-open');
    if (rest) void rest().finally(() => useAppStore.getState().setLoading(false));
    else useAppStore.getState().setLoading(false);
  } catch (e) {
    console.error('[App] Init failed:', e);
    forgetEarlyReads();
    useAppStore.getState().setLoading(false);
  }
}

// Saves the editor session whenever the open tabs or the active file change.
export function startSessionSaving(): () => void {
  const save = () => {
    const { openTabs, activeFile } = useAppStore.getState();
    const saved = openTabs.filter((tab) => isDocumentSurface(tab) || parseFacetSurface(tab)?.kind === 'asset');
    const active = activeFile && saved.includes(activeFile) ? activeFile : (saved[0] ?? null);
    saveEditorSession(saved, active).catch((e) => console.warn('[App] editor session save failed:', errorText(e)));
  };
  const a = useAppStore.subscribe((s) => s.openTabs, save);
  const b = useAppStore.subscribe((s) => s.activeFile, save);
  return () => {
    a();
    b();
  };
}

// The workspace settings carry the interface language this window shows.
const followUiLocale = () => onUiLocaleProjected((uiLocale) => useAppStore.getState().updateSettings({ uiLocale }));

export function startWindowDuties(): () => void {
  const onKey = (e: KeyboardEvent) => {
    if ((e.ctrlKey || e.metaKey) && e.key === '\\') {
      e.preventDefault();
      useAppStore.getState().toggleSidebar();
    }
  };
  const onContext = (e: MouseEvent) => {
    const el = e.target as HTMLElement | null;
    if (el && (el.closest('input, textarea') || el.isContentEditable)) return;
    e.preventDefault();
  };
  window.addEventListener('keydown', onKey);
  window.addEventListener('contextmenu', onContext);
  const offLocale = followUiLocale();
  const offSettings = followProjectedSettings();
  if (useAppStore.getState().activePanel === 'core') useAppStore.getState().setActivePanel('chat');
  return () => {
    window.removeEventListener('keydown', onKey);
    window.removeEventListener('contextmenu', onContext);
    offLocale();
    offSettings();
  };
}

// Detached windows: the saved Vault, theme, API key and language.
export async function runDetachedStartup(): Promise<void> {
  const yamlReady = loadYamlForStartup();
  const s = useAppStore.getState();
  const theme = await loadSetting<Theme>('theme', 'dark');
  s.setTheme(theme === 'light' || theme === 'system' ? theme : 'dark');
  const [fontSize, lineHeight, spell, outputLanguage] = await Promise.all([
    loadSetting('editorFontSize', 17), loadSetting('editorLineHeight', 1.5), loadSetting('editorSpellCheck', false),
    loadSetting('outputLanguage', 'auto'),
  ]);
  s.updateSettings({ outputLanguage });
  useEditorTypography.getState().setTypography({ editorFontSize: fontSize, editorLineHeight: lineHeight, editorSpellCheck: spell });
  useCloudAccess.getState().setCloudAccess({ apiKey: await loadApiKey() });
  const uiLocale = await storedUiLocale('en');
  followUiLocale();
  applyUiLocaleProjection(uiLocale);
  await uiLocaleSettled();
  applyPrismLanguageState(await loadPrismLanguageState(uiLocale));
  followProjectedSettings();
  await yamlReady;
  const vault = await loadVaultPath();
  if (vault) {
    try {
      useAppStore.getState().setVaultPath(await establishVaultFilesystemAuthority(vault));
    } catch (e) {
      console.warn('[App] detached Vault bind failed:', errorText(e));
    }
  }
}
