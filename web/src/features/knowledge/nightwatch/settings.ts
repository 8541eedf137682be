// Rodod Uzori's settings with a 60 s cache per Vault; the cache is dropped when the
// file changes on disk, when the window regains focus or becomes visible, and every
// change is announced with the window event "sarvoketra:nightwatch-settings-changed".
import { sameVault } from '../../../base/paths';
import { engine } from '../../../workbench';
import { isWatched, readSettingsFile, writeSettingsFile, type NightwatchSettings } from './files';

export const CACHE_TTL_MS = 60_000;
export const SETTINGS_CHANGED_EVENT = 'sarvoketra:nightwatch-settings-changed';

let cache: { vaultPath: string; settings: NightwatchSettings; at: number } | null = null;
let announcing = false;
const loads = new Map<string, Promise<NightwatchSettings>>();

function announce(vaultPath: string): void {
  announcing = true;
  try {
    window.dispatchEvent(new CustomEvent(SETTINGS_CHANGED_EVENT, { detail: { vaultPath } }));
  } finally {
    announcing = false;
  }
}

export function peekNightwatchSettings(vaultPath: string): NightwatchSettings | null {
  return cache && sameVault(cache.vaultPath, vaultPath) ? cache.settings : null;
}

export function getNightwatchSettings(vaultPath: string): Promise<NightwatchSettings> {
  if (cache && sameVault(cache.vaultPath, vaultPath) && Date.now() - cache.at < CACHE_TTL_MS) return Promise.resolve(cache.settings);
  let load = loads.get(vaultPath);
  if (!load) {
    load = readSettingsFile(vaultPath).then((settings) => {
      cache = { vaultPath, settings, at: Date.now() };
      return settings;
    });
    loads.set(vaultPath, load);
    void load.finally(() => loads.delete(vaultPath)).catch(() => undefined);
  }
  return load;
}

export async function setNightwatchSettings(vaultPath: string, settings: NightwatchSettings): Promise<NightwatchSettings> {
  const saved = await writeSettingsFile(vaultPath, settings);
  cache = { vaultPath, settings: saved, at: Date.now() };
  announce(vaultPath);
  return saved;
}

export function clearNightwatchSettingsCache(): void {
  const was = cache?.vaultPath;
  cache = null;
  if (was) announce(was);
}

let syncInstalled = false;
export function ensureNightwatchSettingsSync(): void {
  if (syncInstalled) return;
  syncInstalled = true;
  engine('index-drive').vaultEventBus.subscribe({
    id: 'nightwatch-settings',
    match: (p) => p.replace(/\\/g, '/').endsWith('/.sarvoketra/nightwatch/settings.json'),
    onEvent: () => clearNightwatchSettingsCache(),
  });
  window.addEventListener('focus', () => clearNightwatchSettingsCache());
  document.addEventListener('visibilitychange', () => {
    if (document.visibilityState === 'visible') clearNightwatchSettingsCache();
  });
  // A folder added elsewhere (the file tree's "Add to Rodod Uzori") is read at once, as
  // one added on the calibration page is.
  window.addEventListener(SETTINGS_CHANGED_EVENT, (e) => {
    if (announcing) return;
    const vault = (e as CustomEvent<{ vaultPath?: string }>).detail?.vaultPath;
    const before = vault ? peekNightwatchSettings(vault)?.folders ?? null : null;
    if (!vault || before === null) return;
    cache = null;
    void getNightwatchSettings(vault).then(async (s) => {
      const { sweepWatchedFolder } = await import('./sweep');
      for (const f of s.folders.filter((x) => !before.includes(x))) await sweepWatchedFolder(vault, f);
    });
  });
  // A finalized document tells the service whether Rodod Uzori reads its folder.
  engine('index-drive').setDrivePorts({ isWatched: async (vault, path) => isWatched(await getNightwatchSettings(vault), vault, path) });
}
