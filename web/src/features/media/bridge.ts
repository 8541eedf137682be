// `FacetRuntimeBridge`: derives one immutable snapshot for the Vorir views from
// the runtime and a history of routes, and turns the views' commands into
// runtime calls. Views never touch files or native commands.
import { engine } from '../../workbench';
import type { CfpAvailability, DiscoveryLease } from './discovery';
import { FIRST_SCREEN_ASSETS, libraryErrorFor, type LibraryError, type LibraryState } from './catalog';
import { nativeMessage } from './native';
import { isReferenceMime, RUN_STATUSES, type FacetAsset, type FacetErrorEnvelope, type FacetRun, type FacetTransaction, type RunStatus, type TransactionPhase } from './records';
import { FacetError, codeIn } from './repository';
import { FacetOperationError, normalizeFacetError } from './runs';
import type { CreateEntry, FacetRuntime, RuntimeEvent } from './runtime';
import type { ThumbnailPort, VideoPort } from './thumbnails';

export const FACET_RUNTIME_CONTRACT_REVISION = 5;

export type BackTarget = { surface: 'library' | 'viewer' | 'none'; anchor: string | null; assetId: string | null };
export type Route =
  | { name: 'library'; anchor: string | null }
  | { name: 'viewer'; assetId: string; presentation: 'quick' | 'full'; back: BackTarget }
  | { name: 'create'; entry: CreateEntry }
  | { name: 'running' | 'result'; runId: string; entry: CreateEntry };

export interface AssetView {
  assetId: string;
  title: string;
  mediaType: 'image' | 'video';
  origin: string;
  mimeType: string;
  byteLength: number;
  width: number | null;
  height: number | null;
  durationSeconds: number | null;
  location: string;
  vaultRelativePath: string | null;
  sourceUrl: null;
  thumbnailPort: ThumbnailPort | null;
  viewerVideoPort: VideoPort | null;
  producedByRunId: string | null;
}

export type CreatePhase =
  | 'editing' | 'reference_importing' | 'reference_hashing' | 'reference_deduplicated' | 'reference_ready' | 'reference_picker_cancelled'
  | 'reference_invalid' | 'reference_import_failed' | 'capability_checking' | 'external_confirmation' | 'submitting';
export const CREATE_PHASES: CreatePhase[] = ['editing', 'reference_importing', 'reference_hashing', 'reference_deduplicated', 'reference_ready', 'reference_picker_cancelled', 'reference_invalid', 'reference_import_failed', 'capability_checking', 'external_confirmation', 'submitting'];

export interface CreateReference {
  assetId: string;
  title: string;
  mimeType: string;
  fingerprint: string;
  byteLength: number;
}

export type LibraryView = {
  kind: 'library';
  state: LibraryState;
  assets: AssetView[];
  selectedAssetId: string | null;
  cfp: CfpAvailability['state'];
  cfpDetail: CfpAvailability;
  recall: { query: string; assetIds: string[]; stale: boolean } | null;
  actionError: string | null;
  importError: FacetErrorEnvelope | null;
  revision: number;
  anchor: string | null;
};
export type ViewerView = {
  kind: 'viewer';
  asset: AssetView | null;
  state: 'loading' | 'ready' | 'unsupported' | 'missing' | 'offline' | 'permission_denied' | 'corrupt';
  locator: 'available' | 'unavailable';
  presentation: 'quick' | 'full';
  preview: 'transient' | 'pinned';
  back: BackTarget;
  lineageRun: { runId: string; status: RunStatus } | null;
  referenceAllowed: boolean;
  actionError: string | null;
};
export type CreateView = {
  kind: 'create';
  entry: CreateEntry;
  phase: CreatePhase;
  prompt: string;
  reference: CreateReference | null;
  capability: { available: true } | { available: false; reason: string };
  validationError: FacetErrorEnvelope | null;
  canSubmit: boolean;
};
export type RunView = {
  kind: 'run';
  runId: string;
  taskStatus: 'pending' | 'running' | 'cancelled' | 'failed' | 'done' | null;
  runStatus: RunStatus | null;
  transactionPhase: TransactionPhase | null;
  presentation: RunStatus | null;
  previewAsset: AssetView | null;
  orphanDisposition: { disposition: 'quarantined'; code: string; boundary: string; taskId: string | null } | null;
  entry: CreateEntry;
  error: FacetErrorEnvelope | null;
  actionError: string | null;
};
export type View = LibraryView | ViewerView | CreateView | RunView;

