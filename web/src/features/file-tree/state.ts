// The Files view's own state: the loaded tree (folders expand lazily), its order, the
// selection, the row highlighted for a moment and where the list was scrolled; menus,
// dialogs, the inline rename, toasts, tags.
import { create } from 'zustand';
import { compareByLocale } from '../../platform/i18n';
import { useAppStore, type FileNode } from '../../workbench';
import type { TagIndexEntry } from './logic/tags';

export type MenuTarget = { kind: 'file' | 'folder'; path: string } | { kind: 'root'; path: string };

export interface FileTreeUiState {
  fileTree: FileNode[];
  sortMode: string;
  selectedPaths: Set<string>;
  highlightedFile: string | null;
  scrollTop: number;
  searchOpen: boolean;
  searchQuery: string; // the query the search opens with ('' for the last one)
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

  setFileTree(tree: FileNode[]): void;
  toggleFolder(path: string): void;
  injectChildren(path: string, children: FileNode[]): void;
  insertFileNode(path: string): void;
  setSortMode(mode: string): void;
  toggleSelection(path: string): void;
  clearSelection(): void;
  setSelectedPaths(paths: Set<string>): void;
  setHighlightedFile(path: string | null): void;
  saveScrollTop(top: number): void;
  openSearch(query?: string | null): void;
  closeSearch(): void;
}

function mapTree(nodes: FileNode[], path: string, f: (n: FileNode) => FileNode): FileNode[] {
  return nodes.map((n) => {
    if (n.path === path) return f(n);
    if (n.children && path.startsWith(`${n.path}/`)) return { ...n, children: mapTree(n.children, path, f) };
    return n;
  });
}

const sortNodes = (nodes: FileNode[]) =>
  [...nodes].sort((a, b) => (a.isDir !== b.isDir ? (a.isDir ? -1 : 1) : compareByLocale(a.name, b.name)));

let toastTimer: ReturnType<typeof setTimeout> | undefined;

export const useFileTreeUi = create<FileTreeUiState>((set, get) => ({
  fileTree: [],
  sortMode: 'name-asc',
  selectedPaths: new Set(),
  highlightedFile: null,
  scrollTop: 0,
  searchOpen: false,
  searchQuery: '',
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

  setFileTree: (fileTree) => set({ fileTree }),
  toggleFolder: (path) => set({ fileTree: mapTree(get().fileTree, path, (n) => ({ ...n, isExpanded: !n.isExpanded })) }),
  injectChildren: (path, children) => set({ fileTree: mapTree(get().fileTree, path, (n) => ({ ...n, children, isExpanded: true })) }),
  // A new file shows at once in its loaded parent folder; a file whose parent is not a
  // loaded node (the Vault root included) waits for the next rescan.
  insertFileNode: (path) => {
    const root = useAppStore.getState().vaultPath;
    if (!root || !path.startsWith(`${root}/`)) return;
    const parent = path.slice(0, path.lastIndexOf('/'));
    const name = path.slice(path.lastIndexOf('/') + 1);
    let inserted = false;
    const tree = mapTree(get().fileTree, parent, (n) => {
      if (!n.isDir || !n.children || n.children.some((c) => c.path === path)) return n;
      inserted = true;
      const children = sortNodes([...n.children, { name, path, isDir: false, modifiedAt: Date.now() }]);
      return { ...n, children, isExpanded: true };
    });
    if (inserted) set({ fileTree: tree });
  },
  setSortMode: (sortMode) => set({ sortMode }),
  toggleSelection: (path) => {
    const next = new Set(get().selectedPaths);
    if (next.has(path)) next.delete(path);
    else next.add(path);
    set({ selectedPaths: next });
  },
  clearSelection: () => set({ selectedPaths: new Set() }),
  setSelectedPaths: (selectedPaths) => set({ selectedPaths }),
  setHighlightedFile: (path) => {
    set({ highlightedFile: path });
    if (path !== null) {
      setTimeout(() => {
        if (get().highlightedFile === path) set({ highlightedFile: null });
      }, 3500);
    }
  },
  saveScrollTop: (scrollTop) => set({ scrollTop }),
  openSearch: (query) => set(query != null ? { searchOpen: true, searchQuery: query } : { searchOpen: true }),
  closeSearch: () => set({ searchOpen: false, searchQuery: '' }),
}));
