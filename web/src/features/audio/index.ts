// The audio engine (its editor tab and the detached audio window) and the Brief
// panel of the side panel.
import {
  AUDIO_ENGINE, firstScreenSettled, lazyComponent, mainEntryMode, registerService, registerSidePanel, registerSlot, registerSurface, useAppStore,
} from '../../workbench';
import { watchHistoryRereads } from './history-reread';
import './audio.css';

const AudioEngine = lazyComponent(() => import('./components/AudioEngine').then((m) => m.AudioEngine));
const AudioDetachedShell = lazyComponent(() => import('./components/AudioEngine').then((m) => m.AudioDetachedShell));

registerSurface(AUDIO_ENGINE, AudioEngine);
registerSlot('detached:audio', AudioDetachedShell);
registerSidePanel('audio', () => import('./components/AudioPanel').then((m) => m.AudioPanel), { keepMounted: true });

// Search results, Dodi artifacts and record notes open a Vault audio file here.
registerService('audio-open-at', async (path, ms, autoplay = true) => {
  useAppStore.getState().openTab(AUDIO_ENGINE);
  const store = await import('./store');
  await store.openVaultAudioAt(path, ms, autoplay);
});

// Under automation only: what the window tests drive.
const automation = window as unknown as { __sarvoketraAutomation?: boolean; __sarvoketraAudio?: unknown };
if (automation.__sarvoketraAutomation) {
  automation.__sarvoketraAudio = () => Promise.all([import('./store'), import('./panel'), import('./brief')]).then(([store, panel, brief]) => ({ store, panel, brief }));
}

// Per Vault: the panel state, the history, then the scan of the Vault's audio files.
// The main window starts them with the rest of the per-Vault start, once its first
// screen is drawn and the page is quiet (the engine tab and the Brief panel start them
// at once when they open first).
const started = mainEntryMode() === 'main' ? firstScreenSettled() : Promise.resolve();
useAppStore.subscribe((s, prev) => {
  if (s.vaultPath === prev.vaultPath) return;
  void started.then(() => import('./engine-start')).then((m) => m.startAudioEngine(s.vaultPath));
});
if (mainEntryMode() === 'main') {
  watchHistoryRereads(() => void started.then(() => import('./store')).then((m) => m.rereadHistoryFromVault()));
}
