/*
 * Serves the commands for recall, the assistant's recall and profile writing. Both recalls run the
 * same engine on the invocation's stores. The assistant's form first derives its request from the
 * host's context, and afterwards removes hard-linked files and projects the paths; engine errors
 * are reworded before they are returned.
 */
#include "cfp/commands.hpp"

#include <cerrno>

#include "cfp/ai_contract.hpp"
#include "cfp/args.hpp"
#include "cfp/profile.hpp"
#include "cfp/recall.hpp"
#include "platform/env.hpp"
#include "platform/fs.hpp"
#include "platform/log.hpp"
#include "json/json.hpp"

namespace sv::cfp {

using namespace sv::dispatch;

namespace {

Reply reject(const RecallError& e) { return Reply::error_json(recall_error_rejection_json(e)); }

cfp::RecallStores stores_of(Invocation& inv) {
  return cfp::RecallStores{inv.state<SearchState>(), inv.state<EmbeddingState>(), inv.state<CrystalIndexState>()};
}

Reply cfp_recall(Invocation& inv, const RecallRequest& request, const std::vector<float>& query_vector,
                 const VaultRoot& vault, uint64_t timeout_secs) {
  const cfp::RecallContext ctx{&inv.env(), &inv.runtime()};
  auto r = cfp::run_recall_with_timeout(ctx, vault.path, request, query_vector, timeout_secs, stores_of(inv),
                                        *inv.state<CfpSanctumState>());
  if (!r) return reject(r.error());
  return Reply::value(write_recall_response(*r));
}

// The assistant is not told of a file that has a second name (a hard link): its
// content may be a private note's, whatever folder this name lies in. A file
// that cannot be inspected is left out too.
void drop_second_names(platform::Env& env, const std::string& root, RecallResponse& response) {
  // Tells whether a path may stay. Relative paths are resolved against the root, and the link
  // count matters only for regular files, since directories commonly have several links.
  auto single = [&](std::string p) {
    if (p.empty() || p[0] != '/') p = platform::join_path(root, p);
    auto st = env.stat(platform::kCwd, p, true);
    if (!st) return st.error().code == ENOENT;  // nothing left to tell of
    return st->type != platform::FileType::Regular || st->nlink <= 1;
  };
  size_t removed = 0;
  for (auto& g : response.groups) {
    std::vector<RecallHit> kept;
    for (auto& h : g.hits) {
      // One lineage file with a second name removes the whole hit, even when the hit's own file
      // has just one. After the first failure no further file is inspected.
      bool ok = single(h.file_path);
      for (const auto& ref : h.trust_evidence.lineage) {
        if (ok && ref.kind == "file_path") ok = single(ref.ref);
      }
      if (ok) kept.push_back(std::move(h));
      else ++removed;
    }
    g.hits = std::move(kept);
  }
  if (removed > 0) platform::log_line("CFP][Sanctum", "kept " + std::to_string(removed) + " hit(s) with a second name from the assistant");
}

Reply cfp_recall_for_ai(Invocation& inv, const AiRecallRequest& ai_request, const json::Value& host_query_context,
                        const std::vector<float>& query_vector, const VaultRoot& root, uint64_t timeout_secs) {
  // The assistant's request has no scope or query context field and refuses unknown keys, so the
  // context comes from the separate host argument. A refusal here ends the call before any search.
  auto request = cfp::require_host_scope_intent(ai_request, host_query_context);
  if (!request) return reject(cfp::ai_recall_error(request.error()));
  const cfp::RecallContext ctx{&inv.env(), &inv.runtime()};
  const std::string& vault = root.path;
  auto r = cfp::run_recall_with_timeout(ctx, vault, *request, query_vector, timeout_secs, stores_of(inv),
                                        *inv.state<CfpSanctumState>());
  if (!r) return reject(cfp::ai_recall_error(r.error()));
  // Runs ahead of the projection, so hits removed here are not counted in its dropped_hits, and a
  // response emptied here does not by itself make the projection fail.
  drop_second_names(inv.env(), cfp::canonical_vault_root(inv.env(), vault), *r);
  auto projected = cfp::ai_safety_projection(std::move(r).value(), vault);
  if (!projected) return reject(projected.error());
  return Reply::value(write_recall_response(*projected));
}

Reply cfp_write_profile(Invocation& inv, const VaultRoot& vault, const std::string& profile_yaml) {
  platform::Env& env = inv.env();
  const std::string root = cfp::canonical_vault_root(env, vault.path);
  App& app = inv.app();
  // The root is accepted only if it resolves to itself, so one that now passes through a symbolic
  // link is refused even when the app's scope would allow it. A failed realpath also refuses.
  auto written = cfp::validate_profile_write(env, root, profile_yaml, [&app, &env](const std::string& r) {
    auto real = env.realpath(r);
    return real && *real == r && app.scope_allows(r);
  });
  if (!written) return reject(RecallError::make("profile_write_rejected", written.error().display()));
  // The written result is a plain string, so it is quoted to make the reply valid JSON.
  return Reply::value(json::quote(*written));
}

}  // namespace

void register_recall_commands(Bodies& b) {
  b.add("cfp_recall", cfp_recall);
  b.add("cfp_recall_for_ai", cfp_recall_for_ai);
  b.add("cfp_write_profile", cfp_write_profile);
}

}  // namespace sv::cfp
