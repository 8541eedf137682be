// Zudavod: the recording tab, its sidebar view, the archive view of record notes,
// and the local speech models with their manager overlay.
import {
  MINUTES_RECORDING, firstScreenQuiet, lazyComponent, lazyPanel, registerDocumentCanvas, registerOverlay, registerSettingsSectionGroup, registerSidebarView, registerSurface,
} from '../../workbench';
import { isRecordNote } from './canvas-roles';
import './recording.css';

const RecordingTabHost = lazyComponent(() => import('./components/RecordingTabHost').then((m) => m.RecordingTabHost));
const SidebarMinutes = lazyComponent(() => import('./components/SidebarMinutes').then((m) => m.SidebarMinutes));
const MinutesArchiveCanvas = lazyComponent(() => import('./components/MinutesArchiveView').then((m) => m.MinutesArchiveCanvas));
const LocalModelsSection = lazyComponent(() => import('./components/LocalModelsSection').then((m) => m.LocalModelsSection));
// The model manager (drawn closed until it is opened), and the service started while
// the workspace is shown: background work, so in the main window its code waits for a
// quiet page after the first screen (or the first key press or click).
const LocalModelsHost = lazyPanel(() => import('./components/LocalModelsHost').then((m) => m.LocalModelsHost));

registerSurface(MINUTES_RECORDING, RecordingTabHost);
registerSidebarView({ id: 'minutes', titleKey: 'sidebar.engine_minutes_name', component: SidebarMinutes });

// Record notes open in the archive view (which notes are records is learnt once the
// first screen is drawn and the page is quiet; a note is not drawn as a record before that).
registerDocumentCanvas({ matches: isRecordNote, component: MinutesArchiveCanvas });
void firstScreenQuiet().then(() => import('./follow')).then((m) => m.followRecordings());

registerOverlay('local-models', LocalModelsHost);
// The settings centre's models section shows the service's families and opens the manager.
registerSettingsSectionGroup('models', LocalModelsSection);

export function startLocalModelService(): void {
  void import('./models/service').then((m) => m.localModelService.start());
}

export function stopLocalModelService(): void {
  void import('./models/service').then((m) => m.localModelService.stop());
}

// Under automation only: what the window tests drive.
const automation = window as unknown as { __sarvoketraAutomation?: boolean; __sarvoketraRecording?: unknown };
if (automation.__sarvoketraAutomation) {
  automation.__sarvoketraRecording = () => import('./automation').then((m) => m.recordingProbe());
}
