// What the tree and the manifest show, and the tree's orders.
export const HIDDEN_FOLDERS = new Set(['.git', '.trash', '.DS_Store', 'node_modules', '.stfolder', '.stversions']);
export const HIDDEN_FILES = new Set(['.DS_Store', 'Thumbs.db', '.gitignore']);
export const OS_ARTIFACTS = new Set(['thumbs.db', 'desktop.ini', 'icon\r', '.localized']);
export const TRANSIENT_EXTENSIONS = new Set(['tmp', 'temp', 'part', 'partial', 'crdownload', 'download', 'swp', 'swo', 'lock']);
export const DISPLAYABLE_EXTENSIONS = new Set([
  'md', 'txt', 'json', 'yaml', 'yml', 'csv', 'pdf', 'png', 'jpg', 'jpeg', 'gif', 'webp', 'svg',
  'wav', 'mp3', 'ogg', 'm4a', 'aac', 'flac', 'aiff', 'opus',
]);

// Lower-case extension; "" for names without a dot or whose only dot is the first character.
export function extOf(name: string): string {
  const i = name.lastIndexOf('.');
  return i <= 0 ? '' : name.slice(i + 1).toLowerCase();
}

export function stemOf(name: string): string {
  const i = name.lastIndexOf('.');
  return i <= 0 ? name : name.slice(0, i);
}

// Skipped by both scans (tree and manifest).
export function isHiddenEntry(name: string, isDir: boolean): boolean {
  if (name.startsWith('.')) return true;
  return isDir ? HIDDEN_FOLDERS.has(name) : HIDDEN_FILES.has(name);
}

// A file the tree shows.
export function isTreeFile(name: string): boolean {
  if (isHiddenEntry(name, false) || name.startsWith('~$')) return false;
  if (OS_ARTIFACTS.has(name.toLowerCase())) return false;
  return !TRANSIENT_EXTENSIONS.has(extOf(name));
}

export const isDisplayable = (name: string) => DISPLAYABLE_EXTENSIONS.has(extOf(name));

// A Map, so a name such as "constructor" is not read as an object's own member.
const PRIORITY = new Map<string, number>([
  ['00_Chaos', 0], ['01_Constructs', 1], ['02_Intelligence', 2], ['03_Artifacts', 3], ['04_Archive', 4],
  ['SARVOKETRA', 10], ['SARVOKETRA_Audio', 11], ['SARVOKETRA_Prism', 12],
]);
export const scanPriority = (name: string) => PRIORITY.get(name) ?? 999;

export interface SortableNode {
  name: string;
  isDir: boolean;
  modifiedAt?: number;
  createdAt?: number;
}

export type Collate = (a: string, b: string) => number;

export function compareScan(collate: Collate) {
  return (a: SortableNode, b: SortableNode) =>
    a.isDir !== b.isDir ? (a.isDir ? -1 : 1) : scanPriority(a.name) - scanPriority(b.name) || collate(a.name, b.name);
}

export const SORT_MODES = ['name-asc', 'name-desc', 'modified-new', 'modified-old', 'created-new', 'created-old'] as const;
export type SortMode = (typeof SORT_MODES)[number];

export function compareBySort(mode: string, collate: Collate) {
  return (a: SortableNode, b: SortableNode) => {
    if (a.isDir !== b.isDir) return a.isDir ? -1 : 1;
    switch (mode) {
      case 'name-desc': return collate(b.name, a.name);
      case 'modified-new': return (b.modifiedAt ?? 0) - (a.modifiedAt ?? 0);
      case 'modified-old': return (a.modifiedAt ?? 0) - (b.modifiedAt ?? 0);
      case 'created-new': return (b.createdAt ?? 0) - (a.createdAt ?? 0);
      case 'created-old': return (a.createdAt ?? 0) - (b.createdAt ?? 0);
      default: return collate(a.name, b.name);
    }
  };
}

// Times as the plug-in reports them: numbers above 10^12 are milliseconds, smaller ones seconds.
export function toMillis(t: unknown): number | undefined {
  if (t instanceof Date) return t.getTime();
  if (typeof t !== 'number' || !Number.isFinite(t) || t <= 0) return undefined;
  return t > 1e12 ? t : t * 1000;
}
