#include "cfp/commands.hpp"

#include "cfp/ai_contract.hpp"
#include "cfp/args.hpp"
#include "cfp/profile.hpp"
#include "cfp/recall.hpp"
#include "platform/env.hpp"
#include "json/json.hpp"

namespace sv::cfp {

using namespace sv::dispatch;

namespace {

Reply reject(const RecallError& e) { return Reply::error_json(recall_error_rejection_json(e)); }

cfp::RecallStores stores_of(Invocation& inv) {
  return cfp::RecallStores{inv.state<SearchState>(), inv.state<EmbeddingState>(), inv.state<CrystalIndexState>()};
}

Reply cfp_recall(Invocation& inv) {
  const cfp::RecallContext ctx{&inv.env(), &inv.runtime()};
  auto r = cfp::run_recall_with_timeout(ctx, inv.args().str("vaultPath"), inv.args().get<RecallRequest>("request"),
                                        inv.args().get<std::vector<float>>("queryVector"),
                                        inv.args().get<uint64_t>("timeoutSecs"), stores_of(inv),
                                        *inv.state<CfpSanctumState>());
  if (!r) return reject(r.error());
  return Reply::value(write_recall_response(*r));
}

Reply cfp_recall_for_ai(Invocation& inv) {
  auto request = cfp::require_host_scope_intent(inv.args().get<AiRecallRequest>("request"),
                                                inv.args().get<json::Value>("hostQueryContext"));
  if (!request) return reject(cfp::ai_recall_error(request.error()));
  const cfp::RecallContext ctx{&inv.env(), &inv.runtime()};
  const std::string& vault = inv.args().str("vaultPath");
  auto r = cfp::run_recall_with_timeout(ctx, vault, *request, inv.args().get<std::vector<float>>("queryVector"),
                                        inv.args().get<uint64_t>("timeoutSecs"), stores_of(inv),
                                        *inv.state<CfpSanctumState>());
  if (!r) return reject(cfp::ai_recall_error(r.error()));
  auto projected = cfp::ai_safety_projection(std::move(r).value(), vault);
  if (!projected) return reject(projected.error());
  return Reply::value(write_recall_response(*projected));
}

Reply cfp_write_profile(Invocation& inv) {
  platform::Env& env = inv.env();
  const std::string root = cfp::canonical_vault_root(env, inv.args().str("vaultPath"));
  App& app = inv.app();
  auto written = cfp::validate_profile_write(env, root, inv.args().str("profileYaml"), [&app, &env](const std::string& r) {
    auto real = env.realpath(r);
    return real && *real == r && app.scope_allows(r);
  });
  if (!written) return reject(RecallError::make("profile_write_rejected", written.error().display()));
  return Reply::value(json::quote(*written));
}

}  // namespace

void register_recall_commands(Bodies& b) {
  b.add("cfp_recall", cfp_recall);
  b.add("cfp_recall_for_ai", cfp_recall_for_ai);
  b.add("cfp_write_profile", cfp_write_profile);
}

}  // namespace sv::cfp
