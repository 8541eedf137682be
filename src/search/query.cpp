/*
 * Answers search queries by cutting the text into distinct terms and ranking the documents that
 * match, over the whole index or a set of paths. The pruned path ranks from the postings store and
 * then fetches stored fields through a cache; full scoring does both in one FTS5 statement.
 * run_query falls back from the first to the second when the store cannot answer, while
 * ranked_rows reports an error instead. Both rank inside a ReadTransaction, which may stay open
 * between queries through a flag kept on the engine, so release_read_snapshot is what ends it
 * early.
 */
#include "search/engine.hpp"

#include <unordered_map>
#include <unordered_set>

#include "search/documents.hpp"
#include "search/engine_access.hpp"
#include "search/fts5_functions.hpp"
#include "search/index_db.hpp"
#include "search/side_store.hpp"
#include "search/tokenizer.hpp"
#include "search/topk.hpp"
#include "platform/log.hpp"

namespace sv::search {

using sqlite_util::Db;

namespace {

// Holds one read transaction over a query's statements, so that the file's
// shared lock is taken and the hot-journal check made once rather than per
// statement. A query that answered keeps it open for the next one (the engine's
// held read): the lock, the journal and log checks and the change counter's
// read, eight system calls, come again only after a write or a release. One
// that failed, or wrote (the store marked for rebuilding), ends it. Inside a
// caller's own transaction it does nothing.
class ReadTransaction {
 public:
  // Takes over the held read if it is still open. The flag alone is not enough, because the
  // transaction may have ended since; then the flag is cleared and a new BEGIN issued. A
  // transaction found open without the flag is the caller's, so open_ stays false and the
  // destructor leaves it alone. A failed BEGIN is not reported: the statements then run without a
  // shared transaction.
  explicit ReadTransaction(SearchEngine& engine) : engine_(engine), db_(EngineAccess::db(engine)) {
    bool& held = EngineAccess::read_held(engine_);
    if (held && db_.in_transaction()) {
      open_ = true;
      return;
    }
    held = false;
    if (db_.in_transaction()) return;
    auto st = db_.cached("BEGIN");
    open_ = st && st->step() == SQLITE_DONE;
  }
  ~ReadTransaction() {
    bool& held = EngineAccess::read_held(engine_);
    // Cleared first, so that every path except the successful read below leaves nothing marked as
    // held.
    held = false;
    if (!open_ || !db_.in_transaction()) return;
    // A query can answer and still have written: run_pruned deletes a meta row when the store is
    // damaged, then full scoring supplies the hits. That transaction must be committed here rather
    // than held, or the write would stay pending and keep its lock.
    if (answered_ && sqlite3_txn_state(db_.raw(), "main") != SQLITE_TXN_WRITE) {
      held = true;
      return;
    }
    end_read(db_);
  }
  ReadTransaction(const ReadTransaction&) = delete;
  ReadTransaction& operator=(const ReadTransaction&) = delete;

  // To be called once the result is complete; a return before it makes the destructor end the
  // transaction.
  void answered() { answered_ = true; }

  static void end_read(Db& db) {
    // A COMMIT that fails, for example because the database is busy, can leave the transaction
    // open, so the statement is reset and a ROLLBACK closes it.
    auto st = db.cached("COMMIT");
    if (st && st->step() == SQLITE_DONE) return;
    if (st) st->reset_and_clear();
    (void)db.exec("ROLLBACK");
  }

