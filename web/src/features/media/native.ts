// The native facet commands Vorir uses, typed: the authority session, file
// observation and hashing, record and media publication, the catalogue session
// rows and the media service's leases. Each call names its session explicitly.
import { invoke } from '../../platform/ipc';
import type {
  CatalogEntry,
  FacetFileObservation,
  FacetHashResult,
  FacetThumbnailResult,
  FacetVideoLeaseResult,
} from '../../platform/ipc/commands';

export type { CatalogEntry, FacetFileObservation, FacetHashResult, FacetThumbnailResult, FacetVideoLeaseResult };

export interface MediaLeaseRequest {
  authoritySessionId: string;
  runtimeEpoch: string;
  assetId: string;
  vaultRelativePath: string;
  verifiedFingerprint: string;
  expectedObservation: FacetFileObservation;
  mimeType: string;
  requestId: string;
}

export interface FacetNativePort {
  openVaultAuthority(a: { shellSelectedVaultRoot: string }): Promise<{ authoritySessionId: string }>;
  revokeVaultAuthority(authoritySessionId: string): Promise<unknown>;
  sha256File(session: string, a: { vaultRelativePath: string }): Promise<{ sha256: string; byteLength: number }>;
  observeFile(session: string, a: { vaultRelativePath: string }): Promise<FacetFileObservation>;
  sha256FileCancellableRaw(session: string, a: { vaultRelativePath: string; requestId: string; expectedObservation: FacetFileObservation }): Promise<FacetHashResult>;
  cancelSha256(requestId: string): Promise<unknown>;
  atomicReplaceText(session: string, a: { vaultRelativePath: string; utf8Contents: string }): Promise<unknown>;
  commitMediaExclusive(session: string, a: { stagingVaultRelativePath: string; finalVaultRelativePath: string; expectedSha256: string }): Promise<unknown>;
  // The media service's own observation of a file (with its digest): the one its leases expect.
  mediaObserve(a: { authoritySessionId: string; vaultRelativePath: string; requestId: string }): Promise<{ sha256: string; byteLength: number; observationAfter: FacetFileObservation }>;
  // An image's header facts (its displayed pixel size), read without decoding it.
  mediaProbe(a: { authoritySessionId: string; vaultRelativePath: string; mimeType: string; requestId: string }): Promise<{ width?: number | null; height?: number | null }>;
  mediaThumbnail(a: MediaLeaseRequest & { targetPhysicalPixels: number }): Promise<FacetThumbnailResult>;
  mediaViewerVideo(a: MediaLeaseRequest): Promise<FacetVideoLeaseResult>;
  mediaCancel(a: { authoritySessionId: string; requestId: string }): Promise<unknown>;
  mediaThumbnailRelease(a: { authoritySessionId: string; leaseId: string }): Promise<unknown>;
}

// The catalogue rows, answered as the core sends them (validated by the session client).
export interface FacetCatalogIndexPort {
  open(a: { vaultAuthoritySessionId: string; runtimeEpoch: string; access: 'reader' | 'writer' }): Promise<unknown>;
  readBatch(a: { sessionId: string; cursor: string }): Promise<unknown>;
  checkpoint(a: { sessionId: string; operations: unknown[] }): Promise<unknown>;
  commitDelta(a: { vaultAuthoritySessionId: string; runtimeEpoch: string; operations: unknown[] }): Promise<unknown>;
  completeScan(a: { sessionId: string }): Promise<unknown>;
  cancelCompleteScan(a: { sessionId: string }): Promise<unknown>;
  abort(a: { sessionId: string }): Promise<unknown>;
  compact(a: { sessionId: string }): Promise<unknown>;
  collectGarbage(a: { sessionId: string; maxGenerations: number }): Promise<unknown>;
  clearLocalState(a: { vaultAuthoritySessionId: string }): Promise<unknown>;
}

export const nativeFacetPort: FacetNativePort = {
  openVaultAuthority: (a) => invoke('facet_vault_authority_open', { shellSelectedVaultRoot: a.shellSelectedVaultRoot }),
  revokeVaultAuthority: (authoritySessionId) => invoke('facet_vault_authority_revoke', { authoritySessionId }),
  sha256File: (authoritySessionId, a) => invoke('facet_sha256_file', { authoritySessionId, vaultRelativePath: a.vaultRelativePath }),
  observeFile: (authoritySessionId, a) => invoke('facet_observe_file', { authoritySessionId, vaultRelativePath: a.vaultRelativePath }),
  sha256FileCancellableRaw: (authoritySessionId, a) =>
    invoke('facet_sha256_file_cancellable', { authoritySessionId, vaultRelativePath: a.vaultRelativePath, requestId: a.requestId, expectedObservation: a.expectedObservation }),
  cancelSha256: (requestId) => invoke('facet_cancel_sha256', { requestId }),
  atomicReplaceText: (authoritySessionId, a) => invoke('facet_atomic_replace_text', { authoritySessionId, vaultRelativePath: a.vaultRelativePath, utf8Contents: a.utf8Contents }),
  commitMediaExclusive: (authoritySessionId, a) => invoke('facet_commit_media_exclusive', { authoritySessionId, ...a }),
  mediaObserve: (a) => invoke('facet_media_hash', a),
  mediaProbe: (a) => invoke('facet_media_probe', a),
  mediaThumbnail: (a) => invoke('facet_media_thumbnail', a),
  mediaViewerVideo: (a) => invoke('facet_media_viewer_video_acquire', a),
  mediaCancel: (a) => invoke('facet_media_cancel', a),
  mediaThumbnailRelease: (a) => invoke('facet_media_thumbnail_release', a),
};

export const nativeCatalogPort: FacetCatalogIndexPort = {
  open: (a) => invoke('facet_catalog_index_open', a),
  readBatch: (a) => invoke('facet_catalog_index_read_batch', a),
  checkpoint: (a) => invoke('facet_catalog_index_checkpoint', a),
  commitDelta: (a) => invoke('facet_catalog_index_commit_delta', a),
  completeScan: (a) => invoke('facet_catalog_index_complete_scan_cancellable', a),
  cancelCompleteScan: (a) => invoke('facet_catalog_index_cancel_complete_scan', a),
  abort: (a) => invoke('facet_catalog_index_abort', a),
  compact: (a) => invoke('facet_catalog_index_compact', a),
  collectGarbage: (a) => invoke('facet_catalog_index_collect_garbage', a),
  clearLocalState: (a) => invoke('facet_catalog_local_state_clear', a),
};

// The text of a native refusal (the core answers codes and sentences as strings).
export function nativeMessage(e: unknown): string {
  if (typeof e === 'string') return e;
  if (e instanceof Error) return e.message;
  if (e && typeof e === 'object') {
    const o = e as { message?: unknown; code?: unknown };
    if (typeof o.message === 'string') return typeof o.code === 'string' && !o.message.includes(o.code) ? `${o.code}: ${o.message}` : o.message;
    if (typeof o.code === 'string') return o.code;
  }
  return String(e);
}
