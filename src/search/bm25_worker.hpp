// What recall's BM25 layer uses of the full-text index: its request, and the
// worker that runs the plain or scoped query under SearchState's engine_slot and
// hands the hits to recall's candidate builder while the lock is still held (the
// builder reads each hit's file for its locator). Run it on the blocking pool.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.hpp"
#include "search/records.hpp"
#include "search/search_state.hpp"

namespace sv::search {

inline constexpr const char* kNotBuiltForRecall = "Search index not built (call search_build_index first)";

struct Bm25RecallRequest {
  std::string query;
  std::optional<std::vector<std::string>> scope;               // file paths
  std::optional<std::vector<std::string>> allowed_extensions;  // the profile's extension filter
  std::shared_ptr<SearchState> state;
  uint64_t limit = 0;
};

// True when the extension of `path`'s last component equals one entry, ASCII case
// ignored. A name without a dot, one whose only dot leads, and ".." have the empty
// extension; an empty list answers false.
bool extension_in_list(std::string_view path, const std::vector<std::string>& extensions);

// Runs the query of `request` (a limit of 0 answers an empty list without
// querying), drops hits whose extension is not allowed, and calls `with_hits`
// with the remaining hits, best first, under the engine lock.
Result<void, std::string> bm25_recall_hits(const Bm25RecallRequest& request,
                                           const std::function<void(std::vector<SearchHit>&&)>& with_hits);

// bm25_recall_worker with recall's candidate type: `to_candidates` turns the hits
// (and the query text) into candidates, one per hit in hit order.
template <class Candidate>
Result<std::vector<Candidate>, std::string> bm25_recall_worker(
    const Bm25RecallRequest& request,
    const std::function<std::vector<Candidate>(std::vector<SearchHit>&&, const std::string& query)>& to_candidates) {
  std::vector<Candidate> out;
  auto r = bm25_recall_hits(request, [&](std::vector<SearchHit>&& hits) {
    out = to_candidates(std::move(hits), request.query);
  });
  if (!r) return fail(std::move(r).error());
  return out;
}

}  // namespace sv::search
