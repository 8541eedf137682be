// Generated from the native command table by sv-command-contract: do not edit.
// After a change to the table, `ninja -C <build dir> update_command_contract` writes it again.

export type CommandMode = 'sync' | 'async';

export interface AiRecallRequest {
  protocol_version: string;
  query: string;
  profiles: string[];
  limit?: number | null;
}

export interface CatalogAbortResult {
  revoked: boolean;
}

export interface CatalogClearResult {
  revokedSessions: number;
}

export interface CatalogCompactResult {
  compacted: boolean;
  metrics: CatalogWriteMetrics;
  retainedGenerations: number;
}

export interface CatalogCompleteScanResult {
  metrics: CatalogWriteMetrics;
  entryCount: number;
}

export interface CatalogDeltaResult {
  metrics: CatalogWriteMetrics;
  operationCount: number;
  upsertCount: number;
  tombstoneCount: number;
}

export interface CatalogEntry {
  key: string;
  location: string;
  observation: CatalogObservation;
  verifiedFingerprint: string;
  assetId: string;
  verifiedByteLength: number;
  verifiedAt: string;
  hashVersion: string;
}

export interface CatalogGarbageResult {
  removedGenerations: number;
  retainedGenerations: number;
}

export interface CatalogObservation {
  byteLength: number;
  modifiedNs: string | null;
  fileIdentity: string | null;
  changeToken: string | null;
}

export interface CatalogOpenResult {
  sessionId: string;
  sessionKind: 'writer' | 'reader';
  schemaVersion: number;
  entryCount: number;
  cursor: string | null;
}

export interface CatalogReadBatchResult {
  entries: CatalogEntry[];
  nextCursor: string | null;
  done: boolean;
}

export interface CatalogWriteMetrics {
  checkpointCount: number;
  contentSegmentsWritten: number;
  serializedOperationBytes: number;
  indexBytesWritten: number;
  fullCatalogRewrites: number;
  tombstoneCount: number;
}

export interface ChunkVector {
  vector: number[];
  chunk_start_ms?: number | null;
  chunk_end_ms?: number | null;
  chunk_page?: number | null;
  chunk_frame?: number | null;
}

export interface ChunkedUpsertBase {
  file_path: string;
  content_hash: string;
  model_id: string;
  vault_namespace: string;
  embedded_at: string;
  token_count: number;
  media_type: string;
  mime_type?: string | null;
}

export interface CrystalAdjacency {
  file_path: string;
  basename: string;
  forward: CrystalLink[];
  reverse: CrystalLink[];
}

export interface CrystalBuildStats {
  indexed: number;
  skipped: number;
  total_files: number;
}

export interface CrystalDomainSummary {
  total: number;
  domains: number;
  today: number;
}

export interface CrystalEntry {
  file_path: string;
  revision_marker: string;
  crystal_type: string;
  status: string;
  confidence: number;
  domain: string[];
  connections: string[];
  sarv_id: string;
  lineage_parents: string[];
  title: string;
  created_at: string;
  updated_at: string;
  lineage_source: string;
  original_file: string;
  origin_source: string;
}

export interface CrystalIndexHealth {
  bootstrapped: boolean;
  db_path: string;
  count: number;
  integrity_seal?: string | null;
  logic_version_stale: boolean;
}

export interface CrystalLink {
  token: string;
  file_path?: string | null;
  title?: string | null;
}

export interface CrystalPlanScan {
  needs_work: string[];
  stale_paths: string[];
  stat_skipped: number;
  missing: number;
}

export interface CrystalQuery {
  status?: string[] | null;
  crystal_type?: string[] | null;
  domain?: string[] | null;
  confidence_min?: number | null;
  confidence_max?: number | null;
  created_after?: string | null;
  created_before?: string | null;
  sort?: string | null;
  limit?: number | null;
  offset?: number | null;
}

export interface EmbeddingBootstrap {
  bootstrapped: boolean;
  vault_path: string;
  db_path: string;
  record_count: number;
  chunk_row_count: number;
  model_ids: string[];
  integrity_seal?: string | null;
}

export interface EmbeddingMaintenanceAuthorityToken {
  runtimeEpoch: string;
  expectedVaultId: string;
  expectedContextGeneration: number;
}

export interface EmbeddingOutcome {
  outcome: 'embedded' | 'skipped' | 'deleted';
  file_path: string;
  vault_namespace: string;
}

export interface EmbeddingPair {
  a: string;
  b: string;
  score: number;
}

export interface EmbeddingPlanScan {
  needs_work: string[];
  stat_skipped: number;
  missing: number;
}

export interface EmbeddingSearchHit {
  file_path: string;
  score: number;
  model_id: string;
  vault_namespace: string;
  media_type: string;
  chunk_start_ms?: number | null;
  chunk_end_ms?: number | null;
  chunk_page?: number | null;
  chunk_frame?: number | null;
}

export interface FacetCommitResult {
  disposition: 'created' | 'idempotent_existing';
  finalVaultRelativePath: string;
}

export interface FacetFileObservation {
  byteLength: number;
  modifiedNs?: string | null;
  fileIdentity?: string | null;
  changeToken?: string | null;
}

export interface FacetHashResult {
  sha256: string;
  byteLength: number;
  observationAfter: FacetFileObservation;
}

export interface FacetLeaseRelease {
  disposition: string;
}

export interface FacetMediaHashResult {
  sha256: string;
  byteLength: number;
  observationAfter: FacetMediaObservation;
}

export interface FacetMediaObservation {
  byteLength: number;
  modifiedNs?: string | null;
  fileIdentity?: string | null;
  changeToken?: string | null;
}

export interface FacetMediaProbeResult {
  mediaType: string;
  width?: number | null;
  height?: number | null;
  durationSeconds?: number | null;
  orientation?: number | null;
}

