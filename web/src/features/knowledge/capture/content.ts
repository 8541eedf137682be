// `useBlackHoleContentStore`: the captures in `Rived Evor/` of the active Vault, read
// in groups of 24, newest first; an older load's answer is dropped.
import { create } from 'zustand';
import { errorText } from '../../../base/async';
import { joinPath, sameVault, vaultAbsolute } from '../../../base/paths';
import { fileService, vaultFiles } from '../../../platform/vault';
import { CAPTURE_FOLDER, computeBlackHoleStats, parseBlackHoleCapture, type CaptureEntry, type CaptureStats } from './parse';

interface ContentState {
  status: 'idle' | 'loading' | 'ready' | 'error';
  captures: CaptureEntry[];
  stats: CaptureStats;
  errorMessage: string | null;
  vaultPath: string | null;
  load(vaultPath: string | null): Promise<void>;
  clear(): void;
}

const EMPTY = computeBlackHoleStats([]);
let generation = 0;

export const useBlackHoleContentStore = create<ContentState>((set, get) => ({
  status: 'idle',
  captures: [],
  stats: EMPTY,
  errorMessage: null,
  vaultPath: null,
  async load(vaultPath) {
    const gen = ++generation;
    if (!vaultPath) {
      set({ status: 'idle', captures: [], stats: EMPTY, vaultPath: null, errorMessage: null });
      return;
    }
    const s = get();
    if (!(s.captures.length > 0 && sameVault(s.vaultPath, vaultPath))) set({ status: 'loading', vaultPath });
    try {
      const dir = vaultAbsolute(vaultPath, CAPTURE_FOLDER);
      let entries: Awaited<ReturnType<typeof vaultFiles.readDir>>;
      try {
        entries = await vaultFiles.readDir(dir);
      } catch (e) {
        if ((e as { code?: string }).code === 'VAULT_FILE_NOT_FOUND') entries = [];
        else throw e;
      }
      const names = entries.filter((e) => e.isFile && /\.md$/i.test(e.name)).map((e) => e.name).sort();
      const out: CaptureEntry[] = [];
      for (let i = 0; i < names.length; i += 24) {
        const group = await Promise.all(names.slice(i, i + 24).map(async (n) => {
          const path = joinPath(dir, n);
          try {
            return parseBlackHoleCapture(await fileService.readFile(path), path, vaultPath);
          } catch {
            return null;
          }
        }));
        out.push(...group.filter((c): c is CaptureEntry => c !== null));
      }
      const time = (c: CaptureEntry) => {
        const t = Date.parse(c.createdAt);
        return Number.isFinite(t) ? t : 0;
      };
      out.sort((a, b) => time(b) - time(a));
      if (gen !== generation) return;
      set({ status: 'ready', captures: out, stats: computeBlackHoleStats(out), vaultPath, errorMessage: null });
    } catch (e) {
      if (gen !== generation) return;
      set({ status: 'error', errorMessage: errorText(e) || 'Rived Evor content unavailable' });
    }
  },
  clear: () => {
    generation++;
    set({ status: 'idle', captures: [], stats: EMPTY, vaultPath: null, errorMessage: null });
  },
}));
