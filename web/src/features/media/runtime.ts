// The Vorir runtime of one Vault and settings: its repository, discovery and
// catalogue, thumbnail coordinator and viewer video port, generation runs, and
// the events the views follow. One runtime at a time (`acquireFacetShellRuntime`);
// media sessions are suspended (authority revoked, gateways dropped) when the
// last Vorir surface lets go.
import { vaultFiles } from '../../platform/vault';
import { useFoundryStore } from '../../platform/foundry/store';
import { FacetDiscovery, type CfpAvailability, type DiscoveryLease } from './discovery';
import type { CatalogDelta } from './catalog';
import { nativeCatalogPort, nativeFacetPort, nativeMessage, type FacetCatalogIndexPort, type FacetNativePort } from './native';
import { isReferenceMime, type FacetAsset, type FacetErrorEnvelope, type FacetRun } from './records';
import { FacetError, FacetVaultRepository, type ImportOutcome, type ReferenceWire } from './repository';
import {
  FacetCreateService,
  FacetOperationError,
  HttpFacetTaskTransport,
  LocalStorageFacetPendingRunStore,
  decodesInPage,
  envelopeOf,
  normalizeFacetError,
  type FacetTaskTransport,
  type KeyValueStorage,
} from './runs';
import { FacetThumbnailCoordinator, viewerVideoPortFor, type ThumbnailPort, type VideoPort } from './thumbnails';

export type CreateEntry = { kind: 'global' } | { kind: 'asset'; assetId: string };

export type RuntimeEventBody =
  | { type: 'catalog'; generation: number; delta: CatalogDelta }
  | { type: 'run'; run: FacetRun }
  | { type: 'asset'; asset: FacetAsset }
  | { type: 'lifecycle' }
  | { type: 'error'; source: 'boot' | 'foreground'; error: FacetErrorEnvelope; occurredAt: string }
  | { type: 'invalidated' };
export type RuntimeEvent = { epoch: number } & RuntimeEventBody;

export interface RuntimeSettings {
  serverUrl: string;
  apiKey: string;
}

export interface RuntimeOptions {
  vaultPath: string;
  shell: 'desktop';
  settings: RuntimeSettings;
  epoch: number;
  nativePort?: FacetNativePort;
  catalogPort?: FacetCatalogIndexPort;
  transport?: FacetTaskTransport;
  storage?: KeyValueStorage;
}

const authorize = (code: string, status: string) => new FacetOperationError(envelopeOf(code, `${code}:${status}`, 'authorize', false));

export class FacetRuntime {
  readonly epoch: number;
  readonly runtimeEpoch: string;
  readonly repo: FacetVaultRepository;
  readonly discovery: FacetDiscovery;
  readonly create: FacetCreateService;
  private coordinator: FacetThumbnailCoordinator | null = null;
  private video: VideoPort | null = null;
  private readonly listeners = new Set<(e: RuntimeEvent) => void>();
  private readonly runEntries = new Map<string, CreateEntry>();
  private submitting = false;
  private disposed = false;
  private settingsNow: RuntimeSettings;

  constructor(readonly options: RuntimeOptions) {
    this.epoch = options.epoch;
    this.runtimeEpoch = `facet_runtime_epoch_${options.epoch}`;
    this.settingsNow = options.settings;
    this.repo = new FacetVaultRepository(options.vaultPath, options.nativePort ?? nativeFacetPort);
    this.discovery = new FacetDiscovery(this.repo, options.catalogPort ?? nativeCatalogPort, this.runtimeEpoch, (generation, delta) => this.emit({ type: 'catalog', generation, delta }), {
      dropGateways: () => this.dropGateways(),
      cloud: () => this.settingsNow,
      vaultPath: this.repo.vaultRoot,
    });
    this.create = new FacetCreateService({
      repo: this.repo,
      transport: options.transport ?? new HttpFacetTaskTransport(() => this.settingsNow),
      pending: new LocalStorageFacetPendingRunStore(this.repo.vaultRoot, options.storage ?? localStorage),
      writeBytes: async (rel, bytes) => {
        await vaultFiles.writeRaw(this.repo.absolute(rel), bytes, { createParents: true });
      },
      decodes: decodesInPage,
      onRun: (run) => {
        this.emit({ type: 'run', run });
        if (run.status === 'committed' && run.output.committed_asset_id) void this.placeCommitted(run.output.committed_asset_id);
      },
    });
  }

