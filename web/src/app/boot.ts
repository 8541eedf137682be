// The page's first script: small, so that the window's first frame comes soon. In
// the main window it sends the start-up's first settings reads at once, so that they
// are answered while the interface's code (./main) loads and compiles.
import './boot.css';
import { loadYaml } from '../base/yaml';
import { invokeEarly } from '../platform/ipc';
import { readSettingsEarly } from '../platform/storage/settings-store';
import { askSavedVaultAuthorityEarly } from '../platform/vault/authority';
import { mainEntryMode } from '../workbench/windows/entry-mode';

// What the main window's start-up reads before its first screen: the preferences, the
// library and the saved Vault, the stored interface language and deck-language state,
// and the Files view's sort mode (the Vault's opening builds its tree).
// A key left out here is simply read when the start-up asks for it; a key read later
// than the others gets a fresh answer wherever something was written before.
const FIRST_READS = [
  'theme', 'outputLanguage', 'memoryMode', 'activePrompt', 'editorFontSize', 'editorLineHeight', 'editorSpellCheck',
  'vaultList', 'vaultPath', 'uiLocale', 'prismLanguageState', 'sortMode',
] as const;

// The platform's interface language and deck-language state: asked where the
// settings file holds none.
const FIRST_NATIVE_READS = ['get_ui_locale', 'get_prism_lang_state'] as const;

if (window.location.hash !== '#bench-ipc' && mainEntryMode() === 'main') {
  const reads = readSettingsEarly(FIRST_READS);
  invokeEarly(FIRST_NATIVE_READS);
  // The saved Vault's authority, asked once its path is read: the Vault's switch can
  // begin as soon as the preferences are applied.
  askSavedVaultAuthorityEarly(reads.get('vaultPath')!);
}
import('./main').catch((e) => console.error('[App] the interface could not be loaded:', e));
// Every Vault record needs the YAML reader before a Vault opens: it loads beside the
// interface, once the page has loaded (so that the window's first frame does not wait for it).
if (mainEntryMode() === 'main') {
  const yaml = () => void loadYaml().catch(() => undefined);
  if (document.readyState === 'complete') yaml();
  else window.addEventListener('load', yaml, { once: true });
}