export interface Snapshot {
  contractRevision: number;
  vaultEpoch: number;
  shell: 'desktop';
  route: Route;
  view: View;
  lifecycleError: { source: 'boot' | 'foreground'; error: FacetErrorEnvelope; occurredAt: string } | null;
}

export type Command =
  | { type: 'discover'; refresh: boolean }
  | { type: 'import'; source: 'desktop_picker'; requestId: string; target: 'library' | 'create_reference' }
  | { type: 'recall'; query: string }
  | { type: 'clear_recall' }
  | { type: 'select'; assetId: string | null }
  | { type: 'prompt'; prompt: string }
  | { type: 'submit'; entry: CreateEntry; prompt: string; locale: string }
  | { type: 'cancel' }
  | { type: 'resume'; runId: string }
  | { type: 'retry'; runId: string; nonce: string }
  | { type: 'reveal' }
  | { type: 'export'; assetId: string }
  | { type: 'navigate'; intent: Intent };

export type Intent =
  | { type: 'open_library'; anchor: string | null }
  | { type: 'open_asset'; assetId: string; presentation: 'quick' | 'full'; back: BackTarget }
  | { type: 'open_create'; entry: CreateEntry }
  | { type: 'open_create_from_asset'; assetId: string; anchor: string | null }
  | { type: 'open_running' | 'open_result'; runId: string }
  | { type: 'back' }
  | { type: 'close' }
  | { type: 'pin_preview'; assetId: string };

// One view model per Asset record and port (records are replaced, never changed in place),
// so a library of thousands is not rebuilt for every catalogue delta.
const views = new WeakMap<FacetAsset, { thumbs: ThumbnailPort | null; video: VideoPort | null; view: AssetView }>();

export function assetView(a: FacetAsset, runtime: FacetRuntime | null): AssetView {
  const live = runtime && !runtime.isDisposed;
  const thumbs = live ? runtime.libraryThumbnailPort : null;
  const video = live && a.media_type === 'video' ? runtime.viewerVideoPort : null;
  const cached = views.get(a);
  if (cached && cached.thumbs === thumbs && cached.video === video) return cached.view;
  const view = makeAssetView(a, thumbs, video);
  views.set(a, { thumbs, video, view });
  return view;
}

function makeAssetView(a: FacetAsset, thumbs: ThumbnailPort | null, video: VideoPort | null): AssetView {
  const path = a.location.vault_relative_path;
  const available = a.location.status === 'available';
  return {
    assetId: a.asset_id,
    title: path.split('/').pop() || a.asset_id,
    mediaType: a.media_type,
    origin: a.origin,
    mimeType: a.content.mime_type,
    byteLength: a.content.byte_length,
    width: a.technical.width,
    height: a.technical.height,
    durationSeconds: typeof a.technical.duration_seconds === 'number' && Number.isFinite(a.technical.duration_seconds) ? a.technical.duration_seconds : null,
    location: a.location.status,
    vaultRelativePath: available ? path : null,
    sourceUrl: null,
    thumbnailPort: thumbs,
    viewerVideoPort: video,
    producedByRunId: a.lineage.produced_by_run_id,
  };
}

const ROUTES = ['library', 'viewer', 'create', 'running', 'result'];
const LIBRARY_STATES = ['discovering', 'ready', 'empty', 'degraded'];
const CFP_STATES = ['absent', 'disabled', 'healthy', 'broken'];
const VIEWER_STATES = ['loading', 'ready', 'unsupported', 'missing', 'offline', 'permission_denied', 'corrupt'];

