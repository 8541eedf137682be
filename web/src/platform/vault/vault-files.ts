// The one door into a Vault's files: every read and write of a file inside an
// authorized Vault goes through the core's typed Vault file rows, which hold the
// Vault's write rules (its writer lock, shared with the assistant's writes and
// with other processes; staging and one durable rename; links and files with a
// second name refused). Reads answer the file's revision ("sha256:" + hex of its
// bytes); a write may carry the revision its caller last read and then writes
// nothing when the file changed meanwhile (VaultFileError "VAULT_FILE_REVISION_CONFLICT").
// Paths are absolute; the core finds the authorized Vault that holds them.
// The file plug-in stays for what lies outside Vaults (the app-data folder and
// destinations picked in a save dialog).
import { errorText } from '../../base/async';
import { invoke } from '../ipc';
import type { VaultDirEntry, VaultFileStat, VaultFileText, VaultFileWritten, VaultFolderListing, VaultTagText, VaultWalk } from '../ipc/commands';

export type VaultFileErrorCode =
  | 'VAULT_FILE_NOT_FOUND'
  | 'VAULT_FILE_EXISTS'
  | 'VAULT_FILE_REVISION_CONFLICT'
  | 'VAULT_FILE_LINK_REFUSED'
  | 'VAULT_FILE_NOT_A_FILE'
  | 'VAULT_FILE_NOT_A_FOLDER'
  | 'VAULT_FILE_OUTSIDE_VAULT'
  | 'VAULT_FILE_INVALID'
  | 'VAULT_FILE_LOCKED'
  | 'VAULT_FILE_IO';

export class VaultFileError extends Error {
  constructor(
    readonly code: VaultFileErrorCode | 'VAULT_FILE_REFUSED',
    message: string,
    readonly currentRevision: string | null = null,
  ) {
    super(message);
    this.name = 'VaultFileError';
  }
}

export const isRevisionConflict = (e: unknown): e is VaultFileError =>
  e instanceof VaultFileError && e.code === 'VAULT_FILE_REVISION_CONFLICT';
export const isLinkRefused = (e: unknown): e is VaultFileError =>
  e instanceof VaultFileError && e.code === 'VAULT_FILE_LINK_REFUSED';
export const isNotFound = (e: unknown): e is VaultFileError =>
  e instanceof VaultFileError && e.code === 'VAULT_FILE_NOT_FOUND';

// The core's refusal as a VaultFileError; a refusal of the dispatch itself (a
// path outside the authorized roots) keeps its text.
function refusal(e: unknown): VaultFileError {
  if (e instanceof VaultFileError) return e;
  if (e && typeof e === 'object' && 'code' in e && typeof (e as { code: unknown }).code === 'string') {
    const r = e as { code: VaultFileErrorCode; message?: unknown; currentRevision?: unknown };
    const current = typeof r.currentRevision === 'string' ? r.currentRevision : null;
    return new VaultFileError(r.code, typeof r.message === 'string' ? r.message : r.code, current);
  }
  return new VaultFileError('VAULT_FILE_REFUSED', errorText(e));
}

async function call<T>(p: Promise<T>): Promise<T> {
  try {
    return await p;
  } catch (e) {
    throw refusal(e);
  }
}

// The answers of the Vault file rows, as the native core's contract spells them.
export type VaultText = VaultFileText;
export type VaultWritten = VaultFileWritten;
export type VaultEntry = VaultDirEntry;
export type VaultStat = VaultFileStat;

export interface WriteOptions {
  // Write only over these bytes (the revision last read or written).
  expectedRevision?: string | null;
  // Make missing folders on the way.
  createParents?: boolean;
}

// The web view's own base64 codec where it has one (much faster on large files).
type Base64Bytes = Uint8Array & { toBase64?: () => string };
const fromBase64 = (Uint8Array as unknown as { fromBase64?: (s: string) => Uint8Array }).fromBase64;

export function bytesToBase64(bytes: Uint8Array): string {
  const own = (bytes as Base64Bytes).toBase64;
  if (typeof own === 'function') return own.call(bytes);
  let bin = '';
  for (let i = 0; i < bytes.length; i += 0x8000) bin += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  return btoa(bin);
}

export function base64ToBytes(text: string): Uint8Array {
  if (typeof fromBase64 === 'function') return fromBase64(text);
  const bin = atob(text);
  const out = new Uint8Array(bin.length);
  for (let i = 0; i < bin.length; i++) out[i] = bin.charCodeAt(i);
  return out;
}

const optional = (o: WriteOptions) => ({
  ...(o.expectedRevision ? { expectedRevision: o.expectedRevision } : {}),
  ...(o.createParents ? { createParents: true } : {}),
});

