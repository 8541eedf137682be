#include "settings_embedding_maintenance/commands.hpp"

#include "dispatch/text_reply.hpp"
#include "settings_embedding_maintenance/authority.hpp"

namespace sv::settings_embedding_maintenance {

using namespace sv::dispatch;

namespace {

using settings_embedding_maintenance::Token;

EmbeddingMaintenanceAuthorityState& authority(Invocation& inv) {
  return *inv.state<EmbeddingMaintenanceAuthorityState>();
}
EmbeddingState& embedding_state(Invocation& inv) { return *inv.state<EmbeddingState>(); }
const Token& token(Invocation& inv) { return inv.args().get<Token>("token"); }

Reply start_runtime(Invocation& inv) {
  return reply_of(settings_embedding_maintenance::maintenance_start_runtime(authority(inv), inv.args().str("runtimeEpoch")));
}

Reply begin_rebind(Invocation& inv) {
  return reply_of(settings_embedding_maintenance::maintenance_begin_rebind(authority(inv), inv.args().str("runtimeEpoch"),
                                                        inv.args().get<uint64_t>("contextGeneration")));
}

Reply finish_rebind(Invocation& inv) {
  return reply_of(settings_embedding_maintenance::maintenance_finish_rebind(authority(inv), embedding_state(inv), token(inv),
                                                         inv.args().str("vaultPath")));
}

Reply mark_unavailable(Invocation& inv) {
  settings_embedding_maintenance::maintenance_mark_unavailable(authority(inv), inv.args().str("runtimeEpoch"));
  return Reply::null();
}

Reply clear_stat(Invocation& inv) {
  return reply_of(settings_embedding_maintenance::maintenance_clear_stat(authority(inv), embedding_state(inv), token(inv)));
}

Reply record_stat_native(Invocation& inv) {
  return reply_of(settings_embedding_maintenance::maintenance_record_stat_native(inv.env(), authority(inv),
                                                              embedding_state(inv), token(inv),
                                                              inv.args().str("filePath"),
                                                              inv.args().str("contentHash")));
}

Reply upsert(Invocation& inv) {
  return reply_of(settings_embedding_maintenance::maintenance_upsert(authority(inv), embedding_state(inv), token(inv),
                                                  inv.args().get<VectorRecord>("record"),
                                                  inv.args().opt<bool>("deleted").value_or(false)));
}

Reply upsert_chunked(Invocation& inv) {
  return reply_of(settings_embedding_maintenance::maintenance_upsert_chunked(authority(inv), embedding_state(inv), token(inv),
                                                          inv.args().get<ChunkedUpsertBase>("base"),
                                                          inv.args().get<std::vector<ChunkVector>>("chunks")));
}

Reply check_skip(Invocation& inv) {
  return reply_of(settings_embedding_maintenance::maintenance_check_skip(authority(inv), embedding_state(inv), token(inv),
                                                      inv.args().str("filePath"), inv.args().str("contentHash")));
}

Reply plan_scan(Invocation& inv) {
  return reply_of(settings_embedding_maintenance::maintenance_plan_scan(inv.env(), authority(inv), embedding_state(inv),
                                                     token(inv),
                                                     inv.args().get<std::vector<std::string>>("filePaths")));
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
    auto embedding = states.get<EmbeddingState>();
    auto authority = states.get<EmbeddingMaintenanceAuthorityState>();
    if (embedding && authority) embedding->maintenance_gate = &authority->gate;
    return {};
  });
}

}  // namespace sv::settings_embedding_maintenance
