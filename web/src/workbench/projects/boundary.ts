// A project's boundary: the Markdown files stamped with it, its ledger files and
// the crystals forged from them. The assistant's "sarv.project.resolve" answers it
// Vault-relative; a project-bound chat takes it as absolute member paths.
import { baseName, vaultAbsolute, vaultRelative } from '../../base/paths';
import { isSanctumPath } from '../../platform/private-domain';
import { service } from '../registry';
import { readProject } from './ledger';
import { loadProjectMdIndex, vaultMarkdownPaths } from './md-index';
import type { ProjectFilters } from './record';
import { resolveProjectMembers } from './resolve';

// How many Markdown files of the Vault carry each base name (without ".md"): a
// derived crystal's link to a name that several notes share is not followed.
export function markdownBasenameCounts(mdPaths: readonly string[]): Record<string, number> {
  const counts: Record<string, number> = {};
  for (const p of mdPaths) {
    const b = baseName(p).replace(/\.md$/, '');
    counts[b] = (counts[b] ?? 0) + 1;
  }
  return counts;
}

export interface ProjectCapabilityAnswer {
  project_id: string;
  title: string;
  filters: ProjectFilters | Record<string, never>;
  members: { md: string[]; files: string[]; derived_md: string[] };
  missing: string[];
  blocked_private: number;
  counts: { documents: number; attachments: number };
}

export interface ProjectBoundary {
  answer: ProjectCapabilityAnswer;
  absolutePaths: string[];
}

// The boundary of project `id`, or null when the project does not exist. Markdown
// members and derived crystals inside private folders are left out and counted.
export async function projectBoundary(vault: string, id: string, markdownPaths?: readonly string[]): Promise<ProjectBoundary | null> {
  const project = await readProject(vault, id);
  if (!project) return null;
  const mdPaths = markdownPaths ?? (await vaultMarkdownPaths(vault));
  const index = await loadProjectMdIndex(vault, mdPaths);
  let blocked = 0;
  const md: string[] = [];
  for (const rel of index.get(id) ?? []) {
    if (isSanctumPath(vaultAbsolute(vault, rel))) blocked++;
    else md.push(rel);
  }
  const resolved = await resolveProjectMembers(vault, project);
  blocked += resolved.blockedByPrivate;
  const missing = resolved.missingFiles.filter((p) => !isSanctumPath(vaultAbsolute(vault, p)));
  blocked += resolved.missingFiles.length - missing.length;
  const derived: string[] = [];
  const derive = service('derived-crystals');
  if (derive && md.length + resolved.files.length > 0) {
    const found = await derive({ vaultPath: vault, relPaths: [...md, ...resolved.files], basenameCounts: markdownBasenameCounts(mdPaths) }).catch(() => null);
    const taken = new Set([...md, ...resolved.files]);
    for (const abs of found?.paths ?? []) {
      const rel = vaultRelative(vault, abs);
      if (!rel || taken.has(rel)) continue;
      if (isSanctumPath(abs)) {
        blocked++;
        continue;
      }
      taken.add(rel);
      derived.push(rel);
    }
  }
  const answer: ProjectCapabilityAnswer = {
    project_id: project.id,
    title: project.title,
    filters: project.filters ?? {},
    members: { md, files: resolved.files, derived_md: derived },
    missing,
    blocked_private: blocked,
    counts: { documents: md.length + derived.length, attachments: resolved.files.length },
  };
  const absolutePaths = [...new Set([...resolved.files, ...md, ...derived])].map((p) => vaultAbsolute(vault, p));
  return { answer, absolutePaths };
}

export async function resolveProjectCapability(vault: string, id: string): Promise<ProjectCapabilityAnswer | null> {
  return (await projectBoundary(vault, id))?.answer ?? null;
}

// The absolute member paths a project-bound chat is limited to.
export async function resolveProjectBoundary(vault: string, id: string, markdownPaths?: readonly string[]): Promise<string[]> {
  return (await projectBoundary(vault, id, markdownPaths))?.absolutePaths ?? [];
}
