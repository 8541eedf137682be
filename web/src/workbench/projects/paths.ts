// The path forms of project membership. Members are kept Vault-relative ("/"
// only, no leading "./" or "/"); a path that is to join a project must also stay
// inside the Vault and outside the program's own folders.
import { isAbsolutePath, vaultAbsolute, vaultRelative } from '../../base/paths';

const DRIVE = /^[A-Za-z]:/;

// The lenient form of a stored path: backslashes become "/", a leading "./" and
// leading slashes go, runs of slashes become one (blanks around it are trimmed
// first too, so the form is stable when read again).
export function normalizeVaultPath(path: string): string {
  let p = path.trim().replace(/\\/g, '/').replace(/\/{2,}/g, '/');
  for (;;) {
    const next = p.replace(/^(\.\/|\/)+/, '').trim();
    if (next === p) return p;
    p = next;
  }
}

// The strict form of a path that is to join: null when it is not a string, empty,
// holds a NUL, is absolute (a leading "/" or a drive letter) or climbs above the
// Vault root.
export function normalizeMemberPath(path: unknown): string | null {
  if (typeof path !== 'string' || path === '' || path.includes('\0')) return null;
  const p = path.replace(/\\/g, '/');
  if (p.startsWith('/') || DRIVE.test(p)) return null;
  const out: string[] = [];
  for (const segment of p.split('/')) {
    if (segment === '' || segment === '.') continue;
    if (segment === '..') {
      if (out.length === 0) return null;
      out.pop();
      continue;
    }
    out.push(segment);
  }
  return out.length === 0 ? null : out.join('/');
}

// The program's own folders, which never join a project: ".sarvoketra" and
// "sarvoketra/history" with everything below them, in any case.
export function isManagedPath(relativePath: string): boolean {
  const p = relativePath.toLowerCase();
  const under = (root: string) => p === root || p.startsWith(root + '/');
  return under('.sarvoketra') || under('sarvoketra/history');
}

// A path as a member of the Vault at `vault`: an absolute one only when it lies
// below the Vault root (then made relative), a relative one normalized; else null.
export function toVaultRelativeMember(path: string, vault: string): string | null {
  if (typeof path !== 'string' || path === '') return null;
  if (!isAbsolutePath(path)) return normalizeMemberPath(path);
  const relative = vaultRelative(vault, path);
  return relative ? normalizeMemberPath(relative) : null;
}

export function toAbsPaths(vault: string, relativePaths: readonly string[]): string[] {
  return relativePaths.map((p) => vaultAbsolute(vault, p));
}

export const isMarkdownPath = (path: string): boolean => /\.(md|markdown)$/i.test(path);