  private live(): void {
    if (this.disposed) throw new FacetError('FACET_RUNTIME_DISPOSED');
  }

  get isDisposed(): boolean {
    return this.disposed;
  }

  subscribe(fn: (e: RuntimeEvent) => void): () => void {
    this.listeners.add(fn);
    return () => this.listeners.delete(fn);
  }

  private emit(e: RuntimeEventBody): void {
    const event = { ...e, epoch: this.epoch } as RuntimeEvent;
    for (const fn of [...this.listeners]) {
      try {
        fn(event);
      } catch (err) {
        console.warn('[Vorir] listener failed:', nativeMessage(err));
      }
    }
  }

  // A committed generation's Asset joins the library at once (the watcher then records its catalogue entry).
  private async placeCommitted(assetId: string): Promise<void> {
    const asset = await this.repo.readAsset(assetId).catch(() => null);
    if (!asset || this.disposed) return;
    const p = this.discovery.projection;
    if (p.apply(p.generation, { type: 'assets_added', assets: [asset], entries: [] })) this.emit({ type: 'asset', asset });
  }

  // ---- catalogue ----

  acquireDiscoveryLease(): DiscoveryLease {
    this.live();
    return this.discovery.acquireDiscoveryLease();
  }

  getCatalogProjection() {
    return this.discovery.projection;
  }

  cfpAvailability(): CfpAvailability {
    return this.discovery.cfpAvailability();
  }

  recallAssets(query: string) {
    this.live();
    return this.discovery.recallAssets(query);
  }

  asset(assetId: string): FacetAsset | undefined {
    return this.discovery.projection.assets.get(assetId);
  }

  // ---- media ----

  get libraryThumbnailPort(): ThumbnailPort {
    this.live();
    if (!this.coordinator) {
      const c = new FacetThumbnailCoordinator(this.repo, this.runtimeEpoch, (id) => this.asset(id), (asset, width, height) => this.learnSize(asset, width, height));
      this.coordinator = c;
      this.repo.onRevoke(() => c.close());
    }
    return this.coordinator;
  }

  get viewerVideoPort(): VideoPort {
    this.live();
    this.video ??= viewerVideoPortFor(this.repo, this.runtimeEpoch, (id) => this.asset(id));
    return this.video;
  }

  private learnSize(asset: FacetAsset, width: number, height: number): void {
    if (asset.technical.width === width && asset.technical.height === height) return;
    const next: FacetAsset = { ...asset, technical: { ...asset.technical, width, height } };
    this.discovery.projection.update(next);
    void this.repo.queueAssetMetadataWrite(next).catch(() => undefined);
    this.emit({ type: 'asset', asset: next });
  }

  private async dropGateways(): Promise<void> {
    const c = this.coordinator;
    this.coordinator = null;
    this.video = null;
    await c?.close();
  }

  async suspendMediaSession(): Promise<void> {
    await this.dropGateways();
    await this.repo.revokeVaultAuthority();
  }

  // ---- actions on Assets ----

  async importMedia(a: { requestId: string; target: 'library' | 'create_reference'; onPhase?: (p: 'picker' | 'copying' | 'hashing') => void }): Promise<{ outcome: ImportOutcome; asset: FacetAsset | null; deduplicated: boolean }> {
    this.live();
    const outcome = await this.repo.importIntoVault({ requestId: a.requestId, target: a.target, onPhase: a.onPhase });
    if (outcome.kind !== 'imported') return { outcome, asset: null, deduplicated: false };
    a.onPhase?.('hashing');
    const { asset, deduplicated } = await this.repo.discover({ vaultRelativePath: outcome.vaultRelativePath, mimeType: outcome.mimeType, origin: 'imported' });
    this.discovery.projection.apply(this.discovery.projection.generation, { type: 'assets_added', assets: [asset], entries: [] });
    this.emit({ type: 'asset', asset });
    return { outcome, asset, deduplicated };
  }

