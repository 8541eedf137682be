// Joining and leaving projects. A Markdown file carries its projects in its own
// front matter ("user:projects"); any other file is a ledger member with its
// content hash and last observation. Every add or removal answers counts that
// close: each path considered is added, blocked as private, rejected or missing.
import { vaultAbsolute } from '../../base/paths';
import { CLOUD_PATHS, cloudFetch, type CloudSettings } from '../../platform/cloud';
import { isSanctumPath } from '../../platform/private-domain';
import { isRevisionConflict, vaultFiles } from '../../platform/vault/vault-files';
import { createAndSaveProject, fingerprintProjectMember, mutateProject, readProject, removeFileMember } from './ledger';
import { isCrystalText, readMdProjects, withMdProjects } from './markdown';
import { isManagedPath, isMarkdownPath, normalizeMemberPath, toAbsPaths } from './paths';
import { provenanceFor, type FileMember, type Project, type ProvenanceVia } from './record';

// ---- membership notifications ------------------------------------------------------

type MembershipListener = (absolutePaths: string[]) => void;
const listeners = new Set<MembershipListener>();

export function onProjectMembershipChanged(listener: MembershipListener): () => void {
  listeners.add(listener);
  return () => listeners.delete(listener);
}

export function emitProjectMembershipChanged(absolutePaths: string[]): void {
  if (absolutePaths.length === 0) return;
  for (const l of [...listeners]) {
    try {
      l(absolutePaths);
    } catch (e) {
      console.error('[MMC] membership listener threw:', e);
    }
  }
}

// ---- bounded concurrency --------------------------------------------------------------

// `f` over `items` with at most `limit` calls in flight; answers in input order.
export async function mapBounded<T, R>(items: readonly T[], limit: number, f: (item: T, index: number) => Promise<R>): Promise<R[]> {
  const out = new Array<R>(items.length);
  let next = 0;
  const worker = async () => {
    while (next < items.length) {
      const i = next++;
      out[i] = await f(items[i], i);
    }
  };
  await Promise.all(Array.from({ length: Math.min(limit, items.length) }, worker));
  return out;
}

// ---- screening --------------------------------------------------------------------

export interface Screened {
  clean: string[];
  rejected: number;
  blockedPrivate: number;
  considered: number;
}

export function screenMembers(vault: string, relPaths: readonly unknown[]): Screened {
  const rejectedRaw = new Set<unknown>();
  const seen = new Set<string>();
  const clean: string[] = [];
  let blockedPrivate = 0;
  for (const raw of relPaths) {
    const p = normalizeMemberPath(raw);
    if (p === null || isManagedPath(p)) {
      rejectedRaw.add(raw);
      continue;
    }
    if (seen.has(p)) continue;
    seen.add(p);
    if (isSanctumPath(vaultAbsolute(vault, p))) blockedPrivate++;
    else clean.push(p);
  }
  return { clean, rejected: rejectedRaw.size, blockedPrivate, considered: rejectedRaw.size + seen.size };
}

// ---- one Markdown file ------------------------------------------------------------

export type MdChange = { status: 'updated'; projects: string[] } | { status: 'noop'; projects: string[] } | { status: 'blocked' };

async function validateCrystal(settings: CloudSettings | null | undefined, markdown: string): Promise<string | null> {
  if (!settings?.serverUrl?.trim() || !settings.apiKey?.trim()) return 'crystal gate unavailable (no settings)';
  try {
    const res = await cloudFetch(settings, CLOUD_PATHS.validateCrystal, { body: { markdown } });
    const body = (await res.json().catch(() => ({}))) as { ok?: unknown; error?: unknown };
    if (res.ok && body.ok === true) return null;
    return typeof body.error === 'string' && body.error ? body.error : res.ok ? '' : `validation failed (${res.status})`;
  } catch (e) {
    return e instanceof Error ? e.message : String(e);
  }
}

// Adds or removes `projectId` in the file's "user:projects". A crystal's change
// passes the cloud validation first (a crystal in a private folder is not
// touched). The file is written only over the bytes it was read as; a change
// saved meanwhile makes it start again once.
async function changeMd(vault: string, relPath: string, projectId: string, now: string, settings: CloudSettings | null | undefined, add: boolean): Promise<MdChange> {
  const abs = vaultAbsolute(vault, relPath);
  for (let attempt = 0; ; attempt++) {
    const read = await vaultFiles.readText(abs);
    const before = readMdProjects(read.content);
    const next = add ? (before.includes(projectId) ? before : [...before, projectId]) : before.filter((id) => id !== projectId);
    const crystal = isCrystalText(read.content);
    if (crystal && isSanctumPath(abs)) return { status: 'blocked' };
    if (next.length === before.length && next.every((id, i) => id === before[i])) return { status: 'noop', projects: before };
    const text = withMdProjects(read.content, next, crystal ? now : undefined);
    if (crystal) {
      const refusal = await validateCrystal(settings, text);
      if (refusal !== null) throw new Error(`Canonical crystal validation rejected project stamp: ${refusal || 'unknown error'}`);
    }
    try {
      await vaultFiles.write(abs, text, { expectedRevision: read.revision });
      return { status: 'updated', projects: next };
    } catch (e) {
      if (!isRevisionConflict(e) || attempt > 0) throw e;
    }
  }
}

