// Thumbnails and viewer media through the native media service's leases. The
// runtime's coordinator keeps at most 3 native requests running, steps a bucket
// down on decode failures and retries transient refusals; each library's
// scheduler admits only mounted tiles near the viewport, keeps 3 requests and 6
// page decodes in flight and shows a tile only once its image is decoded.
import type { FacetAsset } from './records';
import type { FacetVaultRepository } from './repository';
import { nativeMessage, type FacetFileObservation, type FacetThumbnailResult, type FacetVideoLeaseResult } from './native';

export const MAX_ACTIVE_NATIVE_THUMBNAILS = 3;
export const MAX_SESSION_METADATA_ENTRIES = 16384;
export const MAX_TRANSIENT_RETRIES = 4;
export const FACET_LIBRARY_THUMBNAIL_CAPACITY = { liveGenerations: 3, protocolResponses: 6, queuedCandidates: 120 };
export const FACET_PROTOCOL_FAILURE_WINDOW_MS = 60000;
export const DECODE_TIMEOUT_MS = 8000;

export type ThumbnailPriority = 'inspector' | 'visible' | 'nearby';
const rank = (p: string | undefined) => (p === 'inspector' ? 0 : p === 'visible' ? 1 : 2);

export const coordinatorRetryDelay = (retries: number, order: number) => Math.min(1600, 80 * 2 ** Math.min(4, retries)) + ((order * 29) % 53);
export const schedulerRetryDelay = (retries: number, order: number) => Math.min(2400, 80 * 2 ** Math.min(retries, 5)) + ((order * 37) % 71);

const COORDINATOR_STEPS = [4096, 2048, 1024, 512, 256, 128];
export const stepDown = (bucket: number, floor = 128): number | null => {
  const next = COORDINATOR_STEPS.find((b) => b < bucket);
  return next !== undefined && next >= floor ? next : null;
};

// The library bucket of a tile box at a device pixel ratio (none for an empty box).
export function tileBucket(width: number, height: number, dpr: number): number | null {
  const side = Math.ceil(Math.max(width, height) * Math.max(1, dpr || 1));
  if (!(side > 0)) return null;
  return side <= 128 ? 128 : side <= 256 ? 256 : side <= 512 ? 512 : 1024;
}

// The viewer bucket: the first power of two from 256 to 4,096 not smaller than the wanted size.
export function viewerBucket(a: { mode: 'fit' | 'actual_size' | 'zoomed'; zoom: number; stageWidth: number; stageHeight: number; dpr: number; sourceWidth: number | null; sourceHeight: number | null }): number {
  const known = a.sourceWidth != null && a.sourceHeight != null;
  const want = (a.mode === 'actual_size' || a.mode === 'zoomed') && known
    ? Math.max(a.sourceWidth!, a.sourceHeight!) * Math.max(0.1, a.zoom)
    : Math.max(a.stageWidth, a.stageHeight) * Math.max(1, a.dpr || 1) * Math.max(1, a.zoom);
  const n = Math.ceil(want);
  return [256, 512, 1024, 2048, 4096].find((b) => b >= n) ?? 4096;
}

const TRANSIENT = new Set(['FACET_MEDIA_QUEUE_LIMIT', 'FACET_MEDIA_LEASE_LIMIT', 'FACET_MEDIA_HANDLE_LIMIT', 'FACET_MEDIA_PROTOCOL_503', 'FACET_MEDIA_NATIVE_TIMEOUT']);
const mediaCode = (e: unknown, fallback = 'FACET_MEDIA_REQUEST_FAILED') => {
  const m = nativeMessage(e);
  const token = m.match(/FACET_[A-Z0-9_]+/)?.[0];
  if (token) return token;
  if (/\b503\b/.test(m)) return 'FACET_MEDIA_PROTOCOL_503';
  return fallback;
};

export interface ThumbnailLease extends FacetThumbnailResult {}

