// Generated from the native command table by sv-command-contract: do not edit.
// After a change to the table, `ninja -C <build dir> update_command_contract` writes it again.

export type CommandMode = 'sync' | 'async';

export interface AiRecallRequest {
  protocol_version: string;
  query: string;
  profiles: string[];
  limit?: number | null;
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

export interface EmbeddingMaintenanceAuthorityToken {
  runtimeEpoch: string;
  expectedVaultId: string;
  expectedContextGeneration: number;
}

export interface FacetFileObservation {
  byteLength: number;
  modifiedNs?: string | null;
  fileIdentity?: string | null;
  changeToken?: string | null;
}

export interface FacetMediaObservation {
  byteLength: number;
  modifiedNs?: string | null;
  fileIdentity?: string | null;
  changeToken?: string | null;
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

export interface MaintenanceResult {
  code: string;
  retryable: boolean;
  reconciled: boolean;
}

export interface ModalityQuota {
  media_type: string;
  top_k: number;
}

export interface PrismLangState {
  deckLang?: string | null;
  userOverride: boolean;
  syncDismissed: boolean;
}

export interface ProjectMemberHashExpectation {
  key: string;
  content_hash: string;
  expected_byte_length?: number | null;
}

export interface RecallRequest {
  protocol_version: string;
  query: string;
  profiles: string[];
  limit?: number | null;
  vault_scope?: string[] | null;
  query_context?: unknown | null;
}

export interface SanctumRegistry {
  version: number;
  sanctum_roots: string[];
  sanctum_ids?: string[];
}

export interface SaveAudioRequest {
  source: unknown;
  display_title: string;
  conflict_policy: string;
  vault_context: SaveAudioVaultContext;
}

export interface SaveAudioVaultContext {
  namespace: string;
  sovereignty_scope: string;
}

export interface VaultAppendRequest {
  path: string;
  content: string;
  operation: string;
  expected_revision?: string | null;
  vault_context: VaultWriteContext;
}

export interface VaultCopyRequest {
  source_path: string;
  destination_parent: string;
  expected_source_revision: string;
  expected_destination_revision: string;
  conflict_policy: string;
  vault_context: VaultWriteContext;
}

export interface VaultCreateFolderRequest {
  parent_path: string;
  name: string;
  conflict_policy: string;
  vault_context: VaultWriteContext;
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

export interface VaultMarkdownNameRequest {
  requested_name: string;
  excluded_path?: string | null;
  conflict_policy: string;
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

export interface VaultRefInspectRequest {
  path: string;
  include_revision?: boolean;
  include_preview?: boolean;
}

export interface VaultRenameRequest {
  path: string;
  new_name: string;
  expected_source_revision: string;
  reference_policy: string;
  vault_context: VaultPathMutationContext;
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
  facet_vault_authority_open: { vaultPath?: string | null; shellSelectedVaultRoot?: string | null; };
}

export type CommandName = keyof CommandArgs;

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
  facet_vault_authority_open: 'sync',
};
