// Records that the Vault at `from` now lives at `to`, in the stored library.
import { lastComponent } from '../../base/paths';
import { loadSetting, saveSettings, type VaultListEntry, loadVaultList } from '../storage';

export async function persistVaultRelocation(from: string, to: string): Promise<VaultListEntry[]> {
  const stored = await loadSetting<unknown>('vaultPath', null);
  const list = await loadVaultList();
  if (from === to) return list;
  const selected = stored === from;
  const next: VaultListEntry[] = [];
  let replaced = false;
  const fromEntry = list.find((e) => e.path === from);
  for (const e of list) {
    if (e.path !== from && e.path !== to) {
      next.push(e);
      continue;
    }
    if (!fromEntry) {
      next.push(e);
      continue;
    }
    if (!replaced) {
      next.push({ path: to, name: fromEntry.name });
      replaced = true;
    }
  }
  let changed = replaced;
  if (selected && !next.some((e) => e.path === to)) {
    next.push({ path: to, name: lastComponent(to) || 'Vault' });
    changed = true;
  }
  if (!selected && !changed) return list;
  await saveSettings({ ...(selected ? { vaultPath: to } : {}), ...(changed ? { vaultList: next } : {}) });
  return changed ? next : list;
}
