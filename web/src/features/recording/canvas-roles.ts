// Which notes are Zudavod records, for the archive view that takes the text editor's
// place in their tabs: learnt from the Zudavod list and from each Markdown note when
// it becomes the active tab.
import { comparisonPath } from '../../base/paths';
import { documentCanvasesChanged } from '../../workbench';

const roles = new Map<string, boolean>();
const key = (p: string) => comparisonPath(p);

export const isRecordNote = (path: string): boolean => roles.get(key(path)) === true;

export function learnRole(path: string, isRecord: boolean): void {
  if (roles.get(key(path)) === isRecord) return;
  roles.set(key(path), isRecord);
  documentCanvasesChanged();
}

// A note the Zudavod list names is a record (nothing is drawn anew for it).
export function knowRecord(path: string): void {
  if (!roles.has(key(path))) roles.set(key(path), true);
}
