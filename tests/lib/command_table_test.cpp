// The command table against the interface's list: every name, its mode, the key
// whose absence an empty payload reports, the order of filled parameters, and
// the answer for lost blocking work.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

#include "lib_test_support.hpp"

namespace {

using namespace sv;
using testing_support::Host;

// The expected facts about one command, written out by hand and not derived from the table, so
// that an accidental edit of the table shows up as a difference.
struct Row {
  const char* name;
  bool sync;
  const char* first_required;  // "" when the command has no required argument
};

// Short values for the `sync` field that keep the list below readable: S expects Mode::Sync, A
// expects the other mode.
constexpr bool S = true;
constexpr bool A = false;

// The order matters, because the first test compares this list with the table position by
// position. A new command goes at the same place in both, and the totals in that test change with
// it. An optional argument does not count as required: `haptic_feedback` reads an optional
// `style`, yet its last field is "" because an empty payload is accepted.
const Row kRows[] = {
    // shell
    {"greet", S, "name"},
    {"test_ping", S, ""},
    {"open_external", S, "url"},
    {"get_ui_locale", S, ""},
    {"set_ui_locale", S, "locale"},
    {"get_prism_lang_state", S, ""},
    {"set_prism_lang_state", S, "state"},
    {"write_clipboard_text", S, "text"},
    {"settings_privacy_index_status", S, "token"},
    {"authorize_windows_vault_root", A, "path"},
    {"create_vault_in_location", A, "location"},
    {"copy_welcome_bundle", A, "vaultPath"},
    {"extend_scope_for_path", A, "path"},
    {"get_icloud_container", A, ""},
    {"pick_folder_ios", A, ""},
    {"resolve_vault_bookmark", A, "path"},
    {"haptic_feedback", A, ""},
    {"prism_lock_landscape", A, "landscape"},
    // Vault foundation
    {"settings_resolve_vault_identity", A, "vaultPath"},
    {"sanctum_registry_ensure", S, "vaultPath"},
    {"sanctum_registry_load", S, "vaultPath"},
    {"sanctum_registry_save", S, "vaultPath"},
    {"sanctum_marker_read", S, "dirPath"},
    {"sanctum_marker_write", S, "dirPath"},
    {"sanctum_marker_remove", S, "dirPath"},
    {"sanctum_resolve_roots", A, "vaultPath"},
    {"cfp_begin_sanctum_rebind", S, "vaultPath"},
    {"cfp_refresh_sanctum_roots", A, "vaultPath"},
    {"facet_observe_file", S, "authoritySessionId"},
    {"facet_sha256_file", S, "authoritySessionId"},
    {"facet_sha256_file_cancellable", A, "authoritySessionId"},
    {"facet_cancel_sha256", S, "requestId"},
    {"facet_atomic_replace_text", S, "authoritySessionId"},
    {"facet_commit_media_exclusive", S, "authoritySessionId"},
    {"facet_vault_authority_revoke", A, "authoritySessionId"},
    // crystal index and full-text search
    {"crystal_index_open_vault", A, "vaultPath"},
    {"crystal_index_build", S, ""},
    {"crystal_index_upsert", S, "filePath"},
    {"crystal_index_remove", S, "filePath"},
    {"crystal_index_plan_scan", S, "filePaths"},
    {"crystal_index_health", S, ""},
    {"crystal_index_query", S, "q"},
    {"crystal_index_by_origin", S, "originPath"},
    {"crystal_index_by_original_file", S, "assetPath"},
    {"crystal_index_adjacency", S, "filePath"},
    {"crystal_index_stats", S, "todayIsoPrefix"},
    {"crystal_index_domain_summary", S, ""},
    {"search_build_index", A, "vaultPath"},
    {"search_query", S, "query"},
    {"search_reindex_file", A, "filePath"},
    // embedding store, isotope index, maintenance authority
    {"embedding_open_vault", A, "vaultPath"},
    {"embedding_upsert", S, "record"},
    {"embedding_upsert_chunked", S, "base"},
    {"embedding_delete", S, "filePath"},
    {"embedding_search", S, "queryVector"},
    {"embedding_get_vector", S, "filePath"},
    {"embedding_pairwise_top", S, "filePaths"},
    {"embedding_check_skip", S, "filePath"},
    {"embedding_check_skip_stat", S, "filePath"},
    {"embedding_record_stat", S, "filePath"},
    {"embedding_record_stat_native", S, "filePath"},
    {"embedding_clear_stat", S, ""},
    {"embedding_plan_scan", S, "filePaths"},
    {"embedding_index_health", S, ""},
    {"isotope_index_open_vault", A, "vaultPath"},
    {"isotope_index_scan", S, "filePaths"},
    {"isotope_index_seed", S, "filePaths"},
    {"sanctum_purge_vectors", A, "dirPath"},
    {"settings_embedding_maintenance_start_runtime", S, "runtimeEpoch"},
    {"settings_embedding_maintenance_begin_rebind", S, "runtimeEpoch"},
    {"settings_embedding_maintenance_finish_rebind", S, "token"},
    {"settings_embedding_maintenance_mark_unavailable", S, "runtimeEpoch"},
    {"settings_embedding_maintenance_upsert", S, "token"},
    {"settings_embedding_maintenance_upsert_chunked", S, "token"},
    {"settings_embedding_maintenance_check_skip", S, "token"},
    {"settings_embedding_maintenance_record_stat_native", S, "token"},
    {"settings_embedding_maintenance_plan_scan", S, "token"},
    {"settings_embedding_maintenance_clear_stat", S, "token"},
    // Vault capabilities, recall, audio, speech models, PDF
    {"vault_list_for_ai", A, "request"},
    {"vault_read_for_ai", A, "request"},
    {"vault_ref_inspect_for_ui", A, "request"},
    {"vault_resolve_markdown_name_for_ui", A, "request"},
    {"vault_write_for_ai", A, "request"},
    {"vault_append_for_ai", A, "request"},
    {"vault_patch_for_ai", A, "request"},
    {"vault_copy_for_ai", A, "request"},
    {"vault_move_for_ai", A, "request"},
    {"vault_rename_for_ai", A, "request"},
    {"vault_create_folder_for_ai", A, "request"},
    {"cfp_recall", A, "request"},
    {"cfp_recall_for_ai", A, "request"},
    {"cfp_write_profile", A, "vaultPath"},
    {"vault_save_audio_for_ai", A, "request"},
    {"audio_write_to_vault", S, "vaultPath"},
    {"audio_archive_session", A, "path"},
    {"asr_spike_transcribe", S, "audioPath"},
    {"local_models_list", S, ""},
    {"local_models_recommended_tier", S, ""},
    {"local_models_download", A, "modelId"},
    {"local_models_delete", S, "modelId"},
    {"export_pdf_native", A, "html"},
    // Vorir catalog and media
    {"facet_catalog_index_open", S, "vaultAuthoritySessionId"},
    {"facet_catalog_index_read_batch", S, "sessionId"},
    {"facet_catalog_index_checkpoint", S, "sessionId"},
    {"facet_catalog_index_commit_delta", S, "vaultAuthoritySessionId"},
    {"facet_catalog_index_compact", S, "sessionId"},
    {"facet_catalog_index_collect_garbage", S, "sessionId"},
    {"facet_catalog_index_abort", S, "sessionId"},
    {"facet_catalog_index_complete_scan_cancellable", A, "sessionId"},
    {"facet_catalog_index_cancel_complete_scan", S, "sessionId"},
    {"facet_catalog_local_state_clear", S, "vaultAuthoritySessionId"},
    {"facet_media_probe", A, "authoritySessionId"},
    {"facet_media_hash", A, "authoritySessionId"},
    {"facet_media_thumbnail", A, "authoritySessionId"},
    {"facet_media_viewer_video_acquire", A, "authoritySessionId"},
    {"facet_media_thumbnail_release", S, "leaseId"},
    {"facet_media_cancel", A, "authoritySessionId"},
    // personas, settings maintenance, project members
    {"settings_persona_list", A, "vaultPath"},
    {"settings_persona_read", A, "vaultPath"},
    {"settings_persona_create_exclusive", A, "vaultPath"},
    {"settings_persona_write_existing", A, "vaultPath"},
    {"settings_persona_remove_existing", A, "vaultPath"},
    {"settings_claim_memory_persona_legacy", A, "vaultPath"},
    {"settings_inspect_memory_persona_legacy_claim", A, "vaultPath"},
    {"settings_maintenance_acquire_owner", S, "runtimeEpoch"},
    {"settings_maintenance_read_receipts", S, "runtimeEpoch"},
    {"settings_maintenance_commit_receipts", S, "runtimeEpoch"},
    {"settings_maintenance_release_owner", S, "runtimeEpoch"},
    {"project_member_observe", A, "vaultPath"},
    {"project_member_fingerprint", A, "vaultPath"},
    {"project_member_resolve_hashes", A, "vaultPath"},
    {"project_member_cancel_hash", S, "requestId"},
    {"project_member_atomic_write_ledger", A, "vaultPath"},
    {"vault_file_read_text", A, "path"},
    {"vault_file_read_bytes", A, "path"},
    {"vault_file_write", A, "path"},
    {"vault_file_create_new", A, "path"},
    {"vault_file_append", A, "path"},
    {"vault_file_mkdir", A, "path"},
    {"vault_file_remove", A, "path"},
    {"vault_file_rename", A, "from"},
    {"vault_file_copy", A, "from"},
    {"vault_file_stat", A, "path"},
    {"vault_file_exists", A, "path"},
    {"vault_file_read_dir", A, "path"},
    {"vault_file_walk", A, "path"},
    {"vault_file_list_folders", A, "path"},
    {"vault_file_read_tag_texts", A, "path"},
};

// Finds a row by a linear search and returns a pointer to the table's own element, or null when no
// row has the name. Callers assert on null before they dereference it. If a name occurred twice
// the first row would win; the uniqueness check in the next test rules that out.
const dispatch::CommandDescriptor* find_descriptor(std::string_view name) {
  for (const auto& s : lib::command_table()) {
    if (s.name == name) return &s;
  }
  return nullptr;
}

// Compares the table with `kRows` in three ways: by totals, by the name at each position, and by
// the mode of each command found by name.
TEST(CommandTable, HoldsTheInterfaceCommandsInTheirModes) {
  const auto& table = lib::command_table();
  // A set drops repeated names, so its size equals the table's size only when every name is
  // unique. Two rows with one name would leave 147 names in a table of 148.
  std::set<std::string_view> names;
  size_t sync = 0;
  for (const auto& descriptor : table) {
    names.insert(descriptor.name);
    if (descriptor.mode == dispatch::Mode::Sync) ++sync;
  }
  EXPECT_EQ(table.size(), 148u);
  EXPECT_EQ(names.size(), 148u);
  EXPECT_EQ(sync, 78u);
  // Follows from the two totals above, 148 - 78 = 70, and states the number of the other mode
  // outright for whoever edits the table.
  EXPECT_EQ(table.size() - sync, 70u);

  // Ties the hand-written list to the same total as the table. Without it, a command added to the
  // table and its totals but forgotten here would pass the loop below, which walks only `kRows`.
  ASSERT_EQ(std::size(kRows), 148u);
  for (size_t i = 0; i < std::size(kRows); ++i) {
    const Row& row = kRows[i];
    // The size check above is an expectation and lets the test go on, so a shorter table must be
    // stopped here before it is indexed past its end.
    ASSERT_LT(i, table.size());
    EXPECT_EQ(table[i].name, row.name) << "row " << i;
    // Looked up by name although the position was just compared. When rows have merely moved, the
    // mode is still compared with that of the right command, and the failure shows only the order.
    const dispatch::CommandDescriptor* descriptor = find_descriptor(row.name);
    ASSERT_NE(descriptor, nullptr) << row.name;
    EXPECT_EQ(descriptor->mode == dispatch::Mode::Sync, row.sync) << row.name;
  }
}

// Calls every command with an empty object. Rows such as `facet_catalog_index_open` ask for
// managed state before their first argument, so the expected answers hold only on a host that has
// its states; the next test builds one without them.
TEST(CommandTable, EmptyPayloadNamesTheFirstRequiredArgument) {
  Host host(testing_support::bodies_that_run());
  for (const Row& row : kRows) {
    auto reply = host.call(row.name, "{}");
    if (*row.first_required) {
      // For `greet` the detail reads "command greet missing required key name". The same key and
      // command name go to `invalid_args`, which builds the full text around it.
      std::string detail = "command " + std::string(row.name) + " missing required key " + row.first_required;
      EXPECT_FALSE(reply.ok) << row.name;
      // `reply.json` holds JSON text, so the expected message has to be quoted as a JSON string
      // before the two can be equal.
      EXPECT_EQ(reply.json, testing_support::quoted(dispatch::invalid_args(row.first_required, row.name, detail)))
          << row.name;
    } else {
      EXPECT_TRUE(reply.ok) << row.name << ": " << reply.json;
      EXPECT_EQ(reply.json, R"("ran")") << row.name;
    }
  }
}

// With no state managed, a row whose filled parameters come first reports the
// missing state before any argument; a row whose filled parameters come last
// reports its first argument.
TEST(CommandTable, FilledParametersOfTheCatalogAndMediaRowsKeepTheirOrder) {
  struct OrderCase {
    const char* name;
    // The key in the message is the name of the filled parameter, not of its type, so renaming the
    // parameter in a row changes the expected text.
    const char* first_state_key;  // "" when an argument comes first
  };
  const OrderCase cases[] = {
      {"facet_catalog_index_open", "state"},
      {"facet_catalog_index_read_batch", "state"},
      {"facet_catalog_index_checkpoint", "state"},
      {"facet_catalog_index_commit_delta", "state"},
      {"facet_catalog_index_compact", "state"},
      {"facet_catalog_index_collect_garbage", "state"},
      {"facet_catalog_index_abort", "state"},
      {"facet_catalog_index_complete_scan_cancellable", "state"},
      {"facet_catalog_index_cancel_complete_scan", ""},
      {"facet_catalog_local_state_clear", "state"},
      {"facet_media_probe", "authorities"},
      {"facet_media_hash", "authorities"},
      {"facet_media_thumbnail", "state"},
      {"facet_media_viewer_video_acquire", "state"},
      {"facet_media_thumbnail_release", ""},
      {"facet_media_cancel", ""},
      {"local_models_download", ""},
      {"vault_write_for_ai", ""},
  };
  // The same bodies as before, but nothing is managed, so the first parameter a row tries to fill
  // decides which error comes back. The payload is empty too, which makes both kinds of parameter
  // fail and exposes their order.
  Host host(testing_support::bodies_that_run(), /*with_states=*/false);
  for (const auto& c : cases) {
    auto reply = host.call(c.name, "{}");
    EXPECT_FALSE(reply.ok) << c.name;
    if (*c.first_state_key) {
      EXPECT_EQ(reply.json, testing_support::quoted("state not managed for field `" + std::string(c.first_state_key) +
                                                    "` on command `" + c.name +
                                                    "`; it must be registered before the command runs"))
          << c.name;
    } else {
      // `rfind` with position 0 can match only at the start, so this is a prefix test. It shows
      // that an argument was reported and not a state; which argument it was is left to the
      // previous test.
      EXPECT_EQ(reply.json.rfind("\"invalid args `", 0), 0u) << c.name << ": " << reply.json;
    }
  }

  // The abort takes `state` before its argument and `complete` after it.
  Host partial(testing_support::bodies_that_run(), /*with_states=*/false);
  // Managing this one state lets the abort get past `state`, so that the parameters after it can
  // be observed. If the registration failed, the replies below would report `state` again and say
  // nothing about the rest.
  ASSERT_TRUE(partial.states.manage(std::make_shared<FacetCatalogIndexState>(), "FacetCatalogIndexState").ok());
  // With `state` available and the payload empty, the next failure is the missing `sessionId`,
  // although `complete` is not managed either. The argument therefore comes before `complete`.
  EXPECT_EQ(partial.call("facet_catalog_index_abort", "{}").json,
            testing_support::quoted(dispatch::invalid_args(
                "sessionId", "facet_catalog_index_abort",
                "command facet_catalog_index_abort missing required key sessionId")));
  // Once `sessionId` is supplied, the only thing left to fail is `complete`. Together the replies
  // fix the order as `state`, `sessionId`, `complete`.
  EXPECT_EQ(partial.call("facet_catalog_index_abort", R"({"sessionId":"s"})").json,
            testing_support::quoted("state not managed for field `complete` on command `facet_catalog_index_abort`; "
                                    "it must be registered before the command runs"));
}

// Asks each row directly for its answer to a lost worker and compares the exact JSON text. Some
// answers carry the runtime's description, others are a fixed code or an object with an error code
// and a message.
TEST(CommandTable, LostBlockingWorkIsAnsweredInEachCommandsOwnTerms) {
  struct FailureCase {
    const char* name;
    const char* reply;  // exact reply text; "{}" stands for the runtime's description
  };
  const FailureCase cases[] = {
      {"copy_welcome_bundle", R"("spawn error: {}")"},
      {"sanctum_resolve_roots", R"("Spawn error: {}")"},
      {"cfp_refresh_sanctum_roots", R"("CFP Sanctum refresh spawn error: {}")"},
      {"settings_resolve_vault_identity", R"("identity-io-failed")"},
      {"facet_sha256_file_cancellable", R"("FACET_MEDIA_HASH_WORKER_FAILED")"},
      {"facet_vault_authority_revoke", R"("FACET_MEDIA_REVOKE_FAILED")"},
      {"crystal_index_open_vault", R"("Spawn error: {}")"},
      {"search_build_index", R"("Spawn error: {}")"},
      {"embedding_open_vault", R"("Spawn error: {}")"},
      {"isotope_index_open_vault", R"("Spawn error: {}")"},
      {"vault_list_for_ai", R"({"error_code":"AdapterError","message":"Vault listing worker failed."})"},
      {"vault_read_for_ai", R"({"error_code":"AdapterError","message":"Vault read worker failed."})"},
      {"vault_ref_inspect_for_ui", R"({"error_code":"AdapterError","message":"Vault evidence worker failed."})"},
      {"vault_resolve_markdown_name_for_ui",
       R"({"error_code":"AdapterError","message":"Markdown name authority worker failed."})"},
      {"vault_write_for_ai", R"({"error_code":"AdapterError","message":"Vault write worker failed."})"},
      {"vault_append_for_ai", R"({"error_code":"AdapterError","message":"Vault append worker failed."})"},
      {"vault_patch_for_ai", R"({"error_code":"AdapterError","message":"Vault patch worker failed."})"},
      {"vault_copy_for_ai", R"({"error_code":"AdapterError","message":"Vault copy worker failed."})"},
      {"vault_move_for_ai", R"({"error_code":"AdapterError","message":"Vault move worker failed."})"},
      {"vault_rename_for_ai", R"({"error_code":"AdapterError","message":"Vault rename worker failed."})"},
      {"vault_create_folder_for_ai",
       R"({"error_code":"AdapterError","message":"Vault folder creation worker failed."})"},
      {"vault_save_audio_for_ai", R"({"error_code":"AdapterError","message":"Audio save worker failed."})"},
      {"facet_catalog_index_complete_scan_cancellable", R"("FACET_CATALOG_IO")"},
      {"facet_media_probe", R"("FACET_MEDIA_PROBE_FAILED")"},
      {"facet_media_hash", R"("FACET_MEDIA_HASH_FAILED")"},
      {"facet_media_thumbnail", R"("FACET_MEDIA_DECODE_FAILED")"},
      {"facet_media_cancel", R"("FACET_MEDIA_CANCEL_FAILED")"},
      {"settings_persona_list", R"("resource-io-failed")"},
      {"settings_persona_read", R"("resource-io-failed")"},
      {"settings_persona_create_exclusive", R"("resource-io-failed")"},
      {"settings_persona_write_existing", R"("resource-io-failed")"},
      {"settings_persona_remove_existing", R"("resource-io-failed")"},
      {"settings_claim_memory_persona_legacy", R"("legacy-claim-io-failed")"},
      {"settings_inspect_memory_persona_legacy_claim", R"("legacy-claim-io-failed")"},
      {"project_member_observe", R"("PROJECT_MEMBER_WORKER_FAILED")"},
      {"project_member_fingerprint", R"("PROJECT_MEMBER_WORKER_FAILED")"},
      {"project_member_resolve_hashes", R"("PROJECT_MEMBER_WORKER_FAILED")"},
      {"project_member_atomic_write_ledger", R"("PROJECT_MEMBER_WORKER_FAILED")"},
  };
  // The registry stays empty and no body is bound: `worker_failed` is called straight on an
  // invocation, so no command runs and no state or argument is needed.
  dispatch::StateRegistry states;
  dispatch::App app;
  runtime::Runtime rt(2);
  // The quotes around boom are deliberate. They show that the description is escaped when it is
  // placed inside a JSON string; plain text would pass even without escaping.
  const std::string description = "task 7 panicked with message \"boom\"";
  // Collects the names that have a case, for the closing loop that examines the remaining rows.
  std::set<std::string_view> covered;
  for (const auto& c : cases) {
    const dispatch::CommandDescriptor* descriptor = find_descriptor(c.name);
    ASSERT_NE(descriptor, nullptr) << c.name;
    // Each row with an answer of its own must be async; a case for a synchronous command fails
    // here.
    EXPECT_EQ(descriptor->mode, dispatch::Mode::Async) << c.name;
    dispatch::Invocation inv(*descriptor, states, app, rt, platform::default_env(), "main");
    auto reply = inv.worker_failed(runtime::JoinError{description});
    std::string expected = c.reply;
    // Only the templates hold the pair "{}". Fixed codes do not, and the object replies open with
    // a brace followed by a quote, so both are compared unchanged.
    if (auto at = expected.find("{}"); at != std::string::npos) {
      // The placeholder already sits between quotes, so the outer pair added by `json::quote` is
      // cut off: `substr` starts at 1 and takes the size less 2. The escapes inside remain, and
      // "Spawn error: {}" becomes "Spawn error: task 7 panicked with message \"boom\"".
      expected.replace(at, 2, json::quote(description).substr(1, json::quote(description).size() - 2));
    }
    EXPECT_FALSE(reply.ok) << c.name;
    EXPECT_EQ(reply.json, expected) << c.name;
    covered.insert(c.name);
  }
  // No other row carries a worker-failure answer of its own.
  for (const auto& descriptor : lib::command_table()) {
    // Holds for async rows without a case as well, for example `cfp_recall` and
    // `local_models_download`. Giving such a row its own answer fails here until a case with the
    // exact text is added above.
    if (!covered.count(descriptor.name)) {
      EXPECT_EQ(descriptor.worker_failure.kind, dispatch::WorkerFailure::Kind::None) << descriptor.name;
    }
  }
}

}  // namespace