export interface ThumbnailPort {
  // `requestToken` names the asking component in the native request id.
  acquire(a: { assetId: string; targetPhysicalPixels: number; priority?: ThumbnailPriority; requestToken?: string }): { promise: Promise<ThumbnailLease>; cancel(): void; release(leaseId: string): void };
  invalidate(a: { assetId: string; targetPhysicalPixels: number }): void;
  close(): Promise<void>;
  metrics(): { running: number; entries: number; nativeCalls: number };
}

interface Consumer {
  priority: ThumbnailPriority;
  token: string;
  resolve: (l: ThumbnailLease) => void;
  reject: (e: Error) => void;
}

interface CoordEntry {
  key: string;
  assetId: string;
  fingerprint: string;
  target: number;
  bucket: number;
  status: 'idle' | 'queued' | 'running' | 'retry_wait' | 'ready' | 'failed';
  order: number;
  tick: number;
  consumers: Set<Consumer>;
  lease: ThumbnailLease | null;
  failure: string | null;
  requestId: string | null;
  session: string | null;
  retries: number;
  timer: ReturnType<typeof setTimeout> | null;
}

export class MediaError extends Error {
  constructor(readonly code: string, message = code) {
    super(message);
  }
}

let thumbCounter = 0;

// The file as the media service sees it, checked against the Asset's verified
// content (the foundation's observation carries no file identity, which the
// media service's leases require).
export async function mediaObservation(repo: FacetVaultRepository, session: string, asset: FacetAsset, requestId: string): Promise<FacetFileObservation> {
  const h = await repo.nativePort.mediaObserve({ authoritySessionId: session, vaultRelativePath: asset.location.vault_relative_path, requestId: requestId.slice(0, 160) });
  const print = h.sha256.startsWith('sha256:') ? h.sha256 : `sha256:${h.sha256}`;
  if (print !== asset.content.fingerprint || h.byteLength !== asset.content.byte_length) throw new MediaError('FACET_MEDIA_SOURCE_CHANGED');
  return h.observationAfter;
}

export class FacetThumbnailCoordinator implements ThumbnailPort {
  private readonly entries = new Map<string, CoordEntry>();
  private order = 0;
  private tick = 0;
  private running = 0;
  private nativeCalls = 0;
  private closed = false;
  private readonly cancels = new Set<Promise<unknown>>();
  private readonly observations = new Map<string, FacetFileObservation>();

  constructor(
    private readonly repo: FacetVaultRepository,
    private readonly runtimeEpoch: string,
    private readonly assetOf: (id: string) => FacetAsset | undefined,
    private readonly onSourceSize: (asset: FacetAsset, width: number, height: number) => void,
  ) {}

  metrics() {
    return { running: this.running, entries: this.entries.size, nativeCalls: this.nativeCalls };
  }

