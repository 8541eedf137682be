// Keeps a view's copy of the project Markdown index current: loaded when the view
// mounts (and rebuilt on a refresh), patched from the Vault's file events (one
// patch per burst, a rebuild when a burst is too large), patched at once on a
// membership notification, and rescanned when the window comes back to the front.
import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { useVaultManifest } from '../index-drive/manifest-store';
import { vaultEventBus } from '../index-drive/bus';
import { manifestMarkdownPaths, manifestOf } from './manifest';
import {
  PATCH_FALLBACK_THRESHOLD,
  isSessionArchivePath,
  lastProjectMdScan,
  loadProjectMdIndex,
  patchProjectMdIndex,
  shouldRefreshOnForeground,
  storeProjectMdIndex,
  vaultMarkdownPaths,
  type ProjectMdIndex,
} from './md-index';
import { onProjectMembershipChanged } from './membership';

export const MD_EVENT_DEBOUNCE_MS = 300;

// A file event the index cares about: a Markdown file outside the program's own
// folders and outside the conversation archives.
export function isIndexedMdEvent(path: string): boolean {
  const p = path.replace(/\\/g, '/');
  if (!/\.(md|markdown)$/i.test(p)) return false;
  if (/(^|\/)\.sarvoketra(_sys)?(\/|$)/.test(p)) return false;
  return !isSessionArchivePath(p);
}

export interface MdIndexKeeperOptions {
  vault: string;
  // The absolute Markdown paths of the current manifest.
  mdPaths(): readonly string[];
  publish(index: ProjectMdIndex): void;
  now?: () => number;
  schedule?: (run: () => void, ms: number) => unknown;
  cancel?: (handle: unknown) => void;
  onError?: (e: unknown) => void;
}

export interface MdIndexKeeper {
  load(force: boolean): Promise<void>;
  fileEvents(paths: readonly string[]): void;
  membershipChanged(paths: readonly string[]): Promise<void>;
  foreground(): Promise<void>;
  stop(): void;
}

export function createMdIndexKeeper(o: MdIndexKeeperOptions): MdIndexKeeper {
  const now = o.now ?? Date.now;
  const schedule = o.schedule ?? ((run, ms) => setTimeout(run, ms));
  const cancel = o.cancel ?? ((h) => clearTimeout(h as ReturnType<typeof setTimeout>));
  const fail = o.onError ?? ((e) => console.warn('[MMC] project Markdown index update failed:', e));
  let current: ProjectMdIndex | null = null;
  let stopped = false;
  let timer: unknown = null;
  const collected = new Set<string>();

  const publish = (index: ProjectMdIndex) => {
    current = index;
    if (!stopped) o.publish(index);
  };

  async function load(force: boolean): Promise<void> {
    try {
      publish(await loadProjectMdIndex(o.vault, o.mdPaths(), { force }));
    } catch (e) {
      fail(e);
    }
  }

  async function patch(paths: readonly string[]): Promise<void> {
    if (paths.length === 0) return;
    try {
      const base = current ?? (await loadProjectMdIndex(o.vault, o.mdPaths()));
      const next = await patchProjectMdIndex(base, o.vault, paths);
      if (stopped) return;
      storeProjectMdIndex(o.vault, o.mdPaths(), next);
      publish(next);
    } catch (e) {
      fail(e);
    }
  }

  function flush(): void {
    timer = null;
    const paths = [...collected];
    collected.clear();
    if (stopped) return;
    void (paths.length > PATCH_FALLBACK_THRESHOLD ? load(true) : patch(paths));
  }

  return {
    load,
    fileEvents(paths) {
      for (const p of paths) if (isIndexedMdEvent(p)) collected.add(p.replace(/\\/g, '/'));
      if (collected.size > 0 && timer === null && !stopped) timer = schedule(flush, MD_EVENT_DEBOUNCE_MS);
    },
    membershipChanged: (paths) => patch(paths.filter((p) => !isSessionArchivePath(p))),
    async foreground() {
      if (shouldRefreshOnForeground(now(), lastProjectMdScan(o.vault))) await load(true);
    },
    stop() {
      stopped = true;
      if (timer !== null) cancel(timer);
      timer = null;
      collected.clear();
    },
  };
}

