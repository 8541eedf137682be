// The Vault mirror of the manifest and the policy, under the Vault's hidden
// ".sarvoketra" folder, so the current contract can be seen beside the notes.
// Files are written only when their text changed; the mirror is never read back.
import { joinPath } from '../../base/paths';
import { renderPolicyYaml } from './yaml';
import type { FoundryManifest, FoundryPolicy } from './store';

export interface MirrorFs {
  mkdir(path: string): Promise<void>;
  readText(path: string): Promise<string>;
  writeText(path: string, text: string): Promise<void>;
  list(path: string): Promise<{ name: string; isFile: boolean }[]>;
  remove(path: string): Promise<void>;
}

export const MANIFEST_DIR = '.sarvoketra/foundry-manifest';
export const POLICY_DIR = '.sarvoketra/foundry-policy';

export function safeCapFileName(id: string): string {
  return id.replace(/[/\\:*?"<>|]/g, '_');
}

// Writes `text` unless the file already holds it (a read failure counts as different).
async function writeIfChanged(fs: MirrorFs, path: string, text: string): Promise<boolean> {
  try {
    if ((await fs.readText(path)) === text) return false;
  } catch {
    // missing or unreadable: write it
  }
  await fs.writeText(path, text);
  return true;
}

export async function writeManifestToVault(
  vaultRoot: string,
  manifest: FoundryManifest,
  fs: MirrorFs,
): Promise<{ written: number; skipped: number; removed: number }> {
  const dir = joinPath(vaultRoot, MANIFEST_DIR);
  await fs.mkdir(dir).catch(() => undefined);
  let written = 0;
  let skipped = 0;
  const kept = new Set<string>();
  for (const cap of manifest.capabilities) {
    const render = cap._render;
    if (!render || typeof render.md !== 'string' || typeof render.yaml !== 'string') {
      throw new Error(`capability ${String(cap.id)} has no rendering`);
    }
    const base = safeCapFileName(String(cap.id));
    for (const [ext, text] of [['.md', render.md], ['.yaml', render.yaml]] as const) {
      const name = base + ext;
      kept.add(name);
      if (await writeIfChanged(fs, joinPath(dir, name), text)) written++;
      else skipped++;
    }
  }
  let removed = 0;
  const entries = await fs.list(dir).catch(() => []);
  for (const e of entries) {
    if (!e.isFile || kept.has(e.name) || !/\.(md|yaml)$/i.test(e.name)) continue;
    removed++;
    await fs.remove(joinPath(dir, e.name)).catch(() => undefined);
  }
  return { written, skipped, removed };
}

export async function writePolicyToVault(vaultRoot: string, policy: FoundryPolicy, fs: MirrorFs): Promise<boolean> {
  const dir = joinPath(vaultRoot, POLICY_DIR);
  await fs.mkdir(dir).catch(() => undefined);
  return writeIfChanged(fs, joinPath(dir, 'policy.yaml'), renderPolicyYaml(policy));
}