  async reveal(assetId: string): Promise<void> {
    const a = await this.repo.readAsset(assetId);
    if (!a) throw new FacetError('FACET_MEDIA_ASSET_UNAVAILABLE');
    await this.repo.reveal(a);
  }

  async exportAsset(assetId: string): Promise<boolean> {
    const a = await this.repo.readAsset(assetId);
    if (!a) throw new FacetError('FACET_MEDIA_ASSET_UNAVAILABLE');
    return this.repo.exportCopy(a);
  }

  // ---- generation ----

  set settings(s: RuntimeSettings) {
    this.settingsNow = s;
  }

  // The create preflight: the capability manifest the program holds lists "image.generate".
  capabilityAvailable(): { available: true } | { available: false; reason: string } {
    if (!this.settingsNow.apiKey.trim()) return { available: false, reason: 'An API key is required.' };
    const caps = useFoundryStore.getState().manifest.capabilities;
    return caps.some((c) => c.id === 'image.generate') ? { available: true } : { available: false, reason: 'The capability manifest does not list image.generate.' };
  }

  entryOf(runId: string): CreateEntry {
    return this.runEntries.get(runId) ?? { kind: 'global' };
  }

  async referenceFor(entry: CreateEntry): Promise<ReferenceWire | null> {
    return entry.kind === 'asset' ? this.repo.resolveReferenceWire(entry.assetId) : null;
  }

  async submit(a: { entry: CreateEntry; prompt: string; locale: string; nonce?: string | null; onRunId?: (id: string) => void }): Promise<FacetRun> {
    this.live();
    if (this.submitting) throw new FacetOperationError(envelopeOf('FACET_DUPLICATE_SUBMIT_LOCKED', 'FACET_DUPLICATE_SUBMIT_LOCKED', 'submit', false));
    this.submitting = true;
    const off = this.subscribe((e) => {
      if (e.type === 'run' && !this.runEntries.has(e.run.run_id)) {
        this.runEntries.set(e.run.run_id, a.entry);
        a.onRunId?.(e.run.run_id);
      }
    });
    try {
      const reference = await this.referenceFor(a.entry);
      return await this.create.start({ prompt: a.prompt, reference, locale: a.locale, nonce: a.nonce ?? null });
    } finally {
      off();
      this.submitting = false;
    }
  }

  async cancel(runId: string): Promise<FacetRun> {
    this.live();
    const run = await this.repo.readRun(runId);
    if (!run || !['queued', 'running', 'cancel_requested'].includes(run.status)) throw authorize('FACET_CANCEL_NOT_AUTHORIZED', run?.status ?? 'missing');
    return this.create.cancel(runId);
  }

  async resume(runId: string): Promise<FacetRun | null> {
    this.live();
    const run = await this.repo.readRun(runId);
    if (!run || run.status !== 'recovery_required') throw authorize('FACET_RESUME_NOT_AUTHORIZED', run?.status ?? 'missing');
    return this.create.recover(runId);
  }

  async retry(runId: string, nonce: string, locale: string, onRunId?: (id: string) => void): Promise<FacetRun> {
    this.live();
    if (!nonce) throw authorize('FACET_RETRY_NONCE_REQUIRED', 'none');
    const run = await this.repo.readRun(runId);
    if (!run || run.status !== 'failed') throw authorize('FACET_RETRY_NOT_AUTHORIZED', run?.status ?? 'missing');
    const err = run.error;
    if (!err || typeof err.code !== 'string' || typeof err.retryable !== 'boolean') throw authorize('FACET_RETRY_ERROR_FACT_INVALID', run.status);
    if (!err.retryable) throw authorize('FACET_RETRY_NOT_RETRYABLE', run.status);
    if ((await this.repo.listRuns()).some((r) => r.input_snapshot.retry_nonce === nonce)) throw authorize('FACET_RETRY_NONCE_REUSED', run.status);
    const entry: CreateEntry = run.input_snapshot.reference ? { kind: 'asset', assetId: run.input_snapshot.reference.asset_id } : this.entryOf(runId);
    return this.submit({ entry, prompt: run.input_snapshot.prompt, locale, nonce, onRunId });
  }

