// The project record as its ledger file holds it: a front-matter document in
// ".sarvoketra/projects/<id>.yaml" whose YAML is the record, keys in a fixed
// order. Reading coerces what it finds; anything it cannot vouch for is dropped.
import { yamlModule } from '../../base/yaml';
import type { ProjectMemberObservation } from '../../platform/ipc/commands';
import { normalizeVaultPath } from './paths';

export const PROJECTS_DIR = '.sarvoketra/projects';
export const CANONICAL_FILTER_KEYS = ['status', 'domain', 'crystal_type', 'confidence_min', 'confidence_max', 'created_after', 'created_before'] as const;
export const PROVENANCE_VIA = ['pick', 'folder', 'drag', 'import', 'recall', 'born', 'agent'] as const;
export const SYSTEM_VIA: readonly ProvenanceVia[] = ['agent', 'born'];

export type ProvenanceVia = (typeof PROVENANCE_VIA)[number];

export interface ProvenanceEntry {
  by: 'system' | 'you';
  via: ProvenanceVia;
  at?: string;
}

export interface FileMember {
  path: string;
  content_hash?: string;
  observation?: ProjectMemberObservation;
}

export interface ProjectFilters {
  status?: string[];
  domain?: string[];
  crystal_type?: string[];
  confidence_min?: number;
  confidence_max?: number;
  created_after?: string;
  created_before?: string;
}

export interface Project {
  id: string;
  title: string;
  created_at: string;
  updated_at: string;
  filters?: ProjectFilters;
  members: { files: FileMember[] };
  provenance?: Record<string, ProvenanceEntry>;
}

// The native rule for a project id: "proj-" then letters, digits, "-" or "_",
// 5 to 160 characters in all. Only such an id names a ledger file.
const PROJECT_ID = /^proj-[A-Za-z0-9_-]*$/;
export const isValidProjectId = (id: unknown): id is string =>
  typeof id === 'string' && id.length >= 5 && id.length <= 160 && PROJECT_ID.test(id);

export function newProjectId(): string {
  if (typeof crypto !== 'undefined' && typeof crypto.randomUUID === 'function') return `proj-${crypto.randomUUID()}`;
  let tail = '';
  while (tail.length < 8) tail += Math.floor(Math.random() * 36).toString(36);
  return `proj-${Date.now().toString(36)}-${tail}`;
}

export const provenanceFor = (via: ProvenanceVia, at: string): ProvenanceEntry => ({
  by: SYSTEM_VIA.includes(via) ? 'system' : 'you',
  via,
  at,
});

const isObject = (v: unknown): v is Record<string, unknown> => typeof v === 'object' && v !== null && !Array.isArray(v);
const nonEmpty = (v: unknown): v is string => typeof v === 'string' && v.trim() !== '';
const SAFE = Number.MAX_SAFE_INTEGER;

function coerceObservation(v: unknown): ProjectMemberObservation | undefined {
  if (!isObject(v)) return undefined;
  const n = v.byte_length;
  if (typeof n !== 'number' || !Number.isInteger(n) || n < 0 || n > SAFE) return undefined;
  const out: ProjectMemberObservation = { byte_length: n };
  for (const k of ['modified_ns', 'file_identity', 'change_token'] as const) {
    if (nonEmpty(v[k])) out[k] = v[k] as string;
  }
  return out;
}

function coerceMember(v: unknown): FileMember | null {
  if (typeof v === 'string') {
    const path = normalizeVaultPath(v);
    return path ? { path } : null;
  }
  if (!isObject(v) || typeof v.path !== 'string') return null;
  const path = normalizeVaultPath(v.path);
  if (!path) return null;
  const member: FileMember = { path };
  if (typeof v.content_hash === 'string') {
    const hash = v.content_hash.trim().toLowerCase();
    if (/^[0-9a-f]{64}$/.test(hash)) member.content_hash = hash;
  }
  const observation = coerceObservation(v.observation);
  if (observation) member.observation = observation;
  return member;
}

const clamp01 = (n: number) => Math.min(1, Math.max(0, n));

export function coerceFilters(v: unknown): ProjectFilters | undefined {
  if (!isObject(v)) return undefined;
  const out: ProjectFilters = {};
  for (const k of ['status', 'domain', 'crystal_type'] as const) {
    const list = Array.isArray(v[k]) ? (v[k] as unknown[]).filter(nonEmpty).map((s) => s.trim()) : [];
    if (list.length > 0) out[k] = list;
  }
  for (const k of ['confidence_min', 'confidence_max'] as const) {
    const n = v[k];
    if (typeof n === 'number' && Number.isFinite(n)) out[k] = clamp01(n);
  }
  for (const k of ['created_after', 'created_before'] as const) {
    if (nonEmpty(v[k])) out[k] = v[k] as string;
  }
  return Object.keys(out).length > 0 ? out : undefined;
}

