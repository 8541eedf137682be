// Which view the sidebar shows (the card home or one of the registered views),
// and the requests views hand each other.
import { vaultRoot } from '../base/paths';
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

interface NavRequestState {
  target: 'memory-projects' | null;
  sessionToOpen: string | null;
  flowRunToOpen: { vaultPath: string; runId: string } | null;
  requestMemoryProjects(): void;
  clear(): void;
  requestOpenSession(path: string): void;
  clearSession(): void;
  requestOpenFlowRun(vaultPath: string, runId: string): void;
  clearFlowRun(runId?: string): void;
}



export const useNavRequestStore = create<NavRequestState>((set, get) => ({
  target: null,
  sessionToOpen: null,
  flowRunToOpen: null,
  requestMemoryProjects: () => set({ target: 'memory-projects' }),
  clear: () => set({ target: null }),
  requestOpenSession: (sessionToOpen) => set({ sessionToOpen }),
  clearSession: () => set({ sessionToOpen: null }),
  requestOpenFlowRun: (vaultPath, runId) => set({ flowRunToOpen: { vaultPath: vaultRoot(vaultPath), runId } }),
  clearFlowRun: (runId) => {
    const cur = get().flowRunToOpen;
    if (runId === undefined || cur?.runId === runId) set({ flowRunToOpen: null });
  },
}));

// Hand-offs between the editor and the Files view: "Move to…" from the editor's
// menu, a rename from the tab bar, and a tag query or a text query for the search panel.
interface FileRequestState {
  moveRequest: string | null;
  renameRequest: { path: string; name: string } | null;
  searchOpen: boolean;
  requestMove(path: string | null): void;
  requestRename(request: { path: string; name: string } | null): void;
  openSearch(query?: string | null): void;
  closeSearch(): void;
}

export const useFileRequests = create<FileRequestState>((set) => ({
  moveRequest: null,
  renameRequest: null,
  searchOpen: false,
  requestMove: (moveRequest) => set({ moveRequest }),
  requestRename: (renameRequest) => set({ renameRequest }),
  openSearch: (query) => {
    if (query != null) useSearchHandOff.setState({ query });
    set({ searchOpen: true });
  },
  closeSearch: () => set({ searchOpen: false }),
}));

export const useSearchHandOff = create<{ query: string }>(() => ({ query: '' }));

// "Export Document" from the editor's Commands menu: the note to export, for
// the export panel (the 'export-panel' slot) to pick up.
export interface ExportHandOff {
  markdown: string;
  path: string | null; // the note's absolute path
}

interface ExportRequestState {
  request: ExportHandOff | null;
  requestExport(request: ExportHandOff): void;
  closeExport(): void;
}

export const useExportRequests = create<ExportRequestState>((set) => ({
  request: null,
  requestExport: (request) => set({ request }),
  closeExport: () => set({ request: null }),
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
