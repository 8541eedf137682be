// The Gamma panel's store (one per window): the chosen notes, the instruction and
// controls, the result links and the history; read from the Vault when the panel
// opens and written 500 ms after a change.
import { create } from 'zustand';
import { errorText } from '../../../base/async';
import { t } from '../../../platform/i18n';
import { baseName, vaultAbsolute } from '../../../base/paths';
import { readTextForCloud } from '../../../platform/private-domain';
import { loadSetting } from '../../../platform/storage';
import { isNotFound, vaultFiles } from '../../../platform/vault';
import { cloudAccess, useAppStore } from '../../../workbench';
import {
  DEFAULT_GAMMA_HOST,
  DEFAULT_GAMMA_STATE,
  GAMMA_HISTORY_FILE,
  GAMMA_HOST_SETTING,
  GAMMA_STATE_FILE,
  MAX_FILES,
  MAX_HISTORY,
  decodeGammaHistory,
  decodeGammaState,
  encodeJson,
  forge,
  forgeContent,
  forgeLanguage,
  type ForgeDeps,
  type GammaHistoryEntry,
  type GammaMode,
  type GammaSavedState,
} from './gamma';

export interface GammaPanelState {
  vault: string | null;
  selectedFiles: string[];
  instruction: string;
  slidesValue: number;
  ratioValue: number;
  selectedMode: GammaMode;
  gammaUrl: string;
  embedUrl: string;
  history: GammaHistoryEntry[];
  isForging: boolean;
  historyOpen: boolean;
  searchOpen: boolean;
  notice: string;
  error: string;
  gammaHost: string;
  // For tests: how polling waits.
  pollIntervalMs: number;
  load(vault: string): Promise<void>;
  set(patch: Partial<Pick<GammaPanelState, 'instruction' | 'slidesValue' | 'ratioValue' | 'selectedMode' | 'historyOpen' | 'searchOpen' | 'gammaHost' | 'pollIntervalMs'>>): void;
  toggleFile(path: string): void;
  showEntry(entry: GammaHistoryEntry): void;
  forgeNow(): Promise<void>;
}

const savedOf = (s: GammaPanelState): GammaSavedState => ({
  selectedFiles: s.selectedFiles,
  inputText: s.instruction,
  slidesValue: s.slidesValue,
  ratioValue: s.ratioValue,
  selectedMode: s.selectedMode,
  currentGammaUrl: s.gammaUrl,
  currentEmbedUrl: s.embedUrl,
});

async function readJson(vault: string, rel: string): Promise<string | null> {
  try {
    return (await vaultFiles.readText(vaultAbsolute(vault, rel))).content;
  } catch (e) {
    if (!isNotFound(e)) console.warn('[Gamma] read failed:', rel, errorText(e));
    return null;
  }
}

// Each file is staged beside its target and published by one rename (the Vault's door).
async function writeJson(vault: string, rel: string, value: unknown): Promise<void> {
  try {
    await vaultFiles.write(vaultAbsolute(vault, rel), encodeJson(value), { createParents: true });
  } catch (e) {
    console.warn('[Gamma] write failed:', rel, errorText(e));
  }
}

let saveTimer: ReturnType<typeof setTimeout> | null = null;
function scheduleSave(): void {
  if (saveTimer) clearTimeout(saveTimer);
  saveTimer = setTimeout(() => {
    saveTimer = null;
    const s = useGammaPanel.getState();
    if (s.vault) void writeJson(s.vault, GAMMA_STATE_FILE, savedOf(s));
  }, 500);
}

