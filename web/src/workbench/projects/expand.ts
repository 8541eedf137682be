// Folders and outside files as project members: a folder expands to the files
// below it; a file from outside the Vault is first copied into "Imports/".
import { baseName, vaultAbsolute, vaultRelative } from '../../base/paths';
import { isSanctumPath } from '../../platform/private-domain';
import { outsideFiles } from '../../platform/vault/outside-files';
import { VaultFileError, vaultFiles } from '../../platform/vault/vault-files';
import { manifestOf } from './manifest';

export const EXPAND_CAP = 5000;
export const IMPORTS_DIR = 'Imports';
const SKIP_DIR = (name: string) => name.startsWith('.') || name === '__pycache__';

const byName = (a: string, b: string) => (a < b ? -1 : a > b ? 1 : 0);

// Depth-first order of Vault-relative paths: segment by segment, names in code-unit order.
function depthFirst(a: string, b: string): number {
  const x = a.split('/');
  const y = b.split('/');
  for (let i = 0; i < Math.min(x.length, y.length); i++) if (x[i] !== y[i]) return byName(x[i], y[i]);
  return x.length - y.length;
}

// The files below `folder` as the manifest lists them, or null without a manifest of this Vault.
function expandFromManifest(vault: string, folderRel: string): { paths: string[]; blockedByPrivate: number; truncated: boolean } | null {
  const listed = manifestOf(vault);
  if (!listed) return null;
  const prefix = folderRel === '' ? '' : `${folderRel}/`;
  const below = listed
    .filter((e) => !e.isDir && e.relativePath.startsWith(prefix))
    .map((e) => e.relativePath)
    .filter((rel) => {
      const segs = rel.slice(prefix.length).split('/');
      const name = segs.pop() ?? '';
      return !name.startsWith('.') && !segs.some(SKIP_DIR);
    })
    .sort(depthFirst);
  const paths: string[] = [];
  let blockedByPrivate = 0;
  for (const rel of below) {
    if (isSanctumPath(vaultAbsolute(vault, rel))) {
      blockedByPrivate++;
      continue;
    }
    if (paths.length >= EXPAND_CAP) return { paths, blockedByPrivate, truncated: true };
    paths.push(rel);
  }
  return { paths, blockedByPrivate, truncated: false };
}

// The Vault-relative files below `folder` (depth first, hidden entries skipped),
// at most EXPAND_CAP; files in private folders are only counted. The file
// manifest answers when it lists this Vault; else the folder is walked.
export async function expandFolderToMembers(vault: string, folder: string): Promise<{ paths: string[]; blockedByPrivate: number; truncated: boolean }> {
  const folderRel = vaultRelative(vault, folder);
  if (folderRel === null) return { paths: [], blockedByPrivate: 0, truncated: false };
  const fromManifest = expandFromManifest(vault, folderRel);
  if (fromManifest) return fromManifest;
  const paths: string[] = [];
  let blockedByPrivate = 0;
  let truncated = false;
  const walk = async (dir: string): Promise<void> => {
    let entries;
    try {
      entries = await vaultFiles.readDir(dir);
    } catch {
      return;
    }
    for (const e of [...entries].sort((a, b) => byName(a.name, b.name))) {
      if (truncated) return;
      const abs = `${dir.replace(/\/+$/, '')}/${e.name}`;
      if (e.isDirectory) {
        if (!SKIP_DIR(e.name)) await walk(abs);
        continue;
      }
      if (!e.isFile || e.name.startsWith('.')) continue;
      if (isSanctumPath(abs)) {
        blockedByPrivate++;
        continue;
      }
      const rel = vaultRelative(vault, abs);
      if (!rel) continue;
      if (paths.length >= EXPAND_CAP) {
        truncated = true;
        return;
      }
      paths.push(rel);
    }
  };
  await walk(vaultAbsolute(vault, folderRel));
  return { paths, blockedByPrivate, truncated };
}

// "stem" and "extension" of a file name: the extension starts at the last "."
// unless that dot is the name's first character.
function splitName(name: string): [string, string] {
  const dot = name.lastIndexOf('.');
  return dot > 0 ? [name.slice(0, dot), name.slice(dot)] : [name, ''];
}

// The first free name in "Imports/": the name itself, then "stem (1).ext", "(2)", ...
export async function uniqueImportDest(vault: string, name: string): Promise<string> {
  await vaultFiles.mkdir(vaultAbsolute(vault, IMPORTS_DIR), true);
  const clean = name.replace(/[\\/]/g, '_').trim() || 'file';
  const [stem, ext] = splitName(clean);
  for (let n = 0; ; n++) {
    const rel = `${IMPORTS_DIR}/${n === 0 ? clean : `${stem} (${n})${ext}`}`;
    if (!(await vaultFiles.exists(vaultAbsolute(vault, rel)))) return rel;
  }
}

// Copies an outside file into "Imports/"; answers its Vault-relative path.
export async function landExternalFile(vault: string, absolutePath: string): Promise<string> {
  const rel = await uniqueImportDest(vault, baseName(absolutePath));
  await outsideFiles.copyIntoVault(absolutePath, vaultAbsolute(vault, rel));
  return rel;
}

// Writes `bytes` under a free name in "Imports/" (created only where nothing has
// the name, so two imports never land on one file).
export async function landExternalBytes(vault: string, name: string, bytes: Uint8Array): Promise<string> {
  for (;;) {
    const rel = await uniqueImportDest(vault, name);
    try {
      await vaultFiles.createNewBytes(vaultAbsolute(vault, rel), bytes);
      return rel;
    } catch (e) {
      if (!(e instanceof VaultFileError && e.code === 'VAULT_FILE_EXISTS')) throw e;
    }
  }
}
