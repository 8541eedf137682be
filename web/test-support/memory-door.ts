// An in-memory stand-in for the core's Vault file rows (vault_file_*), for
// interface tests that keep a Vault's files in a Map (path → text). Folders are
// implied by the paths of their files. Refusals carry the door's codes.
type Args = Record<string, unknown>;

const refuse = (code: string, path: unknown) => Promise.reject({ code, message: `${code}: ${String(path)}` });

// The revision the door answers: a stand-in, equal for equal text.
const revisionOf = (text: string) => `sha256:${[...text].reduce((h, c) => (h * 31 + c.charCodeAt(0)) >>> 0, 7).toString(16).padStart(64, '0')}`;

export function memoryVaultDoor(disk: Map<string, string>): (name: string, args: Args) => Promise<unknown> {
  const children = (dir: string) =>
    [...disk.keys()].filter((k) => k.startsWith(`${dir}/`)).map((k) => k.slice(dir.length + 1));
  const isDir = (p: string) => children(p).length > 0;
  const written = (path: string, text: string, created: boolean) => {
    disk.set(path, text);
    return { revision: revisionOf(text), created, size: text.length };
  };
  return async (name, a) => {
    const path = String(a.path ?? '');
    switch (name) {
      case 'vault_file_read_text':
        if (!disk.has(path)) return refuse('VAULT_FILE_NOT_FOUND', path);
        return { content: disk.get(path)!, revision: revisionOf(disk.get(path)!), size: disk.get(path)!.length, mtime: 0 };
      case 'vault_file_read_bytes':
        if (!disk.has(path)) return refuse('VAULT_FILE_NOT_FOUND', path);
        return { data: btoa(disk.get(path)!), revision: revisionOf(disk.get(path)!), size: disk.get(path)!.length };
      case 'vault_file_write': {
        const text = typeof a.content === 'string' ? a.content : atob(String(a.bytesBase64));
        const old = disk.get(path);
        if (a.expectedRevision && (old === undefined || revisionOf(old) !== a.expectedRevision)) {
          return refuse('VAULT_FILE_REVISION_CONFLICT', path);
        }
        return written(path, text, old === undefined);
      }
      case 'vault_file_create_new':
        if (disk.has(path) || isDir(path)) return refuse('VAULT_FILE_EXISTS', path);
        return written(path, String(a.content), true);
      case 'vault_file_append': {
        const old = disk.get(path);
        if (a.expectedRevision && (old === undefined || revisionOf(old) !== a.expectedRevision)) {
          return refuse('VAULT_FILE_REVISION_CONFLICT', path);
        }
        return written(path, (old ?? '') + String(a.content), old === undefined);
      }
      case 'vault_file_mkdir':
        return null;
      case 'vault_file_remove':
        if (disk.delete(path)) return null;
        if (!isDir(path)) return refuse('VAULT_FILE_NOT_FOUND', path);
        for (const c of children(path)) disk.delete(`${path}/${c}`);
        return null;
      case 'vault_file_rename': {
        const from = String(a.from);
        if (!disk.has(from)) return refuse('VAULT_FILE_NOT_FOUND', from);
        disk.set(String(a.to), disk.get(from)!);
        disk.delete(from);
        return null;
      }
      case 'vault_file_copy':
        if (!disk.has(String(a.from))) return refuse('VAULT_FILE_NOT_FOUND', a.from);
        return written(String(a.to), disk.get(String(a.from))!, !disk.has(String(a.to)));
      case 'vault_file_exists':
        return disk.has(path) || isDir(path);
      case 'vault_file_stat':
        if (disk.has(path)) return { isFile: true, isDirectory: false, isSymlink: false, size: disk.get(path)!.length, mtime: 0, nlink: 1 };
        if (isDir(path)) return { isFile: false, isDirectory: true, isSymlink: false, size: 0, mtime: 0, nlink: 1 };
        return refuse('VAULT_FILE_NOT_FOUND', path);
      case 'vault_file_read_dir': {
        const names = new Map<string, boolean>();
        for (const c of children(path)) {
          const first = c.split('/')[0];
          names.set(first, names.get(first) === true || c.includes('/'));
        }
        return [...names].map(([n, dir]) => ({ name: n, isDirectory: dir, isFile: !dir, isSymlink: false }));
      }
      default:
        return refuse('VAULT_FILE_INVALID', name);
    }
  };
}
