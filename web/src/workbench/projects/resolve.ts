// Where a project's ledger members are now. Each member is observed at its path;
// one that is gone is looked for by its content hash, and a unique match moves
// it (a repair of the ledger). Resolution never fails as a whole: what cannot be
// found stays missing, and private members are counted and left out.
import { vaultAbsolute } from '../../base/paths';
import { isSanctumPath } from '../../platform/private-domain';
import { fingerprintProjectMember, observeProjectMember, readProject, resolveProjectMemberHashes, sameObservation, withProjectLedgerLock, writeProjectAtomic } from './ledger';
import { emitProjectMembershipChanged, mapBounded } from './membership';
import { normalizeVaultPath, toAbsPaths } from './paths';
import type { ProjectMemberObservation } from '../../platform/ipc/commands';
import type { FileMember, Project } from './record';

export const PROJECT_MEMBER_OBSERVE_CONCURRENCY = 12;
export const PROJECT_MEMBER_FINGERPRINT_CONCURRENCY = 3;

export interface ResolvedMembership {
  files: string[];
  allPaths: string[];
  missingFiles: string[];
  blockedByPrivate: number;
}

export interface MembershipRepair {
  old_path: string;
  expected_old_hash?: string;
  expected_old_observation?: ProjectMemberObservation;
  next: FileMember;
}

interface Snapshot {
  resolved: ResolvedMembership;
  repairs: MembershipRepair[];
  members: FileMember[];
}

const normalized = (members: readonly FileMember[]): FileMember[] =>
  members.map((m) => ({ ...m, path: normalizeVaultPath(m.path) })).filter((m) => m.path !== '');

const observeAll = (vault: string, members: readonly FileMember[]) =>
  mapBounded(members, PROJECT_MEMBER_OBSERVE_CONCURRENCY, (m) => observeProjectMember(vault, m.path).catch(() => null));

// Members that are gone, looked up by hash in one native call.
async function findMoved(vault: string, gone: FileMember[]): Promise<{ moved: Map<string, FileMember>; repairs: MembershipRepair[] }> {
  const moved = new Map<string, FileMember>();
  const repairs: MembershipRepair[] = [];
  if (gone.length === 0) return { moved, repairs };
  let answers;
  try {
    answers = await resolveProjectMemberHashes(vault, gone);
  } catch {
    console.warn('[MMC] 项目成员 batch hash 反查失败（整批保持失联，不猜）');
    return { moved, repairs };
  }
  for (const m of gone) {
    const a = answers.get(m.path);
    if (!m.content_hash || !a || a.status !== 'unique' || !a.path || !a.observation) continue;
    const next: FileMember = { path: normalizeVaultPath(a.path), content_hash: m.content_hash, observation: a.observation };
    moved.set(m.path, next);
    repairs.push({ old_path: m.path, expected_old_hash: m.content_hash, expected_old_observation: m.observation, next });
  }
  return { moved, repairs };
}

function finish(vault: string, current: FileMember[], missing: string[]): ResolvedMembership {
  let blocked = 0;
  const files: string[] = [];
  for (const m of current) {
    if (isSanctumPath(vaultAbsolute(vault, m.path))) blocked++;
    else files.push(m.path);
  }
  return { files, allPaths: [...files], missingFiles: missing, blockedByPrivate: blocked };
}

export async function resolveMemberSnapshot(vault: string, input: readonly FileMember[]): Promise<Snapshot> {
  const members = normalized(input);
  const seen = await observeAll(vault, members);
  const repairs: MembershipRepair[] = [];
  const current: FileMember[] = [];
  const gone: FileMember[] = [];
  const refreshed = await mapBounded(members, PROJECT_MEMBER_FINGERPRINT_CONCURRENCY, async (m, i) => {
    const fresh = seen[i];
    if (!fresh) return null;
    if (m.content_hash && sameObservation(m.observation, fresh)) return m;
    try {
      const next = await fingerprintProjectMember(vault, m.path);
      repairs.push({ old_path: m.path, expected_old_hash: m.content_hash, expected_old_observation: m.observation, next });
      return next;
    } catch {
      console.warn(`[MMC] 成员存在但指纹刷新失败（本次仍按 path 纳入）: ${m.path}`);
      return m;
    }
  });
  members.forEach((m, i) => (refreshed[i] ? current.push(refreshed[i]!) : gone.push(m)));
  const found = await findMoved(vault, gone);
  repairs.push(...found.repairs);
  const missing: string[] = [];
  for (const m of gone) {
    const moved = found.moved.get(m.path);
    if (moved) current.push(moved);
    else missing.push(m.path);
  }
  return { resolved: finish(vault, current, missing), repairs, members: current };
}

