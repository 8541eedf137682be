// The folders a user may seal: every folder of the Vault, walked recursively and
// sorted by name at each level, without dot names, "node_modules", links, and
// folders equal to or below a private root.
import { vaultAbsolute } from '../../../base/paths';
import { compareByLocale } from '../../../platform/i18n';
import { normalizePath } from '../../../platform/private-domain';

import { vaultFs } from '../../../platform/vault/vault-files';
const MAX_FOLDERS = 20_000;

// Vault-relative folder paths ("a", "a/b"), depth first, sorted by name at each level.
export async function listVaultFolders(vaultPath: string): Promise<string[]> {
  const out: string[] = [];
  const walk = async (rel: string): Promise<void> => {
    if (out.length >= MAX_FOLDERS) return;
    const abs = rel ? vaultAbsolute(vaultPath, rel) : vaultPath;
    let entries;
    try {
      entries = await vaultFs.readDir(abs);
    } catch {
      return;
    }
    const dirs = entries
      .filter((e) => e.isDirectory && !e.isSymlink && !e.name.startsWith('.') && e.name !== 'node_modules')
      .map((e) => e.name)
      .sort(compareByLocale);
    for (const name of dirs) {
      const child = rel ? `${rel}/${name}` : name;
      out.push(child);
      await walk(child);
    }
  };
  await walk('');
  return out;
}

// The root as the panel shows it: relative to the Vault, "/" for the Vault itself.
export function displayRoot(vaultPath: string, root: string): string {
  const v = normalizePath(vaultPath);
  const r = normalizePath(root);
  if (r === v) return '/';
  return r.startsWith(`${v}/`) ? r.slice(v.length + 1) : root;
}

// The folders still eligible for sealing, matching the filter (folder name, without case).
export function eligibleFolders(folders: readonly string[], vaultPath: string, roots: readonly string[], filter: string): string[] {
  const rel = roots.map((r) => displayRoot(vaultPath, r));
  if (rel.includes('/')) return [];
  const needle = filter.trim().toLowerCase();
  return folders.filter((f) => {
    if (rel.some((r) => f === r || f.startsWith(`${r}/`))) return false;
    if (!needle) return true;
    const name = f.slice(f.lastIndexOf('/') + 1);
    return name.toLowerCase().includes(needle);
  });
}
