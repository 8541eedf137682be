// A complete listing of one folder through the native listing, page after page, with
// the revisions a move, copy or rename must be planned against.
import { relativeForm } from '../../../base/paths';
import { invoke } from '../../../platform/ipc';
import { ENTRY_REVISION, TREE_REVISION, isPlainObject } from './contract';

export interface CompleteListing {
  entries: Record<string, unknown>[];
  snapshotRevision: string;
}

const MAX_PAGES = 10_000;

// Null when the listing cannot be trusted to be complete and consistent.
export async function listFolderCompletely(vaultPath: string, directory: string): Promise<CompleteListing | null> {
  const entries: Record<string, unknown>[] = [];
  let snapshot: string | null = null;
  let cursor: string | null = null;
  const seen = new Set<string>();
  for (let page = 0; page < MAX_PAGES; page++) {
    const answer: unknown = await invoke('vault_list_for_ai', {
      vaultPath,
      request: { directory, depth: 1, include: 'both', extensions: [], sort: 'path_asc', limit: 200, cursor },
    });
    if (!isPlainObject(answer) || !Array.isArray(answer.entries) || typeof answer.snapshot_revision !== 'string') return null;
    if (snapshot !== null && answer.snapshot_revision !== snapshot) return null;
    snapshot = answer.snapshot_revision;
    for (const e of answer.entries) if (isPlainObject(e)) entries.push(e);
    if (answer.has_more !== true) return { entries, snapshotRevision: snapshot };
    const next = answer.next_cursor;
    if (typeof next !== 'string' || next === '' || seen.has(next)) return null;
    seen.add(next);
    cursor = next;
  }
  return null;
}

// "." for the Vault root in its spellings, else the path as given.
export function normalizeFolderArg(v: unknown): string {
  const s = typeof v === 'string' ? v : '';
  return s === '' || s === '/' || s === './' || s === '.' ? '.' : s;
}

const parentOf = (path: string): string => {
  const i = path.lastIndexOf('/');
  return i <= 0 ? '.' : path.slice(0, i);
};

const normEntryPath = (p: string) => relativeForm(p) ?? p;

// The entry revision of one file or folder, from a complete listing of its parent.
export async function entryRevisionOf(vaultPath: string, target: string): Promise<string | null> {
  const listing = await listFolderCompletely(vaultPath, parentOf(normEntryPath(target)));
  if (!listing) return null;
  const want = normEntryPath(target);
  const hits = listing.entries.filter(
    (e) => typeof e.path === 'string' && normEntryPath(e.path) === want && typeof e.entry_revision === 'string' && ENTRY_REVISION.test(e.entry_revision),
  );
  return hits.length === 1 ? (hits[0].entry_revision as string) : null;
}

export async function folderSnapshotOf(vaultPath: string, folder: string): Promise<string | null> {
  const listing = await listFolderCompletely(vaultPath, folder);
  return listing && TREE_REVISION.test(listing.snapshotRevision) ? listing.snapshotRevision : null;
}
