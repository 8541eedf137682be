// Scans of the Vault through the file plug-in: the lazy tree and the manifest.
import { joinPath } from '../../base/paths';
import { compareByLocale } from '../../platform/i18n';
import { loadTreeExpansionState } from '../../platform/storage';
import { fileService, vaultFiles } from '../../platform/vault';
import { VaultFileError, type VaultFileErrorCode } from '../../platform/vault/vault-files';
import { buildVaultManifest, yieldToIndexWork, type FileNode, type ManifestEntry } from '../../workbench';
import { compareBySort, compareScan, isHiddenEntry, isTreeFile, toMillis } from './logic/filters';
import { extractTagsFromText } from './logic/tags';

export const MAX_DEPTH = 5;

export interface ScanOptions {
  withTimes?: boolean;
  // Orders the nodes by this sort mode at once (ties in scan order), as `sortTree`
  // would order the scan's result.
  sortMode?: string;
  // A root that cannot be listed fails the build (else it shows empty).
  rootRequired?: boolean;
}

// The scan's order, or a sort mode's with the scan's order for ties.
function nodeOrder(mode: string | undefined) {
  const scan = compareScan(compareByLocale);
  if (!mode) return scan;
  const byMode = compareBySort(mode, compareByLocale);
  return (a: FileNode, b: FileNode) => byMode(a, b) || scan(a, b);
}

// A folder's entries, from one listing (`listFolders` answers many in one call).
// A birth time is 0 where the file system keeps none: that entry's creation is unknown.
type Listing = { name: string; isDirectory: boolean; mtime?: number; btime?: number }[];

function listingOf(a: { names?: string[] | null; mtimes?: number[] | null; btimes?: number[] | null }): Listing | null {
  if (!a.names) return null;
  return a.names.map((n, i) => {
    const isDirectory = n.endsWith('/');
    return { name: isDirectory ? n.slice(0, -1) : n, isDirectory, mtime: a.mtimes?.[i], btime: a.btimes?.[i] };
  });
}

// A listed entry's known times, as a node carries them.
type Times = { modifiedAt?: number; createdAt?: number };
const NO_TIMES: Times = Object.freeze({});
function timesOf(e: Listing[number]): Times {
  const times: Times = {};
  const modifiedAt = toMillis(e.mtime);
  const createdAt = toMillis(e.btime);
  if (modifiedAt !== undefined) times.modifiedAt = modifiedAt;
  if (createdAt !== undefined) times.createdAt = createdAt;
  return times;
}

// The nodes of one listed folder; `children` gives a subfolder's nodes (loaded and
// expanded) or undefined (collapsed, not loaded).
function nodesOf(folder: string, entries: Listing, children: (path: string) => FileNode[] | undefined, withTimes: boolean, order = nodeOrder(undefined)): FileNode[] {
  const out: FileNode[] = [];
  for (const e of entries) {
    if (isHiddenEntry(e.name, e.isDirectory)) continue;
    const path = joinPath(folder, e.name);
    const times = withTimes ? timesOf(e) : NO_TIMES;
    if (e.isDirectory) {
      const loaded = children(path);
      out.push({ name: e.name, path, isDir: true, isExpanded: loaded !== undefined, children: loaded, ...times });
    } else if (isTreeFile(e.name)) {
      out.push({ name: e.name, path, isDir: false, ...times });
    }
  }
  return out.sort(order);
}

// The listings of `folders` (absolute, inside `base`) in one call, by path; a
// folder that could not be listed is absent, and `failed` receives its code.
async function listings(base: string, folders: string[], withTimes: boolean, failed?: Map<string, string>): Promise<Map<string, Listing>> {
  const rel = folders.map((f) => (f === base ? '' : f.slice(base.length + 1)));
  const answers = await vaultFiles.listFolders(base, rel, withTimes);
  const out = new Map<string, Listing>();
  answers.forEach((a, i) => {
    const listing = listingOf(a);
    if (listing) out.set(folders[i], listing);
    else failed?.set(folders[i], a?.code ?? 'VAULT_FILE_IO');
  });
  return out;
}

