// The project boundary of a conversation bound to a project, as the handlers test it,
// and the patch-snapshot ledger that keeps the revision a run last saw of each file.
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

const trimRoot = (root: string) => root.replace(/\\/g, '/').replace(/\/+$/, '');

// A path made Vault-relative: backslashes to "/", the root prefix and leading slashes removed, NFC.
export function vaultRelative(root: string, path: string): string {
  const r = trimRoot(root);
  let p = path.replace(/\\/g, '/');
  if (r !== '' && (p === r || p.startsWith(`${r}/`))) p = p.slice(r.length);
  return p.replace(/^\/+/, '').normalize('NFC');
}

export function projectScopeFilter(vaultRoot: string, snapshot: ScopeSnapshot | null | undefined): ProjectScopeFilter {
  if (!snapshot || !snapshot.boundProjectId) {
    return { active: false, snapshotAvailable: true, members: new Set(), allows: () => true, allowsParent: () => true };
  }
  const members = new Set(snapshot.memberAbsPaths.map((p) => vaultRelative(vaultRoot, p)).filter((p) => p !== ''));
  const norm = (p: string) => p.replace(/\\/g, '/').replace(/^\/+/, '').replace(/^\.\//, '').normalize('NFC');
  return {
    active: true,
    snapshotAvailable: snapshot.snapshotAvailable,
    members,
    allows: (path) => members.has(norm(path)),
    allowsParent: (folder) => {
      const f = norm(folder).replace(/\/+$/, '');
      if (f === '' || f === '.') return members.size > 0;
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
    return JSON.stringify([trimRoot(vault), run, path.normalize('NFC')]);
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
    const prefix = JSON.stringify([trimRoot(vault), run]).slice(0, -1);
    for (const m of [this.sources, this.bindings]) {
      for (const k of [...m.keys()]) if (k.startsWith(prefix + ',')) m.delete(k);
    }
  }
}