  acquire(a: { assetId: string; targetPhysicalPixels: number; priority?: ThumbnailPriority; requestToken?: string }) {
    const priority = a.priority ?? 'nearby';
    const token = (a.requestToken ?? '').replace(/[^A-Za-z0-9_-]/g, '').slice(0, 64);
    if (this.closed) return { promise: Promise.reject(new MediaError('FACET_RUNTIME_DISPOSED')), cancel: () => undefined, release: () => undefined };
    const asset = this.assetOf(a.assetId);
    if (!asset || asset.location.status !== 'available') return { promise: Promise.reject(new MediaError('FACET_MEDIA_ASSET_UNAVAILABLE')), cancel: () => undefined, release: () => undefined };
    const key = `${a.assetId}\n${asset.content.fingerprint}\n${a.targetPhysicalPixels}`;
    let e = this.entries.get(key);
    if (!e) {
      e = { key, assetId: a.assetId, fingerprint: asset.content.fingerprint, target: a.targetPhysicalPixels, bucket: a.targetPhysicalPixels, status: 'idle', order: this.order++, tick: 0, consumers: new Set(), lease: null, failure: null, requestId: null, session: null, retries: 0, timer: null };
      this.entries.set(key, e);
      this.evict();
    }
    const entry = e;
    entry.tick = ++this.tick;
    let consumer!: Consumer;
    const promise = new Promise<ThumbnailLease>((resolve, reject) => {
      consumer = { priority, token, resolve, reject };
    });
    promise.catch(() => undefined);
    if (entry.status === 'ready' && entry.lease) consumer.resolve(entry.lease);
    else if (entry.status === 'failed') consumer.reject(new MediaError(entry.failure ?? 'FACET_MEDIA_REQUEST_FAILED'));
    else {
      entry.consumers.add(consumer);
      if (entry.status === 'idle') entry.status = 'queued';
      this.pump();
    }
    return {
      promise,
      cancel: () => {
        if (!entry.consumers.delete(consumer)) return;
        consumer.reject(new MediaError('FACET_MEDIA_CANCELLED'));
        if (entry.consumers.size === 0) {
          if (entry.status === 'queued' || entry.status === 'retry_wait') {
            if (entry.timer) clearTimeout(entry.timer);
            entry.timer = null;
            entry.status = 'idle';
          } else if (entry.status === 'running' && entry.requestId && entry.session) {
            this.nativeCancel(entry.session, entry.requestId);
          }
        }
      },
      release: (leaseId: string) => {
        if (!entry.lease || entry.lease.leaseId !== leaseId) return;
        const session = this.repo.catalogAuthoritySessionId;
        entry.lease = null;
        entry.status = 'idle';
        if (session) void this.repo.nativePort.mediaThumbnailRelease({ authoritySessionId: session, leaseId }).catch(() => undefined);
      },
    };
  }

  invalidate(a: { assetId: string; targetPhysicalPixels: number }): void {
    for (const [k, e] of this.entries) if (e.assetId === a.assetId && e.target === a.targetPhysicalPixels && e.status === 'failed' && e.consumers.size === 0) this.entries.delete(k);
  }

  private nativeCancel(session: string, requestId: string): void {
    const p = this.repo.nativePort.mediaCancel({ authoritySessionId: session, requestId }).catch(() => undefined);
    this.cancels.add(p);
    void p.finally(() => this.cancels.delete(p));
  }

  private evict(): void {
    if (this.entries.size <= MAX_SESSION_METADATA_ENTRIES) return;
    let victim: CoordEntry | null = null;
    for (const e of this.entries.values()) {
      if (e.consumers.size || e.status === 'running' || e.status === 'queued') continue;
      if (!victim || e.tick < victim.tick) victim = e;
    }
    if (victim) this.entries.delete(victim.key);
  }

  private pump(): void {
    if (this.closed) return;
    const queued = [...this.entries.values()].filter((e) => e.status === 'queued' && e.consumers.size > 0);
    const best = (e: CoordEntry) => Math.min(...[...e.consumers].map((c) => rank(c.priority)));
    queued.sort((a, b) => best(a) - best(b) || a.order - b.order);
    for (const e of queued) {
      if (this.running >= MAX_ACTIVE_NATIVE_THUMBNAILS) break;
      void this.start(e);
    }
  }