export function validateDesktopSnapshot(s: Snapshot): { code: string; message: string } | null {
  const bad = (what: string, message = `The ${what.replace(/_/g, ' ')} is outside the view contract.`) => ({ code: what.startsWith('FACET_') ? what : `FACET_UNSUPPORTED_STATE:${what}`, message });
  if (s.contractRevision !== FACET_RUNTIME_CONTRACT_REVISION) return bad('contract_revision');
  if (s.shell !== 'desktop') return bad('shell');
  if (!ROUTES.includes(s.route.name)) return bad('desktop_route');
  const viewFor: Record<string, View['kind']> = { library: 'library', viewer: 'viewer', create: 'create', running: 'run', result: 'run' };
  if (viewFor[s.route.name] !== s.view.kind) return bad('route_view_mismatch');
  if (s.lifecycleError && s.lifecycleError.source !== 'boot' && s.lifecycleError.source !== 'foreground') return bad('lifecycle_error_source');
  const v = s.view;
  if (v.kind === 'library') {
    if (!LIBRARY_STATES.includes(v.state.kind)) return bad('library_state');
    if (!CFP_STATES.includes(v.cfp)) return bad('cfp_state');
  } else if (v.kind === 'viewer') {
    if (!VIEWER_STATES.includes(v.state)) return bad('viewer_state');
    if (v.state === 'ready' && v.asset && v.asset.location === 'available' && !v.asset.sourceUrl && !v.asset.thumbnailPort && !v.asset.viewerVideoPort) {
      return { code: 'FACET_MEDIA_SOURCE_MISSING', message: 'The viewer has no media source.' };
    }
  } else if (v.kind === 'create') {
    if (!CREATE_PHASES.includes(v.phase)) return bad('create_phase');
  } else {
    if (v.presentation !== null && !RUN_STATUSES.includes(v.presentation)) return bad('run_presentation');
    if (v.presentation === 'committed' && !v.previewAsset) return bad('committed_preview_missing');
    if (v.orphanDisposition) {
      if (v.orphanDisposition.disposition !== 'quarantined') return bad('orphan_disposition');
      if (v.runStatus !== 'cancelled') return bad('quarantine_without_cancelled_run');
      if (v.previewAsset) return bad('quarantine_with_preview');
    }
  }
  return null;
}

const taskStatusOf = (s: RunStatus | null): RunView['taskStatus'] =>
  s === 'queued' ? 'pending' : s === 'running' || s === 'cancel_requested' ? 'running' : s === 'cancelled' ? 'cancelled' : s === 'failed' ? 'failed' : s === 'result_ready' || s === 'persisting' || s === 'committed' ? 'done' : null;

const codeOf = (e: unknown) => (e instanceof FacetOperationError ? e.envelope : e instanceof FacetError ? { code: e.code, message: e.message, stage: 'authorize', retryable: false } : normalizeFacetError(e, 'submit', 'FACET_ACTION_REFUSED'));

export class FacetRuntimeBridge {
  private snapshot: Snapshot;
  private readonly listeners = new Set<() => void>();
  private history: Route[] = [];
  private route: Route = { name: 'library', anchor: null };
  private lease: DiscoveryLease | null = null;
  private off: (() => void) | null = null;
  private selected: string | null = null;
  private recall: LibraryView['recall'] = null;
  private cfp: CfpAvailability;
  private libraryAction: string | null = null;
  private importError: FacetErrorEnvelope | null = null;
  private viewerAction: string | null = null;
  private runAction: string | null = null;
  private lifecycleError: Snapshot['lifecycleError'] = null;
  // Why the library could not load (until a new load starts).
  private loadError: LibraryError | null = null;
  private create: { phase: CreatePhase; prompt: string; reference: CreateReference | null; validationError: FacetErrorEnvelope | null } = { phase: 'editing', prompt: '', reference: null, validationError: null };
  private runFacts = new Map<string, { run: FacetRun; tx: FacetTransaction | null }>();
  private runReads = new Map<string, number>();
  private lineage = new Map<string, { runId: string; status: RunStatus }>();
  private disposed = false;

  constructor(readonly runtime: FacetRuntime, private readonly host: { close: () => void; pinPreview?: (assetId: string) => void }) {
    this.cfp = runtime.cfpAvailability();
    this.snapshot = this.build();
  }

  getSnapshot = (): Snapshot => this.snapshot;

  subscribe = (fn: () => void): (() => void) => {
    this.listeners.add(fn);
    return () => this.listeners.delete(fn);
  };

  private publishTimer: ReturnType<typeof setTimeout> | null = null;
  private deltasDrawnAt = -Infinity;

  // Catalogue deltas arrive per file during a scan: they are drawn at most every
  // 80 ms, the first of a quiet spell at once. The spell counts only views drawn
  // for deltas, so the first page of a library shows without waiting behind the
  // empty view drawn as the surface opened; and until a first screen of Assets
  // shows, each delta is drawn as it comes (its tiles' thumbnails are the first
  // asked for).
  private publishSoon(): void {
    if (this.publishTimer) return;
    const shown = this.snapshot.view.kind === 'library' ? this.snapshot.view.assets.length : FIRST_SCREEN_ASSETS;
    const wait = shown < FIRST_SCREEN_ASSETS ? 0 : Math.max(0, this.deltasDrawnAt + 80 - performance.now());
    this.publishTimer = setTimeout(() => {
      this.publishTimer = null;
      this.deltasDrawnAt = performance.now();
      this.publish();
    }, wait);
  }