export const stampMdWithProject = (vault: string, relPath: string, projectId: string, now: string, settings?: CloudSettings | null) =>
  changeMd(vault, relPath, projectId, now, settings, true);
export const unstampMdProject = (vault: string, relPath: string, projectId: string, now: string, settings?: CloudSettings | null) =>
  changeMd(vault, relPath, projectId, now, settings, false);

// ---- adding -----------------------------------------------------------------------

export interface StampResult {
  project: Project | null;
  added: number;
  blocked_private: number;
  rejected: number;
  missing: string[];
  stamped_md: string[];
  ledger_files: string[];
}

export interface UnstampResult {
  removed: number;
  cleared_key: number;
  missing: string[];
  rejected: number;
  unstamped: number;
}

async function partitionExisting(vault: string, paths: readonly string[]): Promise<{ present: string[]; absent: string[] }> {
  const there = await mapBounded(paths, 12, (p) => vaultFiles.exists(vaultAbsolute(vault, p)).catch(() => false));
  const present: string[] = [];
  const absent: string[] = [];
  paths.forEach((p, i) => (there[i] ? present : absent).push(p));
  if (absent.length > 0) console.warn(`[MMC] 不存在（不计入 added）: ${absent.join(' · ')}`);
  return { present, absent };
}

async function fingerprintNonMd(vault: string, paths: readonly string[]): Promise<{ members: FileMember[]; failed: string[] }> {
  const failed: string[] = [];
  const results = await mapBounded(paths, 4, async (p) => {
    try {
      return await fingerprintProjectMember(vault, p);
    } catch {
      console.warn(`[MMC] 非 md 成员指纹失败（不计入 added）: ${p}`);
      failed.push(p);
      return null;
    }
  });
  return { members: results.filter((m): m is FileMember => m !== null), failed };
}

function closeCounts(r: StampResult, considered: number): StampResult {
  const sum = r.added + r.blocked_private + r.rejected + r.missing.length;
  if (sum !== considered) console.error(`[MMC] 🔴 project.stamp 计数不闭合：${sum} ≠ ${considered}（有路径被静默吞了）`);
  return r;
}

const emptyResult = (s: Screened, project: Project | null, missing: string[] = []): StampResult => ({
  project,
  added: 0,
  blocked_private: s.blockedPrivate,
  rejected: s.rejected,
  missing,
  stamped_md: [],
  ledger_files: [],
});

async function stampEach(vault: string, paths: readonly string[], projectId: string, now: string, settings: CloudSettings | null | undefined) {
  const stamped: string[] = [];
  const failed: string[] = [];
  for (const p of paths) {
    try {
      const r = await stampMdWithProject(vault, p, projectId, now, settings);
      if (r.status === 'blocked') throw new Error('private crystal');
      stamped.push(p);
    } catch {
      console.warn(`[MMC] 盖章失败（不计入 added）: ${p}`);
      failed.push(p);
    }
  }
  return { stamped, failed };
}

function mergeMembers(files: FileMember[], add: readonly FileMember[]): FileMember[] {
  const out = files.map((m) => ({ ...m }));
  for (const m of add) {
    const existing = out.find((x) => x.path === m.path);
    if (!existing) out.push(m);
    else if (!existing.content_hash) Object.assign(existing, { content_hash: m.content_hash, observation: m.observation });
  }
  return out;
}

export async function addRelPathsToProject(vault: string, projectId: string, relPaths: readonly unknown[], via: ProvenanceVia, settings?: CloudSettings | null): Promise<StampResult> {
  const s = screenMembers(vault, relPaths);
  if (s.clean.length === 0) return emptyResult(s, null);
  const project = await readProject(vault, projectId);
  if (!project) return closeCounts(emptyResult(s, null, [...s.clean]), s.considered);
  const now = new Date().toISOString();
  const entry = provenanceFor(via, now);
  const { present, absent } = await partitionExisting(vault, s.clean);
  const missing = [...absent];
  const md = present.filter(isMarkdownPath);
  const fp = await fingerprintNonMd(vault, present.filter((p) => !isMarkdownPath(p)));
  missing.push(...fp.failed);
  const st = await stampEach(vault, md, project.id, now, settings);
  missing.push(...st.failed);
  if (st.stamped.length === 0 && fp.members.length === 0) return closeCounts({ ...emptyResult(s, project, missing) }, s.considered);
  const joined = [...st.stamped, ...fp.members.map((m) => m.path)];
  const saved = await mutateProject(vault, project.id, now, (fresh) => {
    const provenance = { ...(fresh.provenance ?? {}) };
    for (const p of joined) provenance[p] ??= entry;
    return { ...fresh, members: { files: mergeMembers(fresh.members.files, fp.members) }, provenance };
  });
  if (!saved) {
    for (const p of st.stamped) await unstampMdProject(vault, p, project.id, now, settings).catch(() => undefined);
    return closeCounts(emptyResult(s, null, [...s.clean]), s.considered);
  }
  emitProjectMembershipChanged(toAbsPaths(vault, joined));
  return closeCounts(
    { project: saved, added: joined.length, blocked_private: s.blockedPrivate, rejected: s.rejected, missing, stamped_md: st.stamped, ledger_files: fp.members.map((m) => m.path) },
    s.considered,
  );
}

