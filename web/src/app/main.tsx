// The interface, loaded by the page's first script (./boot): the features'
// registrations, then the shell.
import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import { installConsoleHooks } from '../platform/i18n';
import {
  App, ErrorBoundary, firstScreenSettled, guardPageDrops, mainEntryMode, startMainStartup,
} from '../workbench';
import './first-screen';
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
import { startInterfaceFontStacks } from '../ui';
import { runIpcBench } from './bench';
import './automation';
import './style.css';

if (window.location.hash === '#bench-ipc') {
  void runIpcBench();
} else {
  installConsoleHooks();
  guardPageDrops();
  if (mainEntryMode() === 'main') void startMainStartup();
  createRoot(document.getElementById('root')!).render(
    <StrictMode>
      <ErrorBoundary>
        <App />
      </ErrorBoundary>
    </StrictMode>,
  );
  // The workspace is laid out with installed fonts only: the stacks remembered from
  // the last start are set now; else they are measured in a task after the entry, while
  // the start-up's calls are answered.
  startInterfaceFontStacks({ later: firstScreenSettled() });
}
