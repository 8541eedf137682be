// The shell's public surface for features and the app entry.
export { App } from './App';
export { startMainStartup } from './startup';
export {
  changeDeckLanguage, changeSetting, currentDeckLanguageState, persistLegacyThemePreview, persistLegacyTypographyPreview, resetDeckLanguage,
} from './settings';
export { ErrorBoundary } from './crash/ErrorBoundary';
export * from './registry';
export * from './navigation';
export * from './workspace';
export * from './credentials';
export * from './persona';
export * from './typography';
export { DROP_PRIORITY, guardPageDrops, useDropZone } from './drop/router';
export { openEditorInNewWindow, openAudioInNewWindow, mainEntryMode, entryParam } from './windows/windows';
export { useUpdater, useUpdaterStore } from './updater/store';
export {
  createVault,
  failureText,
  librarySwitch,
  openLocalVault,
  pickVaultLocation,
  removeVaultFromLibrary,
  renamedVaultList,
  renameVaultDisplay,
  startDesktopVaultSwitch,
  InvalidVaultNameError,
} from './vaults';
export { registerEditFlusher, flushPendingEdits, followMovedPath, installCloseFlush } from './edits';
export * from './index-drive';
// The soul profile loads on demand (`loadEngine('soul')`, or its own module from a lazily loaded view).
export type * from './soul';
export { EDITOR_MIN, fitWorkspace, showAssistantPanel, toggleAssistantPanel, useAssistantShown } from './layout/Workspace';
export { SidePanelHost, SidePanelLoading } from './layout/SidePanel';
export * as projects from './projects';
