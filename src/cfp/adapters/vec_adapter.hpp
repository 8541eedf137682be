// Recall's vector layer: the store's search with the profile's modality quotas,
// or the path-scoped search over a second, read-only connection to the store's
// database, turned into candidates (cosine distance, audio and page locators).
// The worker runs on the blocking pool and holds EmbeddingState's lock for the
// whole search; the scoped search never touches the store's own connection.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cfp/candidates.hpp"
#include "embedding_local/embedding_state.hpp"
#include "platform/result.hpp"

namespace sv::cfp {

inline constexpr size_t kScopedChunk = 400;

struct VecRecallWork {
  std::vector<ModalityQuota> quotas;
  std::shared_ptr<EmbeddingState> state;
  std::vector<float> query;
  std::optional<std::vector<std::string>> vault_scope;
  std::optional<std::vector<std::string>> file_ext;
  uint64_t limit = 0;
  std::optional<std::vector<std::string>> scope;
};

Result<std::vector<EmbeddingSearchHit>, std::string> scoped_vector_search(
    const std::string& db_path, const std::vector<float>& query, const std::optional<std::string>& ns,
    const std::vector<ModalityQuota>& quotas, const std::vector<std::string>& scope);
RecallCandidates vector_hits_to_candidates(std::vector<EmbeddingSearchHit>&& hits);
Result<RecallCandidates, std::string> vec_recall_worker(const VecRecallWork& work);

}  // namespace sv::cfp
