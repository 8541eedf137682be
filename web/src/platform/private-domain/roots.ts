// The interface's copy of the resident private-folder roots of the active Vault,
// and the classification of paths against it. Until a copy is ready, every path
// counts as private. One copy per window; the readiness protocol installs it.
import { comparisonPath, isAbsolutePath, isAtOrBelow, sameVault, slashPath } from '../../base/paths';

interface RootsCopy {
  vaultPath: string;
  roots: string[]; // absolute, comparison form
  relativeRoots: string[]; // the same roots relative to the Vault
  vaultIsPrivate: boolean; // a root equals the Vault itself
  caseless: boolean; // a drive-letter Vault: relative paths compare without case
  displayRoots: string[]; // absolute, as answered ("/" separators)
  ready: boolean;
}

let copy: RootsCopy | null = null;
let warnedNotReady = false;

export function setSanctumRoots(roots: readonly string[], vaultPath: string): void {
  const vault = comparisonPath(slashPath(vaultPath));
  const display = roots.map(slashPath).filter((r) => r !== '');
  const abs = display.map(comparisonPath);
  const relativeRoots: string[] = [];
  let vaultIsPrivate = false;
  for (const r of abs) {
    if (r === vault) vaultIsPrivate = true;
    else if (isAtOrBelow(vault, r)) relativeRoots.push(r.slice(vault.length).replace(/^\/+/, ''));
  }
  const caseless = /^[A-Za-z]:\//.test(slashPath(vaultPath));
  copy = { vaultPath: slashPath(vaultPath), roots: abs, relativeRoots, vaultIsPrivate, caseless, displayRoots: display, ready: true };
  warnedNotReady = false;
}

export function clearSanctumRoots(): void {
  copy = null;
}

export function isSanctumSetReady(): boolean {
  return copy?.ready === true;
}

// The copy's roots, only for the exact Vault it belongs to.
export function getSanctumRootsSnapshot(vaultPath: string): string[] | null {
  if (!copy || !copy.ready || !sameVault(copy.vaultPath, vaultPath)) return null;
  return [...copy.displayRoots];
}

// The Vault the copy belongs to (absolute relative paths are resolved against it).
export function sanctumCopyVault(): string | null {
  return copy?.ready ? copy.vaultPath : null;
}

// True when the path lies in a private folder, or when the roots are not known yet.
// Absolute and Vault-relative paths classify the same way.
export function isSanctumPath(path: string): boolean {
  if (!copy || !copy.ready) {
    if (!warnedNotReady) {
      console.warn('[Sanctum] private-folder roots are not ready; treating every path as private');
      warnedNotReady = true;
    }
    return true;
  }
  if (isAbsolutePath(path)) {
    const abs = comparisonPath(path);
    return copy.roots.some((r) => isAtOrBelow(r, abs));
  }
  const p = copy.caseless ? comparisonPath(path).toLowerCase() : comparisonPath(path);
  // A relative path that climbs out of the Vault is not one the Vault can vouch for.
  if (copy.vaultIsPrivate || p === '..' || p.startsWith('../')) return true;
  return copy.relativeRoots.some((r) => isAtOrBelow(r, p));
}

export function namespaceForPath(path: string): 'sanctum' | 'master' {
  return isSanctumPath(path) ? 'sanctum' : 'master';
}
