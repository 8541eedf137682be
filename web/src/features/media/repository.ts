// `FacetVaultRepository`: the one gateway of a Vorir runtime to its Vault. It
// opens and revokes the native authority session (single flights), reads and
// writes the records (every write re-read before it goes out; records land
// through the native atomic replace under the Vault's writer lock), discovers
// Assets against an in-memory index by path and fingerprint that its own writes
// and the watcher keep current, imports outside files and prepares references.
import { bytesToBase64, fileService, isNotFound, vaultFiles } from '../../platform/vault';
import { outsideFiles } from '../../platform/vault/outside-files';
import { plugins } from '../../platform/ipc';
import { engine } from '../../workbench';
import { joinPath, lastComponent } from '../../base/paths';
import { sha256Hex } from '../../base/encoding';
import {
  FACET_IMPORTED_DIR,
  FACET_SYSTEM_ROOT,
  FACET_WRITTEN_SCHEMA_VERSION,
  FacetContractError,
  assetRecordPath,
  createFacetId,
  facetMimeType,
  isAssetId,
  isReferenceMime,
  mediaTypeOfMime,
  nowIso,
  parseFacetAsset,
  parseFacetRun,
  parseFacetTransaction,
  renderCheckedRecord,
  runRecordPath,
  transactionRecordPath,
  type AssetOrigin,
  type FacetAsset,
  type FacetRun,
  type FacetTransaction,
} from './records';
import { nativeMessage, type FacetFileObservation, type FacetNativePort } from './native';

export class FacetError extends Error {
  constructor(readonly code: string, message: string = code) {
    super(message);
    this.name = 'FacetError';
  }
}

export const REFERENCE_MAX_BYTES = 10 * 1024 * 1024;

// Files of the Vault as Vorir needs them, all through the Vault's file rows.
export interface FacetFilePort {
  readText(absolute: string): Promise<string | null>; // null when absent
  listNames(absoluteDir: string): Promise<string[] | null>; // null when the folder is absent
  readBytes(absolute: string): Promise<Uint8Array>;
  writeBytes(absolute: string, bytes: Uint8Array): Promise<void>;
  mkdir(absolute: string): Promise<void>;
  exists(absolute: string): Promise<boolean>;
}

export const vaultFilePort: FacetFilePort = {
  async readText(p) {
    try {
      return (await fileService.readWithRevision(p)).content;
    } catch (e) {
      if (isNotFound(e)) return null;
      throw e;
    }
  },
  async listNames(dir) {
    try {
      return (await vaultFiles.readDir(dir)).filter((e) => e.isFile).map((e) => e.name);
    } catch (e) {
      if (isNotFound(e)) return null;
      throw e;
    }
  },
  readBytes: async (p) => (await vaultFiles.readBytes(p)).bytes,
  writeBytes: async (p, bytes) => {
    await vaultFiles.writeRaw(p, bytes, { createParents: true });
  },
  mkdir: (p) => vaultFiles.mkdir(p, true),
  exists: (p) => fileService.exists(p),
};

// ---- Vault root and paths ----

