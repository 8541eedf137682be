// The interface's path rules, each under the name of its use. Paths are plain text here:
// nothing touches the disk.
//
// - Vault root (`vaultRoot`): an absolute Vault path with "/" separators and no trailing "/".
// - Vault-relative form (`vaultRelative`): NFC, "/" only, no leading or trailing "/",
//   "." and empty segments dropped, ".." folded; the Vault root itself is "". A path that
//   climbs out of the Vault, or an absolute path outside it, has no relative form (null).
// - Comparison form (`comparisonPath`): what two paths are compared in: NFC, "/" only, "."
//   and ".." resolved lexically, a drive-letter path lower-cased (such file systems ignore case).
// - Joining (`vaultAbsolute`, `joinPath`): a Vault root and a relative path, or a folder and a name.

const DRIVE = /^[A-Za-z]:\//;

// "\" becomes "/" and trailing "/" are removed, keeping a bare "/" or "C:/".
export function slashPath(path: string): string {
  let p = path.replace(/\\/g, '/');
  while (p.length > 1 && p.endsWith('/') && !/^[A-Za-z]:\/$/.test(p)) p = p.slice(0, -1);
  return p;
}

export function trimTrailingSeparators(path: string): string {
  let end = path.length;
  while (end > 1 && (path[end - 1] === '/' || path[end - 1] === '\\')) end--;
  return path.slice(0, end);
}

export function isAbsolutePath(path: string): boolean {
  const p = path.replace(/\\/g, '/');
  return p.startsWith('/') || DRIVE.test(p);
}

// A Vault path as relative paths are joined to it: "/" separators, no trailing "/".
// (The file-system root "/" becomes "", so joining gives "/a".)
export function vaultRoot(vault: string | null | undefined): string {
  return (vault ?? '').replace(/\\/g, '/').replace(/\/+$/, '');
}

// The comparison form of a Vault path: separators as for `slashPath`, drive-letter paths lower-cased.
export function vaultKey(path: string | null | undefined): string {
  const p = slashPath(path ?? '');
  return DRIVE.test(p) ? p.toLowerCase() : p;
}

export function sameVault(a: string | null | undefined, b: string | null | undefined): boolean {
  return vaultKey(a) === vaultKey(b);
}

// The comparison form of any path: NFC, "/" separators, "." and ".." resolved without touching
// the disk (".." stops at an absolute root; a relative path keeps its leading ".."), and a
// drive-letter path lower-cased. The empty relative path is ".".
export function comparisonPath(path: string): string {
  const p = path.normalize('NFC').replace(/\\/g, '/');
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
  return joined === '' ? '.' : joined;
}

// True when `path` equals `root` or lies below it (textual; give both in the same form).
export function isAtOrBelow(root: string, path: string): boolean {
  if (path === root) return true;
  return path.startsWith(root.endsWith('/') ? root : `${root}/`);
}

// True when `path` is `root` or lies below it, trailing separators of the root ignored.
export function isWithin(root: string, path: string): boolean {
  return isAtOrBelow(trimTrailingSeparators(root), path);
}

// Segments with "" and "." dropped and ".." folded; a ".." above the first segment stops
// there for an absolute path and makes a relative one null.
function foldSegments(path: string, absolute = false): string[] | null {
  const out: string[] = [];
  for (const seg of path.split('/')) {
    if (seg === '' || seg === '.') continue;
    if (seg === '..') {
      if (out.length === 0 && !absolute) return null;
      out.pop();
    } else {
      out.push(seg);
    }
  }
  return out;
}

// The Vault-relative form of `path` (absolute, or relative to the Vault already), or null
// when the path is outside the Vault or climbs out of it. An absolute path is folded before
// it is compared with the Vault, so "/v/../v/a" is "a" and "/v/../w/a" is outside.
export function vaultRelative(vault: string | null | undefined, path: string): string | null {
  const p = path.normalize('NFC').replace(/\\/g, '/');
  if (!isAbsolutePath(p)) return foldSegments(p)?.join('/') ?? null;
  const root = comparisonPath(vaultRoot(vault) || '/');
  const abs = comparisonPath(p);
  if (abs === root) return '';
  if (!isAtOrBelow(root, abs)) return null;
  // The original case of the path is kept: only the Vault's prefix is cut.
  const drive = /^[A-Za-z]:\//.test(p) ? 3 : 1;
  const kept = foldSegments(p.slice(drive), true) ?? [];
  const depth = root === '/' || /^[a-z]:\/$/.test(root) ? 0 : root.slice(drive).split('/').length;
  return kept.slice(depth).join('/');
}

// The Vault-relative form of a path that is relative already (leading "/" ignored), or null
// when it climbs out.
export function relativeForm(path: string): string | null {
  return vaultRelative('', path.replace(/^[\\/]+/, ''));
}

// The absolute path of a Vault-relative path ("" is the Vault itself).
export function vaultAbsolute(vault: string | null | undefined, relative: string): string {
  const root = vaultRoot(vault);
  const rel = relative.replace(/\\/g, '/').replace(/^\/+/, '').replace(/\/+$/, '');
  return rel === '' ? root || '/' : `${root}/${rel}`;
}

// True when an absolute path lies in the Vault (the Vault itself included).
export function isInVault(vault: string | null | undefined, path: string): boolean {
  return vaultRoot(vault) !== '' && isAbsolutePath(path) && vaultRelative(vault, path) !== null;
}

// The last non-empty component, splitting at "/" or "\" after trailing separators are removed.
export function lastComponent(path: string): string {
  const trimmed = trimTrailingSeparators(path);
  const parts = trimmed.split(/[\\/]/).filter((p) => p.length > 0);
  return parts.length > 0 ? parts[parts.length - 1] : '';
}

// The text after the last "/" or "\" (the whole text when there is none).
export function baseName(path: string): string {
  const p = slashPath(path);
  const i = p.lastIndexOf('/');
  return i >= 0 ? p.slice(i + 1) : p;
}

export function joinPath(dir: string, name: string): string {
  return dir.endsWith('/') || dir.endsWith('\\') ? dir + name : `${dir}/${name}`;
}

export function parentPath(path: string): string {
  const trimmed = trimTrailingSeparators(path);
  const i = Math.max(trimmed.lastIndexOf('/'), trimmed.lastIndexOf('\\'));
  if (i <= 0) return trimmed.startsWith('/') ? '/' : '';
  return trimmed.slice(0, i);
}
