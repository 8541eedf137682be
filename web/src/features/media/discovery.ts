// The runtime's discovery: leases held by open library surfaces, snapshot and
// scan requests (one at a time; later requests join), the watcher with its
// coalesced reconciliation into catalogue deltas, and recall over the library.
import { loadEngine } from '../../workbench';
import { useIndexDrive } from '../../workbench/index-drive';
import {
  FacetCatalogProjection,
  FacetCatalogService,
  catalogEntryFor,
  commitFacetCatalogDelta,
  isCancellation,
  MAX_COALESCED_WATCHER_CHANGES,
  newDiscoveredAsset,
  observationReusable,
  splitDeltaOperations,
  vaultTraversal,
  watchMedia,
  type CatalogDelta,
  type DeltaOperation,
  type FacetTraversalPort,
  type WatchChange,
} from './catalog';
import { facetMimeType, isFacetDiscoveryExcludedPath, nowIso, type FacetAsset } from './records';
import { codeIn, type FacetVaultRepository } from './repository';
import { nativeMessage, type CatalogEntry, type FacetCatalogIndexPort } from './native';

export type CfpAvailability =
  | { state: 'disabled'; reason: string; recovery: string }
  | { state: 'absent'; reason: string }
  | { state: 'broken'; code: string; message: string }
  | { state: 'healthy'; indexRevision: string };

export interface DiscoveryLease {
  leaseId: string;
  request(mode: 'join' | 'refresh'): Promise<void>;
  release(reason: string): void;
}

export interface CloudAccessLike {
  serverUrl: string;
  apiKey: string;
}

interface ScanFlight {
  generation: number;
  controller: AbortController;
  reason: string;
  cancelAt: number | null;
  promise: Promise<void>;
  kind: 'scan' | 'snapshot';
}

export class FacetDiscovery {
  readonly projection = new FacetCatalogProjection();
  private readonly service: FacetCatalogService;
  private generation = 0;
  private flight: ScanFlight | null = null;
  private snapshotLoaded = false;
  private readonly leases = new Set<string>();
  private leaseCounter = 0;
  private stopWatch: (() => void) | null = null;
  private readonly pending = new Map<string, WatchChange['kind']>();
  private overflow = false;
  private dirty: string | null = null;
  private reconciling: Promise<void> | null = null;
  private reconcileQueued = false;
  private reconcileController = new AbortController();
  private watchCounter = 0;
  private disposed = false;

  constructor(
    private readonly repo: FacetVaultRepository,
    private readonly catalogPort: FacetCatalogIndexPort,
    readonly runtimeEpoch: string,
    private readonly emit: (generation: number, delta: CatalogDelta) => void,
    private readonly hooks: { dropGateways: () => Promise<void> | void; cloud: () => CloudAccessLike; vaultPath: string; watch?: typeof watchMedia; traversal?: FacetTraversalPort },
  ) {
    this.service = new FacetCatalogService(repo, hooks.traversal ?? vaultTraversal(repo), catalogPort, runtimeEpoch);
  }

  private deliver(generation: number, d: CatalogDelta): void {
    if (this.disposed) return;
    if (this.projection.apply(generation, d)) this.emit(generation, d);
  }

  acquireDiscoveryLease(): DiscoveryLease {
    const leaseId = `facet_lease_${++this.leaseCounter}`;
    this.leases.add(leaseId);
    if (this.leases.size === 1 || this.projection.watcherUnavailable) this.startWatcher();
    let released = false;
    return {
      leaseId,
      request: (mode) => this.requestDiscovery(mode),
      release: (reason) => {
        if (released) return;
        released = true;
        this.leases.delete(leaseId);
        if (this.leases.size === 0) {
          // After the current microtask, so a quick hand-over between surfaces keeps the work running.
          queueMicrotask(() => {
            if (this.leases.size === 0) this.stopAll(reason);
          });
        }
      },
    };
  }

  get leaseCount(): number {
    return this.leases.size;
  }

  private stopAll(reason: string): void {
    this.stopWatcher();
    this.reconcileController.abort();
    this.reconcileController = new AbortController();
    if (this.flight) this.abortFlight(reason);
  }

  private abortFlight(reason: string): void {
    const f = this.flight;
    if (!f) return;
    f.reason = reason;
    f.cancelAt = performance.now();
    f.controller.abort();
  }

