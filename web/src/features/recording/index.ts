// Zudavod: the recording tab, its sidebar view, the archive view of record notes,
// and the local speech models with their manager overlay.
import { createElement, useEffect } from 'react';
import { MINUTES_RECORDING, documentCanvasesChanged, lazyComponent, registerDocumentCanvas, registerOverlay, registerSettingsSectionGroup, registerSidebarView, registerSurface, useAppStore } from '../../workbench';
import { comparisonPath } from '../../base/paths';
import { fileService } from '../../platform/vault';
import { classifyMinutesRoleOf } from './role';
import { useMinutesListStore } from './list-store';
import { localModelService } from './models/service';
import { useRecordingStore } from './store';
import './recording.css';

const RecordingTabHost = lazyComponent(() => import('./components/RecordingTabHost').then((m) => m.RecordingTabHost));
const SidebarMinutes = lazyComponent(() => import('./components/SidebarMinutes').then((m) => m.SidebarMinutes));
const MinutesArchiveCanvas = lazyComponent(() => import('./components/MinutesArchiveView').then((m) => m.MinutesArchiveCanvas));
const LocalModelsSection = lazyComponent(() => import('./components/LocalModelsSection').then((m) => m.LocalModelsSection));
const LocalModelManager = lazyComponent(() => import('./components/LocalModelManager').then((m) => m.LocalModelManager));

registerSurface(MINUTES_RECORDING, RecordingTabHost);
registerSidebarView({ id: 'minutes', titleKey: 'sidebar.engine_minutes_name', component: SidebarMinutes });

// Record notes open in the archive view. Which notes are records is learnt from the
// Zudavod list and from each Markdown note when it becomes the active tab.
const roles = new Map<string, boolean>();
const key = (p: string) => comparisonPath(p);

function learn(path: string, isRecord: boolean): void {
  if (roles.get(key(path)) === isRecord) return;
  roles.set(key(path), isRecord);
  documentCanvasesChanged();
}

registerDocumentCanvas({ matches: (p) => roles.get(key(p)) === true, component: MinutesArchiveCanvas });

useMinutesListStore.subscribe((s) => {
  for (const e of s.entries) if (!roles.has(key(e.filePath))) roles.set(key(e.filePath), true);
});

useAppStore.subscribe((s, prev) => {
  const p = s.activeFile;
  if (!p || p === prev.activeFile || !/\.md$/i.test(p)) return;
  void fileService.readFile(p).then((text) => learn(p, classifyMinutesRoleOf(text) === 'record'), () => undefined);
});

// A session that reaches "done" opens its record note in place of the recording tab.
useRecordingStore.subscribe((s, prev) => {
  const done = s.session?.state === 'done' ? s.session.archivePath : null;
  if (!done || (prev.session?.state === 'done' && prev.session.archivePath === done)) return;
  learn(done, true);
  const app = useAppStore.getState();
  app.openTab(done);
  app.closeTab(MINUTES_RECORDING);
});

// The model manager, and the service started while the workspace is shown.
function LocalModelsHost() {
  useEffect(() => {
    void localModelService.start();
    return () => localModelService.stop();
  }, []);
  return createElement(LocalModelManager);
}
registerOverlay('local-models', LocalModelsHost);
// The settings centre's models section shows the service's families and opens the manager.
registerSettingsSectionGroup('models', LocalModelsSection);

export function startLocalModelService(): void {
  void localModelService.start();
}

export function stopLocalModelService(): void {
  localModelService.stop();
}

// Under automation only: what the window tests drive.
const automation = window as unknown as { __sarvoketraAutomation?: boolean; __sarvoketraRecording?: unknown };
if (automation.__sarvoketraAutomation) {
  automation.__sarvoketraRecording = () => import('./automation').then((m) => m.recordingProbe());
}
