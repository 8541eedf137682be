// What a chat turn takes from Vault files it did not pick itself: the active
// persona's text and the conversation's own history file. Both go through the
// private domain's cloud read, so a file in a private folder, a link or a file
// with a second name never leaves (and nothing does while the roots are unknown).
import { vaultAbsolute } from '../../../base/paths';
import { readTextForCloud, type CloudTextRead } from '../../../platform/private-domain';
import { VaultFileError } from '../../../platform/vault/vault-files';

export type CloudRead = (path: string) => Promise<CloudTextRead>;

export const personaRelPath = (name: string) => `SARVOKETRA/system-prompts/${name}.md`;

// 'missing' is a file that does not exist (yet); 'refused' is anything that must not leave.
async function gate(path: string, read: CloudRead): Promise<'sendable' | 'refused' | 'missing'> {
  try {
    const r = await read(path);
    return r.blocked ? 'refused' : 'sendable';
  } catch (e) {
    if (e instanceof VaultFileError && e.code === 'VAULT_FILE_NOT_FOUND') return 'missing';
    return 'refused';
  }
}

export interface EffectivePersona {
  prompt: string;
  withheld: boolean; // the persona's file may not go to the service
}

// The system prompt the active persona contributes: its stored text, unless the
// persona's file may not leave. A persona without a file (the built-in default)
// keeps its stored text.
export async function effectiveSystemPrompt(vault: string, name: string, storedText: string, read: CloudRead = readTextForCloud): Promise<EffectivePersona> {
  if (name.trim() === '') return { prompt: storedText, withheld: false };
  const r = await gate(vaultAbsolute(vault, personaRelPath(name)), read);
  if (r === 'refused') return { prompt: '', withheld: true };
  return { prompt: storedText, withheld: false };
}

// True when the conversation's history file may not go to the service. A
// conversation not saved yet has nothing to withhold.
export async function historyWithheld(vault: string, relPath: string | null, read: CloudRead = readTextForCloud): Promise<boolean> {
  if (relPath === null) return false;
  return (await gate(vaultAbsolute(vault, relPath), read)) === 'refused';
}