export interface FacetSha256Result {
  sha256: string;
  byteLength: number;
}

export interface FacetThumbnailResult {
  leaseId: string;
  sourceUrl: string;
  pixelWidth: number;
  pixelHeight: number;
  mimeType: string;
  encodedByteLength: number;
  cacheDisposition: string;
  sourcePixelWidth?: number | null;
  sourcePixelHeight?: number | null;
}

export interface FacetVaultAuthorityOpenResult {
  authoritySessionId: string;
}

export interface FacetVideoLeaseResult {
  leaseId: string;
  sourceUrl: string;
  mimeType: string;
  byteLength: number;
}

export interface IndexStatusMember {
  status: 'ready' | 'not-open' | 'missing' | 'corrupt' | 'permission-denied' | 'unavailable';
}

export interface IsotopeIndexOpenResult {
  bootstrapped: boolean;
  db_path: string;
  count: number;
  integrity_seal?: string | null;
}

export interface IsotopeScanResult {
  changed: string[];
  stat_skipped: number;
  hash_skipped: number;
  missing: number;
}

export interface IsotopeSeedResult {
  seeded: number;
  skipped: number;
  total: number;
}

export interface LegacyAudioWriteResult {
  saved_path: string;
  abs_path: string;
  bytes_written: number;
}

export interface LegacyClaimObservation {
  observation: 'missing' | 'existing-self' | 'existing-other' | 'created-self';
}

export interface LocalModelEntry {
  id: string;
  family: string;
  label: string;
  sizeBytes: number;
  installed: boolean;
  installedBytes?: number | null;
  partialBytes?: number | null;
  desktopOnly: boolean;
  recommended: boolean;
}

export interface MadeVault {
  path: string;
  created: boolean;
}

export interface MaintenanceProgress {
  phaseCode: string;
  completedUnits: number;
  totalUnits: number;
}

export interface MaintenanceReceipt {
  operationId: string;
  runtimeEpoch: string;
  contextGeneration: number;
  scope: string;
  expectedVaultId?: string | null;
  settingId: string;
  targetKind: string;
  commandSemanticKey: string;
  status: string;
  cancelPolicy: string;
  createdSequence: number;
  updatedSequence: number;
  createdAtMs: number;
  updatedAtMs: number;
  retryOf?: string | null;
  progress?: MaintenanceProgress | null;
  result?: MaintenanceResult | null;
}

export interface MaintenanceReceiptEnvelope {
  schema: string;
  schemaVersion: number;
  installationAuthorityId: string;
  revision: number;
  nextSequence: number;
  receipts: MaintenanceReceipt[];
}

export interface MaintenanceReceiptsResponse {
  status: string;
  installationAuthorityId: string;
  envelope: MaintenanceReceiptEnvelope;
}

export interface MaintenanceReleaseResult {
  ok: boolean;
}

export interface MaintenanceResult {
  code: string;
  retryable: boolean;
  reconciled: boolean;
}

export interface ModalityQuota {
  media_type: string;
  top_k: number;
}

export interface PersonaResource {
  name: string;
  content: string;
}

export interface PrismLangState {
  deckLang?: string | null;
  userOverride: boolean;
  syncDismissed: boolean;
}

export interface PrivacyIndexStatus {
  schemaVersion: number;
  expectedVaultId: string;
  contextGeneration: number;
  search: IndexStatusMember;
  embedding: IndexStatusMember;
  crystal: IndexStatusMember;
  facet: IndexStatusMember;
}

export interface ProjectMemberFingerprint {
  content_hash: string;
  observation: ProjectMemberObservation;
}

export interface ProjectMemberHashExpectation {
  key: string;
  content_hash: string;
  expected_byte_length?: number | null;
}

export interface ProjectMemberHashResolution {
  key: string;
  status: string;
  path?: string | null;
  observation?: ProjectMemberObservation | null;
}

export interface ProjectMemberObservation {
  byte_length: number;
  modified_ns?: string | null;
  file_identity?: string | null;
  change_token?: string | null;
}

export interface RecallCrystalMeta {
  sarv_id: string;
  type: string;
  status: string;
  confidence: number;
  domain: string[];
  title?: string | null;
  ai_summary?: string | null;
  tags: string[];
  created_at?: string | null;
  lineage_source: string;
}

export interface RecallError {
  error_code: string;
  message: string;
  details?: unknown | null;
}

export interface RecallGroup {
  profile_id: string;
  hits: RecallHit[];
  group_meta?: unknown | null;
}

export interface RecallHit {
  file_path: string;
  locator: RecallHitLocator;
  revision_marker: string;
  filename: string;
  title?: string | null;
  snippet: string;
  trust_evidence: RecallTrustEvidence;
  artifact_type: string;
  media_type: string;
  mime_type?: string | null;
  crystal_meta?: RecallCrystalMeta | null;
}

export type RecallHitLocator = { kind: 'whole_file'; } | { kind: 'text'; char_range: [number, number]; } | { kind: 'pdf'; page_range: [number, number]; } | { kind: 'audio'; ms_range: [number, number]; } | { kind: 'video'; frame_range?: [number, number]; ms_range?: [number, number]; } | { kind: 'image'; bbox: [number, number, number, number]; };

export interface RecallLineageRef {
  kind: string;
  ref: string;
  authority_id?: string | null;
}

export interface RecallRequest {
  protocol_version: string;
  query: string;
  profiles: string[];
  limit?: number | null;
  vault_scope?: string[] | null;
  query_context?: unknown | null;
}

export interface RecallResponse {
  protocol_version: string;
  request_id: string;
  groups: RecallGroup[];
  errors?: RecallError[] | null;
}

export interface RecallTrustEvidence {
  routing_path: string[];
  confidence: number;
  lineage: RecallLineageRef[];
  access_scope: string;
  raw_scores?: unknown | null;
}