  private publish(): void {
    if (this.publishTimer) {
      clearTimeout(this.publishTimer);
      this.publishTimer = null;
    }
    if (this.disposed) return;
    this.snapshot = this.build();
    for (const fn of [...this.listeners]) fn();
  }

  initialize(): void {
    this.off = this.runtime.subscribe((e) => this.onEvent(e));
    this.lease = this.runtime.acquireDiscoveryLease();
    void this.lease.request('join').catch((e) => this.loadFailed(e));
    this.cfp = this.runtime.cfpAvailability();
    this.publish();
  }

  // A load that failed shows the library degraded with its error, in one view.
  private loadFailed(e: unknown): void {
    if (this.disposed) return;
    this.loadError = libraryErrorFor(e instanceof FacetError ? e.code : codeIn(nativeMessage(e), ['FACET_'], 'FACET_CATALOG_NATIVE_FAILURE'));
    this.publish();
  }

  dispose(): void {
    this.lease?.release('surface_disposed');
    this.lease = null;
    this.off?.();
    this.disposed = true;
  }

  private onEvent(e: RuntimeEvent): void {
    if (e.epoch !== this.runtime.epoch) return;
    switch (e.type) {
      case 'run':
        void this.showRun(e.run.run_id);
        return;
      case 'catalog': {
        const d = e.delta;
        if (d.type === 'scan_started') this.loadError = null;
        if (d.type === 'assets_removed') {
          if (this.selected && d.assetIds.includes(this.selected)) this.selected = null;
          if (this.recall && this.recall.assetIds.some((id) => d.assetIds.includes(id))) {
            this.recall = { ...this.recall, assetIds: this.recall.assetIds.filter((id) => !d.assetIds.includes(id)), stale: true };
          }
        }
        if (this.route.name === 'library') return this.publishSoon();
        break;
      }
      case 'asset':
        // Sizes learnt from thumbnails arrive one lease at a time while a screen
        // of tiles loads: the library draws them together, like catalogue deltas.
        if (this.route.name === 'library') return this.publishSoon();
        break;
      case 'lifecycle':
        this.lifecycleError = null;
        break;
      case 'error':
        this.lifecycleError = { source: e.source, error: e.error, occurredAt: e.occurredAt };
        break;
      case 'invalidated':
        this.lifecycleError = { source: 'foreground', error: { code: 'FACET_RUNTIME_INVALIDATED', message: 'Runtime invalidated by Vault epoch change', stage: 'lifecycle', retryable: false }, occurredAt: new Date().toISOString() };
        break;
      default:
        break;
    }
    this.publish();
  }

  // Only the latest read per Run is published (reading the Transaction is asynchronous).
  private async showRun(runId: string): Promise<void> {
    const n = (this.runReads.get(runId) ?? 0) + 1;
    this.runReads.set(runId, n);
    const [run, tx] = await Promise.all([this.runtime.repo.readRun(runId).catch(() => null), this.runtime.repo.readTransaction(runId).catch(() => null)]);
    if (this.runReads.get(runId) !== n || !run) return;
    this.runFacts.set(runId, { run, tx });
    const r = this.route;
    if ((r.name === 'running' || r.name === 'result') && r.runId === runId) {
      const next = ['committed', 'result_ready', 'persisting'].includes(run.status) ? 'result' : 'running';
      if (next !== r.name) this.route = { ...r, name: next };
    }
    this.publish();
  }

  private libraryView(): LibraryView {
    const p = this.runtime.getCatalogProjection();
    let assets = p.orderedAssets();
    if (this.recall) {
      const set = new Set(this.recall.assetIds);
      assets = this.recall.assetIds.map((id) => p.assets.get(id)).filter((a): a is FacetAsset => !!a && set.has(a.asset_id));
    }
    return {
      kind: 'library',
      state: this.loadError ? { kind: 'degraded', error: this.loadError } : p.state(),
      assets: assets.map((a) => assetView(a, this.runtime)),
      selectedAssetId: this.selected,
      cfp: this.cfp.state,
      cfpDetail: this.cfp,
      recall: this.recall,
      actionError: this.libraryAction,
      importError: this.importError,
      revision: p.revision,
      anchor: this.route.name === 'library' ? this.route.anchor : null,
    };
  }

