// File-system authority over a chosen Vault folder, and the welcome files of a
// new Vault. The shell widens its file scope only to folders the user chose.
import { invoke } from '../ipc';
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