// Applies the repairs that still hold to a fresh copy of the ledger; answers how
// many were applied (0 when none could be).
export async function applyProjectMemberRepairs(vault: string, projectId: string, repairs: readonly MembershipRepair[]): Promise<number> {
  if (repairs.length === 0) return 0;
  const touched: string[] = [];
  const applied = await withProjectLedgerLock(vault, projectId, async () => {
    const fresh = await readProject(vault, projectId);
    if (!fresh) return 0;
    const files = fresh.members.files.map((m) => ({ ...m }));
    const provenance = { ...(fresh.provenance ?? {}) };
    let count = 0;
    for (const r of repairs) {
      const at = files.findIndex((m) => m.path === r.old_path);
      if (at < 0 || !r.next.path) continue;
      const member = files[at];
      if ((member.content_hash ?? undefined) !== (r.expected_old_hash ?? undefined)) continue;
      if (r.expected_old_observation && !sameObservation(member.observation, r.expected_old_observation)) continue;
      const moves = r.next.path !== r.old_path;
      if (moves && files.some((m) => m.path === r.next.path)) continue;
      if (moves && provenance[r.old_path] && provenance[r.next.path]) continue;
      if (r.next.observation) {
        const now = await observeProjectMember(vault, r.next.path).catch(() => null);
        if (!now || !sameObservation(now, r.next.observation)) continue;
      }
      files[at] = { ...r.next };
      if (moves && provenance[r.old_path]) {
        provenance[r.next.path] = provenance[r.old_path];
        delete provenance[r.old_path];
      }
      touched.push(r.old_path, r.next.path);
      count++;
    }
    if (count === 0) return 0;
    const next: Project = { ...fresh, members: { files }, updated_at: new Date().toISOString() };
    if (Object.keys(provenance).length > 0) next.provenance = provenance;
    else delete next.provenance;
    await writeProjectAtomic(vault, next);
    return count;
  });
  if (applied > 0) emitProjectMembershipChanged(toAbsPaths(vault, [...new Set(touched)]));
  return applied;
}

// The members of a project (or of a bare member list) where they are now; with a
// project, the repairs found are written to its ledger.
export async function resolveProjectMembers(vault: string, projectOrMembers: Project | readonly FileMember[]): Promise<ResolvedMembership> {
  const isProject = !Array.isArray(projectOrMembers);
  const members = isProject ? (projectOrMembers as Project).members.files : (projectOrMembers as readonly FileMember[]);
  const first = await resolveMemberSnapshot(vault, members);
  if (!isProject || first.repairs.length === 0) return first.resolved;
  const project = projectOrMembers as Project;
  try {
    const applied = await applyProjectMemberRepairs(vault, project.id, first.repairs);
    if (applied === first.repairs.length) return first.resolved;
    const reread = await readProject(vault, project.id);
    return reread ? (await resolveMemberSnapshot(vault, reread.members.files)).resolved : first.resolved;
  } catch {
    return first.resolved;
  }
}

const pendingRepairs = new Set<string>();

// The full resolution 350 ms from now in the background, at most once at a time
// per Vault and project.
export function scheduleIdentityRepair(vault: string, project: Project, delayMs = 350): void {
  const key = `${vault}\0${project.id}`;
  if (pendingRepairs.has(key)) return;
  pendingRepairs.add(key);
  setTimeout(() => {
    resolveProjectMembers(vault, project)
      .catch((e) => console.warn('[MMC] 项目成员身份后台修复延后:', e))
      .finally(() => pendingRepairs.delete(key));
  }, delayMs);
}

// The membership for a view: observed, not fingerprinted; a member that changed or
// has no hash, or one found elsewhere, schedules the full repair.
export async function resolveProjectMembersForDisplay(vault: string, project: Project): Promise<ResolvedMembership> {
  const members = normalized(project.members.files);
  const seen = await observeAll(vault, members);
  let needsRepair = false;
  const current: FileMember[] = [];
  const gone: FileMember[] = [];
  members.forEach((m, i) => {
    const fresh = seen[i];
    if (!fresh) {
      gone.push(m);
      return;
    }
    if (!m.content_hash || !sameObservation(m.observation, fresh)) needsRepair = true;
    current.push(m);
  });
  const found = await findMoved(vault, gone);
  const missing: string[] = [];
  for (const m of gone) {
    const moved = found.moved.get(m.path);
    if (moved) {
      current.push(moved);
      needsRepair = true;
    } else {
      missing.push(m.path);
    }
  }
  if (needsRepair) scheduleIdentityRepair(vault, project);
  return finish(vault, current, missing);
}

export function boundaryCounts(resolved: ResolvedMembership, crystalCount: number): { crystalCount: number; fileCount: number; hasMissing: boolean } {
  return { crystalCount, fileCount: resolved.allPaths.length, hasMissing: resolved.missingFiles.length > 0 };
}
