// The user's API key lives in the operating system's credential store only (the
// shell's secrets plug-in); never in the settings file, browser storage or a log.
// With no credential store the shell keeps it in memory for the session.
import { plugins } from '../ipc';

export async function loadApiKey(): Promise<string> {
  try {
    return (await plugins.secrets.get()) ?? '';
  } catch {
    return '';
  }
}

export async function saveApiKey(key: string): Promise<void> {
  if (key === '') await plugins.secrets.remove();
  else await plugins.secrets.set(key);
}

// Where the key is kept: the credential store, or (when the system has none) this
// session's memory, with the system's reason, for the settings to show.
export async function loadApiKeyStorage(): Promise<{ storage: 'credential-store' | 'memory'; reason: string | null }> {
  try {
    return await plugins.secrets.storage();
  } catch (e) {
    return { storage: 'memory', reason: String(e) };
  }
}