function coerceProvenance(v: unknown): Record<string, ProvenanceEntry> | undefined {
  if (!isObject(v)) return undefined;
  const out: Record<string, ProvenanceEntry> = {};
  for (const [path, e] of Object.entries(v)) {
    if (!isObject(e)) continue;
    if ((e.by !== 'system' && e.by !== 'you') || !PROVENANCE_VIA.includes(e.via as ProvenanceVia)) continue;
    const entry: ProvenanceEntry = { by: e.by, via: e.via as ProvenanceVia };
    if (typeof e.at === 'string' && e.at !== '') entry.at = e.at;
    out[path] = entry;
  }
  return Object.keys(out).length > 0 ? out : undefined;
}

// The record of a parsed ledger, or null when it has no id or title.
export function coerceProject(v: unknown): Project | null {
  if (!isObject(v) || !nonEmpty(v.id) || !nonEmpty(v.title)) return null;
  const files: FileMember[] = [];
  const seen = new Set<string>();
  const raw = isObject(v.members) && Array.isArray(v.members.files) ? v.members.files : [];
  for (const item of raw) {
    const m = coerceMember(item);
    if (!m || seen.has(m.path)) continue;
    seen.add(m.path);
    files.push(m);
  }
  const project: Project = {
    id: v.id.trim(),
    title: v.title.trim(),
    created_at: typeof v.created_at === 'string' ? v.created_at : '',
    updated_at: typeof v.updated_at === 'string' ? v.updated_at : '',
    members: { files },
  };
  const filters = coerceFilters(v.filters);
  if (filters) project.filters = filters;
  const provenance = coerceProvenance(v.provenance);
  if (provenance) project.provenance = provenance;
  return project;
}

// The record in its key order, optional keys left out when absent.
function ordered(p: Project): Record<string, unknown> {
  const out: Record<string, unknown> = { id: p.id, title: p.title, created_at: p.created_at, updated_at: p.updated_at };
  if (p.filters && Object.keys(p.filters).length > 0) {
    const f: Record<string, unknown> = {};
    for (const k of CANONICAL_FILTER_KEYS) if (p.filters[k] !== undefined) f[k] = p.filters[k];
    out.filters = f;
  }
  out.members = {
    files: p.members.files.map((m) => {
      const o: Record<string, unknown> = { path: m.path };
      if (m.content_hash) o.content_hash = m.content_hash;
      if (m.observation) {
        const ob: Record<string, unknown> = { byte_length: m.observation.byte_length };
        for (const k of ['modified_ns', 'file_identity', 'change_token'] as const) if (m.observation[k]) ob[k] = m.observation[k];
        o.observation = ob;
      }
      return o;
    }),
  };
  if (p.provenance && Object.keys(p.provenance).length > 0) {
    const prov: Record<string, unknown> = {};
    for (const [path, e] of Object.entries(p.provenance)) prov[path] = e.at ? { by: e.by, via: e.via, at: e.at } : { by: e.by, via: e.via };
    out.provenance = prov;
  }
  return out;
}

// The ledger file's text: "---", the record as block YAML, "---", one empty line.
export function renderLedger(p: Project): string {
  return `---\n${yamlModule().stringify(ordered(p), { indent: 2 })}---\n\n`;
}

// The record of a ledger file's text, or null when it holds none.
export function parseLedger(text: string): Project | null {
  const m = /^---\r?\n([\s\S]*?\r?\n)?---[ \t]*(?:\r?\n|$)/.exec(text);
  if (!m) return null;
  const { parse } = yamlModule();
  try {
    return coerceProject(parse(m[1] ?? ''));
  } catch {
    return null;
  }
}

// The "user:projects" list of a front matter value: one string counts as a list
// of one; entries trimmed, empty ones and repeats dropped.
export function normalizeUserProjects(v: unknown): string[] {
  const list = typeof v === 'string' ? [v] : Array.isArray(v) ? v : [];
  const out: string[] = [];
  for (const item of list) {
    if (typeof item !== 'string') continue;
    const id = item.trim();
    if (id !== '' && !out.includes(id)) out.push(id);
  }
  return out;
}
