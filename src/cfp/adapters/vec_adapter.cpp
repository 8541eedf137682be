/*
 * Answers one profile's vector recall. The worker takes the open store, picks a path-scoped,
 * shared or plain search, turns the hits into distance candidates, then filters, sorts and cuts
 * them. The shared search needs union_quotas filled beforehand; its map mutex covers only finding
 * an entry, and each entry's once flag covers the search that fills it.
 */
#include "cfp/adapters/vec_adapter.hpp"

#include <algorithm>

#include "cfp/adapters/bm25_adapter.hpp"
#include "embedding_local/store.hpp"

namespace sv::cfp {

// Creates the slot on first request and hands later callers the same one. It comes back unfilled,
// so the mutex is never held during a search.
std::shared_ptr<SharedVecLayer::Entry> SharedVecLayer::entry(const std::string& key) {
  std::lock_guard<std::mutex> g(mu);
  auto& e = entries[key];
  if (!e) e = std::make_shared<Entry>();
  return e;
}

std::vector<ModalityQuota> union_of_quotas(const std::vector<std::vector<ModalityQuota>>& lists) {
  std::vector<ModalityQuota> out;
  for (const auto& list : lists) {
    for (const auto& q : list) {
      // A repeated media type raises the quota already listed instead of adding one: audio 10
      // followed by audio 30 leaves a single audio 30 in the first one's place.
      auto it = std::find_if(out.begin(), out.end(), [&](const ModalityQuota& o) { return o.media_type == q.media_type; });
      if (it == out.end()) out.push_back(q);
      else if (q.top_k.value > it->top_k.value) it->top_k = q.top_k;
    }
  }
  return out;
}

namespace {

// The store search of `quotas` answered from the request's shared searches, one
// per namespace and media type (so a media type that fails fails only the
// profiles that ask for it, at the first such quota, as their own search would).
// REQUIRES: every media type of `quotas` is in the shared union with a top_k at
// least as large.
Result<std::vector<EmbeddingSearchHit>, std::string> shared_vector_search(embedding_local::EmbeddingStore& store,
                                                                          SharedVecLayer& shared,
                                                                          const std::vector<float>& query,
                                                                          const std::optional<std::string>& ns,
                                                                          const std::vector<ModalityQuota>& quotas) {
  std::vector<EmbeddingSearchHit> out;
  if (query.empty()) return out;
  for (const auto& q : quotas) {
    auto wide = std::find_if(shared.union_quotas.begin(), shared.union_quotas.end(),
                             [&](const ModalityQuota& u) { return u.media_type == q.media_type; });
    // A shared list shorter than the quota could lack hits, so an uncovered quota gets its own
    // search, which is not stored for other profiles.
    if (wide == shared.union_quotas.end() || wide->top_k.value < q.top_k.value) {
      auto own = embedding_local::search_vectors(store, query, 0, ns, std::vector<ModalityQuota>{q});
      if (!own) return fail(std::move(own).error());
      for (auto& h : *own) out.push_back(std::move(h));
      continue;
    }
    // The zero byte keeps the two parts apart, so "ab" with "c" and "a" with "bc" get different
    // keys. An absent namespace shares its entry with "master".
    auto entry = shared.entry(ns.value_or("master") + std::string(1, '\0') + q.media_type);
    // Profiles asking for the same key wait here until the first one's search ends. An error is
    // stored like a result, so later profiles receive it without searching again.
    std::call_once(entry->once, [&] {
      entry->hits.emplace(embedding_local::search_vectors(store, query, 0, ns, std::vector<ModalityQuota>{*wide}));
    });
    if (!*entry->hits) return fail(entry->hits->error());
    const auto& hits = entry->hits->value();
    // With a quota of 20, a shared list of 50 gives 20 hits and one of 12 gives all 12. They are
    // copied, not moved, because other profiles read the same list.
    const size_t n = static_cast<size_t>(std::min<uint64_t>(q.top_k.value, hits.size()));
    out.insert(out.end(), hits.begin(), hits.begin() + static_cast<std::ptrdiff_t>(n));
  }
  return out;
}

}  // namespace

RecallCandidates vector_hits_to_candidates(std::vector<EmbeddingSearchHit>&& hits) {
  RecallCandidates out;
  out.reserve(hits.size());
  for (auto& h : hits) {
    RecallCandidate c;
    c.score = 1.0f - h.score;
    // An audio hit without a start time falls through to the page test. One without an end time
    // gets a range that ends where it starts.
    if (h.media_type == "audio" && h.chunk_start_ms) {
      const int64_t start = *h.chunk_start_ms;
      const int64_t end = h.chunk_end_ms.value_or(start);
      c.locator = RecallHitLocator::audio(static_cast<int32_t>(static_cast<uint32_t>(start)),
                                          static_cast<int32_t>(static_cast<uint32_t>(end)));
    } else if (h.chunk_page) {
      const auto page = static_cast<int32_t>(static_cast<uint32_t>(*h.chunk_page));
      c.locator = RecallHitLocator::pdf(page, page);
    }
    c.path = std::move(h.file_path);
    out.push_back(std::move(c));
  }
  return out;
}

Result<RecallCandidates, std::string> vec_recall_worker(const VecRecallWork& work) {
  if (!work.state) return fail(std::string("Embedding store not opened (call embedding_open_vault first)"));
  // The searches run under the store's own lock; the state's is held only to take the store.
  const auto store = work.state->current_store();
  if (!store) return fail(std::string("Embedding store not opened (call embedding_open_vault first)"));
  std::optional<std::string> ns;
  // Only the first namespace of the scope is searched; an empty list counts as no scope.
  if (work.vault_scope && !work.vault_scope->empty()) ns = work.vault_scope->front();
  // A path scope wins over sharing, since shared lists are built without it. Only the plain search
  // is given the limit.
  Result<std::vector<EmbeddingSearchHit>, std::string> hits =
      work.scope    ? embedding_local::search_vectors_in_scope(*store, work.query, ns, work.quotas, *work.scope)
      : work.shared ? shared_vector_search(*store, *work.shared, work.query, ns, work.quotas)
                    : embedding_local::search_vectors(*store, work.query, work.limit, ns, work.quotas);
  if (!hits) return fail(std::move(hits).error());
  RecallCandidates out = vector_hits_to_candidates(std::move(hits).value());
  // Filtering comes before the cut, so files with other extensions do not use up places within the
  // limit.
  if (work.file_ext) keep_allowed_extensions(out, *work.file_ext);
  // Shared hits arrive grouped by media type, so they need ranking together before the cut. Equal
  // distances keep the order the search gave them.
  std::stable_sort(out.begin(), out.end(),
                   [](const RecallCandidate& a, const RecallCandidate& b) { return a.score < b.score; });
  if (out.size() > work.limit) out.resize(static_cast<size_t>(work.limit));
  return out;
}

}  // namespace sv::cfp