export interface SanctumMarker {
  version: number;
  id: string;
}

export interface SanctumRebindTicket {
  generation: number;
  vault_path: string;
}

export interface SanctumRegistry {
  version: number;
  sanctum_roots: string[];
  sanctum_ids?: string[];
}

export interface SanctumRootsSnapshot {
  generation: number;
  vault_path: string;
  roots: string[];
}

export interface SaveAudioRequest {
  source: unknown;
  display_title: string;
  conflict_policy: string;
  vault_context: SaveAudioVaultContext;
}

export interface SaveAudioResult {
  saved_path: string;
  filename: string;
  format: string;
  mime_type: string;
  bytes_written: number;
  sha256: string;
  conflict_resolution: string;
  namespace: string;
  egress_policy: string;
  index_reconciled: boolean;
}

export interface SaveAudioVaultContext {
  namespace: string;
  sovereignty_scope: string;
}

export interface SearchBuildResult {
  count: number;
  installed: boolean;
}

export interface SearchHit {
  path: string;
  filename: string;
  snippet: string;
  score: number;
  tags: string;
}

export interface VaultAppendRequest {
  path: string;
  content: string;
  operation: string;
  expected_revision?: string | null;
  vault_context: VaultWriteContext;
}

export interface VaultAppendResult {
  path: string;
  disposition: string;
  previous_revision: string | null;
  new_revision: string;
  appended_bytes: number;
  total_bytes: number;
  namespace: string;
  egress_policy: string;
  index_reconciled: boolean;
}

export interface VaultCopyReconciliation {
  file_manifest: string;
  full_text_index: string;
  vector_index: string;
  crystal_index: string;
  recovery_ref: string | null;
}

export interface VaultCopyRequest {
  source_path: string;
  destination_parent: string;
  expected_source_revision: string;
  expected_destination_revision: string;
  conflict_policy: string;
  vault_context: VaultWriteContext;
}

export interface VaultCopyResult {
  source_path: string;
  destination_path: string;
  kind: string;
  disposition: string;
  source_revision: string;
  destination_revision: string;
  source_snapshot_revision: string;
  destination_snapshot_revision: string;
  entries_copied: number;
  bytes_copied: number;
  content_rewritten: boolean;
  namespace: string;
  egress_policy: string;
  copied_at: string;
  reconciliation: VaultCopyReconciliation;
}

export interface VaultCreateFolderRequest {
  parent_path: string;
  name: string;
  conflict_policy: string;
  vault_context: VaultWriteContext;
}

export interface VaultCreateFolderResult {
  parent_path: string;
  requested_name: string;
  resolved_name: string;
  path: string;
  disposition: string;
  entry_revision: string;
  namespace: string;
  egress_policy: string;
  tree_revision: string;
  tree_reconciled: boolean;
}

export interface VaultDirEntry {
  name: string;
  isDirectory: boolean;
  isFile: boolean;
  isSymlink: boolean;
}

export interface VaultFileBytes {
  data: string;
  revision: string;
  size: number;
}

export interface VaultFileStat {
  isFile: boolean;
  isDirectory: boolean;
  isSymlink: boolean;
  size: number;
  mtime: number;
  nlink: number;
}

export interface VaultFileText {
  content: string;
  revision: string;
  size: number;
  mtime: number;
}

export interface VaultFileWritten {
  revision: string;
  created: boolean;
  size: number;
}

export interface VaultFolderListing {
  path: string;
  names?: string[] | null;
  mtimes?: number[] | null;
  btimes?: number[] | null;
  code?: string | null;
}

export interface VaultIdentityResult {
  vaultId: string;
}

export interface VaultListEntry {
  path: string;
  name: string;
  kind: string;
  entry_revision: string;
  extension: string | null;
  size_bytes: number | null;
  modified_at: string | null;
}

export interface VaultListRequest {
  directory?: string;
  depth?: number;
  include?: string;
  extensions?: string[];
  sort?: string;
  limit?: number;
  cursor?: string | null;
}

export interface VaultListResult {
  directory: string;
  entries: VaultListEntry[];
  snapshot_revision: string;
  next_cursor: string | null;
  has_more: boolean;
  namespace: string;
  egress_policy: string;
}

export interface VaultMarkdownNameRequest {
  requested_name: string;
  excluded_path?: string | null;
  conflict_policy: string;
}

export interface VaultMarkdownNameResult {
  requested_name: string;
  resolved_name: string;
  disposition: string;
}

export interface VaultMoveRequest {
  source_path: string;
  destination_parent: string;
  expected_source_revision: string;
  expected_destination_revision: string;
  conflict_policy: string;
  reference_policy: string;
  vault_context: VaultPathMutationContext;
}

export interface VaultMoveResult {
  old_path: string;
  new_path: string;
  kind: string;
  disposition: string;
  source_revision: string;
  destination_revision: string;
  entries_moved: number;
  namespace: string;
  egress_policy: string;
  known_references_left_unchanged: number;
  moved_at: string;
  reconciliation: VaultReconciliation;
}

export interface VaultPatchHunk {
  old_text: string;
  new_text: string;
  expected_occurrences: number;
}

export interface VaultPatchRequest {
  path: string;
  hunks: VaultPatchHunk[];
  expected_revision: string;
  vault_context: VaultWriteContext;
}

export interface VaultPatchResult {
  path: string;
  committed: boolean;
  previous_revision: string;
  new_revision: string;
  hunks_applied: number;
  bytes_before: number;
  bytes_after: number;
  bytes_delta: number;
  namespace: string;
  egress_policy: string;
  index_reconciled: boolean;
}

export interface VaultPathMutationContext {
  namespace: string;
  reference_check_complete: boolean;
  known_reference_count: number;
  leave_unchanged_authorized: boolean;
}

export interface VaultReadRequest {
  path: string;
  line_start?: number | null;
  max_lines?: number | null;
  max_bytes?: number | null;
}

