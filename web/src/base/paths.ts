// Path text helpers for absolute paths as the native side answers them ("/" or "\").

export function trimTrailingSeparators(path: string): string {
  let end = path.length;
  while (end > 1 && (path[end - 1] === '/' || path[end - 1] === '\\')) end--;
  return path.slice(0, end);
}

// The last non-empty component, splitting at "/" or "\" after trailing separators are removed.
export function lastComponent(path: string): string {
  const trimmed = trimTrailingSeparators(path);
  const parts = trimmed.split(/[\\/]/).filter((p) => p.length > 0);
  return parts.length > 0 ? parts[parts.length - 1] : '';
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

// True when `path` is `root` or lies below it (textual, separator-aware).
export function isWithin(root: string, path: string): boolean {
  const r = trimTrailingSeparators(root);
  return path === r || path.startsWith(r.endsWith('/') ? r : `${r}/`);
}
