// Typed calls of the desktop shell's plug-ins ("plugin:<plug-in>|<command>").
import { invokeRaw, listen, type InvokeOptions, type Unlisten } from './bridge';

const call = <T>(cmd: string, args: Record<string, unknown> = {}, options?: InvokeOptions) =>
  invokeRaw(cmd, args, options) as Promise<T>;

export interface DirEntry {
  name: string;
  isDirectory: boolean;
  isFile: boolean;
  isSymlink: boolean;
}

export interface FileStat {
  isDirectory: boolean;
  isFile: boolean;
  isSymlink: boolean;
  size: number;
  mtime: number;
  // Names of the file (more than 1: a hard link).
  nlink?: number;
}

export const fs = {
  readTextFile: (path: string) => call<string>('plugin:fs|read_text_file', { path }),
  writeTextFile: (path: string, contents: string) => call<null>('plugin:fs|write_text_file', { path, contents }),
  readDir: (path: string) => call<DirEntry[]>('plugin:fs|read_dir', { path }),
  exists: (path: string) => call<boolean>('plugin:fs|exists', { path }),
  stat: (path: string) => call<FileStat>('plugin:fs|stat', { path }),
  // The entry itself, not what a link points to.
  lstat: (path: string) => call<FileStat>('plugin:fs|lstat', { path }),
  mkdir: (path: string, recursive = true) => call<null>('plugin:fs|mkdir', { path, recursive }),
  // Bytes as base64 text (the bridge carries strings).
  readFile: (path: string) => call<string>('plugin:fs|read_file', { path }),
  writeFile: (path: string, data: string) => call<null>('plugin:fs|write_file', { path, data }),
  // Raw bytes beside the call (no base64 on the way).
  writeBytes: (path: string, bytes: Uint8Array) => call<null>('plugin:fs|write_file', { path }, { bytes }),
  remove: (path: string, recursive = false) => call<null>('plugin:fs|remove', { path, recursive }),
  rename: (oldPath: string, newPath: string) => call<null>('plugin:fs|rename', { oldPath, newPath }),
  copyFile: (fromPath: string, toPath: string) => call<null>('plugin:fs|copy_file', { fromPath, toPath }),
  watch: (paths: string[], recursive: boolean, delayMs = 100) =>
    call<number>('plugin:fs|watch', { paths, recursive, delayMs }),
};

export const opener = {
  openUrl: (url: string) => call<null>('plugin:opener|open_url', { url }),
  openPath: (path: string) => call<null>('plugin:opener|open_path', { path }),
  revealItemInDir: (path: string) => call<null>('plugin:opener|reveal_item_in_dir', { path }),
};

// Events to every window of the process (an empty target reaches them all).
export const event = {
  emit: (name: string, payload: unknown) => call<null>('plugin:event|emit', { event: name, payload }),
};

// The key-value store file: one JSON document per file name in the app-data folder.
export const store = {
  get: (path: string, key: string) => call<[unknown, boolean]>('plugin:store|get', { path, key }),
  set: (path: string, key: string, value: unknown) => call<null>('plugin:store|set', { path, key, value }),
  delete: (path: string, key: string) => call<boolean>('plugin:store|delete', { path, key }),
  save: (path: string) => call<null>('plugin:store|save', { path }),
  load: (path: string) => call<string>('plugin:store|load', { path }),
  reload: (path: string) => call<null>('plugin:store|reload', { path }),
  entries: (path: string) => call<[string, unknown][]>('plugin:store|entries', { path }),
  // Where an unreadable store file was kept aside when it was opened, if one was.
  setAside: (path: string) => call<string | null>('plugin:store|set_aside', { path }),
};

export interface OpenDialogOptions {
  title?: string;
  directory?: boolean;
  multiple?: boolean;
  defaultPath?: string;
  // Files the dialog offers: by named groups of extensions (without the dot).
  filters?: { name: string; extensions: string[] }[];
}

export interface SaveDialogOptions {
  title?: string;
  defaultPath?: string; // the proposed file name
  filters?: { name: string; extensions: string[] }[];
}

export const dialog = {
  open: (options: OpenDialogOptions) => call<string | string[] | null>('plugin:dialog|open', { ...options }),
  // The chosen path (replacing an existing file was confirmed in the dialog), or null.
  save: (options: SaveDialogOptions) => call<string | null>('plugin:dialog|save', { ...options }, { timeoutMs: 86_400_000 }),
  message: (message: string, title?: string, kind: 'info' | 'warning' | 'error' = 'info') =>
    call<boolean>('plugin:dialog|message', { message, title, kind }),
};

export interface WebviewWindowOptions {
  label: string;
  url: string;
  title: string;
  width: number;
  height: number;
  minWidth?: number;
  minHeight?: number;
  center?: boolean;
}

export const windows = {
  create: (options: WebviewWindowOptions) => call<null>('plugin:webview|create_webview_window', { options }),
  all: () => call<string[]>('plugin:window|get_all_windows'),
};

export const app = {
  version: () => call<string>('plugin:app|version'),
};

export const process = {
  restart: () => call<null>('plugin:process|restart'),
};

export const secrets = {
  get: () => call<string | null>('plugin:secrets|get_api_key'),
  set: (key: string) => call<null>('plugin:secrets|set_api_key', { key }),
  remove: () => call<null>('plugin:secrets|delete_api_key'),
  storage: () => call<{ storage: 'credential-store' | 'memory'; reason: string | null }>('plugin:secrets|key_storage'),
};

export interface UpdateMetadata {
  version: string;
  currentVersion: string;
  notes: string | null;
  date: string | null;
}

export type DownloadEvent =
  | { event: 'Started'; data: { contentLength: number | null } }
  | { event: 'Progress'; data: { chunkLength: number } }
  | { event: 'Finished' };

export const updater = {
  // The feed's update when it is newer than the running program, else null.
  check: () => call<UpdateMetadata | null>('plugin:updater|check', {}, { timeoutMs: 120_000 }),
  // Downloads, verifies and installs the update found by the last check; progress
  // arrives as "updater://download" events.
  downloadAndInstall: async (onEvent: (e: DownloadEvent) => void) => {
    const off = listen<DownloadEvent>('updater://download', onEvent);
    try {
      return await call<null>('plugin:updater|download_and_install', {}, { timeoutMs: 3_600_000 });
    } finally {
      off();
    }
  },
};

// Files dragged onto this window from outside, as the shell reports them.
export interface DragDropEvent {
  type: 'enter' | 'over' | 'leave' | 'drop';
  position?: { x: number; y: number };
  paths?: string[];
}

export function onDragDrop(cb: (e: DragDropEvent) => void): Unlisten {
  return listen<DragDropEvent>('sarvoketra://drag-drop', cb);
}

export function onMenuCheckForUpdates(cb: () => void): Unlisten {
  return listen('menu:check-for-updates', cb);
}
