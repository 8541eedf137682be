// The add-to-project sheet's request: which paths it offers to add, and how
// they were chosen. Any view may open it; the sheet closes it.
import { create } from 'zustand';
import type { ProvenanceVia } from './record';

export interface AddToProjectRequest {
  relPaths: string[];
  via: ProvenanceVia;
}

interface AddToProjectState {
  request: AddToProjectRequest | null;
  open: (relPaths: readonly string[], via: ProvenanceVia) => void;
  close: () => void;
}

export const useAddToProjectStore = create<AddToProjectState>()((set) => ({
  request: null,
  open: (relPaths, via) => {
    if (relPaths.length === 0) return;
    set({ request: { relPaths: [...relPaths], via } });
  },
  close: () => set({ request: null }),
}));
