// File-system authority over a chosen Vault folder, and the welcome files of a
// new Vault. The shell widens its file scope only to folders the user chose.
import { EarlyAnswers, invoke } from '../ipc';
import { errorText } from '../../base/async';

export class VaultFilesystemAuthorityError extends Error {
  readonly code = 'VAULT_FILESYSTEM_AUTHORITY_DENIED';
  constructor(readonly nativeError: unknown) {
    super(`SARVOKETRA could not establish complete access to the selected Vault: ${errorText(nativeError)}`, {
      cause: nativeError,
    });
    this.name = 'VaultFilesystemAuthorityError';
  }
}

// Called on every desktop platform: the shell's narrowed file scope refuses a
// Vault it has not authorized. Answers the authorized (canonical) root.
export async function establishVaultFilesystemAuthority(path: string): Promise<string> {
  try {
    return await invoke('authorize_windows_vault_root', { path });
  } catch (e) {
    throw new VaultFilesystemAuthorityError(e);
  }
}

// The saved Vault at start-up: its folder resolved (`resolve_vault_bookmark`) and its
// authority established. Answers the folder the authority answered for, or its refusal.
export type SavedVaultAuthority = { path: string; authorized: string } | { refused: unknown };

function authorityOf(path: string): Promise<SavedVaultAuthority> {
  return establishVaultFilesystemAuthority(path).then((authorized) => ({ path, authorized }), (e: unknown) => ({ refused: e }));
}

// Both asked at once: the bookmark answers nothing on this platform (the path stays),
// so the saved path's authority is the one wanted; where the bookmark answers another
// folder, that folder's authority is asked and the saved path's answer left unused
// (the shell authorizes only folders it authorized before or the user chose).
async function askSavedVaultAuthority(saved: string): Promise<SavedVaultAuthority> {
  const resolved = invoke('resolve_vault_bookmark', { path: saved }).catch(() => null);
  const asSaved = authorityOf(saved);
  const path = (await resolved) ?? saved;
  return path === saved ? asSaved : authorityOf(path);
}

// The main window's first script asks as soon as the saved path is read, so that the
// answer is there when the interface's code has loaded; the start-up takes it once,
// for that same path (`forgetEarlyReads` drops it at the start-up's end). The shell
// authorizes only folders it authorized before or the user chose, so asking early
// opens nothing the start-up would not.
const early = new EarlyAnswers();
type EarlyAuthority = { saved: string; answer: SavedVaultAuthority } | null;

export function askSavedVaultAuthorityEarly(savedPath: Promise<unknown>): void {
  early.send('saved', async (): Promise<EarlyAuthority> => {
    const saved = await savedPath;
    return typeof saved === 'string' && saved.length > 0 ? { saved, answer: await askSavedVaultAuthority(saved) } : null;
  });
}

export async function savedVaultAuthority(saved: string): Promise<SavedVaultAuthority> {
  const sent = early.take('saved') as Promise<EarlyAuthority> | undefined;
  const got = sent ? await sent.catch(() => null) : null;
  return got && got.saved === saved ? got.answer : askSavedVaultAuthority(saved);
}

// "New Vault": the folder `name` made (when missing) inside a location picked in
// the folder dialog, and authorized alone. Refusals become a
// `VaultFilesystemAuthorityError`.
export async function makeVaultInLocation(location: string, name: string): Promise<{ path: string; created: boolean }> {
  try {
    return await invoke('create_vault_in_location', { location, name });
  } catch (e) {
    throw new VaultFilesystemAuthorityError(e);
  }
}

export async function initWelcomeBundle(vaultPath: string): Promise<boolean> {
  const installed = await invoke('copy_welcome_bundle', { vaultPath });
  console.info(installed ? '[WelcomeBundle] Welcome files installed into vault' : '[WelcomeBundle] Skipped — vault already initialized');
  return installed;
}

// A Vault or rename name: no "/", "\", control characters, and not "." or "..".
export function isValidVaultName(name: string): boolean {
  const n = name.trim();
  if (n.length === 0 || n === '.' || n === '..') return false;
  // eslint-disable-next-line no-control-regex
  return !/[/\\\u0000-\u001f\u007f]/.test(n);
}