  private async start(e: CoordEntry): Promise<void> {
    const asset = this.assetOf(e.assetId);
    if (!asset || asset.location.status !== 'available' || asset.content.fingerprint !== e.fingerprint) return this.failEntry(e, 'FACET_MEDIA_ASSET_UNAVAILABLE');
    e.status = 'running';
    this.running++;
    const epoch = this.runtimeEpoch.replace(/[^A-Za-z0-9_-]/g, '').slice(0, 72);
    const token = [...e.consumers].find((c) => c.token)?.token;
    e.requestId = `facetsessionthumb_${epoch}_${(++thumbCounter).toString(36)}${token ? `_${token}` : ''}`.slice(0, 150);
    try {
      const session = await this.repo.vaultAuthoritySession();
      e.session = session;
      if (this.closed || e.consumers.size === 0) {
        this.nativeCancel(session, e.requestId);
        throw new MediaError('FACET_MEDIA_CANCELLED');
      }
      const path = asset.location.vault_relative_path;
      const okey = `${asset.asset_id}\n${asset.content.fingerprint}\n${path}`;
      let observation = this.observations.get(okey);
      if (!observation) {
        observation = await mediaObservation(this.repo, session, asset, `${e.requestId}_o`);
        this.observations.set(okey, observation);
      }
      if (this.closed || e.consumers.size === 0) {
        this.nativeCancel(session, e.requestId);
        throw new MediaError('FACET_MEDIA_CANCELLED');
      }
      this.nativeCalls++;
      const lease = await this.repo.nativePort.mediaThumbnail({
        authoritySessionId: session,
        runtimeEpoch: this.runtimeEpoch,
        assetId: asset.asset_id,
        vaultRelativePath: path,
        verifiedFingerprint: asset.content.fingerprint,
        expectedObservation: observation,
        mimeType: asset.content.mime_type,
        targetPhysicalPixels: e.bucket,
        requestId: e.requestId,
      });
      this.running--;
      e.status = 'ready';
      e.lease = lease;
      e.retries = 0;
      for (const c of e.consumers) c.resolve(lease);
      e.consumers.clear();
      if (lease.sourcePixelWidth && lease.sourcePixelHeight) this.onSourceSize(asset, lease.sourcePixelWidth, lease.sourcePixelHeight);
    } catch (err) {
      this.running--;
      const code = err instanceof MediaError ? err.code : mediaCode(err);
      if (code !== 'FACET_MEDIA_CANCELLED') this.observations.clear();
      if (code === 'FACET_MEDIA_CANCELLED' && e.consumers.size === 0) e.status = 'idle';
      else if (code === 'FACET_MEDIA_DECODE_FAILED') {
        const lower = stepDown(e.bucket);
        if (lower === null) this.failEntry(e, code);
        else {
          e.bucket = lower;
          e.status = 'queued';
        }
      } else if (TRANSIENT.has(code) && e.retries < MAX_TRANSIENT_RETRIES) {
        e.retries++;
        e.status = 'retry_wait';
        e.timer = setTimeout(() => {
          e.timer = null;
          if (e.status === 'retry_wait' && e.consumers.size) e.status = 'queued';
          else if (e.status === 'retry_wait') e.status = 'idle';
          this.pump();
        }, coordinatorRetryDelay(e.retries, e.order));
      } else this.failEntry(e, code);
    } finally {
      e.requestId = null;
      this.pump();
    }
  }

  private failEntry(e: CoordEntry, code: string): void {
    e.status = 'failed';
    e.failure = code;
    for (const c of e.consumers) c.reject(new MediaError(code));
    e.consumers.clear();
  }

  async close(): Promise<void> {
    if (this.closed) return;
    this.closed = true;
    for (const e of this.entries.values()) {
      for (const c of e.consumers) c.reject(new MediaError('FACET_RUNTIME_DISPOSED'));
      e.consumers.clear();
      if (e.timer) clearTimeout(e.timer);
      if (e.status === 'running' && e.session && e.requestId) this.nativeCancel(e.session, e.requestId);
    }
    await Promise.all([...this.cancels]);
    this.entries.clear();
  }
}

// ---- the library scheduler ----

export type TileState =
  | { state: 'loading' }
  | { state: 'ready'; sourceUrl: string; pixelWidth: number; pixelHeight: number; sourcePixelWidth: number | null; sourcePixelHeight: number | null }
  | { state: 'failed'; code: string };

// One loading state for every tile: a tile told it is still loading keeps its
// state object and does not draw again.
export const LOADING_TILE: TileState = Object.freeze({ state: 'loading' });

interface SchedEntry {
  key: string;
  assetId: string;
  target: number;
  order: number;
  consumers: Map<number, { priority: ThumbnailPriority; publish: (s: TileState) => void }>;
  request: { cancel(): void; release(id: string): void } | null;
  lease: ThumbnailLease | null;
  releaseLease: ((id: string) => void) | null;
  decoded: boolean;
  decoding: boolean;
  // The off-screen image that decoded the lease, kept until a consumer has shown
  // it, so the web view still holds the decoded picture when the tile draws.
  held: HTMLImageElement | null;
  timer: ReturnType<typeof setTimeout> | null;
  retries: number;
  failure: string | null;
  cancelled: boolean;
  protocolFailures: number[];
}

