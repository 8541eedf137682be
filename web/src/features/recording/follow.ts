// What Zudavod follows in the workspace, loaded once the first screen is drawn: the
// roles of the notes that become active, the record notes of the Zudavod list, and
// a session that reaches "done" (its record note opens in place of the recording tab).
import { MINUTES_RECORDING, useAppStore } from '../../workbench';
import { fileService } from '../../platform/vault';
import { knowRecord, learnRole } from './canvas-roles';
import { classifyMinutesRoleOf } from './role';
import { useMinutesListStore } from './list-store';
import { useRecordingStore } from './store';

const learnFrom = (p: string | null) => {
  if (!p || !/\.md$/i.test(p)) return;
  void fileService.readFile(p).then((text) => learnRole(p, classifyMinutesRoleOf(text) === 'record'), () => undefined);
};

export function followRecordings(): void {
  const known = (entries: readonly { filePath: string }[]) => entries.forEach((e) => knowRecord(e.filePath));
  known(useMinutesListStore.getState().entries);
  useMinutesListStore.subscribe((s) => known(s.entries));

  useAppStore.subscribe((s, prev) => {
    if (s.activeFile !== prev.activeFile) learnFrom(s.activeFile);
  });
  // The note that was already active when this loaded (a restored session's).
  learnFrom(useAppStore.getState().activeFile);

  useRecordingStore.subscribe((s, prev) => {
    const done = s.session?.state === 'done' ? s.session.archivePath : null;
    if (!done || (prev.session?.state === 'done' && prev.session.archivePath === done)) return;
    learnRole(done, true);
    const app = useAppStore.getState();
    app.openTab(done);
    app.closeTab(MINUTES_RECORDING);
  });
}
