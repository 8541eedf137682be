// The file access the conversation records need, over the Vault's file door.
// Tests hand in the same interface over a temporary folder on disk.
import { vaultRoot as rootOf } from '../../../base/paths';
import { vaultFiles, vaultFs, VaultFileError } from '../../../platform/vault/vault-files';

export interface RecordFs {
  readText(path: string): Promise<string>;
  writeText(path: string, text: string): Promise<void>;
  // Creates the file only where nothing has its name (its folder must exist):
  // true when this call created it, false when something was there already. Of
  // two concurrent creators exactly one is told true.
  createNew(path: string, text: string): Promise<boolean>;
  exists(path: string): Promise<boolean>;
  mkdir(path: string): Promise<void>;
  // Replaces an existing target.
  rename(from: string, to: string): Promise<void>;
  remove(path: string): Promise<void>;
  // File names of a folder's direct entries that are files; null when the folder is missing.
  listFiles(dir: string): Promise<string[] | null>;
}

export const pluginRecordFs: RecordFs = {
  readText: (p) => vaultFs.readTextFile(p),
  writeText: async (p, t) => {
    await vaultFs.writeTextFile(p, t);
  },
  createNew: async (p, t) => {
    try {
      await vaultFiles.createNew(p, t);
      return true;
    } catch (e) {
      if (e instanceof VaultFileError && e.code === 'VAULT_FILE_EXISTS') return false;
      throw e;
    }
  },
  exists: (p) => vaultFs.exists(p),
  mkdir: async (p) => {
    await vaultFs.mkdir(p, true);
  },
  rename: async (a, b) => {
    await vaultFs.rename(a, b);
  },
  remove: async (p) => {
    await vaultFs.remove(p, false);
  },
  listFiles: async (dir) => {
    if (!(await vaultFs.exists(dir))) return null;
    return (await vaultFs.readDir(dir)).filter((e) => e.isFile).map((e) => e.name);
  },
};

export const vaultRoot = (vault: string) => rootOf(vault);

// Creates `path` with `content` unless it exists, by one exclusive create: of
// two concurrent creators exactly one is told it created the file. An existing
// file that `same` judges equal is success ("existing"); a different one fails.
export async function appendOnlyCreate(
  fs: RecordFs,
  path: string,
  content: string,
  same: (existing: string) => boolean = (e) => e === content,
): Promise<{ created: boolean; existing?: string }> {
  if (await fs.exists(path)) {
    const existing = await fs.readText(path);
    if (!same(existing)) throw new Error(`append-only context record changed: ${path}`);
    return { created: false, existing };
  }
  await fs.mkdir(path.slice(0, path.lastIndexOf('/')));
  if (await fs.createNew(path, content)) return { created: true };
  const existing = await fs.readText(path);
  if (!same(existing)) throw new Error(`append-only context record raced: ${path}`);
  return { created: false, existing };
}
