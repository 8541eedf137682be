// The workspace state of one window (`useAppStore`): the open Vault and its
// manifest, tabs with their histories, panels, theme and the settings record.
// Features keep their own state in their own stores (the Files view's tree in
// features/file-tree). Components subscribe to single fields through selectors.
import { create } from 'zustand';
import { subscribeWithSelector } from 'zustand/middleware';
import { clearSanctumBinding, initSanctumSet } from '../../platform/private-domain';
import type { VaultListEntry } from '../../platform/storage';
import * as tabs from './tabs';

export interface FileNode {
  name: string;
  path: string;
  isDir: boolean;
  isExpanded?: boolean;
  children?: FileNode[];
  modifiedAt?: number;
  createdAt?: number;
}

export interface ManifestEntry {
  path: string;
  relativePath: string;
  name: string;
  nameWithExt: string;
  ext: string;
  isDir: boolean;
  tags: string[];
}

export type Theme = 'dark' | 'light' | 'system';
export type ResolvedTheme = 'dark' | 'light';

// The languages this window works in. The memory persona lives in
// workbench/persona.ts, the editor's typography in workbench/typography.ts.
export interface WorkspaceSettings {
  uiLocale: string;
  outputLanguage: string;
}

export const DEFAULT_SETTINGS: WorkspaceSettings = {
  uiLocale: 'en',
  outputLanguage: 'auto',
};

export interface WorkspaceState extends tabs.TabState {
  vaultPath: string | null;
  pendingLocator: { path: string; locator: unknown } | null;
  isSidebarOpen: boolean;
  isAIPanelOpen: boolean;
  isReadingMode: boolean;
  readingModeSaved: { sidebar: boolean; ai: boolean } | null;
  theme: Theme;
  resolvedTheme: ResolvedTheme;
  settings: WorkspaceSettings;
  isSettingsOpen: boolean;
  isLoading: boolean;
  activePanel: string;
  vaultList: VaultListEntry[];

  setActiveFile(s: string | null): void;
  setActiveFileWithLocator(path: string, locator: unknown): void;
  consumePendingLocator(path: string): unknown;
  openFile(path: string): void;
  openTab(s: string): void;
  closeTab(s: string): void;
  goBack(): void;
  goForward(): void;
  canGoBack(): boolean;
  canGoForward(): boolean;
  restoreSession(tabs: string[], active: string | null): void;
  openFacetPreview(assetId: string): void;
  pinFacetPreview(assetId: string): void;


  setVaultPath(path: string | null): void;
  setVaultList(list: VaultListEntry[]): void;
  addVault(entry: VaultListEntry): void;
  removeVault(path: string): void;

  toggleSidebar(): void;
  setSidebarOpen(open: boolean): void;
  toggleAIPanel(): void;
  setAIPanelOpen(open: boolean): void;
  setActivePanel(panel: string): void;
  navigateTo(panel: string): void;
  toggleReadingMode(): void;
  setTheme(theme: Theme): void;
  setResolvedTheme(theme: ResolvedTheme): void;
  setSettingsOpen(open: boolean): void;
  setLoading(loading: boolean): void;
  updateSettings(partial: Partial<WorkspaceSettings>): void;

}

// The private-folder binding of a Vault starts when the workspace's Vault path is
// set (every path counts as private until its roots arrive); clearing the Vault
// drops the binding.
function bindPrivateDomain(path: string | null): void {
  if (path === null) {
    clearSanctumBinding();
    return;
  }
  initSanctumSet(path).catch((e) => console.warn('[Sanctum] private-folder roots are not bound', e));
}

const initialTabs: tabs.TabState = { activeFile: null, openTabs: [], tabHistories: {}, fileHistory: [], fileHistoryIndex: -1 };