// One folder's nodes; subfolders are scanned (and expanded) only at depth 0.
export async function scanFileTree(folder: string, depth = 0, maxDepth = MAX_DEPTH, opts: ScanOptions = {}): Promise<FileNode[]> {
  if (depth > maxDepth) return [];
  const withTimes = !!opts.withTimes;
  let top: Listing;
  try {
    top = await vaultFiles.listFolders(folder, [''], withTimes).then(([a]) => {
      const listing = listingOf(a);
      if (!listing) throw new Error(a.code ?? 'unlisted');
      return listing;
    });
  } catch {
    console.warn(`[FileTree] scanFileTree failed: ${folder}`);
    return [];
  }
  let subs = new Map<string, Listing>();
  if (depth === 0 && depth + 1 <= maxDepth) {
    const folders = top.filter((e) => e.isDirectory && !isHiddenEntry(e.name, true)).map((e) => joinPath(folder, e.name));
    if (folders.length) {
      try {
        subs = await listings(folder, folders, withTimes);
      } catch {
        // each unlisted subfolder shows empty
      }
      for (const f of folders) if (!subs.has(f)) console.warn(`[FileTree] scanFileTree failed: ${f}`);
    }
  }
  const none = () => undefined;
  return nodesOf(folder, top, depth === 0 ? (p) => nodesOf(p, subs.get(p) ?? [], none, withTimes) : none, withTimes);
}

// The root with every saved-expanded folder loaded (recursively), the rest
// collapsed and unloaded: the root and every saved folder are listed in one call.
export async function buildFileTreeWithExpandedPaths(root: string, expanded: ReadonlySet<string>, opts: ScanOptions = {}): Promise<FileNode[]> {
  const withTimes = !!opts.withTimes;
  const inside = [...expanded].filter((p) => p.startsWith(`${root}/`) && p.length > root.length + 1);
  const failed = new Map<string, string>();
  const listed = await listings(root, [root, ...inside], withTimes, failed);
  if (!listed.has(root)) {
    if (opts.rootRequired) throw new VaultFileError((failed.get(root) ?? 'VAULT_FILE_IO') as VaultFileErrorCode, `Folder could not be listed: ${root}`);
    console.warn(`[FileTree] scanFileTree failed: ${root}`);
    return [];
  }
  const order = nodeOrder(opts.sortMode);
  const level = (folder: string, depth: number): FileNode[] =>
    nodesOf(folder, listed.get(folder) ?? [], (p) => (expanded.has(p) && depth < 32 ? level(p, depth + 1) : undefined), withTimes, order);
  return level(root, 0);
}

// The tree as this Vault's saved expansion leaves it (nothing saved: the root alone).
export async function buildFileTreeWithExpansionState(root: string, opts: ScanOptions = {}): Promise<FileNode[]> {
  return (await restoreFileTree(root, opts)).tree;
}

// The same, with the expansion it was built from (null: none was saved).
export async function restoreFileTree(root: string, opts: ScanOptions = {}): Promise<{ tree: FileNode[]; saved: string[] | null }> {
  const snapshot = await loadTreeExpansionState(root);
  const saved = snapshot?.expandedPaths ?? null;
  return { tree: await buildFileTreeWithExpandedPaths(root, new Set(saved ?? []), opts), saved };
}

export function sortTree(nodes: FileNode[], mode: string): FileNode[] {
  const cmp = compareBySort(mode, compareByLocale);
  return [...nodes].sort(cmp).map((n) => (n.children ? { ...n, children: sortTree(n.children, mode) } : n));
}

export function hasTimes(nodes: FileNode[]): boolean {
  return nodes.some((n) => n.modifiedAt !== undefined || n.createdAt !== undefined || (n.children ? hasTimes(n.children) : false));
}

