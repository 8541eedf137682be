#include "search/engine.hpp"

#include <unordered_set>

#include "search/documents.hpp"
#include "search/engine_access.hpp"
#include "search/fts5_functions.hpp"
#include "search/index_db.hpp"
#include "search/tokenizer.hpp"

namespace sv::search {

using sqlite_util::Db;

namespace {

// The distinct tokens of the query, in order of first occurrence.
std::vector<std::string> query_terms(std::string_view query) {
  std::vector<std::string> terms;
  for_each_cjk_token(query, [&](std::string_view t, uint64_t, uint64_t) {
    for (const auto& k : terms) {
      if (k == t) return;
    }
    terms.emplace_back(t);
  });
  return terms;
}

// `"t1" AND "t2" ...`: every term, each in any column.
std::string match_expression(const std::vector<std::string>& terms) {
  std::string out;
  for (const auto& t : terms) {
    if (!out.empty()) out += " AND ";
    out.push_back('"');
    for (char c : t) {
      if (c == '"') out.push_back('"');
      out.push_back(c);
    }
    out.push_back('"');
  }
  return out;
}

Result<std::vector<SearchHit>, std::string> run_query(SearchEngine& engine, const std::vector<std::string>& terms,
                                                      uint64_t limit, const std::vector<int64_t>* scope,
                                                      const char* search_failed, const char* retrieve_failed) {
  Db& db = EngineAccess::db(engine);
  std::vector<SearchHit> hits;
  const std::string expr = match_expression(terms);
  QueryStats stats;
  stats.terms = &terms;
  stats.df_cache = &EngineAccess::df_cache(engine);
  stats.dl_cache = &EngineAccess::dl_cache(engine);
  std::string scope_json;
  // The best rows first, then their stored fields in the same statement.
  const char* sql = scope ? "SELECT r.rowid, r.score, d.path, d.filename, d.tags FROM"
                            " (SELECT rowid, sv_bm25(fts, ?3) AS score FROM fts WHERE fts MATCH ?1"
                            " AND rowid IN (SELECT value FROM json_each(?4)) ORDER BY score DESC, rowid LIMIT ?2) AS r"
                            " LEFT JOIN docs AS d ON d.id = r.rowid ORDER BY r.score DESC, r.rowid"
                          : "SELECT r.rowid, r.score, d.path, d.filename, d.tags FROM"
                            " (SELECT rowid, sv_bm25(fts, ?3) AS score FROM fts WHERE fts MATCH ?1"
                            " ORDER BY score DESC, rowid LIMIT ?2) AS r"
                            " LEFT JOIN docs AS d ON d.id = r.rowid ORDER BY r.score DESC, r.rowid";
  auto st = db.cached(sql);
  if (!st) return fail(search_failed + st.error());
  st->bind_text_static(1, expr);
  st->bind_int64(2, limit > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(limit));
  st->bind_pointer(3, &stats, kStatsPointerType);
  if (scope) {
    scope_json = "[";
    for (size_t i = 0; i < scope->size(); ++i) {
      if (i) scope_json += ",";
      scope_json += std::to_string((*scope)[i]);
    }
    scope_json += "]";
    st->bind_text_static(4, scope_json);
  }
  for (;;) {
    const int rc = st->step();
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) return fail(search_failed + db.errmsg());
    if (st->is_null(2)) return fail(retrieve_failed + ("document " + std::to_string(st->int64(0)) + " is missing"));
    hits.push_back(SearchHit{st->text(2), st->text(3), std::string(), static_cast<float>(st->real(1)), st->text(4)});
  }
  return hits;
}

}  // namespace

Result<std::vector<SearchHit>, std::string> query_search_index(SearchEngine& engine, std::string_view query,
                                                               uint64_t limit) {
  if (limit == 0 || trim_white_space(query).empty()) return std::vector<SearchHit>{};
  const auto terms = query_terms(query);
  if (terms.empty()) return std::vector<SearchHit>{};
  return run_query(engine, terms, limit, nullptr, "Search failed: ", "Failed to retrieve doc: ");
}

Result<std::vector<SearchHit>, std::string> query_search_index_scoped(SearchEngine& engine, std::string_view query,
                                                                      uint64_t limit,
                                                                      const std::vector<std::string>& paths) {
  if (limit == 0 || paths.empty() || trim_white_space(query).empty()) return std::vector<SearchHit>{};
  const auto terms = query_terms(query);
  if (terms.empty()) return std::vector<SearchHit>{};
  Db& db = EngineAccess::db(engine);
  std::unordered_set<std::string> seen;
  std::vector<int64_t> ids;
  {
    auto st = db.cached("SELECT id FROM docs WHERE path = ?1");
    if (!st) return fail("Scoped search failed: " + st.error());
    for (const auto& p : paths) {
      for (auto& form : path_forms(p)) {
        if (!seen.insert(form).second) continue;
        st->bind_text_static(1, form);
        int rc;
        while ((rc = st->step()) == SQLITE_ROW) ids.push_back(st->int64(0));
        st->reset_and_clear();
        if (rc != SQLITE_DONE) return fail("Scoped search failed: " + db.errmsg());
      }
    }
  }
  if (ids.empty()) return std::vector<SearchHit>{};
  return run_query(engine, terms, limit, &ids, "Scoped search failed: ", "Failed to retrieve scoped doc: ");
}

}  // namespace sv::search
