// The recall engine: the request checks, one task per requested profile on the
// runtime's blocking pool (each running its three layers together, then fusion),
// the time limit, groups ordered by profile id, and the private-folder gate
// before and after. Holds no lock of its own; each store call takes its store's
// lock and releases it before returning. Any thread may call.
//
// The profiles of one request send the full-text index the same query (same
// text, scope and layer limit; a profile's extension filter is applied to the
// hits after the query), so one request runs it once: the first profile task to
// get there runs the worker with the union of the profiles' extension filters
// while the others wait for it, and each profile filters its own copy of the
// candidates. Their vector
// layers share the store's searches the same way (see SharedVecLayer).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "cfp/adapters/vec_adapter.hpp"
#include "cfp/args.hpp"
#include "cfp/candidates.hpp"
#include "cfp/profile.hpp"
#include "cfp/records.hpp"
#include "sanctum/sanctum_state.hpp"
#include "crystal_index/crystal_index_state.hpp"
#include "embedding_local/embedding_state.hpp"
#include "platform/env.hpp"
#include "runtime/runtime.hpp"
#include "search/search_state.hpp"

namespace sv::cfp {

inline constexpr size_t kMaxQueryChars = 10000;
inline constexpr uint32_t kDefaultLimit = 20;
// The most candidates a layer is asked for, whatever the request's limit.
inline constexpr uint64_t kMaxLayerLimit = 3000;

struct RecallStores {
  std::shared_ptr<SearchState> search;
  std::shared_ptr<EmbeddingState> embedding;
  std::shared_ptr<CrystalIndexState> crystal;
};

struct RecallEngine {
  std::string vault_root;  // canonical
  ProfileTable profiles;
  RecallStores stores;
};

struct RecallContext {
  platform::Env* env = nullptr;
  runtime::Runtime* rt = nullptr;
};

using Deadline = std::optional<std::chrono::steady_clock::time_point>;

// The canonical form of a Vault path: its real path, else its lexical normal form.
std::string canonical_vault_root(platform::Env& env, const std::string& vault_path);

// Resolves member paths against the Vault root into the absolute forward-slash
// form the layers' candidates carry.
std::vector<std::string> absolute_member_paths(const std::string& vault_root, const std::vector<std::string>& members);

std::vector<ModalityQuota> modality_quotas(const RecallProfile& profile);

Result<RecallRequest, RecallError> require_host_scope_intent(const AiRecallRequest& request,
                                                            const json::Value& host_query_context);

// The BM25 candidates of one request, filtered only by `any_extension`: filled
// once by the first profile task that asks, under `once`.
struct SharedBm25Layer {
  // The extensions some profile of the request allows; none when a profile has
  // no extension filter. Set before the tasks start.
  std::optional<std::vector<std::string>> any_extension;
  std::once_flag once;
  std::optional<Result<RecallCandidates, std::string>> outcome;
};

struct ProfileTaskInput {
  std::string profile_id;
  RecallProfile profile;
  std::string query;
  std::optional<json::Value> query_context;
  std::optional<std::vector<std::string>> member_paths;  // absolute
  std::vector<float> query_vector;
  uint32_t limit = kDefaultLimit;
  std::string vault_root;
  RecallStores stores;
  // Shared by the profile tasks of one request; none runs the BM25 layer alone.
  std::shared_ptr<SharedBm25Layer> shared_bm25;
  std::shared_ptr<SharedVecLayer> shared_vec;
};

RecallGroup recall_profile_task(const RecallContext& ctx, const ProfileTaskInput& in);
Result<RecallResponse, RecallError> recall_request(const RecallContext& ctx, const RecallEngine& engine,
                                                   const RecallRequest& request, const std::vector<float>& query_vector,
                                                   const Deadline& deadline, uint64_t timeout_secs);
Result<RecallResponse, RecallError> run_recall_with_timeout(const RecallContext& ctx, const std::string& vault_path,
                                                            const RecallRequest& request,
                                                            const std::vector<float>& query_vector,
                                                            uint64_t timeout_secs, const RecallStores& stores,
                                                            const CfpSanctumState& sanctum);

}  // namespace sv::cfp
