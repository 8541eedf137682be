// The table of the interface's 144 commands: name, mode, parameters in reading
// order, the answer for lost blocking work and the type of the answer (the
// record or value whose writer the body uses). Bodies are bound by name
// elsewhere and take the sent parameters in this order.
#include <cstdint>
#include <string>
#include <vector>

#include "audio_local/args.hpp"
#include "audio_local/records.hpp"
#include "cfp/args.hpp"
#include "cfp/records.hpp"
#include "crystal_index/args.hpp"
#include "crystal_index/records.hpp"
#include "embedding_local/args.hpp"
#include "embedding_local/records.hpp"
#include "facet_catalog_index/args.hpp"
#include "facet_catalog_index/records.hpp"
#include "facet_foundation/args.hpp"
#include "facet_foundation/records.hpp"
#include "facet_media/args.hpp"
#include "facet_media/records.hpp"
#include "facet_media/thumbnail.hpp"
#include "dispatch/dispatch.hpp"
#include "isotope_index/records.hpp"
#include "lib/app_args.hpp"
#include "lib/command_table.hpp"
#include "lib/privacy_index_status.hpp"
#include "lib/states.hpp"
#include "local_models/args.hpp"
#include "local_models/catalog.hpp"
#include "project_member_identity/args.hpp"
#include "project_member_identity/records.hpp"
#include "search/records.hpp"
#include "settings_embedding_maintenance/args.hpp"
#include "settings_maintenance/args.hpp"
#include "settings_maintenance/records.hpp"
#include "settings_persona_resources/legacy_claim.hpp"
#include "settings_persona_resources/personas.hpp"
#include "vault_capabilities/args.hpp"
#include "vault_capabilities/records.hpp"
#include "vault_capabilities/tree_records.hpp"
#include "vault_capabilities/vault_files.hpp"