export const useGammaPanel = create<GammaPanelState>()((set, get) => ({
  vault: null,
  selectedFiles: [],
  instruction: '',
  slidesValue: DEFAULT_GAMMA_STATE.slidesValue,
  ratioValue: DEFAULT_GAMMA_STATE.ratioValue,
  selectedMode: 'deep',
  gammaUrl: '',
  embedUrl: '',
  history: [],
  isForging: false,
  historyOpen: false,
  searchOpen: false,
  notice: '',
  error: '',
  gammaHost: DEFAULT_GAMMA_HOST,
  pollIntervalMs: 10_000,

  async load(vault) {
    // The Gamma host is a setting; until it is read the built-in host counts.
    void loadSetting<unknown>(GAMMA_HOST_SETTING, DEFAULT_GAMMA_HOST)
      .then((host) => {
        if (typeof host === 'string' && host.trim() !== '' && get().gammaHost === DEFAULT_GAMMA_HOST) set({ gammaHost: host.trim() });
      })
      .catch(() => undefined);
    const [stateText, historyText] = await Promise.all([readJson(vault, GAMMA_STATE_FILE), readJson(vault, GAMMA_HISTORY_FILE)]);
    const st = stateText === null ? DEFAULT_GAMMA_STATE : decodeGammaState(stateText);
    set({
      vault,
      selectedFiles: st.selectedFiles,
      instruction: st.inputText,
      slidesValue: st.slidesValue,
      ratioValue: st.ratioValue,
      selectedMode: st.selectedMode,
      gammaUrl: st.currentGammaUrl,
      embedUrl: st.currentEmbedUrl,
      history: historyText === null ? [] : decodeGammaHistory(historyText),
    });
  },

  set(patch) {
    set(patch);
    if ('instruction' in patch || 'slidesValue' in patch || 'ratioValue' in patch || 'selectedMode' in patch) scheduleSave();
  },

  toggleFile(path) {
    const s = get();
    if (s.selectedFiles.includes(path)) set({ selectedFiles: s.selectedFiles.filter((p) => p !== path), error: '' });
    else if (s.selectedFiles.length >= MAX_FILES) set({ error: t('prism.studio.gamma_max_files') });
    else set({ selectedFiles: [...s.selectedFiles, path], error: '' });
    scheduleSave();
  },

  showEntry(entry) {
    set({ gammaUrl: entry.gammaUrl, embedUrl: entry.embedUrl || entry.gammaUrl, historyOpen: false });
    scheduleSave();
  },

  async forgeNow() {
    const s = get();
    if (s.isForging) return;
    if (s.instruction.trim() === '' && s.selectedFiles.length === 0) return set({ error: t('prism.studio.gamma_need_input') });
    const { serverUrl, apiKey } = cloudAccess();
    if (!apiKey) return set({ error: t('prism.studio.gamma_no_key') });
    set({ isForging: true, error: '', notice: '', gammaUrl: '' });
    try {
      // Only notes outside the private folders leave; unreadable ones are left out.
      const notes: Array<{ name: string; text: string }> = [];
      for (const p of s.selectedFiles) {
        try {
          const r = await readTextForCloud(p);
          if (!r.blocked) notes.push({ name: baseName(p), text: r.content });
        } catch (e) {
          console.warn('[Gamma] note not read:', baseName(p), errorText(e));
        }
      }
      const content = forgeContent(notes);
      const request = {
        content,
        slides: s.slidesValue,
        imageRatio: s.ratioValue / 100,
        mode: s.selectedMode,
        output_language: forgeLanguage(useAppStore.getState().settings.outputLanguage),
        ...(s.instruction.trim() !== '' ? { instruction: s.instruction } : {}),
      };
      const deps: ForgeDeps = { serverUrl, apiKey, pollIntervalMs: get().pollIntervalMs, onNotice: (notice) => set({ notice }), onLog: (t) => console.info(t) };
      const out = await forge(request, deps);
      if (out.kind === 'success') {
        const history = [out.entry, ...get().history.filter((h) => h.id !== out.entry.id)].slice(0, MAX_HISTORY);
        set({ gammaUrl: out.entry.gammaUrl, embedUrl: out.entry.embedUrl, history, notice: '' });
        const v = get().vault;
        if (v) {
          await writeJson(v, GAMMA_STATE_FILE, savedOf(get()));
          await writeJson(v, GAMMA_HISTORY_FILE, history);
        }
      } else if (out.kind === 'polled') {
        set({ gammaUrl: out.gammaUrl, embedUrl: out.gammaUrl, notice: '' });
        scheduleSave();
      } else {
        set({ error: t('prism.studio.gamma_forge_failed', { message: out.message }), notice: '' });
      }
    } catch (e) {
      set({ error: t('prism.studio.gamma_forge_failed', { message: errorText(e) }), notice: '' });
    } finally {
      set({ isForging: false });
    }
  },
}));