  private viewerView(r: Extract<Route, { name: 'viewer' }>): ViewerView {
    const a = this.runtime.asset(r.assetId) ?? null;
    const status = a?.location.status ?? 'missing';
    const loading = !a && !this.runtime.getCatalogProjection().complete;
    const state: ViewerView['state'] = loading ? 'loading' : !a ? 'missing' : status === 'available' ? 'ready' : status === 'offline' ? 'offline' : status === 'permission_denied' ? 'permission_denied' : 'missing';
    return {
      kind: 'viewer',
      asset: a ? assetView(a, this.runtime) : null,
      state,
      locator: status === 'available' ? 'available' : 'unavailable',
      presentation: r.presentation,
      preview: r.presentation === 'quick' ? 'transient' : 'pinned',
      back: r.back,
      referenceAllowed: !!a && this.referenceAllowed(a),
      lineageRun: a?.lineage.produced_by_run_id ? (this.lineage.get(a.lineage.produced_by_run_id) ?? { runId: a.lineage.produced_by_run_id, status: 'committed' }) : null,
      actionError: this.viewerAction,
    };
  }

  // An image Vorir may send as a reference: PNG, JPEG or WebP, available, and not in a private folder.
  private referenceAllowed(a: FacetAsset): boolean {
    if (a.media_type !== 'image' || !isReferenceMime(a.content.mime_type) || a.location.status !== 'available') return false;
    const privacy = engine('private-domain');
    const path = a.location.vault_relative_path;
    return !privacy.isSanctumPath(path) && !privacy.isSanctumPath(this.runtime.repo.absolute(path));
  }

  private runView(r: Extract<Route, { name: 'running' | 'result' }>): RunView {
    const facts = this.runFacts.get(r.runId);
    const run = facts?.run ?? null;
    const tx = facts?.tx ?? null;
    let preview: AssetView | null = null;
    if (run && tx) {
      const committedId = run.output.committed_asset_id ?? (['asset_committed', 'run_committed', 'committed'].includes(tx.phase) ? tx.asset_id : null);
      if (committedId && (run.status === 'committed' || tx.phase === 'asset_committed' || tx.phase === 'run_committed')) {
        const a = this.runtime.asset(committedId);
        if (a) preview = assetView(a, this.runtime);
        else if (tx.final_media_path && tx.result_meta) {
          preview = { assetId: committedId, title: tx.final_media_path.split('/').pop()!, mediaType: 'image', origin: 'generated', mimeType: tx.result_meta.mime_type, byteLength: tx.result_meta.byte_length, width: null, height: null, durationSeconds: null, location: 'available', vaultRelativePath: tx.final_media_path, sourceUrl: null, thumbnailPort: null, viewerVideoPort: null, producedByRunId: run.run_id };
        }
      }
    }
    const q = tx?.phase === 'quarantined' ? tx.error : null;
    return {
      kind: 'run',
      runId: r.runId,
      taskStatus: taskStatusOf(run?.status ?? null),
      runStatus: run?.status ?? null,
      transactionPhase: tx?.phase ?? null,
      presentation: run?.status ?? null,
      previewAsset: q ? null : preview,
      orphanDisposition: q ? { disposition: 'quarantined', code: q.code || 'LATE_RESULT_AFTER_CONFIRMED_CANCEL', boundary: (q.boundary as string) || 'unknown', taskId: (q.task_id as string | null) ?? tx?.task_id ?? null } : null,
      entry: r.entry,
      error: run?.error ?? null,
      actionError: this.runAction,
    };
  }

  private createView(r: Extract<Route, { name: 'create' }>): CreateView {
    const capability = this.runtime.capabilityAvailable();
    const editable = !['reference_importing', 'reference_hashing', 'submitting', 'capability_checking', 'external_confirmation'].includes(this.create.phase);
    return {
      kind: 'create',
      entry: r.entry,
      phase: this.create.phase,
      prompt: this.create.prompt,
      reference: this.create.reference,
      capability,
      validationError: this.create.validationError,
      canSubmit: capability.available && editable && this.create.prompt.trim() !== '',
    };
  }