export class FacetLibraryThumbnailScheduler {
  private readonly entries = new Map<string, SchedEntry>();
  // The entries a pass may start or decode, so a pass never walks every entry
  // the library ever showed (leased entries stay for a quick return).
  private readonly pending = new Set<SchedEntry>();
  private readonly undecoded = new Set<SchedEntry>();
  private readonly preferred = new Map<string, number>();
  private readonly terminal = new Map<string, string>();
  private order = 0;
  private consumerIds = 0;
  private inFlight = 0;
  private decodes = 0;
  private host: HTMLElement | null = null;
  private readonly retirements = new Set<Promise<void>>();
  private disposed = false;
  peakInFlight = 0;
  peakDecodes = 0;

  constructor(private readonly port: ThumbnailPort) {}

  subscribe(a: { assetId: string; targetPhysicalPixels: number; priority: ThumbnailPriority }, publish: (s: TileState) => void) {
    const target = Math.min(a.targetPhysicalPixels, this.preferred.get(a.assetId) ?? Infinity);
    const key = `${a.assetId}\n${target}`;
    let e = this.entries.get(key);
    if (!e) {
      e = { key, assetId: a.assetId, target, order: this.order++, consumers: new Map(), request: null, lease: null, releaseLease: null, decoded: false, decoding: false, held: null, timer: null, retries: 0, failure: null, cancelled: false, protocolFailures: [] };
      this.entries.set(key, e);
    }
    const entry = e;
    const id = ++this.consumerIds;
    entry.consumers.set(id, { priority: a.priority, publish });
    const terminal = this.terminal.get(a.assetId);
    if (terminal) {
      entry.failure = terminal;
    }
    this.track(entry);
    this.publishTo(entry, publish);
    this.schedule();
    return {
      update: (priority: ThumbnailPriority) => {
        const c = entry.consumers.get(id);
        if (!c || c.priority === priority) return;
        c.priority = priority;
        this.schedule();
      },
      release: () => {
        entry.consumers.delete(id);
        if (entry.consumers.size === 0) {
          this.letGo(entry);
          this.retire(entry);
        }
        this.track(entry);
      },
      // The consumer has shown the ready image from its lease URL.
      settle: () => this.settle(entry),
      protocolFailure: () => this.protocolFailure(entry),
      decodeFailure: () => this.decodeFailure(entry),
      retry: () => this.userRetry(entry),
    };
  }

  private state(e: SchedEntry): TileState {
    if (e.failure) return { state: 'failed', code: e.failure };
    if (e.lease && e.decoded) return { state: 'ready', sourceUrl: e.lease.sourceUrl, pixelWidth: e.lease.pixelWidth, pixelHeight: e.lease.pixelHeight, sourcePixelWidth: e.lease.sourcePixelWidth ?? null, sourcePixelHeight: e.lease.sourcePixelHeight ?? null };
    return LOADING_TILE;
  }

  private publishTo(e: SchedEntry, publish: (s: TileState) => void): void {
    publish(this.state(e));
  }

  private publish(e: SchedEntry): void {
    const s = this.state(e);
    for (const c of e.consumers.values()) c.publish(s);
  }

  // Keeps an entry in the sets a pass looks at, as its facts change.
  private track(e: SchedEntry): void {
    const live = e.consumers.size > 0 && this.entries.get(e.key) === e;
    if (live && !e.request && !e.lease && !e.timer && !e.failure && !e.cancelled) this.pending.add(e);
    else this.pending.delete(e);
    if (live && e.lease && !e.decoded) this.undecoded.add(e);
    else this.undecoded.delete(e);
  }