 private:
  SearchEngine& engine_;
  Db& db_;
  // True when this object began the transaction or took over the held one, and so decides how it
  // ends.
  bool open_ = false;
  bool answered_ = false;
};

// The distinct tokens of the query, in order of first occurrence.
std::vector<std::string> query_terms(std::string_view query) {
  std::vector<std::string> terms;
  for_each_cjk_token(query, [&](std::string_view t, uint64_t, uint64_t) {
    // A linear scan keeps first-occurrence order: tokens a, b, a leave a, b.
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
    // Quoting makes FTS5 read the term as a string, so a term such as AND is not taken for an
    // operator. Inner quotes are doubled: the terms ab and c"d become "ab" AND "c""d".
    out.push_back('"');
    for (char c : t) {
      if (c == '"') out.push_back('"');
      out.push_back(c);
    }
    out.push_back('"');
  }
  return out;
}

// Scores every match through FTS5's rank function, best first; fills `hits`
// with the stored fields or, without `hits`, `rows` with rowids and scores.
Result<void, std::string> run_reference(SearchEngine& engine, const std::vector<std::string>& terms, uint64_t limit,
                                        const std::vector<int64_t>* scope, const char* search_failed,
                                        const char* retrieve_failed, std::vector<SearchHit>* hits,
                                        std::vector<RankedRow>* rows) {
  Db& db = EngineAccess::db(engine);
  const std::string expr = match_expression(terms);
  // sv_bm25 receives this struct through a pointer binding, so it and the terms it points to must
  // live until the last step. The two caches belong to the engine and carry over to later queries.
  QueryStats stats;
  stats.terms = &terms;
  stats.df_cache = &EngineAccess::df_cache(engine);
  stats.dl_cache = &EngineAccess::dl_cache(engine);
  // Declared before the statement handle so that it outlives it; the text is bound without a copy
  // being asked for.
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
  // SQLite's LIMIT is a signed 64-bit number and a negative one means no limit, so larger values
  // are clamped instead of being cast.
  st->bind_int64(2, limit > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(limit));
  st->bind_pointer(3, &stats, kStatsPointerType);
  if (scope) {
    // Rowids 3 and 7 become [3,7], which json_each unfolds into rows. The scope is thus one
    // parameter whatever its length, and the same cached statement serves every scope.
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
    if (rows) rows->push_back(RankedRow{st->int64(0), st->real(1)});
    if (!hits) continue;
    // The LEFT JOIN keeps a match that has no docs row, with a null path, so it is reported here
    // instead of silently shortening the result. Callers that want only rows never reach this
    // check.
    if (st->is_null(2)) return fail(retrieve_failed + ("document " + std::to_string(st->int64(0)) + " is missing"));
    hits->push_back(SearchHit{st->text(2), st->text(3), std::string(), static_cast<float>(st->real(1)), st->text(4)});
  }
  return {};
}

// The pruning path's rows; false when the store cannot answer, which after a
// damaged read also stops its use until the next build rebuilds it.
Result<bool, std::string> run_pruned(SearchEngine& engine, const std::vector<std::string>& terms, uint64_t limit,
                                     const std::vector<int64_t>* scope, std::vector<ScoredRow>& rows) {
  // No store, or one already given up, is an ordinary false. An error from pruned_top_k is logged
  // and also turned into false, so that the caller can still score every match.
  SideCache* cache = EngineAccess::side(engine).get();
  if (!cache || !cache->usable) return false;
  Db& db = EngineAccess::db(engine);
  std::vector<int64_t> sorted;
  if (scope) {
    // Works on a copy, since the scope arrives in the order of the paths and may repeat: 9, 4, 9
    // becomes 4, 9.
    sorted = *scope;
    std::sort(sorted.begin(), sorted.end());
    sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
  }
  auto r = pruned_top_k(*cache, db, terms, limit, scope ? &sorted : nullptr, rows);
  if (r) return *r;
  platform::log_line("SearchEngine", "Postings store dropped (" + r.error() + "); queries score every match");
  // Turns the store off for this engine at once, whatever becomes of the delete below. The delete
  // runs inside the query's transaction and is committed when that ends.
  cache->usable = false;
  cache->forget();
  (void)db.exec("DELETE FROM meta WHERE key = 'postings'");
  return false;
}

// Ranks and fills the hits for both public searches; a null scope means the whole index, and the
// two prefixes tell a failed search from a failed fetch of stored fields.
Result<std::vector<SearchHit>, std::string> run_query(SearchEngine& engine, const std::vector<std::string>& terms,
                                                      uint64_t limit, const std::vector<int64_t>* scope,
                                                      const char* search_failed, const char* retrieve_failed,
                                                      QueryPath path) {
  std::vector<SearchHit> hits;
  std::vector<ScoredRow> rows;
  // Opened before the first statement so that the ranking and the field lookups read the same
  // state of the database.
  ReadTransaction read(engine);
  if (path == QueryPath::Pruned) {
    auto pruned = run_pruned(engine, terms, limit, scope, rows);
    if (!pruned) return fail(search_failed + pruned.error());
    if (*pruned) {
      SideCache& cache = *EngineAccess::side(engine);
      // The stored fields of hits not seen since the last write: a few by their
      // rowid, more in one statement.
      if (cache.fields.size() + rows.size() > SideCache::kMaxFields) cache.fields.clear();
      // Collected after the cache may have been cleared, so every row of this query is either
      // cached or listed here. The cap is checked only beforehand: a query with more rows than
      // kMaxFields still keeps them all until a later one clears them.
      std::vector<int64_t> missing;
      for (const auto& row : rows) {
        if (cache.fields.count(row.rowid) == 0) missing.push_back(row.rowid);
      }
      Db& db = EngineAccess::db(engine);
      // Runs a bound statement to its end and resets it so the next id can be bound. An id without
      // a docs row is no error here; the gap shows when the hits are assembled.
      auto keep_rows = [&](sqlite_util::Stmt& st) -> Result<void, std::string> {
        int rc;
        while ((rc = st.step()) == SQLITE_ROW) {
          cache.fields.insert_or_assign(st.int64(0), HitFields{st.text(1), st.text(2), st.text(3)});
        }
        st.reset_and_clear();
        if (rc != SQLITE_DONE) return fail(retrieve_failed + db.errmsg());
        return {};
      };
      // Up to four missing ids reuse the single-row lookup; five or more go as one JSON array
      // through a join.
      constexpr size_t kOneByOne = 4;
      if (!missing.empty() && missing.size() <= kOneByOne) {
        auto st = db.cached("SELECT id, path, filename, tags FROM docs WHERE id = ?1");
        if (!st) return fail(retrieve_failed + st.error());
        for (int64_t id : missing) {
          st->bind_int64(1, id);
          SV_TRY(keep_rows(*st));
        }
      } else if (!missing.empty()) {
        std::string ids = "[";
        for (int64_t id : missing) {
          if (ids.size() > 1) ids.push_back(',');
          ids += std::to_string(id);
        }
        ids.push_back(']');
        auto st = db.cached("SELECT d.id, d.path, d.filename, d.tags FROM json_each(?1) AS j JOIN docs AS d ON d.id = j.value");
        if (!st) return fail(retrieve_failed + st.error());
        st->bind_text_static(1, ids);
        SV_TRY(keep_rows(*st));
      }
      hits.reserve(rows.size());
      // The join may return rows in another order, so the hits are built by walking the ranked
      // rows, which keeps the best first.
      for (const auto& row : rows) {
        auto it = cache.fields.find(row.rowid);
        if (it == cache.fields.end()) return fail(retrieve_failed + ("document " + std::to_string(row.rowid) + " is missing"));
        const HitFields& f = it->second;
        hits.push_back(SearchHit{f.path, f.filename, std::string(), static_cast<float>(row.score), f.tags});
      }
      read.answered();
      return hits;
    }
  }
  // Reached when full scoring was asked for or the pruned path answered false; nothing has been
  // added to hits by then.
  if (auto r = run_reference(engine, terms, limit, scope, search_failed, retrieve_failed, &hits, nullptr); !r)
    return fail(std::move(r).error());
  read.answered();
  return hits;
}

// The rowids of the documents whose path is one of `paths` in any of its forms.
Result<std::vector<int64_t>, std::string> scope_rowids(SearchEngine& engine, const std::vector<std::string>& paths) {
  Db& db = EngineAccess::db(engine);
  // Shared by all paths, so a form that two of them have in common is looked up once and its
  // rowids are not added twice.
  std::unordered_set<std::string> seen;
  std::vector<int64_t> ids;
  auto st = db.cached("SELECT id FROM docs WHERE path = ?1");
  if (!st) return fail(st.error());
  for (const auto& p : paths) {
    for (auto& form : path_forms(p)) {
      if (!seen.insert(form).second) continue;
      st->bind_text_static(1, form);
      int rc;
      while ((rc = st->step()) == SQLITE_ROW) ids.push_back(st->int64(0));
      // SQLite refuses to bind to a statement that has been stepped and not reset, so this comes
      // before the next form.
      st->reset_and_clear();
      if (rc != SQLITE_DONE) return fail(db.errmsg());
    }
  }
  return ids;
}

}  // namespace

Result<std::vector<SearchHit>, std::string> query_search_index(SearchEngine& engine, std::string_view query,
                                                               uint64_t limit, QueryPath path) {
  if (limit == 0 || trim_white_space(query).empty()) return std::vector<SearchHit>{};
  const auto terms = query_terms(query);
  // Text that is not blank can still yield no tokens; that is an empty result, not an error.
  if (terms.empty()) return std::vector<SearchHit>{};
  return run_query(engine, terms, limit, nullptr, "Search failed: ", "Failed to retrieve doc: ", path);
}

Result<std::vector<SearchHit>, std::string> query_search_index_scoped(SearchEngine& engine, std::string_view query,
                                                                      uint64_t limit,
                                                                      const std::vector<std::string>& paths,
                                                                      QueryPath path) {
  if (limit == 0 || paths.empty() || trim_white_space(query).empty()) return std::vector<SearchHit>{};
  const auto terms = query_terms(query);
  if (terms.empty()) return std::vector<SearchHit>{};
  auto ids = scope_rowids(engine, paths);
  if (!ids) return fail("Scoped search failed: " + ids.error());
  // Paths that match no document give no hits; going on without a scope would search the whole
  // index.
  if (ids->empty()) return std::vector<SearchHit>{};
  return run_query(engine, terms, limit, &*ids, "Scoped search failed: ", "Failed to retrieve scoped doc: ", path);
}

// Ranks without returning stored fields. There is no fallback here: a caller that asks for the
// pruned path gets its rows or an error, never rows scored the other way.
Result<std::vector<RankedRow>, std::string> ranked_rows(SearchEngine& engine, std::string_view query, uint64_t limit,
                                                        QueryPath path, const std::vector<std::string>* scope) {
  std::vector<RankedRow> out;
  const auto terms = query_terms(query);
  if (limit == 0 || terms.empty()) return out;
  // Opened before the scope is resolved, so that the rowids and the ranking come from one
  // snapshot.
  ReadTransaction read(engine);
  std::vector<int64_t> ids;
  if (scope) {
    auto r = scope_rowids(engine, *scope);
    if (!r) return fail(std::move(r).error());
    ids = std::move(r).value();
    if (ids.empty()) return out;
  }
  if (path == QueryPath::FullScoring) {
    if (auto r = run_reference(engine, terms, limit, scope ? &ids : nullptr, "", "", nullptr, &out); !r)
      return fail(std::move(r).error());
    read.answered();
    return out;
  }
  std::vector<ScoredRow> rows;
  auto r = run_pruned(engine, terms, limit, scope ? &ids : nullptr, rows);
  if (!r) return fail(std::move(r).error());
  if (!*r) return fail(std::string("the postings store cannot answer"));
  for (const auto& row : rows) out.push_back(RankedRow{row.rowid, row.score});
  read.answered();
  return out;
}

// Ends only a read that a query left open; a caller's own transaction, which does not have the
// flag set, is untouched. If the held one is already gone, just the flag is cleared.
void release_read_snapshot(SearchEngine& engine) {
  bool& held = EngineAccess::read_held(engine);
  Db& db = EngineAccess::db(engine);
  if (held && db.in_transaction()) ReadTransaction::end_read(db);
  held = false;
}

bool holds_read_snapshot(SearchEngine& engine) {
  // The flag can outlast a transaction ended elsewhere, so both are tested.
  return EngineAccess::read_held(engine) && EngineAccess::db(engine).in_transaction();
}

}  // namespace sv::search
