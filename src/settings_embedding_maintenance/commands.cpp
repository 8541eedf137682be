/*
 * Connects the maintenance command names to the authority's operations. A body fetches the shared
 * states from the invocation, calls the matching operation with the decoded arguments, and turns
 * its result into a reply; the phase, token and locking rules are left to the operations.
 * Registration also adds a start step that hands the authority's gate to the embedding state,
 * which ties guarded opens to the same authority that these commands change.
 */
#include "settings_embedding_maintenance/commands.hpp"

#include "dispatch/text_reply.hpp"
#include "settings_embedding_maintenance/authority.hpp"

namespace sv::settings_embedding_maintenance {

using namespace sv::dispatch;

namespace {

using settings_embedding_maintenance::Token;

// The pointer is dereferenced directly, so the state has to be registered before a command runs.
// The same holds for the embedding state below.
EmbeddingMaintenanceAuthorityState& authority(Invocation& inv) {
  return *inv.state<EmbeddingMaintenanceAuthorityState>();
}
EmbeddingState& embedding_state(Invocation& inv) { return *inv.state<EmbeddingState>(); }

Reply start_runtime(Invocation& inv, const std::string& epoch) {
  return reply_of(maintenance_start_runtime(authority(inv), epoch));
}

Reply begin_rebind(Invocation& inv, const std::string& epoch, uint64_t generation) {
  return reply_of(maintenance_begin_rebind(authority(inv), epoch, generation));
}

// Only the path text of the decoded vault root goes on; the authority keeps it as the bound path.
Reply finish_rebind(Invocation& inv, const Token& token, const VaultRoot& vault) {
  return reply_of(maintenance_finish_rebind(authority(inv), embedding_state(inv), token, vault.path));
}

// The operation returns nothing, so the reply is null even when the epoch did not match and
// nothing changed.
Reply mark_unavailable(Invocation& inv, const std::string& epoch) {
  maintenance_mark_unavailable(authority(inv), epoch);
  return Reply::null();
}

Reply clear_stat(Invocation& inv, const Token& token) {
  return reply_of(maintenance_clear_stat(authority(inv), embedding_state(inv), token));
}

Reply record_stat_native(Invocation& inv, const Token& token, const std::string& path, const std::string& hash) {
  return reply_of(maintenance_record_stat_native(inv.env(), authority(inv), embedding_state(inv), token,
                                                 path, hash));
}

// A missing deleted flag counts as false, so a caller that omits it gets an ordinary upsert.
Reply upsert(Invocation& inv, const Token& token, const VectorRecord& record, std::optional<bool> deleted) {
  return reply_of(maintenance_upsert(authority(inv), embedding_state(inv), token, record, deleted.value_or(false)));
}

Reply upsert_chunked(Invocation& inv, const Token& token, const ChunkedUpsertBase& base,
                     const std::vector<ChunkVector>& chunks) {
  return reply_of(maintenance_upsert_chunked(authority(inv), embedding_state(inv), token, base, chunks));
}

Reply check_skip(Invocation& inv, const Token& token, const std::string& path, const std::string& hash) {
  return reply_of(maintenance_check_skip(authority(inv), embedding_state(inv), token, path, hash));
}

Reply plan_scan(Invocation& inv, const Token& token, const std::vector<std::string>& paths) {
  return reply_of(maintenance_plan_scan(inv.env(), authority(inv), embedding_state(inv), token, paths));
}

}  // namespace

void register_settings_embedding_maintenance_commands(Bodies& b) {
  b.add("settings_embedding_maintenance_start_runtime", start_runtime);
  b.add("settings_embedding_maintenance_begin_rebind", begin_rebind);
  b.add("settings_embedding_maintenance_finish_rebind", finish_rebind);
  b.add("settings_embedding_maintenance_mark_unavailable", mark_unavailable);
  b.add("settings_embedding_maintenance_clear_stat", clear_stat);
  b.add("settings_embedding_maintenance_record_stat_native", record_stat_native);
  b.add("settings_embedding_maintenance_upsert", upsert);
  b.add("settings_embedding_maintenance_upsert_chunked", upsert_chunked);
  b.add("settings_embedding_maintenance_check_skip", check_skip);
  b.add("settings_embedding_maintenance_plan_scan", plan_scan);
  // Maintenance-authorised opens of the embedding store go through this authority.
  b.add_start_step([](StateRegistry& states) -> Result<void, std::string> {
    // If either state is absent the step still succeeds and the gate pointer is left as it was.
    // The pointer refers to a member inside the authority state, so that state must outlive every
    // use of it by the embedding state.
    auto embedding = states.get<EmbeddingState>();
    auto authority = states.get<EmbeddingMaintenanceAuthorityState>();
    if (embedding && authority) embedding->maintenance_gate = &authority->gate;
    return {};
  });
}

}  // namespace sv::settings_embedding_maintenance
