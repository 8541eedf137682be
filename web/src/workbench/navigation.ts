// Which view the sidebar shows (the card home or one of the registered views), and
// the add-to-project sheet's request. (Features ask each other for work through the
// typed services of the registry.)
import { create } from 'zustand';
import { slot } from './registry';

interface SidebarNavState {
  view: string | null; // null: the card home
  isLibraryOpen: boolean;
  open(view: string | null): void;
  setLibraryOpen(open: boolean): void;
}

export const useSidebarNav = create<SidebarNavState>((set) => ({
  view: null,
  isLibraryOpen: false,
  open: (view) => set({ view }),
  setLibraryOpen: (isLibraryOpen) => set({ isLibraryOpen }),
}));

// The add-to-project sheet's request: Vault-relative paths and where they came
// from. Answers false when no sheet is mounted in this build (nothing is asked).
export type AddToProjectVia = 'folder' | 'pick' | 'recall';
export const useAddToProjectStore = create<{
  request: { relPaths: string[]; via: AddToProjectVia } | null;
  open(relPaths: string[], via: AddToProjectVia): void;
  close(): void;
}>((set) => ({
  request: null,
  open: (relPaths, via) => { if (relPaths.length) set({ request: { relPaths, via } }); },
  close: () => set({ request: null }),
}));

export function requestAddToProject(relPaths: string[], via: AddToProjectVia): boolean {
  if (!slot('add-to-project-sheet')) return false;
  useAddToProjectStore.getState().open(relPaths, via);
  return true;
}