  // Many subscriptions and priority changes arrive in one render: one pass
  // after them (a microtask later) serves them all.
  private scheduled = false;
  private schedule(): void {
    if (this.scheduled) return;
    this.scheduled = true;
    queueMicrotask(() => {
      this.scheduled = false;
      this.pump();
    });
  }

  private pump(): void {
    if (this.disposed) return;
    const best = (e: SchedEntry) => {
      let r = 2;
      for (const c of e.consumers.values()) r = Math.min(r, rank(c.priority));
      return r;
    };
    for (const e of [...this.pending]) this.track(e);
    const candidates = [...this.pending]
      .sort((a, b) => best(a) - best(b) || a.order - b.order)
      .slice(0, FACET_LIBRARY_THUMBNAIL_CAPACITY.queuedCandidates);
    for (const e of candidates) {
      if (this.inFlight >= FACET_LIBRARY_THUMBNAIL_CAPACITY.liveGenerations) break;
      this.startRequest(e, best(e) === 0 ? 'inspector' : best(e) === 1 ? 'visible' : 'nearby');
    }
    this.predecode();
  }

  private startRequest(e: SchedEntry, priority: ThumbnailPriority): void {
    this.inFlight++;
    this.peakInFlight = Math.max(this.peakInFlight, this.inFlight);
    const r = this.port.acquire({ assetId: e.assetId, targetPhysicalPixels: e.target, priority, requestToken: `facet-library-${e.order}-${e.retries}` });
    e.request = r;
    this.track(e);
    r.promise.then(
      (lease) => {
        this.inFlight--;
        e.request = null;
        if (this.disposed || e.consumers.size === 0) {
          r.release(lease.leaseId);
        } else {
          e.lease = lease;
          e.releaseLease = (id) => r.release(id);
          e.decoded = false;
        }
        this.track(e);
        this.pump();
      },
      (err: unknown) => {
        this.inFlight--;
        e.request = null;
        const code = err instanceof MediaError ? err.code : mediaCode(err);
        if (code === 'FACET_MEDIA_CANCELLED') e.cancelled = true;
        else if (['FACET_MEDIA_QUEUE_LIMIT', 'FACET_MEDIA_LEASE_LIMIT', 'FACET_MEDIA_PROTOCOL_503'].includes(code)) this.retryLater(e);
        else {
          e.failure = code;
          this.publish(e);
        }
        this.track(e);
        this.pump();
      },
    );
  }

  private retryLater(e: SchedEntry): void {
    e.retries++;
    e.timer = setTimeout(() => {
      e.timer = null;
      this.track(e);
      this.pump();
    }, schedulerRetryDelay(e.retries, e.order));
  }

  private decodeHost(): HTMLElement {
    if (!this.host) {
      const h = document.createElement('div');
      h.setAttribute('data-facet-thumbnail-decode-host', '');
      h.setAttribute('aria-hidden', 'true');
      h.style.cssText = 'position:fixed;left:-10px;top:-10px;width:1px;height:1px;overflow:hidden;opacity:0;pointer-events:none';
      document.body.appendChild(h);
      this.host = h;
    }
    return this.host;
  }

  private predecode(): void {
    for (const e of [...this.undecoded]) {
      if (this.decodes >= FACET_LIBRARY_THUMBNAIL_CAPACITY.protocolResponses) return;
      if (!e.lease || e.decoded || e.decoding || !e.consumers.size) continue;
      e.decoding = true;
      this.decodes++;
      this.peakDecodes = Math.max(this.peakDecodes, this.decodes);
      const lease = e.lease;
      const img = new Image();
      img.decoding = 'async';
      this.decodeHost().appendChild(img);
      // The bytes arrived when the image loaded with a size: a failure after that
      // is the web view's decode, not the protocol's.
      let loaded = false;
      img.addEventListener('load', () => {
        loaded = img.naturalWidth > 0;
      });
      let timer: ReturnType<typeof setTimeout> | undefined;
      const timeout = new Promise<never>((_, reject) => {
        timer = setTimeout(() => reject(new Error('decode timed out')), DECODE_TIMEOUT_MS);
      });
      img.src = lease.sourceUrl;
      let keep = false;
      Promise.race([img.decode(), timeout])
        .then(
          () => {
            if (e.lease === lease) {
              e.decoded = true;
              if (e.consumers.size) {
                keep = true;
                this.letGo(e);
                e.held = img;
              }
              this.publish(e);
            }
          },
          () => {
            if (e.lease !== lease) return;
            if (loaded) this.decodeFailure(e, 'FACET_MEDIA_BROWSER_DECODE_FAILED');
            else this.protocolFailure(e);
          },
        )
        .finally(() => {
          clearTimeout(timer);
          if (!keep) img.remove();
          e.decoding = false;
          this.decodes--;
          this.track(e);
          this.pump();
        });
    }
  }

