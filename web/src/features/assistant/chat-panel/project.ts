// A turn of a conversation bound to a project with the scope "only": the
// project's boundary resolved at the turn's start. The assistant's handlers, the
// recall and the request all take this one snapshot of absolute member paths.
import { projects as P } from '../../../workbench';
import type { ProjectScope } from '../chat/request';
import type { ScopeSnapshot } from '../handlers/scope';
import type { ProjectBinding } from './store';

export interface ProjectTurn {
  projectId: string;
  memberAbsPaths: string[];
  scope: ProjectScope;
}

type Boundary = (vault: string, id: string) => Promise<P.ProjectBoundary | null>;

// Null for a conversation without a project or with the scope "all". A project
// that no longer exists (or cannot be resolved) bounds the turn to nothing.
export async function projectTurnOf(vault: string, binding: ProjectBinding, boundary: Boundary = P.projectBoundary): Promise<ProjectTurn | null> {
  const projectId = binding.ids[0];
  if (!projectId || binding.scope !== 'only') return null;
  const b = await boundary(vault, projectId).catch((e: unknown) => {
    console.warn('[Chat] project boundary could not be resolved; the turn sees no project member:', e);
    return null;
  });
  const a = b?.answer;
  return {
    projectId,
    memberAbsPaths: b ? [...b.absolutePaths] : [],
    scope: {
      kind: 'project',
      projectId,
      title: a?.title,
      documents: a ? a.members.md.length : 0,
      attachments: a ? a.counts.attachments : 0,
      derivedDocuments: a ? a.members.derived_md.length : 0,
      missing: a ? a.missing.length : 0,
      blockedPrivate: a ? a.blocked_private : 0,
    },
  };
}

export const scopeSnapshotOf = (turn: ProjectTurn | null): ScopeSnapshot | null =>
  turn ? { boundProjectId: turn.projectId, memberAbsPaths: [...turn.memberAbsPaths], snapshotAvailable: true } : null;

// The messages a turn sends as history: from the epoch on in a project-only turn.
export const historyForTurn = <T>(messages: readonly T[], binding: ProjectBinding, turn: ProjectTurn | null): T[] =>
  turn ? messages.slice(Math.min(Math.max(0, binding.epoch), messages.length)) : [...messages];

// The epoch after the pill changes the project or the scope: every message so far
// stays out of a project-only conversation's context.
export function epochAfterChange(messages: readonly { content: string }[], ids: readonly string[], scope: 'only' | 'all'): number {
  return ids.length > 0 && scope === 'only' ? messages.filter((m) => m.content.trim() !== '').length : 0;
}
