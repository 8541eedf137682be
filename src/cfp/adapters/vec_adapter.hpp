// Recall's vector layer: the store's search with the profile's modality quotas,
// or its path-scoped search, turned into candidates (cosine distance, audio and
// page locators). The worker runs on the blocking pool; it takes the open store
// from EmbeddingState and searches under the store's own lock.
//
// The profiles of one request ask the store with the same query vector; a
// SharedVecLayer lets them share one store search per namespace and media type,
// asked at the largest quota any profile of the request gives it. A quota's
// hits are the first top_k of that media type's ranking, so each profile takes a
// prefix of the shared list and gets what its own search would answer. Each of
// its entries is filled once, by the first profile that asks.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "cfp/candidates.hpp"
#include "embedding_local/embedding_state.hpp"
#include "platform/result.hpp"

namespace sv::cfp {

struct SharedVecLayer {
  struct Entry {
    std::once_flag once;
    std::optional<Result<std::vector<EmbeddingSearchHit>, std::string>> hits;
  };
  // Every media type of the request's profiles with its largest top_k.
  std::vector<ModalityQuota> union_quotas;
  std::mutex mu;  // guards entries
  std::map<std::string, std::shared_ptr<Entry>> entries;  // by namespace and media type

  std::shared_ptr<Entry> entry(const std::string& key);
};

// The union of the quota lists: each media type once, in first-seen order, with
// its largest top_k.
std::vector<ModalityQuota> union_of_quotas(const std::vector<std::vector<ModalityQuota>>& lists);

struct VecRecallWork {
  std::vector<ModalityQuota> quotas;
  std::shared_ptr<EmbeddingState> state;
  std::vector<float> query;
  std::optional<std::vector<std::string>> vault_scope;
  std::optional<std::vector<std::string>> file_ext;
  uint64_t limit = 0;
  std::optional<std::vector<std::string>> scope;
  std::shared_ptr<SharedVecLayer> shared;  // unscoped searches only
};

RecallCandidates vector_hits_to_candidates(std::vector<EmbeddingSearchHit>&& hits);
Result<RecallCandidates, std::string> vec_recall_worker(const VecRecallWork& work);

}  // namespace sv::cfp
