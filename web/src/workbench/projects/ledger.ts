// The project ledgers of a Vault and the native project-member commands. Every
// ledger write is rendered here and written by the core
// (project_member_atomic_write_ledger); changes of one project run one after
// another under its ledger lock.
import { vaultAbsolute } from '../../base/paths';
import { invoke } from '../../platform/ipc';
import type { ProjectMemberHashResolution, ProjectMemberObservation } from '../../platform/ipc/commands';
import { isNotFound, vaultFiles } from '../../platform/vault/vault-files';
import { coerceFilters, isValidProjectId, newProjectId, parseLedger, PROJECTS_DIR, renderLedger, type FileMember, type Project, type ProjectFilters, type ProvenanceEntry } from './record';

export const PROJECT_LEDGER_CONFLICT = 'PROJECT_LEDGER_CONFLICT';

const chains = new Map<string, Promise<unknown>>();

// Runs `work` after every earlier work of the same key has ended, in call order;
// the key is forgotten when its last work ends.
export function withLock<T>(key: string, work: () => Promise<T>): Promise<T> {
  const before = chains.get(key) ?? Promise.resolve();
  const run = before.then(work, work);
  const tail = run.then(
    () => undefined,
    () => undefined,
  );
  chains.set(key, tail);
  void tail.then(() => {
    if (chains.get(key) === tail) chains.delete(key);
  });
  return run;
}

export const withProjectLedgerLock = <T>(vault: string, projectId: string, work: () => Promise<T>): Promise<T> =>
  withLock(`${vault}\0${projectId}`, work);

const ledgerPath = (vault: string, id: string) => vaultAbsolute(vault, `${PROJECTS_DIR}/${id}.yaml`);

function checkedId(id: string): string {
  if (!isValidProjectId(id)) throw new Error(`PROJECT_ID_INVALID: ${JSON.stringify(id)}`);
  return id;
}

export async function writeProjectAtomic(vault: string, project: Project): Promise<void> {
  await invoke('project_member_atomic_write_ledger', { vaultPath: vault, projectId: checkedId(project.id), yaml: renderLedger(project) });
}

// The project of `id`, or null when it has no readable ledger (or the ledger
// names another project).
export async function readProject(vault: string, id: string): Promise<Project | null> {
  if (!isValidProjectId(id)) return null;
  try {
    const p = parseLedger((await vaultFiles.readText(ledgerPath(vault, id))).content);
    return p && p.id === id ? p : null;
  } catch {
    return null;
  }
}

// Every valid project, newest change first.
export async function listProjects(vault: string): Promise<Project[]> {
  let entries;
  try {
    entries = await vaultFiles.readDir(vaultAbsolute(vault, PROJECTS_DIR));
  } catch (e) {
    if (isNotFound(e)) return [];
    throw e;
  }
  const ids = entries.filter((e) => e.isFile && e.name.endsWith('.yaml')).map((e) => e.name.slice(0, -'.yaml'.length));
  const found = await Promise.all(ids.filter(isValidProjectId).map((id) => readProject(vault, id)));
  const out = found.filter((p): p is Project => p !== null);
  return out.sort((a, b) => (a.updated_at < b.updated_at ? 1 : a.updated_at > b.updated_at ? -1 : 0));
}

export function saveProject(vault: string, project: Project): Promise<void> {
  return withProjectLedgerLock(vault, project.id, () => writeProjectAtomic(vault, project));
}

export interface NewProject {
  title: string;
  now: string;
  members?: FileMember[];
  provenance?: Record<string, ProvenanceEntry>;
  filters?: ProjectFilters;
  id?: string;
}

export async function createAndSaveProject(vault: string, init: NewProject): Promise<Project> {
  const project: Project = {
    id: init.id ?? newProjectId(),
    title: init.title.trim() || 'Project',
    created_at: init.now,
    updated_at: init.now,
    members: { files: init.members ?? [] },
  };
  const filters = coerceFilters(init.filters);
  if (filters) project.filters = filters;
  if (init.provenance && Object.keys(init.provenance).length > 0) project.provenance = init.provenance;
  await saveProject(vault, project);
  return project;
}

// Writes the caller's copy when the stored ledger is still the version it was
// read at; else throws PROJECT_LEDGER_CONFLICT.
export function updateProject(vault: string, project: Project, now: string): Promise<Project> {
  return withProjectLedgerLock(vault, project.id, async () => {
    const stored = await readProject(vault, project.id);
    if (!stored || stored.updated_at !== project.updated_at) throw new Error(PROJECT_LEDGER_CONFLICT);
    const next = { ...project, updated_at: now };
    await writeProjectAtomic(vault, next);
    return next;
  });
}

// Applies `change` to a fresh copy of the ledger and writes it; null when the
// project is gone.
export function mutateProject(vault: string, id: string, now: string, change: (p: Project) => Project | void): Promise<Project | null> {
  return withProjectLedgerLock(vault, id, async () => {
    const fresh = await readProject(vault, id);
    if (!fresh) return null;
    const next = { ...(change(fresh) ?? fresh), updated_at: now };
    await writeProjectAtomic(vault, next);
    return next;
  });
}

export function deleteProject(vault: string, id: string): Promise<void> {
  return withProjectLedgerLock(vault, checkedId(id), async () => {
    try {
      await vaultFiles.remove(ledgerPath(vault, id));
    } catch (e) {
      if (!isNotFound(e)) throw e;
    }
  });
}

export function removeFileMember(members: { files: FileMember[] }, path: string): { files: FileMember[] } {
  return { files: members.files.filter((m) => m.path !== path) };
}

// ---- the native project-member commands ------------------------------------------

function requestId(): string {
  if (typeof crypto !== 'undefined' && typeof crypto.randomUUID === 'function') return `project-member-${crypto.randomUUID()}`;
  return `project-member-${Date.now().toString(36)}${Math.floor(Math.random() * 1e9).toString(36)}`;
}

export const observeProjectMember = (vault: string, path: string): Promise<ProjectMemberObservation> =>
  invoke('project_member_observe', { vaultPath: vault, relativePath: path });

export async function fingerprintProjectMember(vault: string, path: string): Promise<FileMember> {
  const r = await invoke('project_member_fingerprint', { vaultPath: vault, relativePath: path, requestId: requestId() });
  return { path, content_hash: r.content_hash, observation: r.observation };
}

// The native answers by member path, for the members that carry a hash.
export async function resolveProjectMemberHashes(vault: string, members: readonly FileMember[]): Promise<Map<string, ProjectMemberHashResolution>> {
  const hashed = members.filter((m) => m.content_hash);
  if (hashed.length === 0) return new Map();
  const expectations = hashed.map((m) => ({ key: m.path, content_hash: m.content_hash!, expected_byte_length: m.observation?.byte_length ?? null }));
  const answers = await invoke('project_member_resolve_hashes', { vaultPath: vault, expectations, requestId: requestId() });
  return new Map(answers.map((a) => [a.key, a]));
}

export const sameObservation = (a: ProjectMemberObservation | undefined, b: ProjectMemberObservation | undefined): boolean =>
  !!a && !!b && a.byte_length === b.byte_length && (a.modified_ns ?? null) === (b.modified_ns ?? null) &&
  (a.file_identity ?? null) === (b.file_identity ?? null) && (a.change_token ?? null) === (b.change_token ?? null);
