// Builds a Vault's file tree through the file plug-in: folders first, then names
// in the locale's order; dot-named entries are skipped; expanded folders (from the
// saved expansion state) are listed, the rest load when opened.
import { type DirEntry } from '../ipc';
import { compareByLocale } from '../i18n';
import { joinPath } from '../../base/paths';

import { vaultFs } from './vault-files';
export interface TreeNode {
  name: string;
  path: string;
  isDir: boolean;
  isExpanded?: boolean;
  children?: TreeNode[];
}

export async function listFolder(dir: string, expanded: ReadonlySet<string>, depth = 0): Promise<TreeNode[]> {
  const entries: DirEntry[] = await vaultFs.readDir(dir);
  const visible = entries.filter((e) => !e.name.startsWith('.') && (e.isDirectory || e.isFile));
  visible.sort((a, b) => (a.isDirectory !== b.isDirectory ? (a.isDirectory ? -1 : 1) : compareByLocale(a.name, b.name)));
  const out: TreeNode[] = [];
  for (const e of visible) {
    const path = joinPath(dir, e.name);
    if (!e.isDirectory) {
      out.push({ name: e.name, path, isDir: false });
      continue;
    }
    const open = expanded.has(path) && depth < 32;
    out.push({
      name: e.name,
      path,
      isDir: true,
      isExpanded: open,
      children: open ? await listFolder(path, expanded, depth + 1) : undefined,
    });
  }
  return out;
}

export function countNodes(tree: TreeNode[]): { nodes: number; expandedDirs: number } {
  let nodes = 0;
  let expandedDirs = 0;
  const walk = (list: TreeNode[]) => {
    for (const n of list) {
      nodes++;
      if (n.isDir && n.isExpanded) expandedDirs++;
      if (n.children) walk(n.children);
    }
  };
  walk(tree);
  return { nodes, expandedDirs };
}
