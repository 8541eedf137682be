// The projects tab's state: the projects, their display membership, the Markdown
// index (kept current by the tab's index hook) and the open project. A newer load
// or open discards older answers.
import { create } from 'zustand';
import { projects as P } from '../../workbench';

interface ProjectsViewState {
  list: P.Project[] | null;
  resolved: Record<string, P.ResolvedMembership>;
  index: P.ProjectMdIndex | null;
  openId: string | null;
  load(vault: string, options?: { force?: boolean }): Promise<void>;
  open(id: string | null): void;
  // Rebuilds the Markdown index (set by the mounted tab).
  refreshIndex(): void;
}

let generation = 0;

export const useProjectsView = create<ProjectsViewState>()((set, get) => ({
  list: null,
  resolved: {},
  index: null,
  openId: null,
  async load(vault, options = {}) {
    const mine = ++generation;
    const list = await P.listProjects(vault).catch(() => [] as P.Project[]);
    if (mine !== generation) return;
    set({ list });
    if (options.force) get().refreshIndex();
    const resolved: Record<string, P.ResolvedMembership> = {};
    await Promise.all(
      list.map(async (p) => {
        resolved[p.id] = await P.resolveProjectMembersForDisplay(vault, p).catch(() => ({ files: [], allPaths: [], missingFiles: [], blockedByPrivate: 0 }));
      }),
    );
    if (mine !== generation) return;
    set({ resolved });
  },
  open: (openId) => set({ openId }),
  refreshIndex: () => undefined,
}));

// The projects (in list order) that hold `path` in their ledger or their Markdown index.
export function projectsForMember(list: readonly P.Project[], index: P.ProjectMdIndex | null, path: string): P.Project[] {
  return list.filter((p) => p.members.files.some((m) => m.path === path) || (index?.get(p.id) ?? []).includes(path));
}