  private startWatcher(): void {
    if (this.stopWatch) return;
    try {
      this.stopWatch = (this.hooks.watch ?? watchMedia)(this.repo, (c) => this.onWatchChanges(c), (id) => void this.repo.refreshIndexedAsset(id));
      if (this.projection.watcherUnavailable) {
        this.projection.watcherUnavailable = false;
        if (this.projection.lastFailureCode === 'FACET_CATALOG_WATCH_UNAVAILABLE') this.projection.lastFailureCode = null;
        this.emit(this.generation, { type: 'progress', discoveredCount: this.projection.discovered, bufferedCount: 0, skippedCount: this.projection.skipped, failureCount: this.projection.failed });
      }
    } catch {
      this.projection.watcherUnavailable = true;
      this.deliver(this.generation, { type: 'failure', code: 'FACET_CATALOG_WATCH_UNAVAILABLE' });
    }
  }

  private stopWatcher(): void {
    this.stopWatch?.();
    this.stopWatch = null;
  }

  async requestDiscovery(mode: 'join' | 'refresh'): Promise<void> {
    if (this.disposed) return;
    if (mode === 'refresh') {
      this.dirty = null;
      this.overflow = false;
      this.pending.clear();
      if (this.projection.lastFailureCode?.startsWith('FACET_CATALOG_DIRTY') || this.projection.lastFailureCode === 'FACET_CATALOG_DELTA_FAILED') this.projection.lastFailureCode = null;
    }
    const running = this.flight;
    if (running) {
      if (mode === 'join') return running.promise;
      this.abortFlight('replaced');
      await running.promise.catch(() => undefined);
      if (this.flight && this.flight !== running) return this.flight.promise;
      return this.startScan();
    }
    if (mode === 'join') {
      if (!this.snapshotLoaded) return this.hydrate();
      if (this.projection.complete) return;
      return this.startScan();
    }
    await this.hooks.dropGateways();
    await this.repo.revokeVaultAuthority();
    this.stopWatcher();
    if (this.leases.size) this.startWatcher();
    return this.startScan();
  }

  private hydrate(): Promise<void> {
    const generation = ++this.generation;
    this.projection.begin(generation);
    const controller = new AbortController();
    const flight: ScanFlight = { generation, controller, reason: 'cancelled', cancelAt: null, kind: 'snapshot', promise: Promise.resolve() };
    this.flight = flight;
    flight.promise = (async () => {
      let startScan = false;
      try {
        this.deliver(generation, { type: 'scan_started' });
        const r = await this.service.hydrateSnapshot({ generation, signal: controller.signal, onDelta: (d) => this.deliver(generation, d) });
        this.snapshotLoaded = true;
        if (r.complete && r.entryCount > 0) {
          this.deliver(generation, { type: 'identity_complete', discoveredCount: this.projection.assets.size, skippedCount: 0, failureCount: r.failureCount });
        } else {
          startScan = true;
        }
      } catch (e) {
        if (controller.signal.aborted || isCancellation(e)) {
          this.deliver(generation, { type: 'scan_cancelled', reason: flight.reason });
        } else {
          // An unreadable snapshot is rebuilt by a scan.
          this.snapshotLoaded = true;
          startScan = true;
        }
      } finally {
        if (this.flight === flight) this.flight = null;
      }
      if (startScan && !this.disposed && this.leases.size > 0) await this.startScan();
      else this.afterFlight();
    })();
    return flight.promise;
  }

  private startScan(): Promise<void> {
    const generation = ++this.generation;
    this.projection.begin(generation);
    const controller = new AbortController();
    const flight: ScanFlight = { generation, controller, reason: 'cancelled', cancelAt: null, kind: 'scan', promise: Promise.resolve() };
    this.flight = flight;
    flight.promise = this.service
      .scan({
        generation,
        signal: controller.signal,
        onDelta: (d) => this.deliver(generation, d),
        cancellationReason: () => flight.reason,
        cancellationRequestedAt: () => flight.cancelAt,
      })
      .finally(() => {
        this.snapshotLoaded = true;
        if (this.flight === flight) this.flight = null;
        this.afterFlight();
      });
    return flight.promise;
  }

  private afterFlight(): void {
    if (this.reconcileQueued || this.pending.size || this.overflow) {
      this.reconcileQueued = false;
      this.scheduleReconcile();
    }
  }

  // ---- watcher reconciliation ----

  onWatchChanges(changes: WatchChange[]): void {
    for (const c of changes) {
      if (!this.pending.has(c.vaultRelativePath) && this.pending.size >= MAX_COALESCED_WATCHER_CHANGES) {
        this.overflow = true;
        continue;
      }
      this.pending.set(c.vaultRelativePath, c.kind);
    }
    this.scheduleReconcile();
  }

