// The Vault manifest of the open Vault: the flat list of its entries that the
// search panel, the tags, the editor's links, the assistant's context and every
// index run read. The index drive stores it when it walks a Vault being opened;
// the file tree stores it again after each refresh (and once more with the tags).
import { create } from 'zustand';
import type { ManifestEntry } from '../workspace/store';

interface VaultManifestState {
  entries: ManifestEntry[];
  setEntries(entries: ManifestEntry[]): void;
}

export const useVaultManifest = create<VaultManifestState>()((set) => ({
  entries: [],
  setEntries: (entries) => set({ entries }),
}));

// The entries as they are now (outside React).
export const vaultManifest = (): ManifestEntry[] => useVaultManifest.getState().entries;