export function expandedPaths(nodes: FileNode[], out: string[] = []): string[] {
  for (const n of nodes) {
    if (n.isDir && n.isExpanded) out.push(n.path);
    if (n.children) expandedPaths(n.children, out);
  }
  return out;
}

// The manifest is the workspace's one walk of the Vault (the same hidden names as the tree's scan).
export const buildManifest = (root: string): Promise<ManifestEntry[]> => buildVaultManifest(root);

// The manifest with the tags of its notes. `walked` receives it as soon as it is
// walked (with the tags already known), before the others are read; once `stale()`
// is true nothing more is read or handed over.
export async function buildManifestWithTags(
  root: string,
  opts: { walked?: (manifest: ManifestEntry[]) => void; stale?: () => boolean } = {},
): Promise<ManifestEntry[]> {
  const stale = opts.stale ?? (() => false);
  const manifest = await buildManifest(root);
  applyKnownTags(manifest);
  if (stale()) return manifest;
  opts.walked?.(manifest);
  return enrichManifestWithTags(manifest, stale);
}

export async function extractMergedTags(path: string): Promise<string[]> {
  try {
    return extractTagsFromText(await fileService.readFile(path));
  } catch {
    return [];
  }
}

// Notes whose tags one call reads, and the calls that run side by side between
// two yields to the index runs.
export const TAG_BATCH = 5_000;
export const TAG_CALLS = 4;

// Tags already read in the open Vault, by note path. A change reported for a
// path drops its entry (a report naming the Vault root drops them all), so a
// refresh reads only the notes that are new or changed.
const tagCache = new Map<string, string[]>();

export function forgetTags(paths: readonly string[], vault: string | null): void {
  for (const p of paths) {
    if (p === vault) {
      tagCache.clear();
      return;
    }
    tagCache.delete(p);
  }
}

export function clearTagCache(): void {
  tagCache.clear();
}

// Gives the Markdown entries the tags already known; answers those still to be read.
export function applyKnownTags(manifest: ManifestEntry[]): ManifestEntry[] {
  const unread: ManifestEntry[] = [];
  for (const e of manifest) {
    if (e.isDir || e.ext !== 'md') continue;
    const known = tagCache.get(e.path);
    if (known) e.tags = known;
    else unread.push(e);
  }
  return unread;
}

// Reads the tags of the Markdown entries not read before, TAG_BATCH notes a call
// and TAG_CALLS calls at a time (the native core reads each note's front matter
// and "#" words); before each round it yields to the index runs (background
// work) and stops once `stale()` is true. A note that cannot be read has no tags.
export async function enrichManifestWithTags(manifest: ManifestEntry[], stale: () => boolean = () => false): Promise<ManifestEntry[]> {
  const md = applyKnownTags(manifest);
  const round = TAG_BATCH * TAG_CALLS;
  for (let i = 0; i < md.length && !stale(); i += round) {
    await yieldToIndexWork();
    if (stale()) break;
    const calls: ManifestEntry[][] = [];
    for (const e of md.slice(i, i + round)) {
      const last = calls[calls.length - 1];
      const root = rootOf(e);
      if (last && last.length < TAG_BATCH && rootOf(last[0]) === root) last.push(e);
      else calls.push([e]);
    }
    await Promise.all(calls.map(async (entries) => {
      let texts: (string | null | undefined)[];
      try {
        texts = (await vaultFiles.readTagTexts(rootOf(entries[0]), entries.map((e) => e.relativePath))).map((t) => t.text);
      } catch {
        texts = [];
      }
      entries.forEach((e, k) => {
        const text = texts[k];
        e.tags = typeof text === 'string' ? extractTagsFromText(text) : [];
        tagCache.set(e.path, e.tags);
      });
    }));
  }
  return manifest;
}

// The Vault root of a manifest entry.
const rootOf = (e: ManifestEntry) => e.path.slice(0, e.path.length - e.relativePath.length - 1);