const normalizeQuery = (path: string) => path.replace(/\\/g, '/').replace(/^(\.\/|\/)/, '');

export interface ProjectMdIndexView {
  ready: boolean;
  index: ProjectMdIndex | null;
  crystalMembersFor(projectId: string): string[];
  projectsOfMd(path: string): string[];
  refresh(): void;
}

export function useProjectMdIndex(vaultPath: string | null, options: { enabled: boolean }): ProjectMdIndexView {
  const entries = useVaultManifest((s) => s.entries);
  const [index, setIndex] = useState<ProjectMdIndex | null>(null);
  const [refreshes, setRefreshes] = useState(0);
  const listedPaths = useMemo(() => {
    const listed = vaultPath ? manifestOf(vaultPath, entries) : null;
    return listed ? manifestMarkdownPaths(listed) : null;
  }, [vaultPath, entries]);
  // Without a manifest of this Vault (an empty Vault, or one still opening) the
  // Markdown paths come from one walk of the Vault.
  const [walked, setWalked] = useState<{ vault: string; paths: string[] } | null>(null);
  useEffect(() => {
    if (!options.enabled || !vaultPath || listedPaths !== null) return;
    let live = true;
    void vaultMarkdownPaths(vaultPath).then((paths) => live && setWalked({ vault: vaultPath, paths }));
    return () => {
      live = false;
    };
  }, [options.enabled, vaultPath, listedPaths]);
  const mdPaths = listedPaths ?? (walked && walked.vault === vaultPath ? walked.paths : null);
  const paths = useRef<readonly string[]>([]);
  paths.current = mdPaths ?? [];
  const keeper = useRef<MdIndexKeeper | null>(null);
  const active = options.enabled && !!vaultPath && mdPaths !== null;

  useEffect(() => {
    if (!active || !vaultPath) {
      setIndex(null);
      return;
    }
    const k = createMdIndexKeeper({ vault: vaultPath, mdPaths: () => paths.current, publish: setIndex });
    keeper.current = k;
    const offBus = vaultEventBus.subscribe({ id: `project-md-index:${Math.random().toString(36).slice(2)}`, match: isIndexedMdEvent, onEvent: (p) => k.fileEvents(p) });
    const offMembers = onProjectMembershipChanged((p) => void k.membershipChanged(p));
    const front = () => void k.foreground();
    const visible = () => document.visibilityState === 'visible' && front();
    window.addEventListener('focus', front);
    document.addEventListener('visibilitychange', visible);
    return () => {
      k.stop();
      if (keeper.current === k) keeper.current = null;
      offBus();
      offMembers();
      window.removeEventListener('focus', front);
      document.removeEventListener('visibilitychange', visible);
    };
  }, [active, vaultPath]);

  // A changed manifest loads again (answered from the shared snapshot when its
  // Markdown paths are the same); a refresh rebuilds.
  const lastRefresh = useRef(refreshes);
  useEffect(() => {
    const k = keeper.current;
    if (!k) return;
    const force = lastRefresh.current !== refreshes;
    lastRefresh.current = refreshes;
    void k.load(force);
  }, [active, vaultPath, mdPaths, refreshes]);

  const crystalMembersFor = useCallback((id: string) => index?.get(id) ?? [], [index]);
  const projectsOfMd = useCallback(
    (path: string) => {
      const rel = normalizeQuery(path);
      const out: string[] = [];
      for (const [id, list] of index ?? []) if (list.includes(rel)) out.push(id);
      return out;
    },
    [index],
  );
  const refresh = useCallback(() => setRefreshes((n) => n + 1), []);
  return { ready: index !== null, index, crystalMembersFor, projectsOfMd, refresh };
}