  private build(): Snapshot {
    const r = this.route;
    const view: View = r.name === 'library' ? this.libraryView() : r.name === 'viewer' ? this.viewerView(r) : r.name === 'create' ? this.createView(r) : this.runView(r);
    return { contractRevision: FACET_RUNTIME_CONTRACT_REVISION, vaultEpoch: this.runtime.epoch, shell: 'desktop', route: r, view, lifecycleError: this.lifecycleError };
  }

  // ---- navigation ----

  private push(next: Route): void {
    this.history.push(this.route);
    this.route = next;
    this.libraryAction = this.viewerAction = this.runAction = null;
  }

  private navigate(i: Intent): void {
    switch (i.type) {
      case 'open_library':
        this.push({ name: 'library', anchor: i.anchor });
        break;
      case 'open_asset':
        this.push({ name: 'viewer', assetId: i.assetId, presentation: i.presentation, back: i.back });
        void this.readLineage(i.assetId);
        break;
      case 'open_create':
        this.create = { phase: 'editing', prompt: '', reference: null, validationError: null };
        this.push({ name: 'create', entry: i.entry });
        break;
      case 'open_create_from_asset': {
        const a = this.runtime.asset(i.assetId);
        if (!a || a.media_type !== 'image' || !isReferenceMime(a.content.mime_type)) {
          this.viewerAction = 'UNSUPPORTED_REFERENCE_MIME';
          break;
        }
        if (!this.referenceAllowed(a)) {
          this.viewerAction = 'REFERENCE_PRIVATE';
          break;
        }
        this.create = {
          phase: 'reference_ready',
          prompt: '',
          reference: { assetId: a.asset_id, title: a.location.vault_relative_path.split('/').pop()!, mimeType: a.content.mime_type, fingerprint: a.content.fingerprint, byteLength: a.content.byte_length },
          validationError: null,
        };
        this.push({ name: 'create', entry: { kind: 'asset', assetId: a.asset_id } });
        break;
      }
      case 'open_running':
      case 'open_result':
        this.push({ name: i.type === 'open_running' ? 'running' : 'result', runId: i.runId, entry: this.runtime.entryOf(i.runId) });
        void this.showRun(i.runId);
        break;
      case 'back': {
        const r = this.route;
        if (r.name === 'viewer' && r.back.surface === 'library') {
          this.history = [];
          this.route = { name: 'library', anchor: r.back.anchor ?? `asset:${r.assetId}` };
          break;
        }
        const prev = this.history.pop();
        if (!prev) {
          this.close();
          return;
        }
        this.route = prev;
        if (prev.name === 'running' || prev.name === 'result') void this.showRun(prev.runId);
        break;
      }
      case 'close':
        this.close();
        return;
      case 'pin_preview':
        this.host.pinPreview?.(i.assetId);
        if (this.route.name === 'viewer') this.route = { ...this.route, presentation: 'full' };
        break;
    }
    this.publish();
  }

  private close(): void {
    this.lease?.release('close');
    this.lease = null;
    this.host.close();
  }

  private async readLineage(assetId: string): Promise<void> {
    const a = this.runtime.asset(assetId);
    const runId = a?.lineage.produced_by_run_id;
    if (!runId) return;
    const run = await this.runtime.repo.readRun(runId).catch(() => null);
    if (run) {
      this.lineage.set(runId, { runId, status: run.status });
      this.publish();
    }
  }

  // ---- commands ----

  async dispatch(c: Command): Promise<void> {
    try {
      await this.run(c);
    } catch (e) {
      const env = codeOf(e);
      if (this.route.name === 'library') this.libraryAction = env.code;
      else if (this.route.name === 'viewer') this.viewerAction = env.code;
      else if (this.route.name === 'create') this.create = { ...this.create, phase: 'editing', validationError: env };
      else this.runAction = env.code;
      this.publish();
    }
  }

