// Folders and outside files as project members: a folder expands to the files
// below it; a file from outside the Vault is first copied into "Imports/".
import { baseName, vaultAbsolute, vaultRelative } from '../../base/paths';
import { isSanctumPath } from '../../platform/private-domain';
import { outsideFiles } from '../../platform/vault/outside-files';
import { VaultFileError, vaultFiles } from '../../platform/vault/vault-files';

export const EXPAND_CAP = 5000;
export const IMPORTS_DIR = 'Imports';
const SKIP_DIR = (name: string) => name.startsWith('.') || name === '__pycache__';

// The Vault-relative files below `folder` (depth first, hidden entries skipped),
// at most EXPAND_CAP; files in private folders are only counted.
export async function expandFolderToMembers(vault: string, folder: string): Promise<{ paths: string[]; blockedByPrivate: number; truncated: boolean }> {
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
    for (const e of [...entries].sort((a, b) => (a.name < b.name ? -1 : a.name > b.name ? 1 : 0))) {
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
  await walk(vaultAbsolute(vault, vaultRelative(vault, folder) ?? ''));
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
