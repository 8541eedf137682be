// The Files view's own state: menus, dialogs, the inline rename, toasts, tags.
import { create } from 'zustand';
import type { TagIndexEntry } from './logic/tags';

export type MenuTarget = { kind: 'file' | 'folder'; path: string } | { kind: 'root'; path: string };

export interface FileTreeUiState {
  menu: { target: MenuTarget; x: number; y: number } | null;
  renaming: string | null;
  renameError: string | null;
  deleting: string[] | null;
  moving: string | null;
  loading: Set<string>;
  toast: string | null;
  tags: TagIndexEntry[];
  dropTarget: string | null;
  dragging: string | null;
  set(p: Partial<FileTreeUiState>): void;
  showToast(text: string): void;
}

let toastTimer: ReturnType<typeof setTimeout> | undefined;

export const useFileTreeUi = create<FileTreeUiState>((set) => ({
  menu: null,
  renaming: null,
  renameError: null,
  deleting: null,
  moving: null,
  loading: new Set(),
  toast: null,
  tags: [],
  dropTarget: null,
  dragging: null,
  set: (p) => set(p),
  showToast: (toast) => {
    clearTimeout(toastTimer);
    set({ toast });
    toastTimer = setTimeout(() => set({ toast: null }), 2500);
  },
}));
