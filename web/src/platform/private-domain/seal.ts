// Sealing and unsealing folders: the marker inside the folder, its id in the
// Vault's registry, the purge of the folder's local vectors, and a refresh of the
// roots copy so that the change counts at once.
import { errorText } from '../../base/async';
import { t } from '../i18n';
import { invoke } from '../ipc';
import type { SanctumRegistry } from '../ipc/commands';
import { comparisonPath } from '../../base/paths';
import { refreshSanctumSet } from './readiness';

export interface SanctumMarker {
  version: number;
  id: string;
}

function registryOf(v: unknown): SanctumRegistry {
  const o = v as Partial<SanctumRegistry> | null;
  if (!o || typeof o !== 'object' || !Array.isArray(o.sanctum_roots)) throw new Error('Private-folder registry answer is malformed');
  return { version: o.version ?? 1, sanctum_roots: o.sanctum_roots, sanctum_ids: Array.isArray(o.sanctum_ids) ? o.sanctum_ids : [] };
}

function markerOf(v: unknown): SanctumMarker | null {
  if (v === null || v === undefined) return null;
  const o = v as Partial<SanctumMarker>;
  if (typeof o !== 'object' || typeof o.id !== 'string' || o.id === '') throw new Error('Private-folder marker answer is malformed');
  return { version: o.version ?? 1, id: o.id };
}

export async function ensureSanctumRegistry(vaultPath: string): Promise<SanctumRegistry> {
  return registryOf(await invoke('sanctum_registry_ensure', { vaultPath }));
}

export async function loadSanctumRegistry(vaultPath: string): Promise<SanctumRegistry> {
  return registryOf(await invoke('sanctum_registry_load', { vaultPath }));
}

export async function saveSanctumRegistry(vaultPath: string, registry: SanctumRegistry): Promise<void> {
  await invoke('sanctum_registry_save', { vaultPath, registry });
}

export async function resolveSanctumRoots(vaultPath: string): Promise<string[]> {
  const v = await invoke('sanctum_resolve_roots', { vaultPath });
  if (!Array.isArray(v) || !v.every((r) => typeof r === 'string')) throw new Error('Private-folder roots answer is malformed');
  return v as string[];
}

const readMarker = async (dirPath: string) => markerOf(await invoke('sanctum_marker_read', { dirPath }));

// Seals a folder: the marker, its id in the registry, then the protection of this
// session (the roots copy) before anything else, then the purge of the folder's
// local vectors. Fails after the disk change when the protection could not be
// applied now (it then counts from the next start). With no embedding store open
// there is nothing loaded to purge (`purgedVectors` is null).
export async function designateSanctum(vaultPath: string, folder: string): Promise<{ marker: SanctumMarker; purgedVectors: unknown }> {
  const marker = markerOf(await invoke('sanctum_marker_write', { dirPath: folder }));
  if (!marker) throw new Error('Private-folder marker answer is malformed');
  const registry = await ensureSanctumRegistry(vaultPath);
  const ids = registry.sanctum_ids ?? [];
  if (!ids.includes(marker.id)) await saveSanctumRegistry(vaultPath, { ...registry, sanctum_ids: [...ids, marker.id] });
  const protectedNow = await refreshSanctumSet(vaultPath);
  let purgedVectors: unknown = null;
  try {
    purgedVectors = await invoke('sanctum_purge_vectors', { dirPath: folder });
  } catch (e) {
    if (!String(errorText(e)).startsWith('Embedding store not opened')) throw e;
  }
  if (!protectedNow) {
    throw new Error(t('sidebar.private_restart_seal'));
  }
  return { marker, purgedVectors };
}

// Unseals one of the Vault's private roots. The marker id stays in the registry
// while another root still carries a marker with the same id.
export async function revokeSanctum(vaultPath: string, folder: string): Promise<void> {
  const target = comparisonPath(folder);
  const roots = await resolveSanctumRoots(vaultPath);
  const root = roots.find((r) => comparisonPath(r) === target);
  if (root === undefined) throw new Error(`${folder} is not a designated private root.`);
  const marker = await readMarker(root);
  await invoke('sanctum_marker_remove', { dirPath: root });
  if (marker) {
    let shared = false;
    for (const r of roots) {
      if (comparisonPath(r) === target) continue;
      let other: SanctumMarker | null;
      try {
        other = await readMarker(r);
      } catch {
        // An unreadable marker may hold the same id: keep the id registered.
        shared = true;
        break;
      }
      if (other?.id === marker.id) {
        shared = true;
        break;
      }
    }
    if (!shared) {
      const registry = await loadSanctumRegistry(vaultPath);
      const ids = registry.sanctum_ids ?? [];
      if (ids.includes(marker.id)) await saveSanctumRegistry(vaultPath, { ...registry, sanctum_ids: ids.filter((id) => id !== marker.id) });
    }
  }
  if (!(await refreshSanctumSet(vaultPath))) {
    throw new Error(t('sidebar.private_restart_unseal'));
  }
}
