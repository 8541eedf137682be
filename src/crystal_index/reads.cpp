/*
 * Turns requests into SQL over the index tables and maps the rows back to entries. The SQL is a
 * fixed selection plus clauses whose values go into an ordered Param list; run_rows prepares it,
 * binds the list by position and reads the rows, while Messages supplies the wording for each
 * failing stage. Public functions take the store's lock and pass its connection down, so the
 * internal helpers that receive a Db expect the lock to be held already. Recall joins these pieces
 * under one lock: a pool from term searches or given paths, then the caller's choice, then
 * neighbours found through adjacency. The plan-scan also goes to the file system, comparing stored
 * stats and markers with the files as they are now.
 */
#include "crystal_index/reads.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "crystal_index/projection.hpp"
#include "platform/unicode.hpp"

namespace sv::crystal_index {

namespace {

// These are columns 0 to 14, read by position in read_crystal_entry_row. Their order must match
// that reader, and one more column here would move the recall front matter away from index 15.
const std::string kEntrySelection =
    "SELECT ci.file_path, ci.revision_marker, ci.crystal_type, ci.status, ci.confidence, ci.domain_json, "
    "ci.connections_json, ci.title, ci.created_at, ci.updated_at, ci.lineage_source, ci.original_file, "
    "ci.origin_source, ci.sarv_id, ci.lineage_parents_json";
// Built at start-up from kEntrySelection, which must stay defined above it: within one source file
// such strings are initialised in order of definition.
const std::string kBaseSelection = kEntrySelection + " FROM crystal_index ci";
// The entry columns and the front matter recall shows (column 15).
const std::string kRecallSelection = kEntrySelection + ", ci.recall_front_matter FROM crystal_index ci";

// One value for a placeholder. `kind` says which of the three fields counts; the other two keep
// their empty or zero value and are not bound.
struct Param {
  enum class Kind { Text, Real, Int } kind;
  std::string text;
  double real = 0;
  int64_t integer = 0;
};

Param text_param(std::string s) { return {Param::Kind::Text, std::move(s), 0, 0}; }
Param real_param(double d) { return {Param::Kind::Real, {}, d, 0}; }
Param int_param(int64_t i) { return {Param::Kind::Int, {}, 0, i}; }

// Error prefixes by stage: `prepare` for compiling the SQL, `query` for binding or the first step,
// `row` for a later step or a row that cannot be decoded.
struct Messages {
  const char* prepare;
  const char* query;
  const char* row;
};

// Prepares `sql` through the cache, binds `params`, reads every row with `read`.
template <class T, class Read>
Result<std::vector<T>, std::string> run_rows(Db& c, const std::string& sql, const std::vector<Param>& params,
                                             const Messages& m, Read read) {
  auto st = c.cached(sql);
  if (!st) return fail(m.prepare + st.error());
  // Binds by position, and SQLite numbers parameters from 1, so params[0] goes to the first
  // placeholder. The order of `params` must therefore be the order of the placeholders in the SQL
  // text.
  for (size_t i = 0; i < params.size(); ++i) {
    const int idx = static_cast<int>(i + 1);
    const Param& p = params[i];
    const int rc = p.kind == Param::Kind::Text   ? st->bind_text(idx, p.text)
                   : p.kind == Param::Kind::Real ? st->bind_double(idx, p.real)
                                                 : st->bind_int64(idx, p.integer);
    if (rc != SQLITE_OK) return fail(m.query + st->errmsg());
  }
  std::vector<T> out;
  // SQLite runs a query lazily, so an error in executing it can surface at the first step. That
  // one is reported as a query failure, and errors of later steps as row failures.
  for (bool first = true;; first = false) {
    auto row = st->next();
    if (!row) return fail((first ? m.query : m.row) + row.error());
    if (!*row) break;
    // A row that cannot be decoded ends the whole read with an error; the rows gathered so far are
    // dropped rather than returned as a partial list.
    auto e = read(*st);
    if (!e) return fail(m.row + e.error());
    out.push_back(std::move(e).value());
  }
  return out;
}

// Every row of `sql` (over kBaseSelection) as an entry.
Result<std::vector<CrystalEntry>, std::string> run_entry_query(CrystalIndexStore& store, Db& c,
                                                                const std::string& sql,
                                                                const std::vector<Param>& params,
                                                                const Messages& m) {
  return run_rows<CrystalEntry>(c, sql, params, m,
                                [&](const Stmt& st) { return read_crystal_entry_row(st, store.vault_root()); });
}

// Every row of `sql` (over kRecallSelection) as an entry with its recall front matter.
Result<std::vector<CrystalRecallEntry>, std::string> run_recall_query(CrystalIndexStore& store, Db& c,
                                                                       const std::string& sql,
                                                                       const std::vector<Param>& params,
                                                                       const Messages& m) {
  return run_rows<CrystalRecallEntry>(c, sql, params, m, [&](const Stmt& st) -> Result<CrystalRecallEntry, std::string> {
    auto e = read_crystal_entry_row(st, store.vault_root());
    if (!e) return fail(std::move(e).error());
    // Index 15 is the sixteenth column, the one kRecallSelection adds after the entry columns. The
    // text is copied into a string because the view belongs to the statement's current row.
    return CrystalRecallEntry{std::move(e).value(), std::string(st.text_view(15))};
  });
}

// Adds " AND column IN (?,?)" with one placeholder per value and pushes the values in the same
// order. `column` is pasted into the SQL as it stands, so it must be a fixed name and not input.
void push_in_clause(std::string& sql, std::string_view column, const std::optional<std::vector<std::string>>& values,
                    std::vector<Param>& params) {
  // An absent list and an empty list both mean no filter; an empty one does not mean "match
  // nothing".
  if (!values || values->empty()) return;
  sql += " AND ";
  sql += column;
  sql += " IN (";
  for (size_t i = 0; i < values->size(); ++i) {
    if (i) sql += ',';
    sql += '?';
    params.push_back(text_param((*values)[i]));
  }
  sql += ')';
}

}  // namespace

// ---- plan-scan -----------------------------------------------------------------

Result<CrystalPlanScan, std::string> plan_crystal_scan(CrystalIndexStore& store,
                                                       const std::vector<std::string>& file_paths,
                                                       bool verify_indexed) {
  // Sorts the given paths into missing, needing work and skipped, and gathers stale index paths on
  // the side. The lock is held throughout, including the file reads, so the index stays as it was
  // loaded below.
  auto locked = store.lock();
  if (!locked) return fail(std::move(locked).error());
  Db& c = locked->conn();
  std::unordered_map<std::string, std::string> indexed;
  {
    auto st = c.cached("SELECT file_path, revision_marker FROM crystal_index");
    if (!st) return fail("plan_changed prepare indexed paths failed: " + st.error());
    for (bool first = true;; first = false) {
      auto row = st->next();
      if (!row) {
        return fail(std::string(first ? "plan_changed query indexed paths failed: "
                                      : "plan_changed read indexed paths failed: ") +
                    row.error());
      }
      if (!*row) break;
      if (!st->is_text(0) || !st->is_text(1)) {
        return fail(std::string("plan_changed read indexed paths failed: Invalid column type"));
      }
      // Keys are made absolute here because the given paths are looked up in this map as they
      // stand.
      indexed.emplace(store.absolute(st->text_view(0)), std::string(st->text_view(1)));
    }
  }
  platform::Env& env = store.env();
  // The views point into `file_paths`, which outlives the set, so no path is copied.
  std::unordered_set<std::string_view> given(file_paths.begin(), file_paths.end());
  std::set<std::string> stale;
  // An indexed path that was not given is not stale for that reason alone. It becomes stale only
  // when its file cannot be read, is over the size cap or is not valid UTF-8.
  for (const auto& [path, marker] : indexed) {
    if (given.count(path)) continue;
    auto f = read_crystal_file(env, path);
    if (!f || !platform::is_valid_utf8(f->bytes)) stale.insert(path);
  }
  CrystalPlanScan plan;
  const std::string stat_sql =
      "SELECT 1 FROM file_index_stat WHERE file_path = ?1 AND file_size = ?2 AND file_mtime_ms = ?3 LIMIT 1";
  for (const auto& p : file_paths) {
    const bool is_indexed = indexed.count(p) != 0;
    // A path outside the Vault root has no relative key. It is then never statted and counts as
    // missing below.
    auto rel = relative_under_root(store.vault_root(), p);
    std::optional<platform::FileStat> st;
    if (rel) {
      if (auto s = env.stat(platform::kCwd, p, true)) st = *s;
    }
    // A modification time before the epoch is treated like a failed stat. The path is stale only
    // if the index has an entry to remove.
    if (!st || st->mtime_ns < 0) {
      ++plan.missing;
      if (is_indexed) stale.insert(p);
      continue;
    }
    // The lambda gathers prepare, bind and step failures into one result, so that all three get
    // the same prefix below.
    auto found = [&]() -> Result<bool, std::string> {
      auto q = c.cached(stat_sql);
      if (!q) return fail(std::move(q).error());
      // The table keeps milliseconds, so nanoseconds are cut down by integer division:
      // 1700000000123456789 becomes 1700000000123. Whatever writes file_index_stat has to round
      // the same way, or unchanged files would never match.
      SV_TRY(q->bind_all(*rel, static_cast<int64_t>(st->size), st->mtime_ns / 1000000));
      return q->next();
    }();
    if (!found) return fail("plan_changed query failed: " + found.error());
    // No row means that the size or time differs or that no stat was ever recorded; either way the
    // file needs work, without its contents being read here.
    if (!*found) {
      plan.needs_work.push_back(p);
      continue;
    }
    // With a matching stat the file is read again only if verification was asked for and there is
    // an entry whose marker can be compared. A file with a known stat but no entry is skipped.
    if (!verify_indexed || indexed.empty() || !is_indexed) {
      ++plan.stat_skipped;
      continue;
    }
    // Verification hashes the current bytes, which catches a change that left size and time as
    // they were. If no marker can be made, the path counts as missing and its entry as stale.
    auto marker = crystal_revision_marker(env, p);
    if (!marker) {
      stale.insert(p);
      ++plan.missing;
    } else if (*marker == indexed[p]) {
      ++plan.stat_skipped;
    } else {
      plan.needs_work.push_back(p);
    }
  }
  // The set has already sorted the paths and merged repeats, so a path given twice is listed once
  // here, though the counters above count it twice.
  plan.stale_paths.assign(stale.begin(), stale.end());
  return plan;
}

// ---- queries -------------------------------------------------------------------

namespace {

constexpr Messages kCrystalQueryMessages = {"prepare crystal query failed: ", "query crystals failed: ",
                                            "read crystal query row failed: "};

// Writes the SQL and its parameters side by side; each clause must push its values at the moment
// it adds its placeholders. For example, two statuses and a minimum confidence of 0.5 give five
// parameters: both statuses, 0.5, then the limit 500 and offset 0 by default.
Status crystal_query_sql(const CrystalQuery& q, const std::string& selection, std::string& sql,
                         std::vector<Param>& params) {
  // The always-true condition lets each filter start with " AND ", whichever of them is present.
  sql = selection + " WHERE 1=1";
  push_in_clause(sql, "ci.status", q.status, params);
  push_in_clause(sql, "ci.crystal_type", q.crystal_type, params);
  if (q.domain && !q.domain->empty()) {
    // EXISTS rather than a join keeps a crystal to one row even when several of its domains are in
    // the list. The names are compared whole, not as patterns.
    sql += " AND EXISTS (SELECT 1 FROM crystal_domain cd WHERE cd.file_path = ci.file_path AND cd.domain IN (";
    for (size_t i = 0; i < q.domain->size(); ++i) {
      if (i) sql += ',';
      sql += '?';
      params.push_back(text_param((*q.domain)[i]));
    }
    sql += "))";
  }
  if (q.confidence_min) {
    sql += " AND ci.confidence >= ?";
    params.push_back(real_param(static_cast<double>(*q.confidence_min)));
  }
  if (q.confidence_max) {
    sql += " AND ci.confidence <= ?";
    params.push_back(real_param(static_cast<double>(*q.confidence_max)));
  }
  // Both date bounds are inclusive and compare text, which follows time only while the values
  // share one format. An upper bound of "2024-05-01" leaves out "2024-05-01T08:00:00Z", because
  // the longer text sorts after its own prefix.
  if (q.created_after) {
    sql += " AND ci.created_at >= ?";
    params.push_back(text_param(*q.created_after));
  }
  if (q.created_before) {
    sql += " AND ci.created_at <= ?";
    params.push_back(text_param(*q.created_before));
  }
  // The sort name only selects one of three fixed clauses and is never put into the SQL; an
  // unknown name is an error. Each clause ends with file_path, so rows that tie on the other
  // columns keep the same order from one page to the next.
  const std::string sort = q.sort.value_or("created_desc");
  if (sort == "created_desc") sql += " ORDER BY ci.created_at DESC, ci.file_path ASC";
  else if (sort == "conf_desc") sql += " ORDER BY ci.confidence DESC, ci.created_at DESC, ci.file_path ASC";
  else if (sort == "title_asc") sql += " ORDER BY ci.title COLLATE NOCASE ASC, ci.file_path ASC";
  else return fail("unsupported crystal query sort: " + sort);
  sql += " LIMIT ? OFFSET ?";
  // A limit of 9000 is cut to 5000, and 0 stays 0 and gives no rows. The two values must come
  // last, as LIMIT and OFFSET hold the final placeholders.
  params.push_back(int_param(std::min<uint32_t>(q.limit.value_or(500), 5000)));
  params.push_back(int_param(q.offset.value_or(0)));
  return {};
}

}  // namespace

Result<std::vector<CrystalEntry>, std::string> query_crystals(CrystalIndexStore& store, const CrystalQuery& q) {
  std::string sql;
  std::vector<Param> params;
  // Built before the lock is taken, so an unsupported sort fails without waiting for the store.
  SV_TRY(crystal_query_sql(q, kBaseSelection, sql, params));
  auto locked = store.lock();
  if (!locked) return fail(std::move(locked).error());
  return run_entry_query(store, locked->conn(), sql, params, kCrystalQueryMessages);
}

// The term "50%_a" becomes "%50\%\_a%", which finds that literal text anywhere. The pattern works
// only in a LIKE that declares ESCAPE '\', as the term search does.
std::string like_contains_pattern(std::string_view term) {
  std::string out = "%";
  for (char c : term) {
    if (c == '%' || c == '_' || c == '\\') out += '\\';
    out += c;
  }
  out += '%';
  return out;
}

namespace {

constexpr Messages kTermMessages = {"prepare crystal term query failed: ", "query crystal terms failed: ",
                                    "read crystal term query row failed: "};

// The term search over `selection`: false when there is nothing to search for.
bool term_search_sql(const std::string& selection, const std::vector<std::string>& terms, uint64_t limit,
                     std::string& sql, std::vector<Param>& params) {
  // Empty terms are dropped because their pattern, "%%", would match any text. If nothing is left,
  // or the limit is 0, the function answers false before touching `sql` or `params`.
  std::vector<std::string> patterns;
  for (const auto& t : terms) {
    if (!t.empty()) patterns.push_back(like_contains_pattern(t));
  }
  if (patterns.empty() || limit == 0) return false;
  // A caller's limit above 100 is cut to 100 here, which also bounds what each term adds to the
  // recall pool.
  const uint64_t effective = std::min<uint64_t>(limit, 100);
  sql = selection + " WHERE (";
  params.clear();
  for (size_t i = 0; i < patterns.size(); ++i) {
    if (i) sql += " OR ";
    // Each term adds three placeholders: title, basename and domain. One hit in any of them for
    // any term is enough, since terms are joined by OR.
    sql +=
        "(ci.title COLLATE NOCASE LIKE ? ESCAPE '\\' OR ci.basename COLLATE NOCASE LIKE ? ESCAPE '\\' OR EXISTS "
        "(SELECT 1 FROM crystal_domain cd WHERE cd.file_path = ci.file_path AND cd.domain COLLATE NOCASE LIKE ? "
        "ESCAPE '\\'))";
    for (int k = 0; k < 3; ++k) params.push_back(text_param(patterns[i]));
  }
  // Puts entries hit by title or basename before those found only through a domain. It needs a
  // second pass over the patterns, because these placeholders come after all those of the WHERE
  // clause: two terms bind 6 values, then 4, then the limit, 11 in all.
  sql += ") ORDER BY CASE WHEN (";
  for (size_t i = 0; i < patterns.size(); ++i) {
    if (i) sql += " OR ";
    sql += "(ci.title COLLATE NOCASE LIKE ? ESCAPE '\\' OR ci.basename COLLATE NOCASE LIKE ? ESCAPE '\\')";
    for (int k = 0; k < 2; ++k) params.push_back(text_param(patterns[i]));
  }
  sql += ") THEN 0 ELSE 1 END, ci.file_path ASC LIMIT ?";
  params.push_back(int_param(static_cast<int64_t>(effective)));
  return true;
}

}  // namespace

Result<std::vector<CrystalEntry>, std::string> search_crystals_by_text(CrystalIndexStore& store,
                                                                       const std::vector<std::string>& terms,
                                                                       uint64_t limit) {
  std::string sql;
  std::vector<Param> params;
  if (!term_search_sql(kBaseSelection, terms, limit, sql, params)) return std::vector<CrystalEntry>{};
  auto locked = store.lock();
  if (!locked) return fail(std::move(locked).error());
  return run_entry_query(store, locked->conn(), sql, params, kTermMessages);
}

Result<std::vector<CrystalEntry>, std::string> crystals_by_origin(CrystalIndexStore& store,
                                                                  std::string_view origin_path) {
  // An empty path answers with an empty list and takes no lock. Otherwise the text is compared
  // exactly as given, without being turned into an entry key, so it must be written the way the
  // front matter projection stored it.
  if (origin_path.empty()) return std::vector<CrystalEntry>{};
  auto locked = store.lock();
  if (!locked) return fail(std::move(locked).error());
  return run_entry_query(store, locked->conn(), kBaseSelection + " WHERE ci.origin_source = ?1 ORDER BY ci.file_path ASC",
                         {text_param(std::string(origin_path))},
                         {"prepare origin_source query failed: ", "query origin_source failed: ",
                          "read origin_source query row failed: "});
}

Result<std::vector<CrystalEntry>, std::string> crystals_by_original_file(CrystalIndexStore& store,
                                                                         std::string_view asset_path) {
  if (asset_path.empty()) return std::vector<CrystalEntry>{};
  auto locked = store.lock();
  if (!locked) return fail(std::move(locked).error());
  return run_entry_query(store, locked->conn(), kBaseSelection + " WHERE ci.original_file = ?1 ORDER BY ci.file_path ASC",
                         {text_param(std::string(asset_path))},
                         {"prepare original_file query failed: ", "query original_file failed: ",
                          "read original_file query row failed: "});
}

namespace {

// Runs a (file_path, title) statement and appends one link per row.
Status append_links(CrystalIndexStore& store, Stmt& st, const std::string& token, std::vector<CrystalLink>& out,
                    const char* query_msg, const char* row_msg, size_t& rows) {
  // `rows` is reset and counted for the caller, who cannot tell from `out` whether this statement
  // added anything, since `out` may hold links of earlier tokens.
  rows = 0;
  for (bool first = true;; first = false) {
    auto row = st.next();
    if (!row) return fail((first ? query_msg : row_msg) + row.error());
    if (!*row) break;
    if (!st.is_text(0) || !st.is_text(1)) return fail(std::string(row_msg) + "Invalid column type");
    out.push_back({token, store.absolute(st.text_view(0)), std::string(st.text_view(1))});
    ++rows;
  }
  return {};
}

}  // namespace

namespace {

// The links of `file_path`, read through `c` (the store's lock held).
Result<CrystalAdjacency, std::string> adjacency_of(CrystalIndexStore& store, Db& c, const std::string& file_path) {
  // Forward links start from the connection tokens kept in the file's own entry; reverse links
  // start from its file stem. A path without an entry therefore has no forward links but can still
  // have reverse ones.
  CrystalAdjacency adj;
  adj.file_path = file_path;
  adj.basename = file_stem(file_path);
  const std::string key = store.key_of(file_path);
  std::vector<std::string> tokens;
  {
    auto st = c.cached("SELECT connections_json FROM crystal_index WHERE file_path = ?1");
    if (!st) return fail("read adjacency connections failed: " + st.error());
    if (auto b = st->bind_all(key); !b) return fail("read adjacency connections failed: " + b.error());
    auto row = st->next();
    if (!row) return fail("read adjacency connections failed: " + row.error());
    if (*row) {
      if (!st->is_text(0)) return fail(std::string("read adjacency connections failed: Invalid column type"));
      tokens = read_string_list_json(st->text_view(0));
    }
  }
  for (const auto& token : tokens) {
    if (token.empty()) continue;
    // A token names a basename, so several files can answer to it and each gives a link. The file
    // itself is excluded, so a token matching nothing else counts as unresolved.
    auto st = c.cached(
        "SELECT file_path, title FROM crystal_index WHERE basename = ?1 AND file_path != ?2 ORDER BY file_path ASC");
    if (!st) return fail("prepare adjacency forward failed: " + st.error());
    if (auto b = st->bind_all(token, key); !b) return fail("query adjacency forward failed: " + b.error());
    size_t rows = 0;
    SV_TRY(append_links(store, *st, token, adj.forward, "query adjacency forward failed: ",
                        "read adjacency forward row failed: ", rows));
    // An unresolved token is kept as a link without path or title, so the caller can still show
    // it; recall passes over such links.
    if (rows == 0) adj.forward.push_back({token, std::nullopt, std::nullopt});
  }
  if (!adj.basename.empty()) {
    // The join drops edges whose source has no entry and supplies the title of those that have
    // one.
    auto st = c.cached(
        "SELECT ci.file_path, ci.title FROM crystal_edge e JOIN crystal_index ci ON ci.file_path = e.src_path "
        "WHERE e.dst_token = ?1 AND e.src_path != ?2 ORDER BY ci.file_path ASC");
    if (!st) return fail("prepare adjacency reverse failed: " + st.error());
    if (auto b = st->bind_all(adj.basename, key); !b) return fail("query adjacency reverse failed: " + b.error());
    size_t rows = 0;
    SV_TRY(append_links(store, *st, adj.basename, adj.reverse, "query adjacency reverse failed: ",
                        "read adjacency reverse row failed: ", rows));
  }
  return adj;
}

// The entry stored for `file_path` with its recall front matter, if any.
Result<std::optional<CrystalRecallEntry>, std::string> recall_entry_of(CrystalIndexStore& store, Db& c,
                                                                       const std::string& file_path) {
  // A local static is built on the first call, when the file-level selection string it copies is
  // already initialised.
  static const std::string by_path = kRecallSelection + " WHERE ci.file_path = ?1";
  auto rows = run_recall_query(store, c, by_path,
                               {text_param(store.key_of(file_path))},
                               {"prepare crystal entry failed: ", "query crystal entry failed: ",
                                "read crystal entry row failed: "});
  if (!rows) return fail(std::move(rows).error());
  if (rows->empty()) return std::optional<CrystalRecallEntry>{};
  return std::optional<CrystalRecallEntry>{std::move(rows->front())};
}

}  // namespace

Result<CrystalAdjacency, std::string> crystal_adjacency(CrystalIndexStore& store, const std::string& file_path) {
  auto locked = store.lock();
  if (!locked) return fail(std::move(locked).error());
  return adjacency_of(store, locked->conn(), file_path);
}

Result<CrystalRecallRead, std::string> read_crystals_for_recall(CrystalIndexStore& store,
                                                                const CrystalRecallQuery& q) {
  CrystalRecallRead out;
  // Taken once for the whole read, so the pool and the neighbours come from the same state of the
  // index. The helpers below use `c` and must not lock again.
  auto locked = store.lock();
  if (!locked) return fail(std::move(locked).error());
  Db& c = locked->conn();
  std::unordered_set<std::string> in_pool;
  if (!q.member_paths) {
    // Each term is searched on its own, so a common term cannot use up the limit of a rare one:
    // three terms with a limit of 20 can bring up to 60 entries. An entry found again keeps its
    // first place.
    for (const auto& t : q.terms) {
      std::string sql;
      std::vector<Param> params;
      if (!term_search_sql(kRecallSelection, {t}, q.limit, sql, params)) continue;
      auto found = run_recall_query(store, c, sql, params, kTermMessages);
      if (!found) return fail(std::move(found).error());
      for (auto& e : *found) {
        if (in_pool.insert(e.entry.file_path).second) out.pool.push_back(std::move(e));
      }
    }
  } else {
    // Given paths keep their order, and those without an entry are passed over. The limit does not
    // apply to this pool, only to the neighbours.
    for (const auto& p : *q.member_paths) {
      auto e = recall_entry_of(store, c, p);
      if (!e) return fail(std::move(e).error());
      if (!*e) continue;
      if (in_pool.insert((*e)->entry.file_path).second) out.pool.push_back(std::move(**e));
    }
  }
  if (!q.choose) return out;
  // The callback runs while the store's lock is held. It must return indexes below the pool's
  // size, because they are used directly to address it.
  const CrystalSeedChoice choice = q.choose(out.pool);
  std::unordered_set<std::string> taken;
  // Only kept entries are marked as taken, so a pool entry that was not kept can still come back
  // as a neighbour.
  for (size_t i : choice.kept) taken.insert(out.pool[i].entry.file_path);
  bool full = false;
  for (size_t seed : choice.expand) {
    if (full || out.neighbours.size() >= q.limit) break;
    auto adj = adjacency_of(store, c, out.pool[seed].entry.file_path);
    if (!adj) return fail(std::move(adj).error());
    // Forward links go first and so have first claim on the places left under the limit. `full`
    // carries the stop out of both inner loops.
    for (const auto* links : {&adj->forward, &adj->reverse}) {
      for (const auto& link : *links) {
        if (out.neighbours.size() >= q.limit) {
          full = true;
          break;
        }
        if (!link.file_path) continue;
        auto e = recall_entry_of(store, c, *link.file_path);
        if (!e) return fail(std::move(e).error());
        if (!*e) continue;
        // Inserting also marks the neighbour as taken, so an entry reachable from two seeds is
        // credited to the one that comes first in `expand`.
        if (!taken.insert((*e)->entry.file_path).second) continue;
        out.neighbours.push_back({seed, std::move(**e)});
      }
      if (full) break;
    }
  }
  return out;
}

Result<std::vector<std::optional<CrystalRecallEntry>>, std::string> crystals_for_recall_by_path(
    CrystalIndexStore& store, const std::vector<std::string>& paths) {
  auto locked = store.lock();
  if (!locked) return fail(std::move(locked).error());
  std::vector<std::optional<CrystalRecallEntry>> out;
  out.reserve(paths.size());
  // Yields one element per path, in the same order, so the caller can match results by index. A
  // path without an entry holds its place with an empty optional, and a repeated path is read
  // again.
  for (const auto& p : paths) {
    auto e = recall_entry_of(store, locked->conn(), p);
    if (!e) return fail(std::move(e).error());
    out.push_back(std::move(e).value());
  }
  return out;
}

Result<std::vector<CrystalRecallEntry>, std::string> query_crystals_for_recall(CrystalIndexStore& store,
                                                                               const CrystalQuery& q) {
  std::string sql;
  std::vector<Param> params;
  SV_TRY(crystal_query_sql(q, kRecallSelection, sql, params));
  auto locked = store.lock();
  if (!locked) return fail(std::move(locked).error());
  return run_recall_query(store, locked->conn(), sql, params, kCrystalQueryMessages);
}

// ---- statistics ----------------------------------------------------------------

Result<CrystalDomainSummary, std::string> compute_crystal_stats(CrystalIndexStore& store, std::string_view prefix,
                                                                const PrivateFilter& is_private) {
  // One lock covers both scans, so the entry counts and the domain count describe the same state
  // of the index.
  auto locked = store.lock();
  if (!locked) return fail(std::move(locked).error());
  Db& c = locked->conn();
  CrystalDomainSummary s;
  {
    auto st = c.cached("SELECT file_path, created_at FROM crystal_index");
    if (!st) return fail("prepare stats(filtered) index failed: " + st.error());
    for (bool first = true;; first = false) {
      auto row = st->next();
      if (!row) return fail((first ? "query stats(filtered) index failed: " : "read stats(filtered) index row failed: ") + row.error());
      if (!*row) break;
      if (!st->is_text(0) || !st->is_text(1)) return fail(std::string("read stats(filtered) index row failed: Invalid column type"));
      if (is_private(store.absolute(st->text_view(0)))) continue;
      ++s.total;
      std::string_view created = st->text_view(1);
      // Compares the start of created_at as plain text: the prefix "2024-05-01" counts
      // "2024-05-01T08:00:00Z". The caller decides which day, or longer span, is meant by `today`.
      if (created.size() >= prefix.size() && created.substr(0, prefix.size()) == prefix) ++s.today;
    }
  }
  // Counts distinct names by their exact bytes, so "Work" and "work" are two domains.
  std::unordered_set<std::string> domains;
  {
    auto st = c.cached("SELECT file_path, domain FROM crystal_domain");
    if (!st) return fail("prepare stats(filtered) domain failed: " + st.error());
    for (bool first = true;; first = false) {
      auto row = st->next();
      if (!row) return fail((first ? "query stats(filtered) domain failed: " : "read stats(filtered) domain row failed: ") + row.error());
      if (!*row) break;
      if (!st->is_text(0) || !st->is_text(1)) return fail(std::string("read stats(filtered) domain row failed: Invalid column type"));
      if (is_private(st->text_view(0))) continue;
      domains.emplace(st->text_view(1));
    }
  }
  s.domains = static_cast<uint32_t>(domains.size());
  return s;
}

bool domain_less(std::string_view a, std::string_view b) {
  // Folds only A to Z and returns unsigned values, so the bytes of non-ASCII UTF-8 letters sort
  // after ASCII instead of turning negative where char is signed.
  auto lower = [](char ch) { return (ch >= 'A' && ch <= 'Z') ? static_cast<unsigned char>(ch - 'A' + 'a') : static_cast<unsigned char>(ch); };
  size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    unsigned char x = lower(a[i]), y = lower(b[i]);
    if (x != y) return x < y;
  }
  // With equal folded starts the shorter name comes first, "art" before "Arts". At equal length
  // the raw bytes decide, "Art" before "art", so two different names never compare as equal.
  if (a.size() != b.size()) return a.size() < b.size();
  return a < b;
}

