// The Dodi registry of one window: the merged runs of the open Vault, refreshed from
// the local records and from the cloud's task list (one cloud request at a time,
// superseded results dropped by generation; a read of the Vault's records that
// ends after a later one gives way to it), polled every 5 s while anything is
// alive and every 20 s otherwise, only while the window is visible.
import { useEffect, useMemo, useSyncExternalStore } from 'react';
import { errorText } from '../../../base/async';
import type { CloudSettings } from '../../../platform/cloud';
import { FLOW_PRESENTATION_CHANGED, listFlowPresentationRecords, listPendingRuns, type FlowPresentationRecord, type PendingRun } from './records';
import { isFlowRunAlive, mergeVaultScopedFlowRuns, summarizeFlowRuns, type DodiRun } from './merge';
import { cancelFlowTaskRun, listFlowTaskRuns, type FlowTaskItem } from './tasks';

export const LIVE_POLL_MS = 5_000;
export const QUIET_POLL_MS = 20_000;

export interface FlowRegistryState {
  runs: DodiRun[];
  alive: DodiRun[];
  settled: DodiRun[];
  summary: { alive: number; waiting: number; settled: number };
  isLoading: boolean;
  isRefreshing: boolean;
  error: string | null;
  lastUpdatedAt: number | null;
  hasOlder: boolean;
}

const EMPTY: FlowRegistryState = {
  runs: [],
  alive: [],
  settled: [],
  summary: { alive: 0, waiting: 0, settled: 0 },
  isLoading: true,
  isRefreshing: false,
  error: null,
  lastUpdatedAt: null,
  hasOlder: false,
};

export interface FlowRegistrySources {
  listPage: typeof listFlowTaskRuns;
  cancel: typeof cancelFlowTaskRun;
  now: () => number;
  // The Vault's pending runs and run records.
  readLocal?: (vaultRoot: string) => Promise<[PendingRun[], FlowPresentationRecord[]]>;
}

const readLocalRecords = (vaultRoot: string): Promise<[PendingRun[], FlowPresentationRecord[]]> =>
  Promise.all([listPendingRuns(vaultRoot), listFlowPresentationRecords(vaultRoot)]);

export class FlowTaskRegistry {
  private state: FlowRegistryState = EMPTY;
  private readonly listeners = new Set<() => void>();
  private cloudItems: FlowTaskItem[] = [];
  private cursor: string | null = null;
  private generation = 0;
  private inFlight: AbortController | null = null;
  private cloudQueued = false;
  // Reads of the Vault's records are numbered as they start; a read that ends after
  // a later one merges the later one's records, so the runs never go back in time.
  private localReads = 0;
  private newestLocal: { read: number; pending: PendingRun[]; records: FlowPresentationRecord[] } | null = null;

  constructor(
    private settings: CloudSettings,
    private vaultRoot: string,
    private readonly sources: FlowRegistrySources = { listPage: listFlowTaskRuns, cancel: cancelFlowTaskRun, now: Date.now },
  ) {}

  getState = (): FlowRegistryState => this.state;

  subscribe = (cb: () => void): (() => void) => {
    this.listeners.add(cb);
    return () => this.listeners.delete(cb);
  };

  private set(patch: Partial<FlowRegistryState>): void {
    this.state = { ...this.state, ...patch };
    for (const l of this.listeners) l();
  }

  private async mergeLocal(): Promise<Partial<FlowRegistryState>> {
    const read = ++this.localReads;
    const gen = this.generation;
    let [pending, records] = await (this.sources.readLocal ?? readLocalRecords)(this.vaultRoot);
    if (gen === this.generation) {
      if (!this.newestLocal || read > this.newestLocal.read) this.newestLocal = { read, pending, records };
      ({ pending, records } = this.newestLocal);
    }
    const runs = mergeVaultScopedFlowRuns(this.cloudItems, pending, records, this.sources.now());
    return {
      runs,
      alive: runs.filter(isFlowRunAlive),
      settled: runs.filter((r) => !isFlowRunAlive(r)),
      summary: summarizeFlowRuns(runs),
    };
  }

  // Settings or Vault changed: start over.
  reset(settings: CloudSettings, vaultRoot: string): void {
    this.settings = settings;
    this.vaultRoot = vaultRoot;
    this.generation++;
    this.inFlight?.abort();
    this.inFlight = null;
    this.cloudQueued = false;
    this.cloudItems = [];
    this.cursor = null;
    this.newestLocal = null;
    this.state = EMPTY;
    for (const l of this.listeners) l();
    void this.refresh();
  }

  async refresh(): Promise<void> {
    // Without a key the cloud's side merges the Vault's records itself: they are read once.
    if (!this.settings.apiKey) return this.refreshCloud();
    await Promise.all([this.refreshLocal(), this.refreshCloud()]);
  }

  async refreshLocal(): Promise<void> {
    const gen = this.generation;
    const merged = await this.mergeLocal();
    if (gen === this.generation) this.set(merged);
  }