  private letGo(e: SchedEntry): void {
    e.held?.remove();
    e.held = null;
  }

  // A consumer showed the decoded image: the lease is known good (protocol
  // failures counted so far no longer add up to a failed tile), and the
  // off-screen copy is no longer needed.
  private settle(e: SchedEntry): void {
    if (!e.lease || !e.decoded) return;
    e.protocolFailures = [];
    this.letGo(e);
  }

  private dropLease(e: SchedEntry): void {
    this.letGo(e);
    if (e.lease && e.releaseLease) e.releaseLease(e.lease.leaseId);
    e.lease = null;
    e.releaseLease = null;
    e.decoded = false;
    this.track(e);
  }

  private protocolFailure(e: SchedEntry): void {
    const now = Date.now();
    e.protocolFailures = e.protocolFailures.filter((t) => now - t < FACET_PROTOCOL_FAILURE_WINDOW_MS);
    e.protocolFailures.push(now);
    if (e.protocolFailures.length >= 3) {
      this.dropLease(e);
      e.failure = 'FACET_MEDIA_PROTOCOL_LOAD_FAILED';
      this.publish(e);
      return;
    }
    // Retry later with the same lease.
    this.letGo(e);
    e.decoded = false;
    const lease = e.lease;
    e.lease = null;
    e.timer = setTimeout(() => {
      e.timer = null;
      e.lease = lease;
      this.track(e);
      this.pump();
    }, schedulerRetryDelay(e.protocolFailures.length, e.order));
    this.track(e);
  }

  // `code`: the terminal failure below 128 ("FACET_MEDIA_BROWSER_DECODE_FAILED"
  // when the web view itself could not decode the bytes).
  private decodeFailure(e: SchedEntry, code = 'FACET_MEDIA_DECODE_FAILED'): void {
    this.dropLease(e);
    const lower = stepDown(e.target);
    if (lower === null || e.target <= 128) {
      this.terminal.set(e.assetId, code);
      e.failure = code;
      this.publish(e);
      this.track(e);
      return;
    }
    this.preferred.set(e.assetId, lower);
    const consumers = [...e.consumers.values()];
    this.entries.delete(e.key);
    this.track(e);
    for (const c of consumers) this.subscribe({ assetId: e.assetId, targetPhysicalPixels: lower, priority: c.priority }, c.publish);
  }

  private userRetry(e: SchedEntry): void {
    this.dropLease(e);
    this.port.invalidate({ assetId: e.assetId, targetPhysicalPixels: e.target });
    this.preferred.delete(e.assetId);
    this.terminal.delete(e.assetId);
    e.failure = null;
    e.cancelled = false;
    e.retries = 0;
    e.protocolFailures = [];
    this.publish(e);
    this.track(e);
    this.pump();
  }

  private retire(e: SchedEntry): void {
    if (e.lease) return; // a leased entry stays for a quick return; drain releases it
    this.entries.delete(e.key);
    this.track(e);
    const p = (async () => {
      e.request?.cancel();
      if (e.timer) clearTimeout(e.timer);
    })();
    this.retirements.add(p);
    void p.finally(() => this.retirements.delete(p));
  }

