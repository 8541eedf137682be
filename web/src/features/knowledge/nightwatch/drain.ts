// The triggers of Rodod Uzori: window focus, the document becoming visible and a
// 60 s timer, each ignored while hidden and within 3 s of the previous one; each
// drains the inbox and checks whether connection discovery is due.
import { engine, useAppStore } from '../../../workbench';
import { maybeRunConnectionDiscovery, nudgeConnectionDiscoveryAfterCrystal } from './discovery';
import { drainOnce, onCrystalAdopted, useInboxStore } from './inbox';
import { clearNightwatchSettingsCache, ensureNightwatchSettingsSync } from './settings';

export const POLL_MS = 60_000;
const MIN_GAP_MS = 3000;

let installed = false;
let lastTrigger = 0;

function trigger(): void {
  if (document.visibilityState === 'hidden') return;
  const now = Date.now();
  if (now - lastTrigger < MIN_GAP_MS) return;
  lastTrigger = now;
  void drainOnce();
  void maybeRunConnectionDiscovery('passive');
}

export function runNightwatchDrain(): void {
  if (!installed) {
    installed = true;
    window.addEventListener('focus', trigger);
    document.addEventListener('visibilitychange', () => {
      if (document.visibilityState === 'visible') trigger();
    });
    setInterval(trigger, POLL_MS);
    ensureNightwatchSettingsSync();
    onCrystalAdopted(nudgeConnectionDiscoveryAfterCrystal);
    useAppStore.subscribe(
      (s) => s.vaultPath,
      () => {
        useInboxStore.getState().reset();
        clearNightwatchSettingsCache();
      },
    );
    engine('index-drive').onVaultIndexReady(() => {
      void drainOnce();
      void maybeRunConnectionDiscovery('passive');
    });
  }
  void drainOnce();
  void maybeRunConnectionDiscovery('passive');
}