  private async lifecycle(source: 'boot' | 'foreground'): Promise<void> {
    try {
      await this.create.resumePending();
      this.emit({ type: 'lifecycle' });
    } catch (e) {
      this.emit({ type: 'error', source, error: normalizeFacetError(e, 'lifecycle', 'RECOVERY_REQUIRED'), occurredAt: new Date().toISOString() });
    }
  }

  boot(): Promise<void> {
    return this.lifecycle('boot');
  }

  foreground(): Promise<void> {
    return this.disposed ? Promise.resolve() : this.lifecycle('foreground');
  }

  canReference(asset: FacetAsset): boolean {
    return asset.media_type === 'image' && isReferenceMime(asset.content.mime_type);
  }

  async dispose(): Promise<void> {
    if (this.disposed) return;
    this.emit({ type: 'invalidated' });
    this.disposed = true;
    await this.discovery.dispose('runtime_disposed');
    await this.dropGateways();
    await this.repo.revokeVaultAuthority();
    this.listeners.clear();
  }
}

// ---- lifetime ----

let current: { key: string; runtime: FacetRuntime } | null = null;
let epochCounter = 0;

export function runtimeKey(a: { vaultPath: string; shell: string; settings: RuntimeSettings }): string {
  return [a.vaultPath, a.shell, a.settings.serverUrl, a.settings.apiKey].join('\0');
}

export function acquireFacetShellRuntime(a: { vaultPath: string; shell: 'desktop'; settings: RuntimeSettings } & Partial<RuntimeOptions>): FacetRuntime {
  const key = runtimeKey(a);
  if (current && current.key === key && !current.runtime.isDisposed) return current.runtime;
  const old = current?.runtime;
  const runtime = new FacetRuntime({ ...a, epoch: ++epochCounter });
  current = { key, runtime };
  if (old) void old.dispose();
  return runtime;
}

export function currentFacetRuntime(): FacetRuntime | null {
  return current?.runtime ?? null;
}

export async function releaseFacetShellRuntime(): Promise<void> {
  const r = current?.runtime;
  current = null;
  await r?.dispose();
}

// ---- media sessions ----

interface MediaSessionState {
  tokens: Set<string>;
  drains: Map<string, () => Promise<void>>;
  suspension: Promise<void> | null;
  failure: unknown;
}

const sessions = new WeakMap<FacetRuntime, MediaSessionState>();
let surfaceTokens = 0;

export type SurfaceKind = 'workstation' | 'editor_quick_viewer' | 'editor_full_viewer';

export function acquireFacetShellRuntimeMediaSurface(runtime: FacetRuntime, kind: SurfaceKind) {
  let s = sessions.get(runtime);
  if (!s) {
    s = { tokens: new Set(), drains: new Map(), suspension: null, failure: null };
    sessions.set(runtime, s);
  }
  const state = s;
  const token = `facet_surface_${++surfaceTokens}`;
  state.tokens.add(token);
  const ready = (async () => {
    if (state.suspension) await state.suspension;
    if (state.failure) throw state.failure;
  })();
  ready.catch(() => undefined);
  let released = false;
  const suspend = () => {
    state.suspension = (async () => {
      try {
        for (const drain of [...state.drains.values()]) await drain();
        state.drains.clear();
        if (state.tokens.size === 0) await runtime.suspendMediaSession();
        state.failure = null;
      } catch (e) {
        state.failure = e;
      }
    })().finally(() => {
      state.suspension = null;
    });
    return state.suspension;
  };
  return {
    token,
    kind,
    ready,
    registerDrain: (key: string, drain: () => Promise<void>) => {
      state.drains.set(key, drain);
    },
    // Forgets a failed suspension and, with no surface left, suspends again.
    retrySuspension: async () => {
      state.failure = null;
      if (state.tokens.size === 0) await suspend();
    },
    release: () => {
      if (released) return;
      released = true;
      state.tokens.delete(token);
      queueMicrotask(() => {
        if (state.tokens.size === 0 && !state.suspension) void suspend();
      });
    },
  };
}
