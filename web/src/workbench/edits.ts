import { invokeRaw, listen } from '../platform/ipc';
// Pending document edits, flushed before anything moves, renames, deletes or
// reloads a file. The editor registers its flusher; file operations await it.
type Flusher = () => Promise<void>;
const flushers = new Set<Flusher>();

export function registerEditFlusher(f: Flusher): () => void {
  flushers.add(f);
  return () => flushers.delete(f);
}

export async function flushPendingEdits(): Promise<void> {
  await Promise.all([...flushers].map((f) => f().catch(() => undefined)));
}

// Paths of open tabs after a file or folder moved from `oldPath` to `newPath`:
// the path itself and everything below it follow.
export function followMovedPath(path: string, oldPath: string, newPath: string): string {
  if (path === oldPath) return newPath;
  if (path.startsWith(`${oldPath}/`)) return newPath + path.slice(oldPath.length);
  return path;
}

// The shell asks before a window closes; pending edits are written first, then
// the window closes itself.
let closeFlushInstalled = false;
export function installCloseFlush(): void {
  if (closeFlushInstalled) return;
  closeFlushInstalled = true;
  listen('sarvoketra://close-requested', () => {
    void flushPendingEdits().finally(() => invokeRaw('plugin:window|close', {}).catch(() => undefined));
  });
}