  private async run(c: Command): Promise<void> {
    switch (c.type) {
      case 'navigate':
        return this.navigate(c.intent);
      case 'discover':
        this.libraryAction = null;
        this.loadError = null;
        this.publish();
        try {
          await this.lease?.request(c.refresh ? 'refresh' : 'join');
        } catch (e) {
          return this.loadFailed(e);
        }
        this.cfp = this.runtime.cfpAvailability();
        return this.publish();
      case 'select':
        this.selected = c.assetId;
        return this.publish();
      case 'recall': {
        const query = c.query.trim();
        if (!query) return;
        const r = await this.runtime.recallAssets(query);
        this.cfp = r.availability;
        this.recall = r.availability.state === 'healthy' ? { query, assetIds: r.assets.map((a) => a.asset_id), stale: false } : null;
        this.runtime.getCatalogProjection().apply(this.runtime.getCatalogProjection().generation, { type: 'assets_added', assets: r.assets, entries: [] });
        return this.publish();
      }
      case 'clear_recall':
        this.recall = null;
        return this.publish();
      case 'prompt':
        this.create = { ...this.create, prompt: c.prompt };
        return this.publish();
      case 'import':
        return this.runImport(c.requestId, c.target);
      case 'submit': {
        if (!this.runtime.capabilityAvailable().available) throw new FacetOperationError({ code: 'FACET_GENERATION_PREFLIGHT_REQUIRED', message: 'FACET_GENERATION_PREFLIGHT_REQUIRED', stage: 'authorize', retryable: false });
        this.create = { ...this.create, phase: 'submitting', validationError: null };
        this.publish();
        let opened = false;
        const open = (runId: string) => {
          if (opened) return;
          opened = true;
          this.create = { ...this.create, phase: 'editing' };
          this.push({ name: 'running', runId, entry: c.entry });
          void this.showRun(runId);
        };
        try {
          const run = await this.runtime.submit({ entry: c.entry, prompt: c.prompt, locale: c.locale, onRunId: open });
          open(run.run_id);
          void this.showRun(run.run_id);
        } catch (e) {
          if (!opened) throw e;
          this.publish();
        }
        return;
      }
      case 'cancel': {
        const r = this.route;
        if (r.name !== 'running' && r.name !== 'result') return;
        await this.runtime.cancel(r.runId);
        return this.showRun(r.runId);
      }
      case 'resume':
        await this.runtime.resume(c.runId).catch(async (e) => {
          await this.showRun(c.runId);
          throw e;
        });
        return this.showRun(c.runId);
      case 'retry': {
        let opened = false;
        await this.runtime.retry(c.runId, c.nonce, 'en', (id) => {
          if (opened) return;
          opened = true;
          this.push({ name: 'running', runId: id, entry: this.runtime.entryOf(c.runId) });
          void this.showRun(id);
        });
        return;
      }
      case 'reveal': {
        const r = this.route;
        if (r.name === 'viewer') await this.runtime.reveal(r.assetId);
        return;
      }
      case 'export':
        await this.runtime.exportAsset(c.assetId);
        return;
    }
  }

  private async runImport(requestId: string, target: 'library' | 'create_reference'): Promise<void> {
    if (target === 'create_reference') {
      this.create = { ...this.create, phase: 'reference_importing', validationError: null };
      this.publish();
    }
    const r = await this.runtime.importMedia({
      requestId,
      target,
      onPhase: (p) => {
        if (target === 'create_reference' && p === 'hashing') {
          this.create = { ...this.create, phase: 'reference_hashing' };
          this.publish();
        }
      },
    });
    const o = r.outcome;
    if (target === 'library') {
      if (o.kind === 'imported' && r.asset) {
        this.importError = null;
        this.push({ name: 'viewer', assetId: r.asset.asset_id, presentation: 'full', back: { surface: 'library', anchor: `asset:${r.asset.asset_id}`, assetId: r.asset.asset_id } });
      } else if (o.kind === 'failed') {
        this.importError = { code: o.code, message: o.message, stage: 'import', retryable: true };
      }
      return this.publish();
    }
    if (o.kind === 'cancelled') this.create = { ...this.create, phase: 'reference_picker_cancelled' };
    else if (o.kind === 'failed') {
      const invalid = ['REFERENCE_TOO_LARGE', 'FACET_IMPORT_INVALID_MEDIA', 'FACET_IMPORT_INVALID_REFERENCE'].includes(o.code);
      this.create = { ...this.create, phase: invalid ? 'reference_invalid' : 'reference_import_failed', validationError: { code: o.code, message: o.message, stage: 'import', retryable: !invalid } };
    } else if (r.asset) {
      const a = r.asset;
      this.create = {
        ...this.create,
        phase: r.deduplicated ? 'reference_deduplicated' : 'reference_ready',
        reference: { assetId: a.asset_id, title: a.location.vault_relative_path.split('/').pop()!, mimeType: a.content.mime_type, fingerprint: a.content.fingerprint, byteLength: a.content.byte_length },
        validationError: null,
      };
      if (this.route.name === 'create') this.route = { ...this.route, entry: { kind: 'asset', assetId: a.asset_id } };
    }
    this.publish();
  }
}
