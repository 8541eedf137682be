// Builds a Vault's file tree through the file plug-in: folders first, then names
// in the locale's order; dot-named entries are skipped; expanded folders (from the
// saved expansion state) are listed, the rest load when opened.
import { type DirEntry } from '../ipc';
import { compareByLocale } from '../i18n';
import { joinPath } from '../../base/paths';

import { vaultFiles, VaultFileError, type VaultFileErrorCode } from './vault-files';
export interface TreeNode {
  name: string;
  path: string;
  isDir: boolean;
  isExpanded?: boolean;
  children?: TreeNode[];
}

// The folder and every saved-expanded folder below it are listed in one call.
export async function listFolder(dir: string, expanded: ReadonlySet<string>, depth = 0): Promise<TreeNode[]> {
  const inside = [...expanded].filter((p) => p.startsWith(`${dir}/`) && p.length > dir.length + 1);
  const answers = await vaultFiles.listFolders(dir, ['', ...inside.map((p) => p.slice(dir.length + 1))]);
  if (!answers[0]?.names) throw new VaultFileError((answers[0]?.code ?? 'VAULT_FILE_IO') as VaultFileErrorCode, `Folder could not be listed: ${dir}`);
  const listed = new Map<string, DirEntry[]>();
  answers.forEach((a, i) => {
    if (!a.names) return;
    listed.set(i === 0 ? dir : inside[i - 1], a.names.map((n) => {
      const isDirectory = n.endsWith('/');
      return { name: isDirectory ? n.slice(0, -1) : n, isDirectory, isFile: !isDirectory, isSymlink: false };
    }));
  });
  const level = (folder: string, d: number): TreeNode[] => {
    const visible = (listed.get(folder) ?? []).filter((e) => !e.name.startsWith('.') && (e.isDirectory || e.isFile));
    visible.sort((a, b) => (a.isDirectory !== b.isDirectory ? (a.isDirectory ? -1 : 1) : compareByLocale(a.name, b.name)));
    return visible.map((e) => {
      const path = joinPath(folder, e.name);
      if (!e.isDirectory) return { name: e.name, path, isDir: false };
      const open = expanded.has(path) && d < 32;
      return { name: e.name, path, isDir: true, isExpanded: open, children: open ? level(path, d + 1) : undefined };
    });
  };
  return level(dir, depth);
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
