// `useMinutesListStore`: the record notes of the open Vault's `Zudavod/` folder.
import { create } from 'zustand';
import { errorText } from '../../base/async';
import { joinPath, vaultAbsolute } from '../../base/paths';
import { fileService, vaultFiles } from '../../platform/vault';
import { adaptMinutesListEntry, type MinutesListEntry } from './list';
import { MINUTES_FOLDER } from './note';

interface MinutesListStore {
  status: 'idle' | 'loading' | 'ready' | 'error';
  entries: MinutesListEntry[];
  error: string | null;
  load(vaultPath: string | null): Promise<void>;
}

let generation = 0;
const BATCH = 24;

export const useMinutesListStore = create<MinutesListStore>((set) => ({
  status: 'idle',
  entries: [],
  error: null,
  async load(vaultPath) {
    const gen = ++generation;
    const current = () => gen === generation;
    if (!vaultPath) {
      set({ status: 'idle', entries: [], error: null });
      return;
    }
    set({ status: 'loading', error: null });
    try {
      const dir = vaultAbsolute(vaultPath, MINUTES_FOLDER);
      if (!(await vaultFiles.exists(dir))) {
        if (current()) set({ status: 'ready', entries: [] });
        return;
      }
      const names = (await vaultFiles.readDir(dir)).filter((e) => e.isFile && /\.md$/i.test(e.name)).map((e) => e.name).sort();
      const entries: MinutesListEntry[] = [];
      for (let i = 0; i < names.length; i += BATCH) {
        const batch = await Promise.all(names.slice(i, i + BATCH).map(async (name) => {
          const path = joinPath(dir, name);
          try {
            const [content, st] = await Promise.all([fileService.readFile(path), vaultFiles.stat(path).catch(() => null)]);
            return adaptMinutesListEntry(path, name, content, st?.mtime ?? null);
          } catch {
            return null;
          }
        }));
        if (!current()) return;
        for (const e of batch) if (e) entries.push(e);
      }
      if (current()) set({ status: 'ready', entries });
    } catch (e) {
      if (current()) set({ status: 'error', entries: [], error: errorText(e) || 'Zudavod folder unavailable' });
    }
  },
}));
