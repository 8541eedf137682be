// Imported by the entry before the features: the main window says a first screen is
// coming before their modules run, so that the work they put after it waits for it.
import { expectFirstScreen, mainEntryMode } from '../workbench';

if (window.location.hash !== '#bench-ipc' && mainEntryMode() === 'main') expectFirstScreen();
