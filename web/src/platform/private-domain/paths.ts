// Path text as the private domain compares it: "\" becomes "/", trailing "/"
// are removed, "." and ".." are resolved lexically (so "a/../private/x" cannot
// pass for a path outside a private folder), and a path with a drive letter is
// lower-cased as a whole (such file systems ignore case).

export function slashPath(path: string): string {
  let p = path.replace(/\\/g, '/');
  while (p.length > 1 && p.endsWith('/') && !/^[A-Za-z]:\/$/.test(p)) p = p.slice(0, -1);
  return p;
}

export function isAbsolutePath(path: string): boolean {
  const p = path.replace(/\\/g, '/');
  return p.startsWith('/') || /^[A-Za-z]:\//.test(p);
}

// The Vault path comparison form.
export function vaultKey(path: string): string {
  const p = slashPath(path);
  return /^[A-Za-z]:\//.test(p) ? p.toLowerCase() : p;
}

export function sameVault(a: string, b: string): boolean {
  return vaultKey(a) === vaultKey(b);
}

// The comparison form of any path: separators as for Vaults, "." and ".."
// resolved without touching the disk (".." stops at the root), drive-letter paths lower-cased.
export function normalizePath(path: string): string {
  const p = path.replace(/\\/g, '/');
  let prefix = '';
  let rest = p;
  const drive = /^([A-Za-z]:)\//.exec(p);
  if (drive) {
    prefix = `${drive[1].toLowerCase()}/`;
    rest = p.slice(3).toLowerCase();
  } else if (p.startsWith('/')) {
    prefix = '/';
    rest = p.slice(1);
  }
  const out: string[] = [];
  for (const part of rest.split('/')) {
    if (part === '' || part === '.') continue;
    if (part === '..') {
      if (out.length > 0 && out[out.length - 1] !== '..') out.pop();
      else if (!prefix) out.push('..');
      continue;
    }
    out.push(part);
  }
  const joined = prefix + out.join('/');
  return joined === '' ? '.' : joined.length > 1 && joined.endsWith('/') && !drive ? joined.slice(0, -1) : joined;
}

// True when `path` equals `root` or lies below it (both in comparison form).
export function isAtOrBelow(root: string, path: string): boolean {
  if (path === root) return true;
  return path.startsWith(root.endsWith('/') ? root : `${root}/`);
}

export function baseName(path: string): string {
  const p = slashPath(path);
  const i = p.lastIndexOf('/');
  return i >= 0 ? p.slice(i + 1) : p;
}
