// Recall's BM25 layer: the full-text index's recall worker with recall's
// candidate builder (each hit gets a text locator at the first occurrence of a
// query term in its file) and the extension filter. The worker runs on the
// blocking pool and holds SearchState's engine lock while it reads the hits'
// files (at most kMaxLocatorFileBytes each, regular files only).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cfp/candidates.hpp"
#include "platform/env.hpp"
#include "platform/result.hpp"
#include "search/bm25_worker.hpp"
#include "search/records.hpp"

namespace sv::cfp {

inline constexpr uint64_t kMaxLocatorFileBytes = 32ull << 20;

// The text locator of `query` in the UTF-8 `text`: UTF-16 offsets [start, end).
std::optional<RecallHitLocator> text_locator_in(std::string_view text, std::string_view query);
// Reads the file (non-blocking open, regular files up to 32 MiB, valid UTF-8) and
// locates the query in it; none otherwise.
std::optional<RecallHitLocator> bm25_text_locator(platform::Env& env, const std::string& path,
                                                  std::string_view query);
RecallCandidates search_hits_to_candidates(platform::Env& env, std::vector<SearchHit>&& hits,
                                           const std::string& query);
void keep_allowed_extensions(RecallCandidates& candidates, const std::vector<std::string>& extensions);

Result<RecallCandidates, std::string> bm25_recall_worker(platform::Env& env, const search::Bm25RecallRequest& request);

}  // namespace sv::cfp