  async refreshCloud(): Promise<void> {
    if (!this.settings.apiKey) {
      this.cloudItems = [];
      this.cursor = null;
      const gen = this.generation;
      const merged = await this.mergeLocal();
      if (gen === this.generation) this.set({ ...merged, isLoading: false, error: null, hasOlder: false });
      return;
    }
    if (this.inFlight) {
      this.cloudQueued = true;
      return;
    }
    const gen = this.generation;
    const controller = new AbortController();
    this.inFlight = controller;
    this.set({ isRefreshing: true });
    try {
      const page = await this.sources.listPage(this.settings, { limit: 100, signal: controller.signal });
      if (gen !== this.generation || controller.signal.aborted) return;
      this.cloudItems = page.items;
      this.cursor = page.next_cursor;
      const merged = await this.mergeLocal();
      if (gen !== this.generation) return;
      this.set({ ...merged, lastUpdatedAt: this.sources.now(), error: null, hasOlder: this.cursor !== null });
    } catch (e) {
      if (gen === this.generation && !controller.signal.aborted) this.set({ error: errorText(e) });
    } finally {
      if (this.inFlight === controller) this.inFlight = null;
      if (gen === this.generation) this.set({ isLoading: false, isRefreshing: false });
      if (this.cloudQueued && gen === this.generation) {
        this.cloudQueued = false;
        void this.refreshCloud();
      }
    }
  }

  async loadOlder(): Promise<void> {
    if (!this.cursor || this.inFlight || !this.settings.apiKey) return;
    const gen = this.generation;
    const controller = new AbortController();
    this.inFlight = controller;
    this.set({ isRefreshing: true });
    try {
      const page = await this.sources.listPage(this.settings, { limit: 100, cursor: this.cursor, signal: controller.signal });
      if (gen !== this.generation || controller.signal.aborted) return;
      const byId = new Map(this.cloudItems.map((i) => [i.run_id, i]));
      for (const i of page.items) byId.set(i.run_id, i);
      this.cloudItems = [...byId.values()];
      this.cursor = page.next_cursor;
      const merged = await this.mergeLocal();
      if (gen === this.generation) this.set({ ...merged, error: null, hasOlder: this.cursor !== null });
    } catch (e) {
      if (gen === this.generation && !controller.signal.aborted) this.set({ error: errorText(e) });
    } finally {
      if (this.inFlight === controller) this.inFlight = null;
      if (gen === this.generation) this.set({ isRefreshing: false });
    }
  }

  canCancel(run: DodiRun): boolean {
    return run.capability_name === 'conduit.context.index' && run.run_id.startsWith('task:');
  }

  async cancelRun(run: DodiRun): Promise<void> {
    if (!this.canCancel(run)) return;
    await this.sources.cancel(this.settings, run);
    await this.refreshCloud();
  }

  dispose(): void {
    this.generation++;
    this.inFlight?.abort();
    this.inFlight = null;
  }
}

// The registry as a hook: one registry per mounted panel, reset when the settings
// (address, key) or the Vault change, polled while the document is visible.
export function useFlowTaskRegistry(settings: CloudSettings, vaultRoot: string): { registry: FlowTaskRegistry; state: FlowRegistryState } {
  const registry = useMemo(() => new FlowTaskRegistry(settings, vaultRoot), []); // eslint-disable-line react-hooks/exhaustive-deps
  const state = useSyncExternalStore(registry.subscribe, registry.getState);

  useEffect(() => {
    registry.reset(settings, vaultRoot);
  }, [registry, settings.serverUrl, settings.apiKey, vaultRoot]); // eslint-disable-line react-hooks/exhaustive-deps

  useEffect(() => () => registry.dispose(), [registry]);

  useEffect(() => {
    const onChanged = (e: Event) => {
      const d = (e as CustomEvent<{ vaultPath?: string }>).detail;
      if (d?.vaultPath === vaultRoot) void registry.refresh();
    };
    const onVisible = () => {
      if (document.visibilityState === 'visible') void registry.refreshCloud();
    };
    const onOnline = () => void registry.refreshCloud();
    window.addEventListener(FLOW_PRESENTATION_CHANGED, onChanged);
    document.addEventListener('visibilitychange', onVisible);
    window.addEventListener('online', onOnline);
    return () => {
      window.removeEventListener(FLOW_PRESENTATION_CHANGED, onChanged);
      document.removeEventListener('visibilitychange', onVisible);
      window.removeEventListener('online', onOnline);
    };
  }, [registry, vaultRoot]);

  const anyAlive = state.summary.alive > 0;
  useEffect(() => {
    const timer = window.setInterval(() => {
      if (document.visibilityState === 'visible') void registry.refresh();
    }, anyAlive ? LIVE_POLL_MS : QUIET_POLL_MS);
    return () => window.clearInterval(timer);
  }, [registry, anyAlive]);

  return { registry, state };
}
