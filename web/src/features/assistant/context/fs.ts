// The file access the conversation records need, over the shell's file plug-in.
// Tests hand in the same interface over a temporary folder on disk.
import { vaultRoot as rootOf } from '../../../base/paths';

import { vaultFs } from '../../../platform/vault/vault-files';
export interface RecordFs {
  readText(path: string): Promise<string>;
  writeText(path: string, text: string): Promise<void>;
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

// Creates `path` with `content` unless it exists. An existing file that `same`
// judges equal is success ("existing"); a different one fails. The temporary
// sibling is removed whatever happens.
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
  const parent = path.slice(0, path.lastIndexOf('/'));
  await fs.mkdir(parent);
  const tmp = `${path}.tmp-${crypto.randomUUID()}`;
  try {
    await fs.writeText(tmp, content);
    if (await fs.exists(path)) {
      const existing = await fs.readText(path);
      if (!same(existing)) throw new Error(`append-only context record raced: ${path}`);
      return { created: false, existing };
    }
    await fs.rename(tmp, path);
    return { created: true };
  } finally {
    if (await fs.exists(tmp).catch(() => false)) await fs.remove(tmp).catch(() => undefined);
  }
}