  private scheduleReconcile(): void {
    if (this.flight || this.reconciling) {
      this.reconcileQueued = true;
      return;
    }
    queueMicrotask(() => {
      if (this.flight || this.reconciling) {
        this.reconcileQueued = true;
        return;
      }
      this.reconciling = this.reconcile().finally(() => {
        this.reconciling = null;
        if (this.reconcileQueued || (this.pending.size && !this.dirty)) {
          this.reconcileQueued = false;
          this.scheduleReconcile();
        }
      });
    });
  }

  get reconciliation(): Promise<void> | null {
    return this.reconciling;
  }

  private latch(code: string): void {
    this.dirty = code;
    this.deliver(this.generation, { type: 'failure', code });
  }

  private async reconcile(): Promise<void> {
    if (this.dirty || this.disposed) {
      this.pending.clear();
      return;
    }
    if (this.overflow) {
      this.overflow = false;
      this.pending.clear();
      this.latch('FACET_CATALOG_DIRTY_OVERFLOW');
      return;
    }
    if (this.pending.size === 0) return;
    const changes = [...this.pending.entries()].map(([vaultRelativePath, kind]) => ({ vaultRelativePath, kind })).sort((a, b) => (a.vaultRelativePath < b.vaultRelativePath ? -1 : 1));
    this.pending.clear();
    const signal = this.reconcileController.signal;
    let authority: string;
    try {
      authority = await this.repo.vaultAuthoritySession(signal);
    } catch {
      this.latch('FACET_CATALOG_RECONCILE_AUTHORITY_FAILED');
      return;
    }
    const ops: DeltaOperation[] = [];
    const added: FacetAsset[] = [];
    const addedEntries: CatalogEntry[] = [];
    const removed: string[] = [];
    const p = this.projection;
    // Arrivals first, so a renamed file takes its Asset along before its old path is let go.
    const media = changes.filter((c) => facetMimeType(c.vaultRelativePath) && !isFacetDiscoveryExcludedPath(c.vaultRelativePath));
    for (const c of media.filter((c) => c.kind !== 'remove')) {
      if (signal.aborted) return;
      const path = c.vaultRelativePath;
      const mime = facetMimeType(path)!;
      try {
        const obs = await this.repo.observe(path, signal);
        const entry = p.entryByLocation.get(path);
        if (entry && observationReusable(entry.observation, obs)) continue;
        const requestId = `facetwatch_${this.runtimeEpoch}_${++this.watchCounter}_${Date.now()}`.replace(/[^A-Za-z0-9_-]/g, '').slice(0, 150);
        const hash = await this.repo.sha256FileCancellable({ vaultRelativePath: path, requestId, expectedObservation: obs, signal });
        const fingerprint = `sha256:${hash.sha256}`;
        const atId = p.idAt(path);
        // The projection, else the repository's own index (an Asset this program just wrote there).
        const at = (atId ? p.assets.get(atId) : undefined) ?? (await this.repo.indexedAssetAtPath(path)) ?? undefined;
        let asset: FacetAsset;
        if (at) {
          asset = at.content.fingerprint === fingerprint && at.content.byte_length === hash.byteLength
            ? at
            : await this.repo.writeAsset({
              ...at,
              content: { ...at.content, fingerprint, byte_length: hash.byteLength, mime_type: mime },
              location: { ...at.location, vault_relative_path: path, status: 'available', observed_at: nowIso() },
              updated_at: nowIso(),
            });
        } else {
          const twin = [...p.assets.values()].find((a) => a.content.fingerprint === fingerprint && a.origin !== 'generated');
          asset = await this.repo.writeAsset(
            twin
              ? { ...twin, location: { ...twin.location, vault_relative_path: path, status: 'available', observed_at: nowIso() }, updated_at: nowIso() }
              : newDiscoveredAsset(path, mime, fingerprint, hash.byteLength),
          );
        }
        const e = catalogEntryFor(asset, hash.observationAfter ?? obs);
        ops.push({ kind: 'upsert', entry: e });
        added.push(asset);
        addedEntries.push(e);
      } catch (e) {
        if (signal.aborted) return;
        const m = nativeMessage(e);
        const code = /permission|denied|EACCES|EPERM/i.test(m) ? 'FACET_CATALOG_PERMISSION_DENIED' : /SOURCE_CHANGED/.test(m) ? 'FACET_MEDIA_SOURCE_CHANGED' : 'FACET_CATALOG_RECONCILE_FAILED';
        this.deliver(this.generation, { type: 'failure', code });
      }
    }
    for (const c of media.filter((c) => c.kind === 'remove')) {
      const id = p.idAt(c.vaultRelativePath);
      const movedHere = added.some((a) => a.asset_id === id);
      if (id && !movedHere && !ops.some((o) => o.kind === 'tombstone' && o.key === id)) {
        ops.push({ kind: 'tombstone', key: id });
        removed.push(id);
      }
    }
    if (ops.length) {
      try {
        for (const chunk of splitDeltaOperations(ops)) {
          await commitFacetCatalogDelta(this.catalogPort, { vaultAuthoritySessionId: authority, runtimeEpoch: this.runtimeEpoch, operations: chunk });
        }
      } catch (e) {
        this.latch(codeIn(nativeMessage(e), ['FACET_CATALOG_OPERATION_TOO_LARGE'], 'FACET_CATALOG_DELTA_FAILED'));
      }
    }
    if (added.length) this.deliver(this.generation, { type: 'assets_added', assets: added, entries: addedEntries });
    if (removed.length) this.deliver(this.generation, { type: 'assets_removed', assetIds: removed });
  }