export function validateVaultRoot(root: string): string {
  const r = root.trim().replace(/\\/g, '/').replace(/\/+$/, '');
  if (r === '' || r.includes('\0')) throw new FacetError('FACET_INVALID_VAULT_ROOT');
  if (!(r.startsWith('/') || /^[A-Za-z]:\//.test(r) || r.startsWith('//'))) throw new FacetError('FACET_VAULT_ROOT_MUST_BE_ABSOLUTE');
  const last = (r.split('/').pop() ?? '').toLowerCase();
  if (['.sarvoketra', '.sarvoketra_sys', '.smart-env'].includes(last)) throw new FacetError('FACET_VAULT_ROOT_POINTS_TO_INTERNAL_DIRECTORY');
  return r;
}

export function checkVaultRelative(path: string): string {
  const bad =
    path === '' || path.includes('\0') || path.startsWith('/') || /^[A-Za-z]:/.test(path) ||
    path.split('/').some((s) => s === '..' || s === '.' || s === '');
  if (bad) throw new FacetError('FACET_INVALID_PATH', `Vorir path must be Vault-relative: ${path}`);
  return path;
}

// The first code of a message: a token of upper-case letters, digits and "_" with a given start.
export function codeIn(message: string, prefixes: readonly string[], fallback: string): string {
  for (const token of message.match(/[A-Z][A-Z0-9_]{2,127}/g) ?? []) if (prefixes.some((p) => token.startsWith(p))) return token;
  return fallback;
}

const abortedError = () => new FacetError('FACET_MEDIA_CANCELLED');

let resolveCounter = 0;

export interface DiscoverInput {
  vaultRelativePath: string;
  mimeType: string;
  mediaType?: 'image' | 'video';
  origin?: AssetOrigin;
  width?: number | null;
  height?: number | null;
  durationSeconds?: number | null;
  observedAt?: string;
  signal?: AbortSignal;
}

export interface ReferenceWire {
  asset_id: string;
  content_fingerprint: string;
  filename: string;
  mime_type: string;
  data_base64: string;
}

export interface ImportRequest {
  target: 'library' | 'create_reference';
  requestId: string;
  byteLimit?: number;
  onPhase?: (phase: 'picker' | 'copying') => void;
}

export type ImportOutcome =
  | { kind: 'imported'; vaultRelativePath: string; mimeType: string; byteLength: number; reused: boolean }
  | { kind: 'cancelled' }
  | { kind: 'failed'; code: string; message: string };

// Where a picked file comes from and how it is copied in (the dialog and the outside read).
export interface FacetImportPort {
  pick(filter: { name: string; extensions: string[] }): Promise<string | null>;
  stat(path: string): Promise<{ isFile: boolean; isSymlink: boolean; size: number }>;
  copyIntoVault(source: string, target: string): Promise<void>;
}

export const desktopImportPort: FacetImportPort = {
  async pick(filter) {
    // The dialog's patterns are case-sensitive: both spellings of each extension.
    const extensions = [...new Set(filter.extensions.flatMap((e) => [e.toLowerCase(), e.toUpperCase()]))];
    const chosen = await plugins.dialog.open({ title: filter.name, multiple: false, directory: false, filters: [{ name: filter.name, extensions }] });
    return typeof chosen === 'string' ? chosen : Array.isArray(chosen) ? (chosen[0] ?? null) : null;
  },
  stat: (p) => outsideFiles.stat(p),
  copyIntoVault: (s, t) => outsideFiles.copyIntoVault(s, t),
};

export interface FacetAssetActionPort {
  reveal(absolutePath: string): Promise<void>;
  exportCopy(a: { absolutePath: string; suggestedFilename: string }): Promise<boolean>;
}

export const desktopAssetActions: FacetAssetActionPort = {
  reveal: async (p) => {
    await plugins.opener.revealItemInDir(p);
  },
  async exportCopy({ absolutePath, suggestedFilename }) {
    const target = await plugins.dialog.save({ defaultPath: suggestedFilename });
    if (!target) return false;
    await outsideFiles.writeBytes(target, (await vaultFiles.readBytes(absolutePath)).bytes);
    return true;
  },
};

// A safe file name for an imported file (Windows-forbidden characters and control characters replaced).
export function safeImportName(name: string): string {
  // eslint-disable-next-line no-control-regex
  let n = name.replace(/[\u0000-\u001f\u007f<>:"/\\|?*]/g, '_').replace(/^\.+/, '_');
  if (n === '') n = 'imported-media';
  return n;
}

export async function importMarker(requestId: string): Promise<string> {
  return `.facet-${(await sha256Hex(requestId)).slice(0, 24)}`;
}

export function markedName(safe: string, marker: string): string {
  const dot = safe.lastIndexOf('.');
  return dot > 0 ? `${safe.slice(0, dot)}${marker}${safe.slice(dot)}` : `${safe}${marker}`;
}

export class FacetVaultRepository {
  readonly vaultRoot: string;
  private sessionId: string | null = null;
  private opening: Promise<string> | null = null;
  private revoking: Promise<void> | null = null;
  private metadataChain: Promise<void> = Promise.resolve();
  private readonly closers = new Set<() => Promise<void> | void>();
  // The Asset index: every record once, then kept current by writes and the watcher.
  private index: Promise<Map<string, FacetAsset>> | null = null;
  private readonly byPath = new Map<string, string>();

  constructor(
    vaultRoot: string,
    readonly nativePort: FacetNativePort,
    readonly filePort: FacetFilePort = vaultFilePort,
    readonly importPort: FacetImportPort = desktopImportPort,
    readonly actions: FacetAssetActionPort = desktopAssetActions,
  ) {
    this.vaultRoot = validateVaultRoot(vaultRoot);
  }

  absolute(relativePath: string): string {
    return `${this.vaultRoot}/${checkVaultRelative(relativePath)}`;
  }

  // ---- authority ----

  async vaultAuthoritySession(signal?: AbortSignal): Promise<string> {
    if (signal?.aborted) throw abortedError();
    while (this.revoking) await this.revoking;
    if (signal?.aborted) throw abortedError();
    if (this.sessionId) return this.sessionId;
    if (!this.opening) {
      const opening = this.nativePort
        .openVaultAuthority({ shellSelectedVaultRoot: this.vaultRoot })
        .then((r) => {
          const id = r?.authoritySessionId;
          if (typeof id !== 'string' || !/^[A-Za-z0-9_-]{16,160}$/.test(id)) throw new FacetError('FACET_VAULT_AUTHORITY_UNAVAILABLE');
          if (this.opening === opening) this.sessionId = id;
          return id;
        })
        .catch((e: unknown) => {
          throw new FacetError('FACET_VAULT_AUTHORITY_UNAVAILABLE', `FACET_VAULT_AUTHORITY_UNAVAILABLE: ${nativeMessage(e)}`);
        })
        .finally(() => {
          if (this.opening === opening) this.opening = null;
        });
      this.opening = opening;
    }
    return this.opening;
  }

  get catalogAuthoritySessionId(): string | null {
    return this.sessionId;
  }

  // Something to close when the session goes (thumbnail coordinators).
  onRevoke(close: () => Promise<void> | void): () => void {
    this.closers.add(close);
    return () => this.closers.delete(close);
  }

  revokeVaultAuthority(): Promise<void> {
    if (this.revoking) return this.revoking;
    const run = async () => {
      for (const close of [...this.closers]) {
        try {
          await close();
        } catch {
          /* closing never fails the revocation */
        }
      }
      await this.metadataChain.catch(() => undefined);
      if (this.opening) await this.opening.catch(() => undefined);
      const last = this.sessionId;
      this.sessionId = null;
      if (last) await this.nativePort.revokeVaultAuthority(last).catch(() => undefined);
    };
    this.revoking = run().finally(() => {
      this.revoking = null;
    });
    return this.revoking;
  }

  // ---- file steps with the session ----

  async observe(vaultRelativePath: string, signal?: AbortSignal): Promise<FacetFileObservation> {
    const session = await this.vaultAuthoritySession(signal);
    return this.nativePort.observeFile(session, { vaultRelativePath });
  }

  async sha256FileCancellable(a: { vaultRelativePath: string; requestId: string; expectedObservation: FacetFileObservation; signal?: AbortSignal }) {
    const session = await this.vaultAuthoritySession(a.signal);
    if (a.signal?.aborted) {
      await this.nativePort.cancelSha256(a.requestId).catch(() => undefined);
      throw abortedError();
    }
    const onAbort = () => void this.nativePort.cancelSha256(a.requestId).catch(() => undefined);
    a.signal?.addEventListener('abort', onAbort, { once: true });
    try {
      return await this.nativePort.sha256FileCancellableRaw(session, a);
    } catch (e) {
      const msg = nativeMessage(e);
      throw new FacetError(codeIn(msg, ['FACET_'], 'FACET_MEDIA_HASH_FAILED'), msg);
    } finally {
      a.signal?.removeEventListener('abort', onAbort);
    }
  }

  // The pixel size an image's header gives (as its thumbnails will show it), or
  // null when the header cannot be read; the size is then learnt from the first
  // thumbnail.
  async probeImageSize(a: { vaultRelativePath: string; mimeType: string; requestId: string; signal?: AbortSignal }): Promise<{ width: number; height: number } | null> {
    if (!a.mimeType.startsWith('image/')) return null;
    try {
      const session = await this.vaultAuthoritySession(a.signal);
      const p = await this.nativePort.mediaProbe({ authoritySessionId: session, vaultRelativePath: a.vaultRelativePath, mimeType: a.mimeType, requestId: a.requestId.slice(0, 150) });
      const side = (n: unknown): n is number => typeof n === 'number' && Number.isSafeInteger(n) && n > 0;
      return side(p.width) && side(p.height) ? { width: p.width, height: p.height } : null;
    } catch {
      return null;
    }
  }

  async commitMediaExclusive(a: { stagingVaultRelativePath: string; finalVaultRelativePath: string; expectedSha256: string }): Promise<void> {
    const session = await this.vaultAuthoritySession();
    try {
      await this.nativePort.commitMediaExclusive(session, a);
    } catch (e) {
      throw new FacetError(/FINAL_PATH_CONFLICT/.test(nativeMessage(e)) ? 'FINAL_PATH_CONFLICT' : 'FACET_COMMIT_FAILED', nativeMessage(e));
    }
  }

  async writeText(vaultRelativePath: string, utf8Contents: string): Promise<void> {
    checkVaultRelative(vaultRelativePath);
    const session = await this.vaultAuthoritySession();
    try {
      await this.nativePort.atomicReplaceText(session, { vaultRelativePath, utf8Contents });
    } catch (e) {
      const msg = nativeMessage(e);
      throw new FacetError(codeIn(msg, ['FACET_', 'VAULT_'], 'FACET_RECORD_WRITE_FAILED'), msg);
    }
  }

  // ---- records ----

  private async readRecord<T>(path: string, parse: (t: string) => T): Promise<T | null> {
    const text = await this.filePort.readText(this.absolute(path));
    return text === null ? null : parse(text);
  }

  readAsset = (id: string) => this.readRecord(assetRecordPath(id), parseFacetAsset);
  readRun = (id: string) => this.readRecord(runRecordPath(id), parseFacetRun);
  readTransaction = (id: string) => this.readRecord(transactionRecordPath(id), parseFacetTransaction);

  async writeAsset(asset: FacetAsset): Promise<FacetAsset> {
    const text = renderCheckedRecord(asset);
    await this.writeText(assetRecordPath(asset.asset_id), text);
    const stored = parseFacetAsset(text);
    if (this.index) this.remember(await this.index, stored);
    return stored;
  }

  async writeRun(run: FacetRun): Promise<FacetRun> {
    const text = renderCheckedRecord(run);
    await this.writeText(runRecordPath(run.run_id), text);
    return parseFacetRun(text);
  }

  async writeTransaction(tx: FacetTransaction): Promise<FacetTransaction> {
    const text = renderCheckedRecord(tx);
    await this.writeText(transactionRecordPath(tx.run_id), text);
    return parseFacetTransaction(text);
  }

  // Size facts learned from thumbnails: one chain, each write after the last ends; a failure does not stop it.
  queueAssetMetadataWrite(asset: FacetAsset): Promise<void> {
    const next = this.metadataChain.then(async () => {
      const text = renderCheckedRecord(asset);
      const session = this.sessionId;
      if (!session) throw new FacetError('FACET_VAULT_AUTHORITY_UNAVAILABLE');
      await this.nativePort.atomicReplaceText(session, { vaultRelativePath: assetRecordPath(asset.asset_id), utf8Contents: text });
      if (this.index) this.remember(await this.index, parseFacetAsset(text));
    });
    this.metadataChain = next.catch((e: unknown) => console.warn('[Vorir] metadata write failed:', nativeMessage(e)));
    return next;
  }

  private async listRecords<T>(dir: string, parse: (t: string) => T, id: (r: T) => string): Promise<T[]> {
    const names = (await this.filePort.listNames(this.absolute(`${FACET_SYSTEM_ROOT}/${dir}`))) ?? [];
    const out: T[] = [];
    for (const name of names.filter((n) => n.endsWith('.md')).sort()) {
      const text = await this.filePort.readText(this.absolute(`${FACET_SYSTEM_ROOT}/${dir}/${name}`));
      if (text !== null) out.push(parse(text));
    }
    return out.sort((a, b) => (id(a) < id(b) ? -1 : id(a) > id(b) ? 1 : 0));
  }

  listAssets = () => this.listRecords('assets', parseFacetAsset, (a) => a.asset_id);

  // The ids of the Asset records on disk, from the folder's listing (no record is read).
  async listAssetIds(): Promise<string[]> {
    const names = (await this.filePort.listNames(this.absolute(`${FACET_SYSTEM_ROOT}/assets`))) ?? [];
    return names.filter((n) => n.endsWith('.md')).map((n) => n.slice(0, -3)).filter(isAssetId);
  }
  listRuns = () => this.listRecords('runs', parseFacetRun, (r) => r.run_id);

  // ---- the Asset index ----

  private remember(map: Map<string, FacetAsset>, asset: FacetAsset): void {
    const before = map.get(asset.asset_id);
    if (before && this.byPath.get(before.location.vault_relative_path) === before.asset_id) this.byPath.delete(before.location.vault_relative_path);
    map.set(asset.asset_id, asset);
    this.byPath.set(asset.location.vault_relative_path, asset.asset_id);
  }

  private assetIndex(): Promise<Map<string, FacetAsset>> {
    if (!this.index) {
      const loading = this.listAssets().then((all) => {
        const map = new Map<string, FacetAsset>();
        for (const a of all) this.remember(map, a);
        return map;
      });
      loading.catch(() => {
        if (this.index === loading) this.index = null;
      });
      this.index = loading;
    }
    return this.index;
  }

  // The watcher saw an Asset record change (another window wrote it): read it again.
  async refreshIndexedAsset(assetId: string): Promise<void> {
    if (!this.index) return;
    const map = await this.index;
    const fresh = await this.readAsset(assetId).catch(() => null);
    if (fresh) this.remember(map, fresh);
    else {
      const gone = map.get(assetId);
      map.delete(assetId);
      if (gone && this.byPath.get(gone.location.vault_relative_path) === assetId) this.byPath.delete(gone.location.vault_relative_path);
    }
  }

  // Only from an index already loaded: this never reads every record.
  async indexedAssetAtPath(path: string): Promise<FacetAsset | null> {
    if (!this.index) return null;
    const map = await this.index;
    const id = this.byPath.get(path);
    return id ? (map.get(id) ?? null) : null;
  }

  async indexedAsset(assetId: string): Promise<FacetAsset | null> {
    return (await this.assetIndex()).get(assetId) ?? null;
  }

  // The Asset recorded at this path with this content, else a discoverable one
  // with this content (the index is loaded once).
  async recordedAssetFor(path: string, fingerprint: string): Promise<FacetAsset | null> {
    const map = await this.assetIndex();
    const id = this.byPath.get(path);
    const at = id ? map.get(id) : undefined;
    if (at && at.content.fingerprint === fingerprint) return at;
    return this.findDiscoverableByFingerprint(fingerprint, path);
  }

  async findDiscoverableByFingerprint(fingerprint: string, exceptPath?: string): Promise<FacetAsset | null> {
    for (const a of (await this.assetIndex()).values()) {
      if (a.content.fingerprint === fingerprint && a.origin !== 'generated' && a.location.vault_relative_path !== exceptPath) return a;
    }
    return null;
  }

  // ---- discovery ----

  async discover(input: DiscoverInput): Promise<{ asset: FacetAsset; deduplicated: boolean }> {
    await this.vaultAuthoritySession(input.signal);
    const path = checkVaultRelative(input.vaultRelativePath);
    const observation = await this.observe(path, input.signal);
    const requestId = `facet_resolve_${Date.now()}_${++resolveCounter}`;
    const hash = await this.sha256FileCancellable({ vaultRelativePath: path, requestId, expectedObservation: observation, signal: input.signal });
    const fingerprint = `sha256:${hash.sha256}`;
    const now = input.observedAt ?? nowIso();
    const map = await this.assetIndex();
    const refresh = (a: FacetAsset): FacetAsset => ({
      ...a,
      location: { ...a.location, vault_relative_path: path, status: 'available', observed_at: now },
      technical: {
        ...a.technical,
        ...(input.width != null ? { width: input.width } : {}),
        ...(input.height != null ? { height: input.height } : {}),
        ...(input.durationSeconds != null ? { duration_seconds: input.durationSeconds } : {}),
      },
      updated_at: nowIso(),
    });
    const atPathId = this.byPath.get(path);
    const atPath = atPathId ? map.get(atPathId) : undefined;
    if (atPath && atPath.content.fingerprint === fingerprint) return { asset: await this.writeAsset(refresh(atPath)), deduplicated: true };
    const moved = await this.findDiscoverableByFingerprint(fingerprint, path);
    if (moved) return { asset: await this.writeAsset(refresh(moved)), deduplicated: true };
    const stamp = nowIso();
    const asset: FacetAsset = {
      schema: 'sarvoketra.facet.asset',
      schema_version: FACET_WRITTEN_SCHEMA_VERSION,
      asset_id: createFacetId('asset'),
      media_type: input.mediaType ?? mediaTypeOfMime(input.mimeType),
      origin: input.origin ?? 'discovered',
      content: { fingerprint, byte_length: hash.byteLength, mime_type: input.mimeType },
      location: { kind: 'vault_file', vault_relative_path: path, status: 'available', observed_at: now },
      technical: { width: input.width ?? null, height: input.height ?? null, ...(input.durationSeconds != null ? { duration_seconds: input.durationSeconds } : {}) },
      lineage: { produced_by_run_id: null },
      created_at: stamp,
      updated_at: stamp,
    };
    return { asset: await this.writeAsset(asset), deduplicated: false };
  }

  // ---- references ----

  async resolveReferenceWire(assetId: string): Promise<ReferenceWire> {
    const asset = await this.readAsset(assetId);
    if (!asset) throw new FacetError('REFERENCE_MISSING', `Asset ${assetId} is not in the library`);
    if (asset.location.status !== 'available') throw new FacetError(`REFERENCE_${asset.location.status.toUpperCase()}`);
    if (!isReferenceMime(asset.content.mime_type)) throw new FacetError('UNSUPPORTED_REFERENCE_MIME');
    const path = asset.location.vault_relative_path;
    const absolute = this.absolute(path);
    const privacy = engine('private-domain');
    // Bytes of a private folder never leave; while the roots are unknown every path counts as private.
    if (privacy.isSanctumPath(path) || privacy.isSanctumPath(absolute)) throw new FacetError('REFERENCE_PRIVATE');
    const observation = await this.observe(path);
    const hash = await this.sha256FileCancellable({ vaultRelativePath: path, requestId: `facet_reference_${Date.now()}_${++resolveCounter}`, expectedObservation: observation });
    if (`sha256:${hash.sha256}` !== asset.content.fingerprint || hash.byteLength !== asset.content.byte_length) throw new FacetError('REFERENCE_CONTENT_CHANGED');
    if (hash.byteLength > REFERENCE_MAX_BYTES) throw new FacetError('REFERENCE_TOO_LARGE');
    const read = await privacy.readBytesForCloud(absolute);
    if (read.blocked) throw new FacetError('REFERENCE_PRIVATE');
    if (read.bytes.length !== asset.content.byte_length) throw new FacetError('REFERENCE_CONTENT_CHANGED');
    return {
      asset_id: asset.asset_id,
      content_fingerprint: asset.content.fingerprint,
      filename: lastComponent(path),
      mime_type: asset.content.mime_type,
      data_base64: bytesToBase64(read.bytes),
    };
  }

  // ---- import ----

  async importIntoVault(req: ImportRequest): Promise<ImportOutcome> {
    const reference = req.target === 'create_reference';
    const limit = req.byteLimit ?? REFERENCE_MAX_BYTES;
    try {
      const dirAbs = this.absolute(FACET_IMPORTED_DIR);
      await this.filePort.mkdir(dirAbs);
      const marker = await importMarker(req.requestId);
      const existing = ((await this.filePort.listNames(dirAbs)) ?? []).find((n) => n.includes(marker));
      if (existing) {
        const rel = `${FACET_IMPORTED_DIR}/${existing}`;
        const mime = facetMimeType(existing);
        if (!mime) return { kind: 'failed', code: 'FACET_IMPORT_INVALID_MEDIA', message: 'FACET_IMPORT_INVALID_MEDIA' };
        if (reference && !isReferenceMime(mime)) return { kind: 'failed', code: 'FACET_IMPORT_INVALID_REFERENCE', message: 'FACET_IMPORT_INVALID_REFERENCE' };
        const obs = await this.observe(rel);
        if (reference && obs.byteLength > limit) return { kind: 'failed', code: 'REFERENCE_TOO_LARGE', message: 'REFERENCE_TOO_LARGE' };
        return { kind: 'imported', vaultRelativePath: rel, mimeType: mime, byteLength: obs.byteLength, reused: true };
      }
      req.onPhase?.('picker');
      const filter = reference
        ? { name: 'Vorir Reference', extensions: ['png', 'jpg', 'jpeg', 'webp'] }
        : { name: 'Vorir Media', extensions: ['png', 'jpg', 'jpeg', 'webp', 'gif', 'avif', 'mp4', 'mov', 'm4v'] };
      const chosen = await this.importPort.pick(filter);
      if (!chosen) return { kind: 'cancelled' };
      const mime = facetMimeType(chosen);
      if (!mime) return { kind: 'failed', code: 'FACET_IMPORT_INVALID_MEDIA', message: 'FACET_IMPORT_INVALID_MEDIA' };
      if (reference && !isReferenceMime(mime)) return { kind: 'failed', code: 'FACET_IMPORT_INVALID_REFERENCE', message: 'FACET_IMPORT_INVALID_REFERENCE' };
      const st = await this.importPort.stat(chosen);
      if (!st.isFile || st.isSymlink) return { kind: 'failed', code: 'FACET_IMPORT_INVALID_MEDIA', message: 'FACET_IMPORT_INVALID_MEDIA: not a regular file' };
      if (reference && st.size > limit) return { kind: 'failed', code: 'REFERENCE_TOO_LARGE', message: 'REFERENCE_TOO_LARGE' };
      const name = markedName(safeImportName(lastComponent(chosen.replace(/\\/g, '/'))), marker);
      const rel = `${FACET_IMPORTED_DIR}/${name}`;
      req.onPhase?.('copying');
      const target = joinPath(dirAbs, name);
      if (!(await this.filePort.exists(target))) await this.importPort.copyIntoVault(chosen, target);
      return { kind: 'imported', vaultRelativePath: rel, mimeType: mime, byteLength: st.size, reused: false };
    } catch (e) {
      const msg = nativeMessage(e);
      if (e instanceof FacetError && (e.code.startsWith('FACET_IMPORT_') || e.code === 'REFERENCE_TOO_LARGE')) return { kind: 'failed', code: e.code, message: msg };
      if (/permission|denied|EACCES|EPERM/i.test(msg)) return { kind: 'failed', code: 'FACET_IMPORT_PERMISSION_DENIED', message: msg };
      return { kind: 'failed', code: 'FACET_IMPORT_COPY_FAILED', message: `FACET_IMPORT_COPY_FAILED:${msg}` };
    }
  }

  // ---- asset actions ----

  async reveal(asset: FacetAsset): Promise<void> {
    await this.actions.reveal(this.absolute(asset.location.vault_relative_path));
  }

  exportCopy(asset: FacetAsset): Promise<boolean> {
    const path = asset.location.vault_relative_path;
    return this.actions.exportCopy({ absolutePath: this.absolute(path), suggestedFilename: lastComponent(path) });
  }
}

export { FacetContractError };