export const vaultFiles = {
  readText: (path: string): Promise<VaultText> => call(invoke('vault_file_read_text', { path })),
  async readBytes(path: string): Promise<{ bytes: Uint8Array; revision: string }> {
    const r = await call(invoke('vault_file_read_bytes', { path }));
    return { bytes: base64ToBytes(r.data), revision: r.revision };
  },
  // The file's bytes as base64 text.
  readBase64: async (path: string): Promise<string> => (await call(invoke('vault_file_read_bytes', { path }))).data,
  write: (path: string, content: string, options: WriteOptions = {}): Promise<VaultWritten> =>
    call(invoke('vault_file_write', { path, content, ...optional(options) })),
  writeBytes: (path: string, bytes: Uint8Array, options: WriteOptions = {}): Promise<VaultWritten> =>
    call(invoke('vault_file_write', { path, bytesBase64: bytesToBase64(bytes), ...optional(options) })),
  // The bytes ride beside the call as they are (no base64 on the way): for large files.
  writeRaw: (path: string, bytes: Uint8Array, options: WriteOptions = {}): Promise<VaultWritten> =>
    call(invoke('vault_file_write', { path, ...optional(options) }, { bytes })),
  writeBase64: (path: string, data: string, options: WriteOptions = {}): Promise<VaultWritten> =>
    call(invoke('vault_file_write', { path, bytesBase64: data, ...optional(options) })),
  // Only where nothing has the name yet: of two creators exactly one succeeds,
  // the other is refused "VAULT_FILE_EXISTS".
  createNew: (path: string, content: string, options: { createParents?: boolean } = {}): Promise<VaultWritten> =>
    call(invoke('vault_file_create_new', { path, content, ...(options.createParents ? { createParents: true } : {}) })),
  createNewBytes: (path: string, bytes: Uint8Array): Promise<VaultWritten> =>
    call(invoke('vault_file_create_new', { path, bytesBase64: bytesToBase64(bytes) })),
  append: (path: string, content: string, options: { expectedRevision?: string | null } = {}): Promise<VaultWritten> =>
    call(invoke('vault_file_append', { path, content, ...(options.expectedRevision ? { expectedRevision: options.expectedRevision } : {}) })),
  mkdir: async (path: string, recursive = true): Promise<void> => {
    await call(invoke('vault_file_mkdir', { path, recursive }));
  },
  remove: async (path: string, recursive = false): Promise<void> => {
    await call(invoke('vault_file_remove', { path, recursive }));
  },
  // Within one Vault; an existing file at `to` is replaced unless noReplace.
  rename: async (from: string, to: string, options: { noReplace?: boolean } = {}): Promise<void> => {
    await call(invoke('vault_file_rename', { from, to, ...(options.noReplace ? { noReplace: true } : {}) }));
  },
  copy: (from: string, to: string): Promise<VaultWritten> => call(invoke('vault_file_copy', { from, to })),
  // The entry itself; a link is reported, never followed.
  stat: (path: string): Promise<VaultStat> => call(invoke('vault_file_stat', { path })),
  exists: (path: string): Promise<boolean> => call(invoke('vault_file_exists', { path })),
  readDir: (path: string): Promise<VaultEntry[]> => call(invoke('vault_file_read_dir', { path })),
  // Many entries in one call. The walk: every folder below the folder with its
  // names in directory order (a folder's name ending in "/"), in the order a
  // depth-first walk enters them; without dot names, "node_modules" folders,
  // "Thumbs.db" files or links (paths below the folder).
  walk: (path: string, limit?: number): Promise<VaultWalk> =>
    call(invoke('vault_file_walk', { path, ...(limit !== undefined ? { limit } : {}) })),
  // Each folder's folders and files (folders below `path`, "" for itself; a folder's
  // name ends in "/"), with their modification and birth times when asked, or its refusal code.
  listFolders: (path: string, folders: string[], withTimes = false): Promise<VaultFolderListing[]> =>
    call(invoke('vault_file_list_folders', { path, folders, ...(withTimes ? { withTimes } : {}) })),
  // The part of each note (paths below `path`) that holds its tags: the front
  // matter as written, then each "#" word of the rest on a line of its own.
  readTagTexts: (path: string, paths: string[]): Promise<VaultTagText[]> =>
    call(invoke('vault_file_read_tag_texts', { path, paths })),
};

// The same door in the file plug-in's shape, for code written against it.
export const vaultFs = {
  readTextFile: async (path: string): Promise<string> => (await vaultFiles.readText(path)).content,
  writeTextFile: async (path: string, contents: string): Promise<void> => {
    await vaultFiles.write(path, contents);
  },
  readDir: (path: string): Promise<VaultEntry[]> => vaultFiles.readDir(path),
  exists: (path: string): Promise<boolean> => vaultFiles.exists(path),
  stat: (path: string): Promise<VaultStat> => vaultFiles.stat(path),
  lstat: (path: string): Promise<VaultStat> => vaultFiles.stat(path),
  mkdir: (path: string, recursive = true): Promise<void> => vaultFiles.mkdir(path, recursive),
  // Bytes as base64 text.
  readFile: (path: string): Promise<string> => vaultFiles.readBase64(path),
  writeFile: async (path: string, data: string): Promise<void> => {
    await vaultFiles.writeBase64(path, data);
  },
  writeBytes: async (path: string, bytes: Uint8Array): Promise<void> => {
    await vaultFiles.writeBytes(path, bytes);
  },
  remove: (path: string, recursive = false): Promise<void> => vaultFiles.remove(path, recursive),
  rename: (oldPath: string, newPath: string): Promise<void> => vaultFiles.rename(oldPath, newPath),
  copyFile: async (fromPath: string, toPath: string): Promise<void> => {
    await vaultFiles.copy(fromPath, toPath);
  },
};