  async drain(): Promise<void> {
    this.disposed = true;
    for (const e of this.entries.values()) {
      e.request?.cancel();
      if (e.timer) clearTimeout(e.timer);
      this.dropLease(e);
    }
    this.entries.clear();
    this.pending.clear();
    this.undecoded.clear();
    await Promise.all([...this.retirements]);
    this.host?.remove();
    this.host = null;
  }

  metrics() {
    return { inFlight: this.inFlight, decodes: this.decodes, entries: this.entries.size, peakInFlight: this.peakInFlight, peakDecodes: this.peakDecodes };
  }
}

const schedulers = new Map<string, FacetLibraryThumbnailScheduler>();

export function facetLibraryThumbnailSchedulerForSession(session: string, port: ThumbnailPort): FacetLibraryThumbnailScheduler {
  let s = schedulers.get(session);
  if (!s) {
    s = new FacetLibraryThumbnailScheduler(port);
    schedulers.set(session, s);
  }
  return s;
}

export async function disposeFacetLibraryThumbnailSchedulerForSession(session: string): Promise<void> {
  const s = schedulers.get(session);
  schedulers.delete(session);
  await s?.drain();
}

// ---- viewer video ----

let videoCounter = 0;

export interface VideoPort {
  acquire(a: { assetId: string; componentRequestToken: string }): { promise: Promise<FacetVideoLeaseResult>; cancel(): void; release(leaseId: string): void };
}

export function viewerVideoPortFor(repo: FacetVaultRepository, runtimeEpoch: string, assetOf: (id: string) => FacetAsset | undefined): VideoPort {
  return {
    acquire({ assetId, componentRequestToken }) {
      const token = componentRequestToken.replace(/[^A-Za-z0-9_-]/g, '').slice(0, 32);
      const requestId = `facetvideo${runtimeEpoch}${(++videoCounter).toString(36)}${token}`.replace(/[^A-Za-z0-9_-]/g, '').slice(0, 150);
      let cancelled = false;
      let session: string | null = null;
      let lease: FacetVideoLeaseResult | null = null;
      let released = false;
      const release = (id: string) => {
        if (released || !session || !lease || lease.leaseId !== id) return;
        released = true;
        void repo.nativePort.mediaThumbnailRelease({ authoritySessionId: session, leaseId: id }).catch(() => undefined);
      };
      const promise = (async () => {
        const asset = assetOf(assetId);
        if (!asset || asset.media_type !== 'video' || asset.location.status !== 'available') throw new MediaError('FACET_MEDIA_ASSET_UNAVAILABLE');
        session = await repo.vaultAuthoritySession();
        const observation = await mediaObservation(repo, session, asset, `${requestId}_o`);
        if (cancelled) {
          void repo.nativePort.mediaCancel({ authoritySessionId: session, requestId }).catch(() => undefined);
          throw new MediaError('FACET_MEDIA_CANCELLED');
        }
        lease = await repo.nativePort.mediaViewerVideo({
          authoritySessionId: session,
          runtimeEpoch,
          assetId,
          vaultRelativePath: asset.location.vault_relative_path,
          verifiedFingerprint: asset.content.fingerprint,
          expectedObservation: observation,
          mimeType: asset.content.mime_type,
          requestId,
        });
        if (cancelled) {
          release(lease.leaseId);
          throw new MediaError('FACET_MEDIA_CANCELLED');
        }
        return lease;
      })();
      promise.catch(() => undefined);
      return {
        promise,
        cancel: () => {
          cancelled = true;
          if (lease) release(lease.leaseId);
        },
        release,
      };
    },
  };
}

export const VIDEO_ERROR_CODES: Record<number, string> = {
  1: 'FACET_MEDIA_VIDEO_ABORTED',
  2: 'FACET_MEDIA_VIDEO_NETWORK_FAILED',
  3: 'FACET_MEDIA_VIDEO_DECODE_FAILED',
  4: 'FACET_MEDIA_VIDEO_SOURCE_NOT_SUPPORTED',
};
