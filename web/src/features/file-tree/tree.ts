// Scans of the Vault through the file plug-in: the lazy tree and the manifest.
import { joinPath } from '../../base/paths';
import { compareByLocale } from '../../platform/i18n';
import { fileService } from '../../platform/vault';
import { buildVaultManifest, yieldToIndexWork, type FileNode, type ManifestEntry } from '../../workbench';
import { compareBySort, compareScan, isHiddenEntry, isTreeFile, toMillis } from './logic/filters';
import { extractTagsFromText } from './logic/tags';

import { vaultFs } from '../../platform/vault/vault-files';
export const MAX_DEPTH = 5;

export interface ScanOptions {
  withTimes?: boolean;
}

// One folder's nodes; subfolders are scanned (and expanded) only at depth 0.
export async function scanFileTree(folder: string, depth = 0, maxDepth = MAX_DEPTH, opts: ScanOptions = {}): Promise<FileNode[]> {
  if (depth > maxDepth) return [];
  let entries;
  try {
    entries = await vaultFs.readDir(folder);
  } catch {
    console.warn(`[FileTree] scanFileTree failed: ${folder}`);
    return [];
  }
  const out: FileNode[] = [];
  for (const e of entries) {
    if (isHiddenEntry(e.name, e.isDirectory)) continue;
    const path = joinPath(folder, e.name);
    let times: { modifiedAt?: number } = {};
    if (opts.withTimes) {
      try {
        times = { modifiedAt: toMillis((await vaultFs.stat(path)).mtime) };
      } catch {
        // times are optional
      }
    }
    if (e.isDirectory) {
      const children = depth === 0 ? await scanFileTree(path, depth + 1, maxDepth, opts) : [];
      out.push({ name: e.name, path, isDir: true, isExpanded: depth === 0, children: depth === 0 ? children : undefined, ...times });
    } else if (e.isFile && isTreeFile(e.name)) {
      out.push({ name: e.name, path, isDir: false, ...times });
    }
  }
  return out.sort(compareScan(compareByLocale));
}

// The root with every saved-expanded folder loaded (recursively), the rest collapsed and unloaded.
export async function buildFileTreeWithExpandedPaths(root: string, expanded: ReadonlySet<string>, opts: ScanOptions = {}): Promise<FileNode[]> {
  const level = async (folder: string, depth: number): Promise<FileNode[]> => {
    const nodes = await scanFileTree(folder, 1, MAX_DEPTH + 32, opts);
    for (const n of nodes) {
      if (!n.isDir) continue;
      if (expanded.has(n.path) && depth < 32) {
        n.isExpanded = true;
        n.children = await level(n.path, depth + 1);
      } else {
        n.isExpanded = false;
        n.children = undefined;
      }
    }
    return nodes;
  };
  return level(root, 0);
}

export function sortTree(nodes: FileNode[], mode: string): FileNode[] {
  const cmp = compareBySort(mode, compareByLocale);
  return [...nodes].sort(cmp).map((n) => (n.children ? { ...n, children: sortTree(n.children, mode) } : n));
}

export function hasTimes(nodes: FileNode[]): boolean {
  return nodes.some((n) => n.modifiedAt !== undefined || (n.children ? hasTimes(n.children) : false));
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

export async function extractMergedTags(path: string): Promise<string[]> {
  try {
    return extractTagsFromText(await fileService.readFile(path));
  } catch {
    return [];
  }
}

export const TAG_BATCH = 24;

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

// Reads the tags of the Markdown entries not read before, 24 at a time; before
// each batch it yields to the index runs (background work) and stops once
// `stale()` is true.
export async function enrichManifestWithTags(manifest: ManifestEntry[], stale: () => boolean = () => false): Promise<ManifestEntry[]> {
  const md = applyKnownTags(manifest);
  for (let i = 0; i < md.length && !stale(); i += TAG_BATCH) {
    await yieldToIndexWork();
    if (stale()) break;
    await Promise.all(md.slice(i, i + TAG_BATCH).map(async (e) => {
      e.tags = await extractMergedTags(e.path);
      tagCache.set(e.path, e.tags);
    }));
  }
  return manifest;
}
