// Media files (kinds, bytes, object URLs) and the lookup of embedded names.
import { fileService } from '../../../platform/vault';

export { MEDIA_TYPES, fileBytes, mediaKind, objectUrl, type MediaKind } from '../../../platform/media';

const vaultFiles = new Map<string, Promise<string[]>>();

export function listVaultFiles(vault: string): Promise<string[]> {
  let p = vaultFiles.get(vault);
  if (!p) {
    p = fileService.listFiles(vault);
    vaultFiles.set(vault, p);
  }
  return p;
}

// Where an embedded name lives: beside the note, its "assets", the Vault root, the
// Vault's "assets", then any Vault file of that name (case ignored).
export async function resolveEmbed(name: string, notePath: string, vault: string): Promise<string> {
  if (name.startsWith('/')) return name;
  const dir = notePath.slice(0, notePath.lastIndexOf('/'));
  for (const c of [`${dir}/${name}`, `${dir}/assets/${name}`, `${vault}/${name}`, `${vault}/assets/${name}`]) {
    if (await fileService.exists(c)) return c;
  }
  const lower = name.toLowerCase();
  const hit = (await listVaultFiles(vault)).find((p) => p.slice(p.lastIndexOf('/') + 1).toLowerCase() === lower);
  return hit ?? `${vault}/${name}`;
}
