// Which Markdown files belong to which project: the reverse view of the
// "user:projects" keys, shared per Vault. A snapshot is answered again while the
// Vault's Markdown paths are the same (their signature), concurrent loads share
// one build, and changed files are patched in instead of rebuilding.
import { vaultAbsolute, vaultRelative } from '../../base/paths';
import { vaultFiles } from '../../platform/vault/vault-files';
import { readMdProjects } from './markdown';
import { mapBounded } from './membership';
import { manifestMarkdownPaths, manifestOf } from './manifest';

export type ProjectMdIndex = Map<string, string[]>;

export const FOREGROUND_RESCAN_MIN_INTERVAL_MS = 5000;
export const PATCH_FALLBACK_THRESHOLD = 200;
const BATCH = 24;

// "<count>:<FNV-1a of the paths' UTF-16 units, each path followed by a 0>".
export function pathsSignature(paths: readonly string[]): string {
  let h = 2166136261;
  const mix = (unit: number) => {
    h ^= unit;
    h = Math.imul(h, 16777619) >>> 0;
  };
  for (const p of paths) {
    for (let i = 0; i < p.length; i++) mix(p.charCodeAt(i));
    mix(0);
  }
  return `${paths.length}:${h.toString(16)}`;
}

// A conversation archive: a path with "SARVOKETRA/history/" at its start or after a "/".
export function isSessionArchivePath(path: string): boolean {
  return /(^|\/)sarvoketra\/history\//i.test(path.replace(/\\/g, '/'));
}

export const shouldRefreshOnForeground = (now: number, lastScan: number): boolean => now - lastScan >= FOREGROUND_RESCAN_MIN_INTERVAL_MS;

const isMd = (p: string) => /\.md$/i.test(p);

async function addFiles(index: ProjectMdIndex, vault: string, absolutePaths: readonly string[]): Promise<void> {
  await mapBounded(absolutePaths, BATCH, async (abs) => {
    const rel = vaultRelative(vault, abs);
    if (!rel) return;
    let ids: string[];
    try {
      ids = readMdProjects((await vaultFiles.readText(abs)).content);
    } catch {
      return;
    }
    for (const id of ids) {
      const list = index.get(id) ?? [];
      if (!list.includes(rel)) list.push(rel);
      index.set(id, list);
    }
  });
}

export async function buildProjectMdIndex(vault: string, absoluteMdPaths: readonly string[]): Promise<ProjectMdIndex> {
  const index: ProjectMdIndex = new Map();
  await addFiles(index, vault, absoluteMdPaths.filter((p) => isMd(p) && !isSessionArchivePath(p)));
  for (const list of index.values()) list.sort();
  return index;
}

export async function patchProjectMdIndex(index: ProjectMdIndex, vault: string, changedAbsolutePaths: readonly string[]): Promise<ProjectMdIndex> {
  const changed = changedAbsolutePaths.filter((p) => !isSessionArchivePath(p));
  const gone = new Set(changed.map((p) => vaultRelative(vault, p)).filter((p): p is string => p !== null));
  const next: ProjectMdIndex = new Map();
  for (const [id, list] of index) next.set(id, list.filter((p) => !gone.has(p)));
  await addFiles(next, vault, changed.filter(isMd));
  for (const [id, list] of next) {
    if (list.length === 0) next.delete(id);
    else list.sort();
  }
  return next;
}

interface Snapshot {
  signature: string;
  index: ProjectMdIndex;
  scannedAt: number;
}

const snapshots = new Map<string, Snapshot>();
const running = new Map<string, { signature: string; promise: Promise<ProjectMdIndex> }>();

export async function loadProjectMdIndex(vault: string, absoluteMdPaths: readonly string[], options: { force?: boolean } = {}): Promise<ProjectMdIndex> {
  const signature = pathsSignature(absoluteMdPaths);
  const stored = snapshots.get(vault);
  if (!options.force && stored && stored.signature === signature) return stored.index;
  const build = running.get(vault);
  if (build && build.signature === signature) return build.promise;
  const promise = buildProjectMdIndex(vault, absoluteMdPaths);
  running.set(vault, { signature, promise });
  try {
    const index = await promise;
    snapshots.set(vault, { signature, index, scannedAt: Date.now() });
    return index;
  } finally {
    if (running.get(vault)?.promise === promise) running.delete(vault);
  }
}

// Stores a patched index as the Vault's snapshot under the signature of its paths.
export function storeProjectMdIndex(vault: string, absoluteMdPaths: readonly string[], index: ProjectMdIndex): void {
  snapshots.set(vault, { signature: pathsSignature(absoluteMdPaths), index, scannedAt: Date.now() });
}

export const lastProjectMdScan = (vault: string): number => snapshots.get(vault)?.scannedAt ?? 0;

// Every Markdown file of the Vault outside its hidden folders: the file manifest's
// when it lists this Vault, else one walk of the Vault.
export async function vaultMarkdownPaths(vault: string): Promise<string[]> {
  const listed = manifestOf(vault);
  if (listed) return manifestMarkdownPaths(listed);
  const root = vaultAbsolute(vault, '');
  let walk;
  try {
    walk = await vaultFiles.walk(root);
  } catch {
    return [];
  }
  const out: string[] = [];
  for (const f of walk.folders) {
    for (const n of f.names) {
      if (n.endsWith('/') || !isMd(n) || n.startsWith('.')) continue;
      out.push(vaultAbsolute(vault, f.path ? `${f.path}/${n}` : n));
    }
  }
  return out.sort();
}