export interface VaultReadResult {
  path: string;
  content: string;
  line_start: number;
  line_end: number;
  next_line: number | null;
  truncated: boolean;
  returned_bytes: number;
  total_bytes: number;
  content_sha256: string;
  namespace: string;
  egress_policy: string;
}

export interface VaultReconciliation {
  descendant_paths_updated: number;
  file_manifest: string;
  open_documents: string;
  full_text_index: string;
  vector_index: string;
  crystal_index: string;
  recovery_ref: string | null;
}

export interface VaultRefInspectRequest {
  path: string;
  include_revision?: boolean;
  include_preview?: boolean;
}

export interface VaultRefInspectResult {
  revision: string | null;
  content: string | null;
}

export interface VaultRenameRequest {
  path: string;
  new_name: string;
  expected_source_revision: string;
  reference_policy: string;
  vault_context: VaultPathMutationContext;
}

export interface VaultRenameResult {
  old_path: string;
  new_path: string;
  kind: string;
  source_revision: string;
  destination_revision: string;
  renamed_at: string;
  namespace: string;
  egress_policy: string;
  known_references_left_unchanged: number;
  reconciliation: VaultReconciliation;
}

export interface VaultTagText {
  path: string;
  text?: string | null;
  code?: string | null;
}

export interface VaultWalk {
  folders: VaultWalkFolder[];
  unreadable: string[];
  truncated: boolean;
}

export interface VaultWalkFolder {
  path: string;
  names: string[];
}

export interface VaultWriteContext {
  namespace: string;
}

export interface VaultWriteRequest {
  path: string;
  content: string;
  operation: string;
  expected_revision?: string | null;
  vault_context: VaultWriteContext;
}

export interface VaultWriteResult {
  path: string;
  disposition: string;
  previous_revision: string | null;
  new_revision: string;
  bytes_written: number;
  namespace: string;
  egress_policy: string;
  index_reconciled: boolean;
}

export interface VectorRecord {
  file_path: string;
  content_hash: string;
  vector: number[];
  model_id: string;
  vault_namespace: string;
  embedded_at: string;
  token_count: number;
  media_type: string;
  mime_type?: string | null;
  chunk_seq?: number;
  chunk_start_ms?: number | null;
  chunk_end_ms?: number | null;
  chunk_page?: number | null;
  chunk_frame?: number | null;
}

