// Crystal paths: where crystals live, their file names, link tokens, and the mapping
// of a path the cloud service reports onto this Vault.
import { baseName, isAbsolutePath, lastComponent, vaultAbsolute, vaultRelative, vaultRoot } from '../../../base/paths';

export const CRYSTAL_FOLDER = 'SARVOKETRA/crystals';

const pad = (n: number, w = 2) => String(n).padStart(w, '0');

export function utcStamp(d: Date): string {
  return `${d.getUTCFullYear()}${pad(d.getUTCMonth() + 1)}${pad(d.getUTCDate())}${pad(d.getUTCHours())}${pad(d.getUTCMinutes())}${pad(d.getUTCSeconds())}`;
}

export function generateCrystalFilename(sourceBase: string, now: Date = new Date()): string {
  const stem = sourceBase.replace(/\.md$/, '').replace(/[/\\:*?"<>|]/g, '_').slice(0, 50);
  return `Crystal_${utcStamp(now)}_${stem}.md`;
}

// The n-th variant of a file name: "a.md", "a_2.md", "a_3.md", …
export function numberedVariant(name: string, n: number): string {
  if (n <= 1) return name;
  const dot = name.lastIndexOf('.');
  return dot > 0 ? `${name.slice(0, dot)}_${n}${name.slice(dot)}` : `${name}_${n}`;
}

// A crystal's link token: its base name without ".md" (any case of the extension).
export function connectionToken(path: string): string {
  return baseName(path).replace(/\.md$/i, '');
}

export function relativeCrystalPath(vaultPath: string, path: string): string {
  const root = vaultRoot(vaultPath);
  const p = path.replace(/\\/g, '/');
  if (root && p.startsWith(`${root}/`)) return p.slice(root.length + 1);
  return p.replace(/^\/+/, '');
}

// A path from the cloud service as an absolute path of this Vault, or null. The
// result is normalized: a ".." component or anything that ends outside the Vault
// answers null, so a reported path can never reach a file elsewhere.
export function reanchorToVault(vaultPath: string, path: string | null | undefined): string | null {
  const root = vaultRoot(vaultPath);
  if (!root || typeof path !== 'string' || path.trim() === '') return null;
  const p = path.replace(/\\/g, '/');
  if (p.split('/').includes('..')) return null;
  const inside = (rel: string | null) => (rel === null || rel === '' ? null : vaultAbsolute(root, rel));
  if (isAbsolutePath(p) && vaultRelative(root, p) !== null) return inside(vaultRelative(root, p));
  const marker = `/${lastComponent(root)}/`;
  const at = p.indexOf(marker);
  if (at >= 0) return inside(vaultRelative(root, p.slice(at + marker.length)));
  if (isAbsolutePath(p)) return null;
  return inside(vaultRelative(root, p));
}
