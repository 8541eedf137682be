// The project boundary of a conversation bound to a project, as the handlers test it,
// and the patch-snapshot ledger that keeps the revision a run last saw of each file.
import { relativeForm, vaultRelative, vaultRoot } from '../../../base/paths';
import { SHA256_REVISION } from './contract';

export interface ScopeSnapshot {
  boundProjectId: string | null;
  memberAbsPaths: string[];
  snapshotAvailable: boolean;
}

export interface ProjectScopeFilter {
  active: boolean;
  snapshotAvailable: boolean;
  members: ReadonlySet<string>;
  allows(path: string): boolean;
  allowsParent(folder: string): boolean;
}

export function projectScopeFilter(root: string, snapshot: ScopeSnapshot | null | undefined): ProjectScopeFilter {
  if (!snapshot || !snapshot.boundProjectId) {
    return { active: false, snapshotAvailable: true, members: new Set(), allows: () => true, allowsParent: () => true };
  }
  // Members and asked paths in the Vault-relative form; anything outside the Vault is no member.
  const members = new Set(
    snapshot.memberAbsPaths.map((p) => vaultRelative(root, p)).filter((p): p is string => p !== null && p !== ''),
  );
  const norm = (p: string) => vaultRelative(root, p);
  return {
    active: true,
    snapshotAvailable: snapshot.snapshotAvailable,
    members,
    allows: (path) => {
      const p = norm(path);
      return p !== null && members.has(p);
    },
    allowsParent: (folder) => {
      const f = norm(folder);
      if (f === null) return false;
      if (f === '') return members.size > 0;
      for (const m of members) if (m.startsWith(`${f}/`)) return true;
      return false;
    },
  };
}

// Per run: the last content revision seen of each file, and the revision first bound
// to each call, so a re-dispatched patch keeps the snapshot it was planned against.
export class VaultPatchSnapshotLedger {
  private readonly sources = new Map<string, string>();
  private readonly bindings = new Map<string, string>();

  private static key(vault: string, run: string, path: string): string {
    return JSON.stringify([vaultRoot(vault), run, relativeForm(path) ?? path.normalize('NFC')]);
  }

  record(vault: string, run: string, path: string, revision: unknown): void {
    if (typeof revision === 'string' && SHA256_REVISION.test(revision)) {
      this.sources.set(VaultPatchSnapshotLedger.key(vault, run, path), revision);
    }
  }

  // The revision bound to this call: the first binding, else the last seen revision (then bound).
  bind(vault: string, run: string, path: string, callId: string): string | null {
    const base = VaultPatchSnapshotLedger.key(vault, run, path);
    const k = `${base}#${callId}`;
    const bound = this.bindings.get(k);
    if (bound) return bound;
    const seen = this.sources.get(base);
    if (!seen) return null;
    this.bindings.set(k, seen);
    return seen;
  }

  clearRun(vault: string, run: string): void {
    const prefix = JSON.stringify([vaultRoot(vault), run]).slice(0, -1);
    for (const m of [this.sources, this.bindings]) {
      for (const k of [...m.keys()]) if (k.startsWith(prefix + ',')) m.delete(k);
    }
  }
}
