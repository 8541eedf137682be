// Under automation only (the shell sets the flag): the entry points the end-to-end
// test of the memory surfaces calls from the page.
import { useAppStore, useSidebarNav } from '../../workbench';
import { forgeActiveFile } from './forging';

export function installKnowledgeAutomation(): void {
  const w = window as unknown as { __sarvoketraAutomation?: boolean; __sarvoketra_testKnowledge?: unknown };
  if (!w.__sarvoketraAutomation || w.__sarvoketra_testKnowledge) return;
  w.__sarvoketra_testKnowledge = {
    forge: (path: string) => forgeActiveFile(path),
    openView: (id: string) => useSidebarNav.getState().open(id),
    showPanel: (id: string) => {
      useAppStore.getState().setAIPanelOpen(true);
      useAppStore.getState().setActivePanel(id);
    },
    openFile: (path: string) => useAppStore.getState().openFile(path),
    drain: () => import('./nightwatch/inbox').then((m) => m.drainOnce()),
  };
}