export async function createProjectFromRelPaths(vault: string, title: string, relPaths: readonly unknown[], via: ProvenanceVia, settings?: CloudSettings | null): Promise<StampResult> {
  const s = screenMembers(vault, relPaths);
  if (s.clean.length === 0) return emptyResult(s, null);
  const now = new Date().toISOString();
  const entry = provenanceFor(via, now);
  const { present, absent } = await partitionExisting(vault, s.clean);
  const missing = [...absent];
  const md = present.filter(isMarkdownPath);
  const fp = await fingerprintNonMd(vault, present.filter((p) => !isMarkdownPath(p)));
  missing.push(...fp.failed);
  if (md.length === 0 && fp.members.length === 0) return closeCounts(emptyResult(s, null, missing), s.considered);
  const provenance: Record<string, ReturnType<typeof provenanceFor>> = {};
  for (const p of [...md, ...fp.members.map((m) => m.path)]) provenance[p] = entry;
  let project: Project;
  try {
    project = await createAndSaveProject(vault, { title: title.trim() || 'Project', now, members: fp.members, provenance });
  } catch {
    return closeCounts(emptyResult(s, null, [...s.clean]), s.considered);
  }
  const st = await stampEach(vault, md, project.id, now, settings);
  missing.push(...st.failed);
  const joined = [...st.stamped, ...fp.members.map((m) => m.path)];
  emitProjectMembershipChanged(toAbsPaths(vault, joined));
  return closeCounts(
    { project, added: joined.length, blocked_private: s.blockedPrivate, rejected: s.rejected, missing, stamped_md: st.stamped, ledger_files: fp.members.map((m) => m.path) },
    s.considered,
  );
}

// ---- removing Markdown members ------------------------------------------------------

export async function unstampMdFromProject(vault: string, projectId: string, relPaths: readonly unknown[], settings?: CloudSettings | null): Promise<UnstampResult> {
  const rejectedRaw = new Set<unknown>();
  const seen = new Set<string>();
  const missing: string[] = [];
  const ledgerPaths: string[] = [];
  let removed = 0;
  let cleared = 0;
  const now = new Date().toISOString();
  for (const raw of relPaths) {
    const p = normalizeMemberPath(raw);
    if (p === null || isManagedPath(p)) {
      rejectedRaw.add(raw);
      continue;
    }
    if (seen.has(p)) continue;
    seen.add(p);
    if (!isMarkdownPath(p)) {
      ledgerPaths.push(p);
      continue;
    }
    const abs = vaultAbsolute(vault, p);
    if (!(await vaultFiles.exists(abs).catch(() => false))) {
      missing.push(p);
      continue;
    }
    try {
      const r = await unstampMdProject(vault, p, projectId, now, settings);
      if (r.status === 'blocked') throw new Error('private crystal');
      if (r.status === 'updated') {
        removed++;
        if (r.projects.length === 0) cleared++;
      }
    } catch {
      console.warn(`[MMC] 去章失败（不计入 removed）: ${p}`);
      missing.push(p);
    }
  }
  // Ledger members leave the ledger instead.
  if (ledgerPaths.length > 0) {
    let gone: string[] = [];
    const saved = await mutateProject(vault, projectId, now, (fresh) => {
      gone = ledgerPaths.filter((p) => fresh.members.files.some((m) => m.path === p));
      let members = fresh.members;
      for (const p of gone) members = removeFileMember(members, p);
      return { ...fresh, members };
    }).catch(() => null);
    const removedHere = saved ? gone : [];
    removed += removedHere.length;
    missing.push(...ledgerPaths.filter((p) => !removedHere.includes(p)));
  }
  emitProjectMembershipChanged(toAbsPaths(vault, [...seen]));
  const considered = rejectedRaw.size + seen.size;
  const sum = removed + rejectedRaw.size + missing.length;
  if (sum > considered) console.error(`[MMC] 🔴 project.unstamp 计数超出：${sum} > ${considered}（有路径被重复计）`);
  return { removed, cleared_key: cleared, missing, rejected: rejectedRaw.size, unstamped: removed };
}
