// The native authority over Markdown names, which are unique in the whole Vault.
import { vaultRoot as rootOf } from '../../base/paths';
import { invoke } from '../ipc';

export interface ResolvedMarkdownName {
  requested_name: string;
  resolved_name: string;
  disposition: 'available' | 'created_unique';
}

export async function resolveVaultMarkdownName(
  vaultRoot: string,
  requestedName: string,
  conflictPolicy: 'create_unique' | 'fail',
  excludePath?: string | null,
): Promise<ResolvedMarkdownName> {
  const root = rootOf(vaultRoot);
  const excluded = excludePath && excludePath.startsWith(`${root}/`) ? excludePath.slice(root.length + 1) : null;
  const answer = await invoke('vault_resolve_markdown_name_for_ui', {
    request: { requested_name: requestedName.normalize('NFC'), excluded_path: excluded, conflict_policy: conflictPolicy },
    vaultPath: root,
  });
  return answer as ResolvedMarkdownName;
}

// The message of a capability error record, or of anything else thrown.
export function capabilityMessage(e: unknown): string {
  if (e && typeof e === 'object' && 'message' in e && typeof (e as { message: unknown }).message === 'string') return (e as { message: string }).message;
  return String(e);
}