export const useAppStore = create<WorkspaceState>()(
  subscribeWithSelector((set, get) => {
    const tabOp = (f: (s: tabs.TabState) => tabs.TabState) => {
      const s = get();
      const before: tabs.TabState = {
        activeFile: s.activeFile,
        openTabs: s.openTabs,
        tabHistories: s.tabHistories,
        fileHistory: s.fileHistory,
        fileHistoryIndex: s.fileHistoryIndex,
      };
      const after = f(before);
      if (after === before) return;
      const activeChanged = after.activeFile !== s.activeFile;
      set({
        ...after,
        ...(activeChanged && after.activeFile === null ? { pendingLocator: null } : {}),
        ...(activeChanged && after.activeFile !== null && s.pendingLocator?.path !== after.activeFile
          ? { pendingLocator: null }
          : {}),
      });
    };
    return {
      ...initialTabs,
      vaultPath: null,
      pendingLocator: null,
      isSidebarOpen: true,
      isAIPanelOpen: true,
      isReadingMode: false,
      readingModeSaved: null,
      theme: 'dark',
      resolvedTheme: 'dark',
      settings: { ...DEFAULT_SETTINGS },
      isSettingsOpen: false,
      isLoading: false,
      activePanel: 'chat',
      vaultList: [],

      setActiveFile: (s) => tabOp((t) => tabs.activate(t, s)),
      setActiveFileWithLocator: (path, locator) => {
        set({ pendingLocator: { path, locator } });
        tabOp((t) => tabs.activate(t, path));
      },
      consumePendingLocator: (path) => {
        const p = get().pendingLocator;
        if (!p || p.path !== path) return null;
        set({ pendingLocator: null });
        return p.locator;
      },
      openFile: (path) => tabOp((t) => tabs.activate(t, path)),
      openTab: (s) => tabOp((t) => tabs.openTab(t, s)),
      closeTab: (s) => tabOp((t) => tabs.closeTab(t, s)),
      goBack: () => tabOp(tabs.goBack),
      goForward: () => tabOp(tabs.goForward),
      canGoBack: () => tabs.canGoBack(get()),
      canGoForward: () => tabs.canGoForward(get()),
      restoreSession: (list, active) => {
        tabOp((t) => tabs.restoreSession(t, list, active));
      },
      openFacetPreview: (id) => {
        set({ pendingLocator: null });
        tabOp((t) => tabs.openFacetPreview(t, id));
      },
      pinFacetPreview: (id) => tabOp((t) => tabs.pinFacetPreview(t, id)),


      setVaultPath: (path) => {
        bindPrivateDomain(path);
        set({ vaultPath: path });
      },
      setVaultList: (vaultList) => set({ vaultList }),
      addVault: (entry) => {
        if (get().vaultList.some((v) => v.path === entry.path)) return;
        set({ vaultList: [...get().vaultList, entry] });
      },
      removeVault: (path) => set({ vaultList: get().vaultList.filter((v) => v.path !== path) }),

      toggleSidebar: () => set({ isSidebarOpen: !get().isSidebarOpen }),
      setSidebarOpen: (isSidebarOpen) => set({ isSidebarOpen }),
      toggleAIPanel: () => set({ isAIPanelOpen: !get().isAIPanelOpen }),
      setAIPanelOpen: (isAIPanelOpen) => set({ isAIPanelOpen }),
      setActivePanel: (activePanel) => set({ activePanel }),
      navigateTo: (activePanel) => set({ activePanel, isAIPanelOpen: true }),
      toggleReadingMode: () => {
        const s = get();
        if (!s.isReadingMode) {
          set({ isReadingMode: true, readingModeSaved: { sidebar: s.isSidebarOpen, ai: s.isAIPanelOpen }, isSidebarOpen: false, isAIPanelOpen: false });
        } else {
          const saved = s.readingModeSaved ?? { sidebar: true, ai: true };
          set({ isReadingMode: false, readingModeSaved: null, isSidebarOpen: saved.sidebar, isAIPanelOpen: saved.ai });
        }
      },
      setTheme: (theme) => set({ theme }),
      setResolvedTheme: (resolvedTheme) => set({ resolvedTheme }),
      setSettingsOpen: (isSettingsOpen) => set({ isSettingsOpen }),
      setLoading: (isLoading) => set({ isLoading }),
      updateSettings: (partial) => set({ settings: { ...get().settings, ...partial } }),

    };
  }),
);