Result<std::vector<CrystalDomainCount>, std::string> summarize_crystal_domains(CrystalIndexStore& store,
                                                                              const PrivateFilter& is_private) {
  auto locked = store.lock();
  if (!locked) return fail(std::move(locked).error());
  std::unordered_map<std::string, uint32_t> counts;
  auto st = locked->conn().cached("SELECT file_path, domain FROM crystal_domain");
  if (!st) return fail("prepare domain summary(filtered) failed: " + st.error());
  for (bool first = true;; first = false) {
    auto row = st->next();
    if (!row) return fail((first ? "query domain summary(filtered) failed: " : "read domain summary(filtered) row failed: ") + row.error());
    if (!*row) break;
    if (!st->is_text(0) || !st->is_text(1)) return fail(std::string("read domain summary(filtered) row failed: Invalid column type"));
    if (is_private(store.absolute(st->text_view(0)))) continue;
    // Counts one per row of crystal_domain, with names told apart by their exact bytes.
    ++counts[std::string(st->text_view(1))];
  }
  std::vector<CrystalDomainCount> out;
  out.reserve(counts.size());
  for (auto& [d, n] : counts) out.push_back({d, n});
  // The map yields its items in no particular order; since domain_less ranks any two different
  // names, the sorted result is the same on each call.
  std::sort(out.begin(), out.end(), [](const auto& x, const auto& y) { return domain_less(x.domain, y.domain); });
  return out;
}

// Takes no lock itself, as each of the reads below takes its own. A write may fall between them,
// so the values need not belong to one moment, and the first failing read ends the report with its
// error.
Result<CrystalIndexHealth, std::string> report_crystal_index_health(CrystalIndexStore& store) {
  CrystalIndexHealth h;
  h.db_path = store.db_path();
  auto count = count_crystal_entries(store);
  if (!count) return fail(std::move(count).error());
  h.count = *count;
  auto seal = read_integrity_seal(store);
  if (!seal) return fail(std::move(seal).error());
  h.integrity_seal = std::move(seal).value();
  auto stale = read_logic_version_state(store);
  if (!stale) return fail(std::move(stale).error());
  h.logic_version_stale = *stale;
  h.bootstrapped = true;
  return h;
}

}  // namespace sv::crystal_index
