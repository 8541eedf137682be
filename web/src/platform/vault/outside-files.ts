// Files that may lie outside every Vault: those dropped from the operating
// system or picked for an attachment. Each call asks the Vault's door first; only
// a path the core places outside every authorized Vault goes to the file plug-in,
// so a Vault file is never read around the door (a link or a second name stays
// refused).
import { plugins } from '../ipc';
import { vaultFiles, VaultFileError, type VaultStat } from './vault-files';

export const isOutsideVaults = (e: unknown): boolean =>
  e instanceof VaultFileError &&
  (e.code === 'VAULT_FILE_OUTSIDE_VAULT' || (e.code === 'VAULT_FILE_REFUSED' && /outside the authorized Vault roots/.test(e.message)));

async function either<T>(inVault: () => Promise<T>, outside: () => Promise<T>): Promise<T> {
  try {
    return await inVault();
  } catch (e) {
    if (isOutsideVaults(e)) return outside();
    throw e;
  }
}

// A file outside every Vault is read only when it is a plain file with one name:
// a link or a hard link may be a Vault's private file under another name.
async function readOutside(path: string): Promise<string> {
  const st = await plugins.fs.lstat(path);
  if (!st.isFile || st.isSymlink || (st.nlink ?? 1) > 1) {
    throw new VaultFileError('VAULT_FILE_LINK_REFUSED', `Not a plain file with one name: ${path}`);
  }
  return plugins.fs.readFile(path);
}

export const outsideFiles = {
  // The file's bytes as base64 text.
  readBase64: (path: string): Promise<string> => either(() => vaultFiles.readBase64(path), () => readOutside(path)),
  stat: (path: string): Promise<Pick<VaultStat, 'isFile' | 'isDirectory' | 'isSymlink' | 'size' | 'mtime'>> =>
    either(() => vaultFiles.stat(path), () => plugins.fs.lstat(path)),
  exists: (path: string): Promise<boolean> =>
    either(async () => {
      await vaultFiles.stat(path);
      return true;
    }, () => plugins.fs.exists(path)).catch(() => false),
  // Writes a destination picked in a save dialog: through the door when it lies in a Vault.
  async writeBytes(path: string, bytes: Uint8Array): Promise<void> {
    await either(() => vaultFiles.writeBytes(path, bytes), () => plugins.fs.writeBytes(path, bytes));
  },
  // Copies `source` (in a Vault or outside) to `target` inside a Vault.
  async copyIntoVault(source: string, target: string): Promise<void> {
    await either(
      () => vaultFiles.copy(source, target),
      async () => vaultFiles.writeBase64(target, await readOutside(source)),
    );
  },
};
