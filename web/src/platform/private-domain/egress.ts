// The only way Vault content leaves for the cloud: a path inside a private folder
// (or any path while the roots are not known) is refused, always. The path is
// checked before and after reading, so roots that arrive meanwhile still count.
// The bytes come through the Vault's file door, which refuses symbolic links and
// files with a second name (a hard link in a shared folder may be a private
// note under another name).
import { baseName, isAbsolutePath, vaultAbsolute } from '../../base/paths';
import { vaultFiles, VaultFileError } from '../vault/vault-files';
import { isSanctumPath, namespaceForPath, sanctumCopyVault } from './roots';

export type CloudTextRead = { blocked: true; name: string } | { blocked: false; content: string; namespace: 'master' };
export type CloudBytesRead = { blocked: true; name: string } | { blocked: false; bytes: Uint8Array; namespace: 'master' };

export function isBlockedForCloud(path: string): boolean {
  return isSanctumPath(path);
}

export function vaultContextFor(path: string): { namespace: 'sanctum' | 'master' } {
  return { namespace: namespaceForPath(path) };
}

function absolute(path: string): string | null {
  if (isAbsolutePath(path)) return path;
  const vault = sanctumCopyVault();
  return vault ? vaultAbsolute(vault, path) : null;
}

function readable(path: string): string | null {
  if (isSanctumPath(path)) return null;
  const abs = absolute(path);
  if (!abs || isSanctumPath(abs)) return null;
  return abs;
}

// A link, a file with a second name or anything but a regular file never leaves.
async function refusingLinks<T>(path: string, read: () => Promise<T>): Promise<T> {
  try {
    return await read();
  } catch (e) {
    if (e instanceof VaultFileError && (e.code === 'VAULT_FILE_LINK_REFUSED' || e.code === 'VAULT_FILE_NOT_A_FILE')) {
      throw new Error(`Not a regular file: ${baseName(path)}`);
    }
    throw e;
  }
}

export async function readTextForCloud(path: string): Promise<CloudTextRead> {
  const abs = readable(path);
  if (abs === null) return { blocked: true, name: baseName(path) };
  const { content } = await refusingLinks(path, () => vaultFiles.readText(abs));
  if (isSanctumPath(path) || isSanctumPath(abs)) return { blocked: true, name: baseName(path) };
  return { blocked: false, content, namespace: 'master' };
}

export async function readBytesForCloud(path: string): Promise<CloudBytesRead> {
  const abs = readable(path);
  if (abs === null) return { blocked: true, name: baseName(path) };
  const { bytes } = await refusingLinks(path, () => vaultFiles.readBytes(abs));
  if (isSanctumPath(path) || isSanctumPath(abs)) return { blocked: true, name: baseName(path) };
  return { blocked: false, bytes, namespace: 'master' };
}
