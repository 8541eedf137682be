// The open Vault's file manifest as the projects code reads it: the entries of
// `vault` when the manifest is the one of that Vault, else null (the callers then
// walk the Vault themselves).
import { vaultRoot } from '../../base/paths';
import { vaultManifest } from '../index-drive/manifest-store';
import type { ManifestEntry } from '../workspace/store';

export function manifestOf(vault: string, entries: readonly ManifestEntry[] = vaultManifest()): readonly ManifestEntry[] | null {
  const root = vaultRoot(vault);
  if (entries.length === 0 || root === '') return null;
  const first = entries[0].path.replace(/\\/g, '/');
  return first.startsWith(`${root}/`) ? entries : null;
}

const isMd = (name: string) => /\.md$/i.test(name);

// The absolute paths of the Markdown files a manifest lists, sorted.
export function manifestMarkdownPaths(entries: readonly ManifestEntry[]): string[] {
  return entries
    .filter((e) => !e.isDir && isMd(e.nameWithExt))
    .map((e) => e.path.replace(/\\/g, '/'))
    .sort();
}