  // ---- recall ----

  cfpAvailability(): CfpAvailability {
    const cloud = this.hooks.cloud();
    if (!cloud.apiKey.trim()) return { state: 'disabled', reason: 'Semantic recall requires an API key.', recovery: 'Configure an API key in Settings.' };
    const drive = useIndexDrive.getState();
    const ft = drive.indexes.fulltext;
    if (drive.searchIndexReadyVault !== this.hooks.vaultPath && ft.phase !== 'ready') {
      if (ft.phase === 'failed') return { state: 'broken', code: 'CFP_SEARCH_ERROR', message: ft.error ?? 'The search index failed.' };
      return { state: 'absent', reason: 'The current Vault search index is not ready.' };
    }
    if (ft.phase === 'failed') return { state: 'broken', code: 'CFP_SEARCH_ERROR', message: ft.error ?? 'The search index failed.' };
    return { state: 'healthy', indexRevision: this.hooks.vaultPath };
  }

  async recallAssets(query: string): Promise<{ availability: CfpAvailability; assets: FacetAsset[] }> {
    const availability = this.cfpAvailability();
    if (availability.state !== 'healthy') return { availability, assets: [] };
    try {
      const response = await (await loadEngine('retrieval')).SearchService.recall(
        this.hooks.cloud(),
        { protocol_version: 'cfp/0.1', query, profiles: ['default_search'], limit: 100 },
        this.hooks.vaultPath,
      );
      const hits = (response.groups ?? []).flatMap((g) => g.hits ?? []);
      const seen = new Set<string>();
      const assets: FacetAsset[] = [];
      for (const hit of hits) {
        const rel = relativeTo(this.hooks.vaultPath, hit.file_path);
        const mime = rel ? facetMimeType(rel) : null;
        if (!rel || !mime || isFacetDiscoveryExcludedPath(rel)) continue;
        try {
          const { asset } = await this.repo.discover({ vaultRelativePath: rel, mimeType: mime });
          if (seen.has(asset.asset_id)) continue;
          seen.add(asset.asset_id);
          assets.push(asset);
        } catch {
          /* an unresolvable hit is skipped */
        }
      }
      return { availability, assets };
    } catch (e) {
      const name = e instanceof Error && e.name && e.name !== 'Error' ? e.name : 'CFP_RECALL_FAILED';
      return { availability: { state: 'broken', code: name, message: nativeMessage(e) }, assets: [] };
    }
  }

  async dispose(reason: string): Promise<void> {
    this.stopAll(reason);
    const f = this.flight;
    this.disposed = true;
    await f?.promise.catch(() => undefined);
    await this.reconciling?.catch(() => undefined);
  }

  get flightPromise(): Promise<void> | null {
    return this.flight?.promise ?? null;
  }
}

function relativeTo(vault: string, path: string): string | null {
  const v = vault.replace(/\\/g, '/').replace(/\/+$/, '');
  const p = path.replace(/\\/g, '/');
  if (p.startsWith(`${v}/`)) return p.slice(v.length + 1);
  if (p.startsWith('/') || /^[A-Za-z]:\//.test(p)) return null;
  return p;
}
