// The only way Vault content leaves for the cloud: a path inside a private folder
// (or any path while the roots are not known) is refused, always. The path is
// checked before and after reading, so roots that arrive meanwhile still count,
// and links are refused (a link could point into a private folder).
import { plugins } from '../ipc';
import { baseName, isAbsolutePath, vaultAbsolute } from '../../base/paths';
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

async function readable(path: string): Promise<string | null> {
  if (isSanctumPath(path)) return null;
  const abs = absolute(path);
  if (!abs || isSanctumPath(abs)) return null;
  const st = await plugins.fs.lstat(abs);
  if (st.isSymlink || !st.isFile) throw new Error(`Not a regular file: ${baseName(path)}`);
  return abs;
}

export async function readTextForCloud(path: string): Promise<CloudTextRead> {
  const abs = await readable(path);
  if (abs === null) return { blocked: true, name: baseName(path) };
  const content = await plugins.fs.readTextFile(abs);
  if (isSanctumPath(path) || isSanctumPath(abs)) return { blocked: true, name: baseName(path) };
  return { blocked: false, content, namespace: 'master' };
}

function fromBase64(text: string): Uint8Array {
  const bin = atob(text);
  const out = new Uint8Array(bin.length);
  for (let i = 0; i < bin.length; i++) out[i] = bin.charCodeAt(i);
  return out;
}

export async function readBytesForCloud(path: string): Promise<CloudBytesRead> {
  const abs = await readable(path);
  if (abs === null) return { blocked: true, name: baseName(path) };
  const bytes = fromBase64(await plugins.fs.readFile(abs));
  if (isSanctumPath(path) || isSanctumPath(abs)) return { blocked: true, name: baseName(path) };
  return { blocked: false, bytes, namespace: 'master' };
}