// The arguments the page sends, by command.
export interface CommandArgs {
  greet: { name: string; };
  test_ping: Record<string, never>;
  open_external: { url: string; };
  get_ui_locale: Record<string, never>;
  set_ui_locale: { locale: string; };
  get_prism_lang_state: Record<string, never>;
  set_prism_lang_state: { state: PrismLangState; };
  write_clipboard_text: { text: string; };
  settings_privacy_index_status: { token: EmbeddingMaintenanceAuthorityToken; };
  authorize_windows_vault_root: { path: string; };
  create_vault_in_location: { location: string; name: string; };
  copy_welcome_bundle: { vaultPath: string; };
  extend_scope_for_path: { path: string; };
  get_icloud_container: Record<string, never>;
  pick_folder_ios: Record<string, never>;
  resolve_vault_bookmark: { path: string; };
  haptic_feedback: { style?: number | null; };
  prism_lock_landscape: { landscape: boolean; };
  settings_resolve_vault_identity: { vaultPath: string; };
  sanctum_registry_ensure: { vaultPath: string; };
  sanctum_registry_load: { vaultPath: string; };
  sanctum_registry_save: { vaultPath: string; registry: SanctumRegistry; };
  sanctum_marker_read: { dirPath: string; };
  sanctum_marker_write: { dirPath: string; };
  sanctum_marker_remove: { dirPath: string; };
  sanctum_resolve_roots: { vaultPath: string; };
  cfp_begin_sanctum_rebind: { vaultPath: string; };
  cfp_refresh_sanctum_roots: { vaultPath: string; generation: number; };
  facet_observe_file: { authoritySessionId: string; vaultRelativePath: string; };
  facet_sha256_file: { authoritySessionId: string; vaultRelativePath: string; };
  facet_sha256_file_cancellable: { authoritySessionId: string; vaultRelativePath: string; requestId: string; expectedObservation: FacetFileObservation; };
  facet_cancel_sha256: { requestId: string; };
  facet_atomic_replace_text: { authoritySessionId: string; vaultRelativePath: string; utf8Contents: string; };
  facet_commit_media_exclusive: { authoritySessionId: string; stagingVaultRelativePath: string; finalVaultRelativePath: string; expectedSha256: string; };
  facet_vault_authority_revoke: { authoritySessionId: string; };
  crystal_index_open_vault: { vaultPath: string; };
  crystal_index_build: Record<string, never>;
  crystal_index_upsert: { filePath: string; };
  crystal_index_remove: { filePath: string; };
  crystal_index_plan_scan: { filePaths: string[]; verifyIndexed?: boolean | null; };
  crystal_index_health: Record<string, never>;
  crystal_index_query: { q: CrystalQuery; };
  crystal_index_by_origin: { originPath: string; };
  crystal_index_by_original_file: { assetPath: string; };
  crystal_index_adjacency: { filePath: string; };
  crystal_index_stats: { todayIsoPrefix: string; };
  crystal_index_domain_summary: Record<string, never>;
  search_build_index: { vaultPath: string; };
  search_query: { query: string; limit?: number | null; };
  search_reindex_file: { filePath: string; };
  embedding_open_vault: { vaultPath: string; maintenanceAuthority?: EmbeddingMaintenanceAuthorityToken | null; };
  embedding_upsert: { record: VectorRecord; deleted?: boolean | null; };
  embedding_upsert_chunked: { base: ChunkedUpsertBase; chunks: ChunkVector[]; };
  embedding_delete: { filePath: string; };
  embedding_search: { queryVector: number[]; topK: number; vaultNamespace?: string | null; perModality?: ModalityQuota[] | null; };
  embedding_get_vector: { filePath: string; };
  embedding_pairwise_top: { filePaths: string[]; topKPerItem: number; minScore: number; };
  embedding_check_skip: { filePath: string; contentHash: string; };
  embedding_check_skip_stat: { filePath: string; fileSize: number; fileMtimeMs: number; };
  embedding_record_stat: { filePath: string; fileSize: number; fileMtimeMs: number; contentHash: string; };
  embedding_record_stat_native: { filePath: string; contentHash: string; };
  embedding_clear_stat: Record<string, never>;
  embedding_plan_scan: { filePaths: string[]; };
  embedding_index_health: Record<string, never>;
  isotope_index_open_vault: { vaultPath: string; };
  isotope_index_scan: { filePaths: string[]; };
  isotope_index_seed: { filePaths: string[]; };
  sanctum_purge_vectors: { dirPath: string; };
  settings_embedding_maintenance_start_runtime: { runtimeEpoch: string; };
  settings_embedding_maintenance_begin_rebind: { runtimeEpoch: string; contextGeneration: number; };
  settings_embedding_maintenance_finish_rebind: { token: EmbeddingMaintenanceAuthorityToken; vaultPath: string; };
  settings_embedding_maintenance_mark_unavailable: { runtimeEpoch: string; };
  settings_embedding_maintenance_upsert: { token: EmbeddingMaintenanceAuthorityToken; record: VectorRecord; deleted?: boolean | null; };
  settings_embedding_maintenance_upsert_chunked: { token: EmbeddingMaintenanceAuthorityToken; base: ChunkedUpsertBase; chunks: ChunkVector[]; };
  settings_embedding_maintenance_check_skip: { token: EmbeddingMaintenanceAuthorityToken; filePath: string; contentHash: string; };
  settings_embedding_maintenance_record_stat_native: { token: EmbeddingMaintenanceAuthorityToken; filePath: string; contentHash: string; };
  settings_embedding_maintenance_plan_scan: { token: EmbeddingMaintenanceAuthorityToken; filePaths: string[]; };
  settings_embedding_maintenance_clear_stat: { token: EmbeddingMaintenanceAuthorityToken; };
  vault_list_for_ai: { request: VaultListRequest; vaultPath: string; };
  vault_read_for_ai: { request: VaultReadRequest; vaultPath: string; };
  vault_ref_inspect_for_ui: { request: VaultRefInspectRequest; vaultPath: string; };
  vault_resolve_markdown_name_for_ui: { request: VaultMarkdownNameRequest; vaultPath: string; };
  vault_write_for_ai: { request: VaultWriteRequest; vaultPath: string; };
  vault_append_for_ai: { request: VaultAppendRequest; vaultPath: string; };
  vault_patch_for_ai: { request: VaultPatchRequest; vaultPath: string; };
  vault_copy_for_ai: { request: VaultCopyRequest; vaultPath: string; };
  vault_move_for_ai: { request: VaultMoveRequest; vaultPath: string; };
  vault_rename_for_ai: { request: VaultRenameRequest; vaultPath: string; };
  vault_create_folder_for_ai: { request: VaultCreateFolderRequest; vaultPath: string; };
  cfp_recall: { request: RecallRequest; queryVector: number[]; vaultPath: string; timeoutSecs: number; };
  cfp_recall_for_ai: { request: AiRecallRequest; hostQueryContext: unknown; queryVector: number[]; vaultPath: string; timeoutSecs: number; };
  cfp_write_profile: { vaultPath: string; profileYaml: string; };
  vault_save_audio_for_ai: { request: SaveAudioRequest; vaultPath: string; };
  audio_write_to_vault: { vaultPath: string; filename: string; audioBytes: number[]; };
  audio_archive_session: { path: string; session: string; segments: string[]; };
  asr_spike_transcribe: { audioPath: string; modelsDir: string; tier: 'large_v3_turbo' | 'small'; };
  local_models_list: Record<string, never>;
  local_models_recommended_tier: Record<string, never>;
  local_models_download: { modelId: string; };
  local_models_delete: { modelId: string; };
  export_pdf_native: { html: string; paperSize: string; savePath: string; };
  facet_catalog_index_open: { vaultAuthoritySessionId: string; runtimeEpoch: string; access: 'writer' | 'reader'; };
  facet_catalog_index_read_batch: { sessionId: string; cursor: string; };
  facet_catalog_index_checkpoint: { sessionId: string; operations: unknown[]; };
  facet_catalog_index_commit_delta: { vaultAuthoritySessionId: string; runtimeEpoch: string; operations: unknown[]; };
  facet_catalog_index_compact: { sessionId: string; };
  facet_catalog_index_collect_garbage: { sessionId: string; maxGenerations: number; };
  facet_catalog_index_abort: { sessionId: string; };
  facet_catalog_index_complete_scan_cancellable: { sessionId: string; };
  facet_catalog_index_cancel_complete_scan: { sessionId: string; };
  facet_catalog_local_state_clear: { vaultAuthoritySessionId: string; };
  facet_media_probe: { authoritySessionId: string; vaultRelativePath: string; mimeType: string; requestId: string; };
  facet_media_hash: { authoritySessionId: string; vaultRelativePath: string; requestId: string; expectedObservation?: FacetMediaObservation | null; };
  facet_media_thumbnail: { authoritySessionId: string; runtimeEpoch: string; assetId: string; vaultRelativePath: string; verifiedFingerprint: string; expectedObservation: FacetMediaObservation; mimeType: string; targetPhysicalPixels: number; requestId: string; };
  facet_media_viewer_video_acquire: { authoritySessionId: string; runtimeEpoch: string; assetId: string; vaultRelativePath: string; verifiedFingerprint: string; expectedObservation: FacetMediaObservation; mimeType: string; requestId: string; };
  facet_media_thumbnail_release: { leaseId: string; authoritySessionId: string; };
  facet_media_cancel: { authoritySessionId: string; requestId: string; };
  settings_persona_list: { vaultPath: string; expectedVaultId: string; };
  settings_persona_read: { vaultPath: string; expectedVaultId: string; name: string; };
  settings_persona_create_exclusive: { vaultPath: string; expectedVaultId: string; name: string; content: string; };
  settings_persona_write_existing: { vaultPath: string; expectedVaultId: string; name: string; content: string; };
  settings_persona_remove_existing: { vaultPath: string; expectedVaultId: string; name: string; };
  settings_claim_memory_persona_legacy: { vaultPath: string; expectedVaultId: string; };
  settings_inspect_memory_persona_legacy_claim: { vaultPath: string; expectedVaultId: string; };
  settings_maintenance_acquire_owner: { runtimeEpoch: string; };
  settings_maintenance_read_receipts: { runtimeEpoch: string; };
  settings_maintenance_commit_receipts: { runtimeEpoch: string; baseRevision: number; envelope: MaintenanceReceiptEnvelope; };
  settings_maintenance_release_owner: { runtimeEpoch: string; };
  project_member_observe: { vaultPath: string; relativePath: string; };
  project_member_fingerprint: { vaultPath: string; relativePath: string; requestId: string; };
  project_member_resolve_hashes: { vaultPath: string; expectations: ProjectMemberHashExpectation[]; requestId: string; };
  project_member_cancel_hash: { requestId: string; };
  project_member_atomic_write_ledger: { vaultPath: string; projectId: string; yaml: string; };
  vault_file_read_text: { path: string; };
  vault_file_read_bytes: { path: string; };
  vault_file_write: { path: string; content?: string | null; bytesBase64?: string | null; expectedRevision?: string | null; createParents?: boolean | null; };
  vault_file_create_new: { path: string; content?: string | null; bytesBase64?: string | null; createParents?: boolean | null; };
  vault_file_append: { path: string; content: string; expectedRevision?: string | null; };
  vault_file_mkdir: { path: string; recursive?: boolean | null; };
  vault_file_remove: { path: string; recursive?: boolean | null; };
  vault_file_rename: { from: string; to: string; noReplace?: boolean | null; };
  vault_file_copy: { from: string; to: string; };
  vault_file_stat: { path: string; };
  vault_file_exists: { path: string; };
  vault_file_read_dir: { path: string; };
  vault_file_walk: { path: string; limit?: number | null; };
  vault_file_list_folders: { path: string; folders: string[]; withTimes?: boolean | null; };
  vault_file_read_tag_texts: { path: string; paths: string[]; };
  facet_vault_authority_open: { vaultPath?: string | null; shellSelectedVaultRoot?: string | null; };
}

