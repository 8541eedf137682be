// Naming and placement rules of the file operations.
import { extOf, stemOf } from './filters';

const parent = (p: string) => p.slice(0, Math.max(p.lastIndexOf('/'), 0));
const base = (p: string) => p.slice(p.lastIndexOf('/') + 1);

export function nextNewFolderName(existing: Iterable<string>): string {
  const taken = new Set(existing);
  if (!taken.has('New Folder')) return 'New Folder';
  for (let n = 1; ; n++) if (!taken.has(`New Folder ${n}`)) return `New Folder ${n}`;
}

// "name copy.ext" (or "name copy" without an extension) for a non-Markdown file.
export function duplicateName(name: string): string {
  const ext = extOf(name);
  return ext ? `${stemOf(name)} copy.${name.slice(name.lastIndexOf('.') + 1)}` : `${name} copy`;
}

// The first free "stem (n).ext" for n = 1, 2, …
export function numberedName(name: string, taken: (candidate: string) => boolean): string {
  const dot = name.lastIndexOf('.');
  const stem = dot > 0 ? name.slice(0, dot) : name;
  const ext = dot > 0 ? name.slice(dot) : '';
  for (let n = 1; ; n++) {
    const c = `${stem} (${n})${ext}`;
    if (!taken(c)) return c;
  }
}

export const isMarkdownName = (name: string) => extOf(name) === 'md';

export function canDropOnTarget(source: string, target: string): boolean {
  if (source === target) return false;
  if (target.startsWith(`${source}/`)) return false;
  return parent(source) !== target;
}

const DRIVE_OR_UNC = /^(?:[A-Za-z]:[\\/]|\\\\|\/\/)/;
const parts = (p: string) => p.split(/[\\/]/).filter((x) => x !== '');

export function isWindowsCaseOnlyPathRename(oldPath: string, newPath: string): boolean {
  if (!DRIVE_OR_UNC.test(oldPath) || !DRIVE_OR_UNC.test(newPath)) return false;
  const a = parts(oldPath);
  const b = parts(newPath);
  if (a.length < 2 || b.length < 2 || a.length !== b.length) return false;
  const pa = a.slice(0, -1).join('/').toLowerCase();
  const pb = b.slice(0, -1).join('/').toLowerCase();
  const la = a[a.length - 1];
  const lb = b[b.length - 1];
  return pa === pb && la.toLowerCase() === lb.toLowerCase() && la !== lb;
}

export function isBlockingRenameDestination(exists: boolean, oldPath: string, newPath: string): boolean {
  return exists && !isWindowsCaseOnlyPathRename(oldPath, newPath);
}

// A path after `oldPath` moved to `newPath`: itself, or a path below it.
export function movedPath(path: string, oldPath: string, newPath: string): string {
  if (path === oldPath) return newPath;
  if (path.startsWith(`${oldPath}/`)) return newPath + path.slice(oldPath.length);
  return path;
}

export function reconcileOpenTabsAfterRename(tabs: readonly string[], oldPath: string, newPath: string): string[] {
  return tabs.map((t) => (t === oldPath ? newPath : t));
}

// Folders a Move may target: none equal to, below, or the current parent of the source.
export function moveDestinations(folders: readonly string[], source: string, filter: string): string[] {
  const f = filter.trim().toLowerCase();
  return folders.filter((d) => {
    if (d === source || d.startsWith(`${source}/`) || d === parent(source)) return false;
    return f === '' || base(d).toLowerCase().includes(f);
  });
}
