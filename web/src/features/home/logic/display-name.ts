// The display name of the open Vault in the library: renaming changes only the
// name of its entry (the path stays), and a name left empty or unchanged changes
// nothing.
import type { VaultListEntry } from '../../../platform/storage';

// The library after naming the Vault at `path` `text`, or null when nothing changes.
// A Vault missing from the library joins it under the new name.
export function renamedVaultList(list: readonly VaultListEntry[], path: string, text: string): VaultListEntry[] | null {
  const name = text.trim();
  if (!name) return null;
  const at = list.findIndex((v) => v.path === path);
  if (at < 0) return [...list, { path, name }];
  if (list[at].name === name) return null;
  return list.map((v, i) => (i === at ? { path: v.path, name } : v));
}
