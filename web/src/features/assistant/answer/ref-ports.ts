// The answer links' view of the open Vault: file existence and the file manifest
// from the workbench, previews through the native evidence check (which refuses
// private and hidden files on its own as well).
import { sameVault, vaultRoot } from '../../../base/paths';
import { isPlainObject } from '../../../base/encoding';
import { invoke } from '../../../platform/ipc';
import { engine, useAppStore, vaultManifest } from '../../../workbench';
import type { AnswerRefPorts } from './refs';

import { vaultFs } from '../../../platform/vault/vault-files';
export function vaultAnswerRefPorts(vaultPath: string): AnswerRefPorts {
  const root = vaultRoot(vaultPath);
  return {
    exists: (rel) => vaultFs.exists(`${root}/${rel}`),
    preview: async (rel) => {
      const answer = await invoke('vault_ref_inspect_for_ui', { request: { path: rel, include_preview: true }, vaultPath: root });
      return isPlainObject(answer) && typeof answer.content === 'string' ? answer.content : null;
    },
    files: () => {
      const s = useAppStore.getState();
      return sameVault(s.vaultPath, root) ? vaultManifest() : [];
    },
    isPrivate: (rel) => engine('private-domain').isSanctumPath(`${root}/${rel}`),
  };
}