// What each command answers on success, by command.
export interface CommandReplies {
  greet: string;
  test_ping: string;
  open_external: null;
  get_ui_locale: null;
  set_ui_locale: null;
  get_prism_lang_state: PrismLangState;
  set_prism_lang_state: null;
  write_clipboard_text: null;
  settings_privacy_index_status: PrivacyIndexStatus;
  authorize_windows_vault_root: string;
  create_vault_in_location: MadeVault;
  copy_welcome_bundle: boolean;
  extend_scope_for_path: null;
  get_icloud_container: null;
  pick_folder_ios: null;
  resolve_vault_bookmark: null;
  haptic_feedback: null;
  prism_lock_landscape: null;
  settings_resolve_vault_identity: VaultIdentityResult;
  sanctum_registry_ensure: SanctumRegistry;
  sanctum_registry_load: SanctumRegistry;
  sanctum_registry_save: null;
  sanctum_marker_read: SanctumMarker | null;
  sanctum_marker_write: SanctumMarker;
  sanctum_marker_remove: null;
  sanctum_resolve_roots: string[];
  cfp_begin_sanctum_rebind: SanctumRebindTicket;
  cfp_refresh_sanctum_roots: SanctumRootsSnapshot;
  facet_observe_file: FacetFileObservation;
  facet_sha256_file: FacetSha256Result;
  facet_sha256_file_cancellable: FacetHashResult;
  facet_cancel_sha256: boolean;
  facet_atomic_replace_text: null;
  facet_commit_media_exclusive: FacetCommitResult;
  facet_vault_authority_revoke: boolean;
  crystal_index_open_vault: CrystalIndexHealth;
  crystal_index_build: CrystalBuildStats;
  crystal_index_upsert: boolean;
  crystal_index_remove: null;
  crystal_index_plan_scan: CrystalPlanScan;
  crystal_index_health: CrystalIndexHealth;
  crystal_index_query: CrystalEntry[];
  crystal_index_by_origin: CrystalEntry[];
  crystal_index_by_original_file: CrystalEntry[];
  crystal_index_adjacency: CrystalAdjacency;
  crystal_index_stats: CrystalDomainSummary;
  crystal_index_domain_summary: ([string, number])[];
  search_build_index: SearchBuildResult;
  search_query: SearchHit[];
  search_reindex_file: null;
  embedding_open_vault: EmbeddingBootstrap;
  embedding_upsert: EmbeddingOutcome;
  embedding_upsert_chunked: EmbeddingOutcome;
  embedding_delete: null;
  embedding_search: EmbeddingSearchHit[];
  embedding_get_vector: number[] | null;
  embedding_pairwise_top: EmbeddingPair[];
  embedding_check_skip: boolean;
  embedding_check_skip_stat: boolean;
  embedding_record_stat: null;
  embedding_record_stat_native: null;
  embedding_clear_stat: null;
  embedding_plan_scan: EmbeddingPlanScan;
  embedding_index_health: EmbeddingBootstrap;
  isotope_index_open_vault: IsotopeIndexOpenResult;
  isotope_index_scan: IsotopeScanResult;
  isotope_index_seed: IsotopeSeedResult;
  sanctum_purge_vectors: number;
  settings_embedding_maintenance_start_runtime: null;
  settings_embedding_maintenance_begin_rebind: null;
  settings_embedding_maintenance_finish_rebind: null;
  settings_embedding_maintenance_mark_unavailable: null;
  settings_embedding_maintenance_upsert: EmbeddingOutcome;
  settings_embedding_maintenance_upsert_chunked: EmbeddingOutcome;
  settings_embedding_maintenance_check_skip: boolean;
  settings_embedding_maintenance_record_stat_native: null;
  settings_embedding_maintenance_plan_scan: EmbeddingPlanScan;
  settings_embedding_maintenance_clear_stat: null;
  vault_list_for_ai: VaultListResult;
  vault_read_for_ai: VaultReadResult;
  vault_ref_inspect_for_ui: VaultRefInspectResult;
  vault_resolve_markdown_name_for_ui: VaultMarkdownNameResult;
  vault_write_for_ai: VaultWriteResult;
  vault_append_for_ai: VaultAppendResult;
  vault_patch_for_ai: VaultPatchResult;
  vault_copy_for_ai: VaultCopyResult;
  vault_move_for_ai: VaultMoveResult;
  vault_rename_for_ai: VaultRenameResult;
  vault_create_folder_for_ai: VaultCreateFolderResult;
  cfp_recall: RecallResponse;
  cfp_recall_for_ai: RecallResponse;
  cfp_write_profile: string;
  vault_save_audio_for_ai: SaveAudioResult;
  audio_write_to_vault: LegacyAudioWriteResult;
  audio_archive_session: VaultFileWritten;
  asr_spike_transcribe: null;
  local_models_list: LocalModelEntry[];
  local_models_recommended_tier: 'large_v3_turbo' | 'small';
  local_models_download: string;
  local_models_delete: null;
  export_pdf_native: null;
  facet_catalog_index_open: CatalogOpenResult;
  facet_catalog_index_read_batch: CatalogReadBatchResult;
  facet_catalog_index_checkpoint: CatalogWriteMetrics;
  facet_catalog_index_commit_delta: CatalogDeltaResult;
  facet_catalog_index_compact: CatalogCompactResult;
  facet_catalog_index_collect_garbage: CatalogGarbageResult;
  facet_catalog_index_abort: CatalogAbortResult;
  facet_catalog_index_complete_scan_cancellable: CatalogCompleteScanResult;
  facet_catalog_index_cancel_complete_scan: 'cancelled' | 'terminal_admitted' | 'finished' | 'not_found';
  facet_catalog_local_state_clear: CatalogClearResult;
  facet_media_probe: FacetMediaProbeResult;
  facet_media_hash: FacetMediaHashResult;
  facet_media_thumbnail: FacetThumbnailResult;
  facet_media_viewer_video_acquire: FacetVideoLeaseResult;
  facet_media_thumbnail_release: FacetLeaseRelease;
  facet_media_cancel: FacetLeaseRelease;
  settings_persona_list: string[];
  settings_persona_read: PersonaResource;
  settings_persona_create_exclusive: null;
  settings_persona_write_existing: null;
  settings_persona_remove_existing: null;
  settings_claim_memory_persona_legacy: LegacyClaimObservation;
  settings_inspect_memory_persona_legacy_claim: LegacyClaimObservation;
  settings_maintenance_acquire_owner: MaintenanceReceiptsResponse;
  settings_maintenance_read_receipts: MaintenanceReceiptsResponse;
  settings_maintenance_commit_receipts: MaintenanceReceiptEnvelope;
  settings_maintenance_release_owner: MaintenanceReleaseResult;
  project_member_observe: ProjectMemberObservation;
  project_member_fingerprint: ProjectMemberFingerprint;
  project_member_resolve_hashes: ProjectMemberHashResolution[];
  project_member_cancel_hash: boolean;
  project_member_atomic_write_ledger: null;
  vault_file_read_text: VaultFileText;
  vault_file_read_bytes: VaultFileBytes;
  vault_file_write: VaultFileWritten;
  vault_file_create_new: VaultFileWritten;
  vault_file_append: VaultFileWritten;
  vault_file_mkdir: null;
  vault_file_remove: null;
  vault_file_rename: null;
  vault_file_copy: VaultFileWritten;
  vault_file_stat: VaultFileStat;
  vault_file_exists: boolean;
  vault_file_read_dir: VaultDirEntry[];
  vault_file_walk: VaultWalk;
  vault_file_list_folders: VaultFolderListing[];
  vault_file_read_tag_texts: VaultTagText[];
  facet_vault_authority_open: FacetVaultAuthorityOpenResult;
}

