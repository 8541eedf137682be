/*
 * Runs a keyword query for recall and narrows its hits to the allowed extensions. The engine slot
 * is taken first and held until the callback returns, so the callback's own work adds to the time
 * the slot is occupied. Failures come back as text and leave the callback uncalled.
 */
#include "search/bm25_worker.hpp"

#include "platform/fs.hpp"

namespace sv::search {

// The part after the last slash is examined: "notes/a.tar.gz" gives "gz", and a path ending in a
// slash gives the empty extension. Entries carry no dot, since ".md" and "md" differ in length and
// cannot match.
bool extension_in_list(std::string_view path, const std::vector<std::string>& extensions) {
  if (extensions.empty()) return false;
  const size_t slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  std::string_view ext;
  const size_t dot = name.rfind('.');
  if (dot != std::string_view::npos && dot != 0 && name != "..") ext = name.substr(dot + 1);
  auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
  for (const auto& e : extensions) {
    if (e.size() != ext.size()) continue;
    bool same = true;
    for (size_t i = 0; i < ext.size() && same; ++i) same = lower(e[i]) == lower(ext[i]);
    if (same) return true;
  }
  return false;
}

Result<void, std::string> bm25_recall_hits(const Bm25RecallRequest& request,
                                           const std::function<void(std::vector<SearchHit>&&)>& with_hits) {
  if (!request.state) return fail(std::string(kNotBuiltForRecall));
  SearchState& state = *request.state;
  auto slot = take_engine_slot(state);
  if (!state.engine) return fail(std::string(kNotBuiltForRecall));
  // Placed after the engine check, so a limit of 0 still reports a missing index.
  if (request.limit == 0) {
    with_hits({});
    return {};
  }
  auto hits = request.scope ? query_search_index_scoped(*state.engine, request.query, request.limit, *request.scope)
                            : query_search_index(*state.engine, request.query, request.limit);
  note_held_read(state);
  if (!hits) return fail(std::move(hits).error());
  std::vector<SearchHit> kept = std::move(hits).value();
  // Candidates keep their hit's path, so filtering the hits first gives the same
  // list without reading the files of dropped hits.
  if (request.allowed_extensions) {
    // The limit was applied by the query already: of 10 hits with 3 dropped here, 7 remain.
    std::vector<SearchHit> filtered;
    for (auto& h : kept) {
      if (extension_in_list(h.path, *request.allowed_extensions)) filtered.push_back(std::move(h));
    }
    kept = std::move(filtered);
  }
  with_hits(std::move(kept));
  return {};
}

}  // namespace sv::search