namespace sv::lib {

using namespace sv::dispatch;

namespace {

using Strings = std::vector<std::string>;
using Floats = std::vector<float>;
using Token = EmbeddingMaintenanceAuthorityToken;

// Shorthand for a required string, the commonest parameter in the table; an optional string is
// written opt_arg<std::string> instead, as for "content" in vault_file_write. The key is the name
// the interface sends the value under, so changing it breaks the callers even if the body stays
// the same. Every key passed here is a string literal, so the view stays valid for the whole run.
// A path declared with text gets no Vault-root check from its row: the project_member rows do this
// with "vaultPath" because their bodies check the root themselves.
Param text(std::string_view key) { return arg<std::string>(key); }

// Every row with this mode passes none as its worker failure, since its body has no separate
// blocking work that could be lost. The mode alone does not allow a run on the shell's main loop;
// that takes kAtOnce as well. For example, greet is kSync with kAtOnce, while open_external is
// kSync without it, because its body calls into the application. Before adding kAtOnce to a row,
// check that the body needs nothing but its arguments: no state, no files and no application
// handle.
constexpr Mode kSync = Mode::Sync;
// Rows with this mode usually name an answer for lost work through msg or cap, but not all do:
// search_reindex_file, cfp_recall and the vault_file rows pass none. No row combines this mode
// with kAtOnce. Long jobs that can be stopped come in pairs which share one state type and one
// identifier. For example, facet_sha256_file_cancellable and facet_cancel_sha256 both take
// "requestId" and FacetHashRequestState, so the second can name the job the first began. Keep the
// state type and the identifier alike in both rows when changing either.
constexpr Mode kAsync = Mode::Async;

// Wraps the plain-text answer given when a command's blocking work is lost. Some texts hold a "{}"
// place, as in "Spawn error: {}", others are bare codes such as "FACET_CATALOG_IO". The text is
// part of what the interface receives, so each row keeps its own spelling: copy_welcome_bundle has
// a small "spawn error: {}" where crystal_index_open_vault has a capital. Do not merge them into
// one constant. Rows of the vault_..._for_ai kind use cap instead, and rows without such an answer
// use none.
WorkerFailure msg(std::string_view t) { return WorkerFailure::message(t); }

// The row of a command whose body answers at once from its arguments alone: the
// shell may run it on its main loop instead of the command thread.
constexpr bool kAtOnce = true;

// The shell's Vault-root refusals carry this code; the persona and legacy-claim
// modules answer outside the authorized roots in their own codes.
constexpr std::string_view kWelcomeOutside =
    "WINDOWS_VAULT_AUTHORITY_SCOPE_DENIED: Path is outside the authorized Vault roots: {}";
// Given as the second argument of vault_root in the five settings_persona rows, where it takes the
// place of the refusal a plain vault_root("vaultPath") would give. Unlike kWelcomeOutside it has
// no "{}" place, so the refused path does not appear in the answer. It also differs from
// "resource-io-failed", the lost-work answer of the same rows, so a caller can tell a Vault
// outside the authorized roots from a worker that failed. A new persona row needs this argument
// too, or it would refuse with a code unlike its neighbours.
constexpr std::string_view kPersonaOutside = "vault-context-stale";
// Used by the two legacy-claim rows, the one that claims and the one that inspects. The text
// equals the lost-work answer those rows pass to msg, so from this code alone a caller cannot tell
// a path outside the authorized roots from lost work. The two uses are separate strings: changing
// this constant leaves the msg text as it was, and the answers would then differ.
constexpr std::string_view kLegacyClaimOutside = "legacy-claim-io-failed";
// The counterpart of msg for the Vault capability commands: the failure is made by
// WorkerFailure::capability, not WorkerFailure::message, so the two are not interchangeable even
// with equal text. It serves the reading and changing rows of the Vault capabilities and also
// vault_save_audio_for_ai, which stands in the audio group. The texts here are full sentences
// without a "{}" place, for example "Vault copy worker failed.", so they carry no detail of the
// cause. A new command of this family should use cap, so that its lost-work answer has the same
// form as the others.
WorkerFailure cap(std::string_view t) { return WorkerFailure::capability(t); }

// Makes the whole table in one expression. The fields of a row go by position: name, mode,
// parameters, lost-work answer, answer type and, for the rows that have it, kAtOnce; a row that
// leaves the last one out takes its default. Adding a command takes a row here and a body added
// under exactly the same name, because the name is the only link between them. For example, the
// row "greet" with {text("name")} belongs to the body that b.add("greet", ...) registers with one
// const std::string& after the invocation.
std::vector<CommandDescriptor> build_table() {
  // One shared value for the rows that have no answer of their own for lost blocking work. That is
  // every kSync row and also some kAsync ones, such as authorize_windows_vault_root and
  // export_pdf_native. Passing it does not mean that a command cannot fail: write_clipboard_text
  // has it and yet its body answers with an error. When a kSync command is changed to kAsync,
  // decide whether this still fits or whether the row now needs msg or cap.
  const WorkerFailure none = WorkerFailure::none();
  // The parameter order in each row is the order in which the body receives the values, and it is
  // not uniform: facet_media_probe takes the authorities before the media state,
  // facet_media_thumbnail the other way round. Swapping two parameters of one type is the change
  // to fear, as both sides still agree on types: in facet_commit_media_exclusive the staging and
  // final paths are both text, so exchanging them would pass each as the other. Keys belong to
  // their row as well: SearchState is "search", "state" or "searchState" depending on the command.
  // Since the braces form an initializer list, the rows are copied into the vector, which happens
  // once.
  return {
      // ---- application shell ----
      {"greet", kSync, {text("name")}, none, returns<std::string>, kAtOnce},
      {"test_ping", kSync, {}, none, returns<std::string>, kAtOnce},
      {"open_external", kSync, {text("url")}, none, returns<void>},
      {"get_ui_locale", kSync, {}, none, returns<void>, kAtOnce},
      {"set_ui_locale", kSync, {text("locale")}, none, returns<void>, kAtOnce},
      {"get_prism_lang_state", kSync, {}, none, returns<PrismLangState>, kAtOnce},
      {"set_prism_lang_state", kSync, {arg<PrismLangState>("state")}, none, returns<void>, kAtOnce},
      {"write_clipboard_text", kSync, {text("text")}, none, returns<void>, kAtOnce},
      {"settings_privacy_index_status",
       kSync,
       {arg<Token>("token"), state<EmbeddingMaintenanceAuthorityState>("authority"), state<SearchState>("search"),
        state<EmbeddingState>("embedding"), state<CrystalIndexState>("crystal"),
        state<FacetCatalogIndexState>("facet")},
       none, returns<PrivacyIndexStatus>},
      {"authorize_windows_vault_root", kAsync, {text("path"), app_handle("appHandle")}, none, returns<std::string>},
      {"create_vault_in_location", kAsync, {text("location"), text("name"), app_handle("appHandle")}, none,
       returns<MadeVault>},
      {"copy_welcome_bundle",
       kAsync,
       {vault_root("vaultPath", kWelcomeOutside), app_handle("appHandle")},
       msg("spawn error: {}"), returns<bool>},
      {"extend_scope_for_path", kAsync, {text("path"), app_handle("appHandle")}, none, returns<void>},
      {"get_icloud_container", kAsync, {app_handle("appHandle")}, none, returns<void>},
      {"pick_folder_ios", kAsync, {app_handle("appHandle")}, none, returns<void>},
      {"resolve_vault_bookmark", kAsync, {text("path"), app_handle("appHandle")}, none, returns<void>},
      {"haptic_feedback", kAsync, {opt_arg<int32_t>("style")}, none, returns<void>},
      {"prism_lock_landscape", kAsync, {arg<bool>("landscape")}, none, returns<void>},

      // ---- Vault foundation: identity, private folders, facet files ----
      {"settings_resolve_vault_identity",
       kAsync,
       {vault_root("vaultPath"), app_handle("appHandle")},
       msg("identity-io-failed"), returns<VaultIdentityResult>},
      {"sanctum_registry_ensure", kSync, {vault_root("vaultPath")}, none, returns<SanctumRegistry>},
      {"sanctum_registry_load", kSync, {vault_root("vaultPath")}, none, returns<SanctumRegistry>},
      {"sanctum_registry_save", kSync, {vault_root("vaultPath"), arg<SanctumRegistry>("registry")}, none, returns<void>},
      {"sanctum_marker_read", kSync, {vault_root("dirPath")}, none, returns<std::optional<SanctumMarker>>},
      {"sanctum_marker_write", kSync, {vault_root("dirPath")}, none, returns<SanctumMarker>},
      {"sanctum_marker_remove", kSync, {vault_root("dirPath")}, none, returns<void>},
      {"sanctum_resolve_roots", kAsync, {vault_root("vaultPath")}, msg("Spawn error: {}"), returns<Strings>},
      {"cfp_begin_sanctum_rebind", kSync, {vault_root("vaultPath"), state<CfpSanctumState>("sanctumState")}, none, returns<SanctumRebindTicket>},
      {"cfp_refresh_sanctum_roots",
       kAsync,
       {vault_root("vaultPath"), arg<uint64_t>("generation"), state<CfpSanctumState>("sanctumState")},
       msg("CFP Sanctum refresh spawn error: {}"), returns<SanctumRootsSnapshot>},
      {"facet_observe_file",
       kSync,
       {text("authoritySessionId"), text("vaultRelativePath"), state<FacetVaultAuthorityState>("authorities")},
       none, returns<FacetFileObservation>},
      {"facet_sha256_file",
       kSync,
       {text("authoritySessionId"), text("vaultRelativePath"), state<FacetVaultAuthorityState>("authorities")},
       none, returns<FacetSha256Result>},
      {"facet_sha256_file_cancellable",
       kAsync,
       {text("authoritySessionId"), text("vaultRelativePath"), text("requestId"),
        arg<FacetFileObservation>("expectedObservation"), state<FacetVaultAuthorityState>("authorities"),
        state<FacetHashRequestState>("requests")},
       msg("FACET_MEDIA_HASH_WORKER_FAILED"), returns<FacetHashResult>},
      {"facet_cancel_sha256", kSync, {text("requestId"), state<FacetHashRequestState>("requests")}, none, returns<bool>},
      {"facet_atomic_replace_text",
       kSync,
       {text("authoritySessionId"), text("vaultRelativePath"), text("utf8Contents"),
        state<FacetVaultAuthorityState>("authorities")},
       none, returns<void>},
      {"facet_commit_media_exclusive",
       kSync,
       {text("authoritySessionId"), text("stagingVaultRelativePath"), text("finalVaultRelativePath"),
        text("expectedSha256"), state<FacetVaultAuthorityState>("authorities")},
       none, returns<FacetCommitResult>},
      {"facet_vault_authority_revoke",
       kAsync,
       {text("authoritySessionId"), state<FacetVaultAuthorityState>("authorities"),
        state<FacetHashRequestState>("requests"), state<FacetMediaState>("media")},
       msg("FACET_MEDIA_REVOKE_FAILED"), returns<bool>},

      // ---- crystal index ----
      {"crystal_index_open_vault",
       kAsync,
       {vault_root("vaultPath"), state<CrystalIndexState>("state"), app_handle("appHandle")},
       msg("Spawn error: {}"), returns<CrystalIndexHealth>},
      {"crystal_index_build", kSync, {state<CrystalIndexState>("state")}, none, returns<CrystalBuildStats>},
      {"crystal_index_upsert", kSync, {text("filePath"), state<CrystalIndexState>("state")}, none, returns<bool>},
      {"crystal_index_remove", kSync, {text("filePath"), state<CrystalIndexState>("state")}, none, returns<void>},
      {"crystal_index_plan_scan",
       kSync,
       {arg<Strings>("filePaths"), opt_arg<bool>("verifyIndexed"), state<CrystalIndexState>("state")},
       none, returns<CrystalPlanScan>},
      {"crystal_index_health", kSync, {state<CrystalIndexState>("state")}, none, returns<CrystalIndexHealth>},
      {"crystal_index_query",
       kSync,
       {arg<CrystalQuery>("q"), state<CrystalIndexState>("state"), state<CfpSanctumState>("sanctumState")},
       none, returns<std::vector<CrystalEntry>>},
      {"crystal_index_by_origin",
       kSync,
       {text("originPath"), state<CrystalIndexState>("state"), state<CfpSanctumState>("sanctumState")},
       none, returns<std::vector<CrystalEntry>>},
      {"crystal_index_by_original_file",
       kSync,
       {text("assetPath"), state<CrystalIndexState>("state"), state<CfpSanctumState>("sanctumState")},
       none, returns<std::vector<CrystalEntry>>},
      {"crystal_index_adjacency",
       kSync,
       {text("filePath"), state<CrystalIndexState>("state"), state<CfpSanctumState>("sanctumState")},
       none, returns<CrystalAdjacency>},
      {"crystal_index_stats",
       kSync,
       {text("todayIsoPrefix"), state<CrystalIndexState>("state"), state<CfpSanctumState>("sanctumState")},
       none, returns<CrystalDomainSummary>},
      {"crystal_index_domain_summary",
       kSync,
       {state<CrystalIndexState>("state"), state<CfpSanctumState>("sanctumState")},
       none, returns<std::vector<CrystalDomainCount>>},

      // ---- full-text search ----
      {"search_build_index",
       kAsync,
       {vault_root("vaultPath"), state<SearchState>("state"), app_handle("appHandle")},
       msg("Spawn error: {}"), returns<SearchBuildResult>},
      {"search_query", kSync, {text("query"), opt_arg<uint64_t>("limit"), state<SearchState>("state")}, none, returns<std::vector<SearchHit>>},
      {"search_reindex_file", kAsync, {text("filePath"), state<SearchState>("state")}, none, returns<void>},

      // ---- embedding store ----
      {"embedding_open_vault",
       kAsync,
       {vault_root("vaultPath"), opt_arg<Token>("maintenanceAuthority"), state<EmbeddingState>("state"),
        state<EmbeddingMaintenanceAuthorityState>("maintenanceState"), app_handle("appHandle")},
       msg("Spawn error: {}"), returns<EmbeddingBootstrap>},
      {"embedding_upsert",
       kSync,
       {arg<VectorRecord>("record"), opt_arg<bool>("deleted"), state<EmbeddingState>("state")},
       none, returns<EmbeddingOutcome>},
      {"embedding_upsert_chunked",
       kSync,
       {arg<ChunkedUpsertBase>("base"), arg<std::vector<ChunkVector>>("chunks"), state<EmbeddingState>("state")},
       none, returns<EmbeddingOutcome>},
      {"embedding_delete", kSync, {text("filePath"), state<EmbeddingState>("state")}, none, returns<void>},
      {"embedding_search",
       kSync,
       {arg<Floats>("queryVector"), arg<uint64_t>("topK"), opt_arg<std::string>("vaultNamespace"),
        opt_arg<std::vector<ModalityQuota>>("perModality"), state<EmbeddingState>("state")},
       none, returns<std::vector<EmbeddingSearchHit>>},
      {"embedding_get_vector", kSync, {text("filePath"), state<EmbeddingState>("state")}, none, returns<std::optional<Floats>>},
      {"embedding_pairwise_top",
       kSync,
       {arg<Strings>("filePaths"), arg<uint64_t>("topKPerItem"), arg<float>("minScore"),
        state<EmbeddingState>("state")},
       none, returns<std::vector<EmbeddingPair>>},
      {"embedding_check_skip", kSync, {text("filePath"), text("contentHash"), state<EmbeddingState>("state")}, none, returns<bool>},
      {"embedding_check_skip_stat",
       kSync,
       {text("filePath"), arg<int64_t>("fileSize"), arg<int64_t>("fileMtimeMs"), state<EmbeddingState>("state")},
       none, returns<bool>},
      {"embedding_record_stat",
       kSync,
       {text("filePath"), arg<int64_t>("fileSize"), arg<int64_t>("fileMtimeMs"), text("contentHash"),
        state<EmbeddingState>("state")},
       none, returns<void>},
      {"embedding_record_stat_native",
       kSync,
       {text("filePath"), text("contentHash"), state<EmbeddingState>("state")},
       none, returns<void>},
      {"embedding_clear_stat", kSync, {state<EmbeddingState>("state")}, none, returns<void>},
      {"embedding_plan_scan", kSync, {arg<Strings>("filePaths"), state<EmbeddingState>("state")}, none, returns<EmbeddingPlanScan>},
      {"embedding_index_health", kSync, {state<EmbeddingState>("state")}, none, returns<EmbeddingBootstrap>},

      // ---- isotope change index and private-folder vector purge ----
      {"isotope_index_open_vault",
       kAsync,
       {vault_root("vaultPath"), state<IsotopeIndexState>("state"), app_handle("appHandle")},
       msg("Spawn error: {}"), returns<IsotopeIndexOpenResult>},
      {"isotope_index_scan", kSync, {arg<Strings>("filePaths"), state<IsotopeIndexState>("state")}, none, returns<IsotopeScanResult>},
      {"isotope_index_seed", kSync, {arg<Strings>("filePaths"), state<IsotopeIndexState>("state")}, none, returns<IsotopeSeedResult>},
      {"sanctum_purge_vectors", kAsync, {text("dirPath"), state<EmbeddingState>("state")}, none, returns<uint64_t>},

      // ---- embedding maintenance authority ----
      {"settings_embedding_maintenance_start_runtime",
       kSync,
       {text("runtimeEpoch"), state<EmbeddingMaintenanceAuthorityState>("authority")},
       none, returns<void>},
      {"settings_embedding_maintenance_begin_rebind",
       kSync,
       {text("runtimeEpoch"), arg<uint64_t>("contextGeneration"),
        state<EmbeddingMaintenanceAuthorityState>("authority")},
       none, returns<void>},
      {"settings_embedding_maintenance_finish_rebind",
       kSync,
       {arg<Token>("token"), vault_root("vaultPath"), state<EmbeddingMaintenanceAuthorityState>("authority"),
        state<EmbeddingState>("embedding")},
       none, returns<void>},
      {"settings_embedding_maintenance_mark_unavailable",
       kSync,
       {text("runtimeEpoch"), state<EmbeddingMaintenanceAuthorityState>("authority")},
       none, returns<void>},
      {"settings_embedding_maintenance_upsert",
       kSync,
       {arg<Token>("token"), arg<VectorRecord>("record"), opt_arg<bool>("deleted"),
        state<EmbeddingMaintenanceAuthorityState>("authority"), state<EmbeddingState>("embedding")},
       none, returns<EmbeddingOutcome>},
      {"settings_embedding_maintenance_upsert_chunked",
       kSync,
       {arg<Token>("token"), arg<ChunkedUpsertBase>("base"), arg<std::vector<ChunkVector>>("chunks"),
        state<EmbeddingMaintenanceAuthorityState>("authority"), state<EmbeddingState>("embedding")},
       none, returns<EmbeddingOutcome>},
      {"settings_embedding_maintenance_check_skip",
       kSync,
       {arg<Token>("token"), text("filePath"), text("contentHash"),
        state<EmbeddingMaintenanceAuthorityState>("authority"), state<EmbeddingState>("embedding")},
       none, returns<bool>},
      {"settings_embedding_maintenance_record_stat_native",
       kSync,
       {arg<Token>("token"), text("filePath"), text("contentHash"),
        state<EmbeddingMaintenanceAuthorityState>("authority"), state<EmbeddingState>("embedding")},
       none, returns<void>},
      {"settings_embedding_maintenance_plan_scan",
       kSync,
       {arg<Token>("token"), arg<Strings>("filePaths"), state<EmbeddingMaintenanceAuthorityState>("authority"),
        state<EmbeddingState>("embedding")},
       none, returns<EmbeddingPlanScan>},
      {"settings_embedding_maintenance_clear_stat",
       kSync,
       {arg<Token>("token"), state<EmbeddingMaintenanceAuthorityState>("authority"),
        state<EmbeddingState>("embedding")},
       none, returns<void>},

      // ---- Vault capabilities: reading ----
      {"vault_list_for_ai",
       kAsync,
       {arg<VaultListRequest>("request"), vault_root("vaultPath"), state<CfpSanctumState>("sanctumState")},
       cap("Vault listing worker failed."), returns<VaultListResult>},
      {"vault_read_for_ai",
       kAsync,
       {arg<VaultReadRequest>("request"), vault_root("vaultPath"), state<CfpSanctumState>("sanctumState")},
       cap("Vault read worker failed."), returns<VaultReadResult>},
      {"vault_ref_inspect_for_ui",
       kAsync,
       {arg<VaultRefInspectRequest>("request"), vault_root("vaultPath"), state<CfpSanctumState>("sanctumState")},
       cap("Vault evidence worker failed."), returns<VaultRefInspectResult>},
      {"vault_resolve_markdown_name_for_ui",
       kAsync,
       {arg<VaultMarkdownNameRequest>("request"), vault_root("vaultPath")},
       cap("Markdown name authority worker failed."), returns<VaultMarkdownNameResult>},

      // ---- Vault capabilities: changing ----
      {"vault_write_for_ai",
       kAsync,
       {arg<VaultWriteRequest>("request"), vault_root("vaultPath"), state<CfpSanctumState>("sanctumState")},
       cap("Vault write worker failed."), returns<VaultWriteResult>},
      {"vault_append_for_ai",
       kAsync,
       {arg<VaultAppendRequest>("request"), vault_root("vaultPath"), state<CfpSanctumState>("sanctumState")},
       cap("Vault append worker failed."), returns<VaultAppendResult>},
      {"vault_patch_for_ai",
       kAsync,
       {arg<VaultPatchRequest>("request"), vault_root("vaultPath"), state<CfpSanctumState>("sanctumState")},
       cap("Vault patch worker failed."), returns<VaultPatchResult>},
      {"vault_copy_for_ai",
       kAsync,
       {arg<VaultCopyRequest>("request"), vault_root("vaultPath"), state<CfpSanctumState>("sanctumState")},
       cap("Vault copy worker failed."), returns<VaultCopyResult>},
      {"vault_move_for_ai",
       kAsync,
       {arg<VaultMoveRequest>("request"), vault_root("vaultPath"), state<CfpSanctumState>("sanctumState")},
       cap("Vault move worker failed."), returns<VaultMoveResult>},
      {"vault_rename_for_ai",
       kAsync,
       {arg<VaultRenameRequest>("request"), vault_root("vaultPath"), state<CfpSanctumState>("sanctumState")},
       cap("Vault rename worker failed."), returns<VaultRenameResult>},
      {"vault_create_folder_for_ai",
       kAsync,
       {arg<VaultCreateFolderRequest>("request"), vault_root("vaultPath"), state<CfpSanctumState>("sanctumState")},
       cap("Vault folder creation worker failed."), returns<VaultCreateFolderResult>},

      // ---- recall ----
      {"cfp_recall",
       kAsync,
       {arg<RecallRequest>("request"), arg<Floats>("queryVector"), vault_root("vaultPath"), arg<uint64_t>("timeoutSecs"),
        state<SearchState>("searchState"), state<EmbeddingState>("embeddingState"),
        state<CrystalIndexState>("crystalIndexState"), state<CfpSanctumState>("sanctumState")},
       none, returns<RecallResponse>},
      {"cfp_recall_for_ai",
       kAsync,
       {arg<AiRecallRequest>("request"), arg<json::Value>("hostQueryContext"), arg<Floats>("queryVector"),
        vault_root("vaultPath"), arg<uint64_t>("timeoutSecs"), state<SearchState>("searchState"),
        state<EmbeddingState>("embeddingState"), state<CrystalIndexState>("crystalIndexState"),
        state<CfpSanctumState>("sanctumState")},
       none, returns<RecallResponse>},
      {"cfp_write_profile", kAsync, {vault_root("vaultPath"), text("profileYaml")}, none, returns<std::string>},

      // ---- audio, speech models and PDF export ----
      {"vault_save_audio_for_ai",
       kAsync,
       {arg<SaveAudioRequest>("request"), vault_root("vaultPath"), state<CfpSanctumState>("sanctumState")},
       cap("Audio save worker failed."), returns<audio_local::SaveAudioResult>},
      {"audio_write_to_vault",
       kSync,
       {vault_root("vaultPath"), text("filename"), arg<std::vector<uint8_t>>("audioBytes")},
       none, returns<audio_local::LegacyAudioWriteResult>},
      // A recording session's segments (app data, "MinutesSessions/<session>") merged
      // into one WAV at `path` in the Vault, under the Vault's write rules.
      {"audio_archive_session",
       kAsync,
       {vault_root("path"), text("session"), arg<std::vector<std::string>>("segments"), app_handle("appHandle")},
       none, returns<vault_capabilities::VaultFileWritten>},
      {"asr_spike_transcribe", kSync, {text("audioPath"), text("modelsDir"), arg<AsrModelTier>("tier")}, none, returns<void>},
      {"local_models_list", kSync, {app_handle("appHandle")}, none, returns<std::vector<local_models::LocalModelEntry>>},
      {"local_models_recommended_tier", kSync, {}, none, returns<AsrModelTier>},
      {"local_models_download", kAsync, {app_handle("appHandle"), text("modelId")}, none, returns<std::string>},
      {"local_models_delete", kSync, {app_handle("appHandle"), text("modelId")}, none, returns<void>},
      {"export_pdf_native", kAsync, {text("html"), text("paperSize"), text("savePath")}, none, returns<void>},

      // ---- Vorir catalog (filled parameters come first unless noted) ----
      {"facet_catalog_index_open",
       kSync,
       {app_handle("app"), state<FacetCatalogIndexState>("state"), state<FacetVaultAuthorityState>("authorities"),
        text("vaultAuthoritySessionId"), text("runtimeEpoch"), arg<CatalogAccess>("access")},
       none, returns<facet_catalog_index::CatalogOpenResult>},
      {"facet_catalog_index_read_batch",
       kSync,
       {state<FacetCatalogIndexState>("state"), text("sessionId"), text("cursor")},
       none, returns<facet_catalog_index::CatalogReadBatchResult>},
      {"facet_catalog_index_checkpoint",
       kSync,
       {state<FacetCatalogIndexState>("state"), text("sessionId"),
        arg<std::vector<CheckpointOperation>>("operations")},
       none, returns<facet_catalog_index::CatalogWriteMetrics>},
      {"facet_catalog_index_commit_delta",
       kSync,
       {app_handle("app"), state<FacetCatalogIndexState>("state"), state<FacetVaultAuthorityState>("authorities"),
        text("vaultAuthoritySessionId"), text("runtimeEpoch"), arg<std::vector<DeltaOperation>>("operations")},
       none, returns<facet_catalog_index::CatalogDeltaResult>},
      {"facet_catalog_index_compact", kSync, {state<FacetCatalogIndexState>("state"), text("sessionId")}, none, returns<facet_catalog_index::CatalogCompactResult>},
      {"facet_catalog_index_collect_garbage",
       kSync,
       {state<FacetCatalogIndexState>("state"), text("sessionId"), arg<uint64_t>("maxGenerations")},
       none, returns<facet_catalog_index::CatalogGarbageResult>},
      // `state` first, `complete` last.
      {"facet_catalog_index_abort",
       kSync,
       {state<FacetCatalogIndexState>("state"), text("sessionId"), state<FacetCatalogCompleteState>("complete")},
       none, returns<facet_catalog_index::CatalogAbortResult>},
      {"facet_catalog_index_complete_scan_cancellable",
       kAsync,
       {state<FacetCatalogIndexState>("state"), text("sessionId"), state<FacetCatalogCompleteState>("complete")},
       msg("FACET_CATALOG_IO"), returns<facet_catalog_index::CatalogCompleteScanResult>},
      {"facet_catalog_index_cancel_complete_scan",
       kSync,
       {text("sessionId"), state<FacetCatalogCompleteState>("complete")},
       none, returns<facet_catalog_index::CompleteScanCancelOutcome>},
      {"facet_catalog_local_state_clear",
       kSync,
       {app_handle("app"), state<FacetCatalogIndexState>("state"), state<FacetVaultAuthorityState>("authorities"),
        text("vaultAuthoritySessionId")},
       none, returns<facet_catalog_index::CatalogClearResult>},

      // ---- Vorir media ----
      {"facet_media_probe",
       kAsync,
       {state<FacetVaultAuthorityState>("authorities"), state<FacetMediaState>("state"), text("authoritySessionId"),
        text("vaultRelativePath"), text("mimeType"), text("requestId")},
       msg("FACET_MEDIA_PROBE_FAILED"), returns<facet_media::FacetMediaProbeResult>},
      {"facet_media_hash",
       kAsync,
       {state<FacetVaultAuthorityState>("authorities"), state<FacetMediaState>("state"), text("authoritySessionId"),
        text("vaultRelativePath"), text("requestId"), opt_arg<FacetMediaObservation>("expectedObservation")},
       msg("FACET_MEDIA_HASH_FAILED"), returns<facet_media::FacetMediaHashResult>},
      {"facet_media_thumbnail",
       kAsync,
       {app_handle("app"), state<FacetMediaState>("state"), state<FacetVaultAuthorityState>("authorities"),
        text("authoritySessionId"), text("runtimeEpoch"), text("assetId"), text("vaultRelativePath"),
        text("verifiedFingerprint"), arg<FacetMediaObservation>("expectedObservation"), text("mimeType"),
        arg<uint32_t>("targetPhysicalPixels"), text("requestId")},
       msg("FACET_MEDIA_DECODE_FAILED"), returns<facet_media::FacetThumbnailResult>},
      {"facet_media_viewer_video_acquire",
       kAsync,
       {app_handle("app"), state<FacetMediaState>("state"), state<FacetVaultAuthorityState>("authorities"),
        text("authoritySessionId"), text("runtimeEpoch"), text("assetId"), text("vaultRelativePath"),
        text("verifiedFingerprint"), arg<FacetMediaObservation>("expectedObservation"), text("mimeType"),
        text("requestId")},
       none, returns<facet_media::FacetVideoLeaseResult>},
      // Filled parameters last.
      {"facet_media_thumbnail_release",
       kSync,
       {text("leaseId"), text("authoritySessionId"), state<FacetMediaState>("state")},
       none, returns<facet_media::FacetLeaseRelease>},
      {"facet_media_cancel",
       kAsync,
       {text("authoritySessionId"), text("requestId"), state<FacetMediaState>("state")},
       msg("FACET_MEDIA_CANCEL_FAILED"), returns<facet_media::FacetLeaseRelease>},

      // ---- personas and the legacy memory-persona claim (their own answer outside the authorized roots) ----
      {"settings_persona_list",
       kAsync,
       {vault_root("vaultPath", kPersonaOutside), text("expectedVaultId"), app_handle("appHandle")},
       msg("resource-io-failed"), returns<Strings>},
      {"settings_persona_read",
       kAsync,
       {vault_root("vaultPath", kPersonaOutside), text("expectedVaultId"), text("name"), app_handle("appHandle")},
       msg("resource-io-failed"), returns<settings_persona_resources::PersonaResource>},
      {"settings_persona_create_exclusive",
       kAsync,
       {vault_root("vaultPath", kPersonaOutside), text("expectedVaultId"), text("name"), text("content"), app_handle("appHandle")},
       msg("resource-io-failed"), returns<void>},
      {"settings_persona_write_existing",
       kAsync,
       {vault_root("vaultPath", kPersonaOutside), text("expectedVaultId"), text("name"), text("content"), app_handle("appHandle")},
       msg("resource-io-failed"), returns<void>},
      {"settings_persona_remove_existing",
       kAsync,
       {vault_root("vaultPath", kPersonaOutside), text("expectedVaultId"), text("name"), app_handle("appHandle")},
       msg("resource-io-failed"), returns<void>},
      {"settings_claim_memory_persona_legacy",
       kAsync,
       {vault_root("vaultPath", kLegacyClaimOutside), text("expectedVaultId"), app_handle("appHandle")},
       msg("legacy-claim-io-failed"), returns<settings_persona_resources::LegacyClaimObservation>},
      {"settings_inspect_memory_persona_legacy_claim",
       kAsync,
       {vault_root("vaultPath", kLegacyClaimOutside), text("expectedVaultId"), app_handle("appHandle")},
       msg("legacy-claim-io-failed"), returns<settings_persona_resources::LegacyClaimObservation>},

      // ---- settings maintenance ----
      {"settings_maintenance_acquire_owner",
       kSync,
       {text("runtimeEpoch"), calling_window(), app_handle("app"), state<SettingsMaintenanceState>("state")},
       none, returns<settings_maintenance::MaintenanceReceiptsResponse>},
      {"settings_maintenance_read_receipts",
       kSync,
       {text("runtimeEpoch"), calling_window(), state<SettingsMaintenanceState>("state")},
       none, returns<settings_maintenance::MaintenanceReceiptsResponse>},
      {"settings_maintenance_commit_receipts",
       kSync,
       {text("runtimeEpoch"), arg<uint64_t>("baseRevision"), arg<MaintenanceReceiptEnvelope>("envelope"),
        calling_window(), state<SettingsMaintenanceState>("state")},
       none, returns<MaintenanceReceiptEnvelope>},
      {"settings_maintenance_release_owner",
       kSync,
       {text("runtimeEpoch"), calling_window(), state<SettingsMaintenanceState>("state")},
       none, returns<settings_maintenance::MaintenanceReleaseResult>},

      // ---- project members ----
      // Each checks its Vault root itself, after its request checks ("PROJECT_MEMBER_VAULT_UNAUTHORIZED").
      {"project_member_observe",
       kAsync,
       {text("vaultPath"), text("relativePath"), app_handle("app")},
       msg("PROJECT_MEMBER_WORKER_FAILED"), returns<project_member_identity::ProjectMemberObservation>},
      {"project_member_fingerprint",
       kAsync,
       {text("vaultPath"), text("relativePath"), text("requestId"), state<ProjectMemberHashState>("requests"),
        app_handle("app")},
       msg("PROJECT_MEMBER_WORKER_FAILED"), returns<project_member_identity::ProjectMemberFingerprint>},
      {"project_member_resolve_hashes",
       kAsync,
       {text("vaultPath"), arg<std::vector<ProjectMemberHashExpectation>>("expectations"), text("requestId"),
        state<ProjectMemberHashState>("requests"), app_handle("app")},
       msg("PROJECT_MEMBER_WORKER_FAILED"), returns<std::vector<project_member_identity::ProjectMemberHashResolution>>},
      {"project_member_cancel_hash", kSync, {text("requestId"), state<ProjectMemberHashState>("requests")}, none, returns<bool>},
      {"project_member_atomic_write_ledger",
       kAsync,
       {text("vaultPath"), text("projectId"), text("yaml"), app_handle("app")},
       msg("PROJECT_MEMBER_WORKER_FAILED"), returns<void>},

      // ---- Vault files of the interface (paths inside an authorized Vault root) ----
      {"vault_file_read_text", kAsync, {vault_root("path")}, none, returns<vault_capabilities::VaultFileText>},
      {"vault_file_read_bytes", kAsync, {vault_root("path")}, none, returns<vault_capabilities::VaultFileBytes>},
      // The content: text, base64 bytes, or the call's raw bytes (exactly one).
      {"vault_file_write",
       kAsync,
       {vault_root("path"), opt_arg<std::string>("content"), opt_arg<std::string>("bytesBase64"),
        opt_arg<std::string>("expectedRevision"), opt_arg<bool>("createParents"), raw_bytes()},
       none, returns<vault_capabilities::VaultFileWritten>},
      {"vault_file_create_new",
       kAsync,
       {vault_root("path"), opt_arg<std::string>("content"), opt_arg<std::string>("bytesBase64"),
        opt_arg<bool>("createParents")},
       none, returns<vault_capabilities::VaultFileWritten>},
      {"vault_file_append",
       kAsync,
       {vault_root("path"), text("content"), opt_arg<std::string>("expectedRevision")},
       none, returns<vault_capabilities::VaultFileWritten>},
      {"vault_file_mkdir", kAsync, {vault_root("path"), opt_arg<bool>("recursive")}, none, returns<void>},
      {"vault_file_remove", kAsync, {vault_root("path"), opt_arg<bool>("recursive")}, none, returns<void>},
      {"vault_file_rename", kAsync, {vault_root("from"), vault_root("to"), opt_arg<bool>("noReplace")}, none,
       returns<void>},
      {"vault_file_copy", kAsync, {vault_root("from"), vault_root("to")}, none,
       returns<vault_capabilities::VaultFileWritten>},
      {"vault_file_stat", kAsync, {vault_root("path")}, none, returns<vault_capabilities::VaultFileStat>},
      {"vault_file_exists", kAsync, {vault_root("path")}, none, returns<bool>},
      {"vault_file_read_dir", kAsync, {vault_root("path")}, none,
       returns<std::vector<vault_capabilities::VaultDirEntry>>},
      // Many entries in one call: the walk under the manifest's names, many folders'
      // listings, and the tag-bearing text of many notes.
      {"vault_file_walk", kAsync, {vault_root("path"), opt_arg<uint64_t>("limit")}, none,
       returns<vault_capabilities::VaultWalk>},
      {"vault_file_list_folders", kAsync,
       {vault_root("path"), arg<std::vector<std::string>>("folders"), opt_arg<bool>("withTimes")}, none,
       returns<std::vector<vault_capabilities::VaultFolderListing>>},
      {"vault_file_read_tag_texts", kAsync, {vault_root("path"), arg<std::vector<std::string>>("paths")}, none,
       returns<std::vector<vault_capabilities::VaultTagText>>},
  };
}

}  // namespace

// The only function here that can be reached from outside; the helpers and the builder above have
// internal linkage. Every call returns the same vector, and its constness keeps callers from
// adding, removing or reordering rows. Pointers and references to a row, and iterators over the
// table, therefore stay valid until the program's static objects are destroyed. The rows are
// grouped by subsystem and not sorted by name, so a lookup by name must scan them or build its own
// index; a binary search would miss entries.
const std::vector<CommandDescriptor>& command_table() {
  // Built on the first call, not at program start, so code that runs during the initialization of
  // other static objects can already use the table. The language guarantees that only one thread
  // runs the initializer while others arriving at the same time wait for it. If build_table
  // throws, for instance when memory runs out, the table counts as not built and the next call
  // tries again. Nothing reached from build_table may call command_table, because entering this
  // initialization again from within itself is undefined behaviour.
  static const std::vector<CommandDescriptor> table = build_table();
  // Returned by reference, so a call after the first costs no more than a check that the table
  // exists. Callers should bind it to a const reference: with "auto rows = command_table();" the
  // whole vector would be copied, and pointers into that copy would die with it.
  return table;
}

}  // namespace sv::lib