export type CommandName = keyof CommandArgs;

// The commands that take raw bytes beside their arguments (InvokeOptions.bytes).
export type RawBytesCommand = 'vault_file_write';

export const commandModes: { readonly [N in CommandName]: CommandMode } = {
  greet: 'sync',
  test_ping: 'sync',
  open_external: 'sync',
  get_ui_locale: 'sync',
  set_ui_locale: 'sync',
  get_prism_lang_state: 'sync',
  set_prism_lang_state: 'sync',
  write_clipboard_text: 'sync',
  settings_privacy_index_status: 'sync',
  authorize_windows_vault_root: 'async',
  create_vault_in_location: 'async',
  copy_welcome_bundle: 'async',
  extend_scope_for_path: 'async',
  get_icloud_container: 'async',
  pick_folder_ios: 'async',
  resolve_vault_bookmark: 'async',
  haptic_feedback: 'async',
  prism_lock_landscape: 'async',
  settings_resolve_vault_identity: 'async',
  sanctum_registry_ensure: 'sync',
  sanctum_registry_load: 'sync',
  sanctum_registry_save: 'sync',
  sanctum_marker_read: 'sync',
  sanctum_marker_write: 'sync',
  sanctum_marker_remove: 'sync',
  sanctum_resolve_roots: 'async',
  cfp_begin_sanctum_rebind: 'sync',
  cfp_refresh_sanctum_roots: 'async',
  facet_observe_file: 'sync',
  facet_sha256_file: 'sync',
  facet_sha256_file_cancellable: 'async',
  facet_cancel_sha256: 'sync',
  facet_atomic_replace_text: 'sync',
  facet_commit_media_exclusive: 'sync',
  facet_vault_authority_revoke: 'async',
  crystal_index_open_vault: 'async',
  crystal_index_build: 'sync',
  crystal_index_upsert: 'sync',
  crystal_index_remove: 'sync',
  crystal_index_plan_scan: 'sync',
  crystal_index_health: 'sync',
  crystal_index_query: 'sync',
  crystal_index_by_origin: 'sync',
  crystal_index_by_original_file: 'sync',
  crystal_index_adjacency: 'sync',
  crystal_index_stats: 'sync',
  crystal_index_domain_summary: 'sync',
  search_build_index: 'async',
  search_query: 'sync',
  search_reindex_file: 'async',
  embedding_open_vault: 'async',
  embedding_upsert: 'sync',
  embedding_upsert_chunked: 'sync',
  embedding_delete: 'sync',
  embedding_search: 'sync',
  embedding_get_vector: 'sync',
  embedding_pairwise_top: 'sync',
  embedding_check_skip: 'sync',
  embedding_check_skip_stat: 'sync',
  embedding_record_stat: 'sync',
  embedding_record_stat_native: 'sync',
  embedding_clear_stat: 'sync',
  embedding_plan_scan: 'sync',
  embedding_index_health: 'sync',
  isotope_index_open_vault: 'async',
  isotope_index_scan: 'sync',
  isotope_index_seed: 'sync',
  sanctum_purge_vectors: 'async',
  settings_embedding_maintenance_start_runtime: 'sync',
  settings_embedding_maintenance_begin_rebind: 'sync',
  settings_embedding_maintenance_finish_rebind: 'sync',
  settings_embedding_maintenance_mark_unavailable: 'sync',
  settings_embedding_maintenance_upsert: 'sync',
  settings_embedding_maintenance_upsert_chunked: 'sync',
  settings_embedding_maintenance_check_skip: 'sync',
  settings_embedding_maintenance_record_stat_native: 'sync',
  settings_embedding_maintenance_plan_scan: 'sync',
  settings_embedding_maintenance_clear_stat: 'sync',
  vault_list_for_ai: 'async',
  vault_read_for_ai: 'async',
  vault_ref_inspect_for_ui: 'async',
  vault_resolve_markdown_name_for_ui: 'async',
  vault_write_for_ai: 'async',
  vault_append_for_ai: 'async',
  vault_patch_for_ai: 'async',
  vault_copy_for_ai: 'async',
  vault_move_for_ai: 'async',
  vault_rename_for_ai: 'async',
  vault_create_folder_for_ai: 'async',
  cfp_recall: 'async',
  cfp_recall_for_ai: 'async',
  cfp_write_profile: 'async',
  vault_save_audio_for_ai: 'async',
  audio_write_to_vault: 'sync',
  audio_archive_session: 'async',
  asr_spike_transcribe: 'sync',
  local_models_list: 'sync',
  local_models_recommended_tier: 'sync',
  local_models_download: 'async',
  local_models_delete: 'sync',
  export_pdf_native: 'async',
  facet_catalog_index_open: 'sync',
  facet_catalog_index_read_batch: 'sync',
  facet_catalog_index_checkpoint: 'sync',
  facet_catalog_index_commit_delta: 'sync',
  facet_catalog_index_compact: 'sync',
  facet_catalog_index_collect_garbage: 'sync',
  facet_catalog_index_abort: 'sync',
  facet_catalog_index_complete_scan_cancellable: 'async',
  facet_catalog_index_cancel_complete_scan: 'sync',
  facet_catalog_local_state_clear: 'sync',
  facet_media_probe: 'async',
  facet_media_hash: 'async',
  facet_media_thumbnail: 'async',
  facet_media_viewer_video_acquire: 'async',
  facet_media_thumbnail_release: 'sync',
  facet_media_cancel: 'async',
  settings_persona_list: 'async',
  settings_persona_read: 'async',
  settings_persona_create_exclusive: 'async',
  settings_persona_write_existing: 'async',
  settings_persona_remove_existing: 'async',
  settings_claim_memory_persona_legacy: 'async',
  settings_inspect_memory_persona_legacy_claim: 'async',
  settings_maintenance_acquire_owner: 'sync',
  settings_maintenance_read_receipts: 'sync',
  settings_maintenance_commit_receipts: 'sync',
  settings_maintenance_release_owner: 'sync',
  project_member_observe: 'async',
  project_member_fingerprint: 'async',
  project_member_resolve_hashes: 'async',
  project_member_cancel_hash: 'sync',
  project_member_atomic_write_ledger: 'async',
  vault_file_read_text: 'async',
  vault_file_read_bytes: 'async',
  vault_file_write: 'async',
  vault_file_create_new: 'async',
  vault_file_append: 'async',
  vault_file_mkdir: 'async',
  vault_file_remove: 'async',
  vault_file_rename: 'async',
  vault_file_copy: 'async',
  vault_file_stat: 'async',
  vault_file_exists: 'async',
  vault_file_read_dir: 'async',
  vault_file_walk: 'async',
  vault_file_list_folders: 'async',
  vault_file_read_tag_texts: 'async',
  facet_vault_authority_open: 'sync',
};
