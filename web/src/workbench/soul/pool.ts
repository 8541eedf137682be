// The injection pool: the injectable isotopes (confidence at least 0.8) of the
// open Vault, reloaded when a merge makes a new one injectable, and the profile
// block the chat request puts into the system prompt.
import { errorText } from '../../base/async';
import { joinPath } from '../../base/paths';
import { isSanctumPath } from '../../platform/private-domain';
import { useAppStore } from '../workspace';
import { buildIsotopeInjection, ISOTOPE_INJECTABLE_EVENT, ISOTOPES_DIR, parseInjectable, type InjectableIsotope, type InjectionOptions } from './isotopes';

import { vaultFs } from '../../platform/vault/vault-files';
let pool: { vaultPath: string; isotopes: InjectableIsotope[] } | null = null;
let listening = false;
let reloadTimer: ReturnType<typeof setTimeout> | undefined;

// Every isotope file of the Vault read with the given minimum confidence (unreadable ones skipped).
export async function readIsotopes(vaultPath: string, minConfidence: number): Promise<{ isotope: InjectableIsotope; mdPath: string }[]> {
  const dir = joinPath(vaultPath, ISOTOPES_DIR);
  const entries = await vaultFs.readDir(dir).catch(() => []);
  const out: { isotope: InjectableIsotope; mdPath: string }[] = [];
  for (const e of entries) {
    if (!e.isFile || !e.name.endsWith('.md')) continue;
    const mdPath = joinPath(dir, e.name);
    try {
      const iso = parseInjectable(await vaultFs.readTextFile(mdPath), { minConfidence });
      if (iso) out.push({ isotope: iso.id ? iso : { ...iso, id: e.name.slice(0, -3) }, mdPath });
    } catch {
      // skipped
    }
  }
  return out;
}

export async function loadIsotopeInjectionPool(vaultPath: string): Promise<InjectableIsotope[]> {
  const isotopes = (await readIsotopes(vaultPath, 0.8)).map((r) => r.isotope);
  if (useAppStore.getState().vaultPath === vaultPath) pool = { vaultPath, isotopes };
  return isotopes;
}

export function runIsotopeInjectionPool(vaultPath: string): void {
  void loadIsotopeInjectionPool(vaultPath).catch((e) => console.warn('[IsotopePool] load failed:', errorText(e)));
  if (listening) return;
  listening = true;
  window.addEventListener(ISOTOPE_INJECTABLE_EVENT, () => {
    clearTimeout(reloadTimer);
    reloadTimer = setTimeout(() => {
      const vault = useAppStore.getState().vaultPath;
      if (vault) void loadIsotopeInjectionPool(vault).catch((e) => console.warn('[IsotopePool] reload failed:', errorText(e)));
    }, 500);
  });
}

export function getInjectablePool(vaultPath: string): InjectableIsotope[] {
  return pool && pool.vaultPath === vaultPath ? pool.isotopes : [];
}

// The profile block for the Vault's pool ("" when nothing is kept).
export function getIsotopeInjection(vaultPath: string, options: InjectionOptions = {}): string {
  return buildIsotopeInjection(getInjectablePool(vaultPath), { isPrivate: isSanctumPath, ...options });
}
