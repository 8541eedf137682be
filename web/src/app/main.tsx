// The page's entry: the features' registrations, then the shell.
import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import { installConsoleHooks } from '../platform/i18n';
import { App, ErrorBoundary, expectFirstScreen, guardPageDrops, mainEntryMode, startMainStartup } from '../workbench';
import '../features/vaults';
import '../features/home';
import '../features/file-tree';
import '../features/editor';
import '../features/assistant';
import '../features/knowledge';
import '../features/projects';
import '../features/decks';
import '../features/audio';
import '../features/recording';
import '../features/settings';
import '../features/mirror';
import '../features/export';
import '../features/media';
import { pruneInterfaceFontStacks } from '../ui';
import { runIpcBench } from './bench';
import './automation';
import './style.css';

if (window.location.hash === '#bench-ipc') {
  void runIpcBench();
} else {
  installConsoleHooks();
  guardPageDrops();
  if (mainEntryMode() === 'main') {
    expectFirstScreen();
    void startMainStartup();
  }
  createRoot(document.getElementById('root')!).render(
    <StrictMode>
      <ErrorBoundary>
        <App />
      </ErrorBoundary>
    </StrictMode>,
  );
  // The fonts are measured once the page has loaded, while the start-up's calls are
  // answered, so that the workspace is laid out with installed fonts only.
  setTimeout(pruneInterfaceFontStacks, 0);
}
