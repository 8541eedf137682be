#include "crystal_index/store.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <functional>

#include "platform/fs.hpp"
#include "platform/lexical_path.hpp"
#include "platform/log.hpp"
#include "platform/unicode.hpp"
#include "json/json.hpp"

namespace sv::crystal_index {

// ---- paths ---------------------------------------------------------------------

namespace {


}  // namespace

// Works on the text alone and compares whole components, so "/v/ab" is not under "/v/a". With root
// "/v", "/v/a/b.md" gives "a/b.md", and "/v" itself gives an empty string, which is a match and
// differs from nullopt.
std::optional<std::string> relative_under_root(std::string_view root, std::string_view path) {
  // An absolute and a relative path have no common starting point, so a mixed pair is refused
  // before names such as "v" in "/v" and "v/a" could be matched.
  if (root.empty() || platform::is_absolute_path(root) != platform::is_absolute_path(path)) return std::nullopt;
  auto rc = platform::path_names(root);
  auto pc = platform::path_names(path);
  if (pc.size() < rc.size()) return std::nullopt;
  for (size_t i = 0; i < rc.size(); ++i) {
    if (rc[i] != pc[i]) return std::nullopt;
  }
  std::string rest;
  for (size_t i = rc.size(); i < pc.size(); ++i) {
    // A ".." could lead back out of the root, as in "/v/a/../../x". It is refused rather than
    // resolved, since nothing here consults the file system.
    if (pc[i] == "..") return std::nullopt;
    if (!rest.empty()) rest += '/';
    rest += pc[i];
  }
  return rest;
}

// Also accepts what is already a key: with root "/v", the relative "a/b.md" fails the match and is
// returned as it stands, so making a key twice does no harm. A path outside the root keeps its own
// spelling, separators included.
std::string to_forward_slashes(std::string_view root, std::string_view path) {
  if (auto rel = relative_under_root(root, path)) return *rel;
  return std::string(path);
}

// Turns a key back into a path: with root "/v", "a/b.md" becomes "/v/a/b.md". The empty test comes
// first so that an empty key isn't joined and taken for a location.
std::string absolute_crystal_path(std::string_view root, std::string_view key) {
  if (key.empty()) return {};
  if (platform::is_absolute_path(key)) return std::string(key);
  return platform::join_path(root, key);
}

// "x/a.tar.gz" gives "a.tar", since just the last extension goes, and "x/.." gives an empty
// string. upsert_crystal_entry stores the result in the basename column.
std::string file_stem(std::string_view path) {
  auto comps = platform::path_names(path);
  if (comps.empty()) return {};
  std::string_view name = comps.back();
  if (name == ".." || !platform::is_valid_utf8(name)) return {};
  size_t dot = name.rfind('.');
  // A dot at index 0 starts a hidden file's name rather than an extension, so ".env" stays whole
  // instead of becoming empty.
  if (dot == std::string_view::npos || dot == 0) return std::string(name);
  return std::string(name.substr(0, dot));
}

// The guard moves into the returned Locked, so the mutex stays held for as long as the caller
// keeps that object. On the poisoned path the guard ends here and the caller gets no connection.
Result<Locked, std::string> CrystalIndexStore::lock() {
  auto g = mu_.lock();
  if (g.was_poisoned()) return fail("Mutex poisoned: " + std::string(kPoisonText));
  return Locked(std::move(g), conn_);
}

// ---- open ----------------------------------------------------------------------

namespace {

// Kept apart from the projection because opening needs these tables first: the version is read
// from meta, and a reset deletes from file_index_stat.
constexpr const char* kBaseSchema =
    "CREATE TABLE IF NOT EXISTS meta (\n"
    "  key TEXT PRIMARY KEY NOT NULL,\n"
    "  value TEXT NOT NULL\n"
    ");\n"
    "-- size and modification time of each file when it was last indexed\n"
    "CREATE TABLE IF NOT EXISTS file_index_stat (\n"
    "  file_path TEXT PRIMARY KEY NOT NULL,\n"
    "  file_size INTEGER NOT NULL,\n"
    "  file_mtime_ms INTEGER NOT NULL,\n"
    "  revision_marker TEXT NOT NULL\n"
    ");";

// IF NOT EXISTS leaves a table that is already there as it is, so a new column in this text
// doesn't reach an existing database without a migration or a reset. SQLite applies ON DELETE
// CASCADE just when foreign keys are enabled on the connection; the deletes below clear the child
// tables themselves and don't depend on it.
constexpr const char* kProjectionSchema =
    "CREATE TABLE IF NOT EXISTS crystal_index (\n"
    "  file_path TEXT PRIMARY KEY NOT NULL,\n"
    "  revision_marker TEXT NOT NULL,\n"
    "  crystal_type TEXT NOT NULL,\n"
    "  status TEXT NOT NULL,\n"
    "  confidence REAL NOT NULL,\n"
    "  domain_json TEXT NOT NULL DEFAULT '[]',\n"
    "  connections_json TEXT NOT NULL DEFAULT '[]',\n"
    "  title TEXT NOT NULL DEFAULT '',\n"
    "  created_at TEXT NOT NULL DEFAULT '',\n"
    "  updated_at TEXT NOT NULL DEFAULT '',\n"
    "  lineage_source TEXT NOT NULL DEFAULT '',\n"
    "  original_file TEXT NOT NULL DEFAULT '',\n"
    "  origin_source TEXT NOT NULL DEFAULT '',\n"
    "  basename TEXT NOT NULL DEFAULT '',\n"
    "  sarv_id TEXT NOT NULL DEFAULT '',\n"
    "  lineage_parents_json TEXT NOT NULL DEFAULT '[]',\n"
    "  recall_front_matter TEXT NOT NULL DEFAULT '{}'\n"
    ");\n"
    "CREATE INDEX IF NOT EXISTS idx_crystal_sarv_id ON crystal_index(sarv_id);\n"
    "CREATE INDEX IF NOT EXISTS idx_crystal_status ON crystal_index(status);\n"
    "CREATE INDEX IF NOT EXISTS idx_crystal_type ON crystal_index(crystal_type);\n"
    "CREATE INDEX IF NOT EXISTS idx_crystal_created ON crystal_index(created_at);\n"
    "CREATE INDEX IF NOT EXISTS idx_crystal_conf ON crystal_index(confidence);\n"
    "CREATE INDEX IF NOT EXISTS idx_crystal_basename ON crystal_index(basename);\n"
    "CREATE INDEX IF NOT EXISTS idx_crystal_original_file ON crystal_index(original_file);\n"
    "CREATE INDEX IF NOT EXISTS idx_crystal_origin_source ON crystal_index(origin_source);\n"
    "CREATE TABLE IF NOT EXISTS crystal_domain (\n"
    "  file_path TEXT NOT NULL REFERENCES crystal_index(file_path) ON DELETE CASCADE,\n"
    "  domain TEXT NOT NULL,\n"
    "  PRIMARY KEY (file_path, domain)\n"
    ");\n"
    "CREATE INDEX IF NOT EXISTS idx_domain ON crystal_domain(domain);\n"
    "-- reverse links: which entries name a token\n"
    "CREATE TABLE IF NOT EXISTS crystal_edge (\n"
    "  src_path TEXT NOT NULL REFERENCES crystal_index(file_path) ON DELETE CASCADE,\n"
    "  dst_token TEXT NOT NULL,\n"
    "  PRIMARY KEY (src_path, dst_token)\n"
    ");\n"
    "CREATE INDEX IF NOT EXISTS idx_edge_dst ON crystal_edge(dst_token);";

// Runs `steps` in one deferred transaction; the first failure rolls back and
// returns its label with SQLite's message.
struct TxStep {
  // Placed directly before SQLite's message, so it must bring its own ": ".
  const char* label;
  // The closures below capture locals by reference. That holds because in_transaction runs them
  // before it returns and doesn't keep them.
  std::function<Status()> run;
};

// Steps run in list order and the later ones see what the earlier ones wrote. A deferred BEGIN
// takes no lock until a statement needs one, so a busy database may be reported under a step's
// label instead of begin_label.
Status in_transaction(Db& c, const char* begin_label, const char* commit_label,
                      const std::vector<TxStep>& steps) {
  if (auto r = c.exec("BEGIN DEFERRED"); !r) return fail(std::string(begin_label) + r.error());
  for (const auto& s : steps) {
    auto r = s.run();
    if (!r) {
      (void)c.exec("ROLLBACK");
      // The rollback's own result is dropped so that the caller sees the error that caused it.
      return fail(std::string(s.label) + r.error());
    }
  }
  // A COMMIT that fails, for instance because the database is busy, can leave the transaction
  // open. Rolling back ends it, or the next BEGIN on this shared connection would fail.
  if (auto r = c.exec("COMMIT"); !r) {
    (void)c.exec("ROLLBACK");
    return fail(std::string(commit_label) + r.error());
  }
  return {};
}

// For statements without parameters; the SQL text goes to the connection's statement cache.
Status run_sql(Db& c, const std::string& sql) {
  auto st = c.cached(sql);
  if (!st) return fail(std::move(st).error());
  return st->run();
}

// The statement must have ?1 as its sole parameter, since just the key is bound.
Status run_keyed(Db& c, const std::string& sql, std::string_view key) {
  auto st = c.cached(sql);
  if (!st) return fail(std::move(st).error());
  SV_TRY(st->bind_all(key));
  return st->run();
}

// Two levels of result: an error means the query failed, while an empty optional means the key has
// no row. Callers rely on the difference to treat a missing version as stale rather than as a
// failure.
Result<std::optional<std::string>, std::string> read_meta(Db& c, std::string_view key) {
  auto st = c.cached("SELECT value FROM meta WHERE key = ?1");
  if (!st) return fail(std::move(st).error());
  SV_TRY(st->bind_all(key));
  auto row = st->next();
  if (!row) return fail(std::move(row).error());
  if (!*row) return std::optional<std::string>{};
  // SQLite's column text lasts just until the statement moves on or is reset, so the value is
  // copied before returning.
  return std::optional<std::string>(std::string(st->text_view(0)));
}

// The key is the primary key, so OR REPLACE keeps one row per key and overwrites an earlier value.
Status write_meta(Db& c, std::string_view key, std::string_view value) {
  auto st = c.cached("INSERT OR REPLACE INTO meta (key, value) VALUES (?1, ?2)");
  if (!st) return fail(std::move(st).error());
  SV_TRY(st->bind_all(key, value));
  return st->run();
}

Result<uint64_t, std::string> count_rows(Db& c) {
  auto st = c.cached("SELECT COUNT(*) FROM crystal_index");
  if (!st) return fail(std::move(st).error());
  auto row = st->next();
  if (!row) return fail(std::move(row).error());
  // COUNT(*) without grouping yields one row even for an empty table, so there is no separate case
  // for a missing row.
  return static_cast<uint64_t>(st->int64(0));
}

// An index written before entries kept the front matter recall shows gets the
// column and is emptied with its stat cache, so the next run of the index drive
// builds it afresh (its entries would otherwise show none).
Status add_recall_front_matter(Db& c) {
  auto st = c.prepare("SELECT 1 FROM pragma_table_info('crystal_index') WHERE name = 'file_path'");
  if (!st) return fail("read crystal_index columns failed: " + st.error());
  auto table = st->next();
  if (!table) return fail("read crystal_index columns failed: " + table.error());
  // No table means a new database or one just reset; kProjectionSchema will create it with the
  // column included.
  if (!*table) return {};
  auto col = c.prepare("SELECT 1 FROM pragma_table_info('crystal_index') WHERE name = 'recall_front_matter'");
  if (!col) return fail("read crystal_index columns failed: " + col.error());
  auto has = col->next();
  if (!has) return fail("read crystal_index columns failed: " + has.error());
  if (*has) return {};
  // The new column and the clearing share one transaction, because the column's presence is what
  // marks the migration as done. If the column could be kept without the clearing, the next open
  // would skip this and leave the old entries with the default '{}'. SQLite requires the non-null
  // default to add a NOT NULL column.
  return in_transaction(
      c, "begin recall front matter migration failed: ", "commit recall front matter migration failed: ",
      {{"add recall_front_matter failed: ",
        [&] { return c.exec("ALTER TABLE crystal_index ADD COLUMN recall_front_matter TEXT NOT NULL DEFAULT '{}'"); }},
       {"clear crystal_edge failed: ", [&] { return c.exec("DELETE FROM crystal_edge"); }},
       {"clear crystal_domain failed: ", [&] { return c.exec("DELETE FROM crystal_domain"); }},
       {"clear crystal_index failed: ", [&] { return c.exec("DELETE FROM crystal_index"); }},
       {"clear file_index_stat failed: ", [&] { return c.exec("DELETE FROM file_index_stat"); }}});
}

}  // namespace

StoreResult open_crystal_index_db(platform::Env& env, const std::string& vault_root, const std::string& index_dir) {
  // SQLite can create the database file but not the directories above it.
  if (auto r = platform::mkdirs(env, index_dir); !r) {
    return fail("Failed to mkdir " + index_dir + ": " + r.error().message());
  }
  std::string db_path = platform::join_path(index_dir, "index.db");
  auto opened = Db::open(env, db_path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI);
  if (!opened) return fail("Failed to open SQLite at " + db_path + ": " + opened.error());
  Db conn = std::move(opened).value();
  // Set outside a transaction, since SQLite can't switch into WAL mode within one.
  if (auto r = conn.exec("PRAGMA journal_mode = WAL"); !r) return fail("Failed to set WAL mode: " + r.error());
  // Under WAL this level syncs less often: a power loss may cost the latest commits but leaves the
  // database consistent.
  if (auto r = conn.exec("PRAGMA synchronous = NORMAL"); !r)
    return fail("Failed to set synchronous mode: " + r.error());
  if (auto r = conn.exec(kBaseSchema); !r) return fail("Failed to create schema: " + r.error());
  auto version = read_meta(conn, kLogicVersionKey);
  if (!version) return fail("read index logic version failed: " + version.error());
  // A new database has no version row and takes this path too, where IF EXISTS turns the drops
  // into no-ops. The current version isn't written here: until write_logic_version is called, a
  // later open finds the mismatch again and drops the projection again.
  if (!*version || **version != kLogicVersion) {
    // The tables that refer to crystal_index go before it. The stat cache is emptied in the same
    // transaction, so no file keeps a recorded stamp after its entry is gone.
    auto reset = in_transaction(
        conn, "begin logic-version reset failed: ", "commit logic-version reset failed: ",
        {{"drop stale crystal_edge failed: ", [&] { return conn.exec("DROP TABLE IF EXISTS crystal_edge"); }},
         {"drop stale crystal_domain failed: ", [&] { return conn.exec("DROP TABLE IF EXISTS crystal_domain"); }},
         {"drop stale crystal_index failed: ", [&] { return conn.exec("DROP TABLE IF EXISTS crystal_index"); }},
         {"clear stale file_index_stat failed: ", [&] { return conn.exec("DELETE FROM file_index_stat"); }}});
    if (!reset) return fail(std::move(reset).error());
  }
  // Has work to do just when the version matches but the table lacks the column; after a reset it
  // returns at once.
  if (auto r = add_recall_front_matter(conn); !r) return fail(std::move(r).error());
  if (auto r = conn.exec(kProjectionSchema); !r) return fail("Failed to create v3 projection schema: " + r.error());
  // The number is discarded. The point is to read from crystal_index now, so that damage met on
  // the way fails the open, where the caller can still discard the file.
  if (auto r = count_rows(conn); !r) return fail("integrity probe failed: " + r.error());
  return std::make_unique<CrystalIndexStore>(env, vault_root, db_path, std::move(conn));
}

StoreResult open_crystal_index_or_rebuild(platform::Env& env, const std::string& vault_root,
                                          const std::string& index_dir) {
  auto first = open_crystal_index_db(env, vault_root, index_dir);
  // Other failures, such as a directory that can't be made, are returned as they are, because
  // deleting the database wouldn't cure them and would lose a usable index.
  if (first || !is_sqlite_corruption_text(first.error())) return first;
  // The failed open held its connection in a local variable, which is gone by now, so that
  // connection no longer has the file in use.
  sqlite_util::discard_sqlite_database(env, platform::join_path(index_dir, "index.db"));
  platform::log_line("CrystalIndex", "corrupted db discarded, rebuilding (free): " + first.error());
  // Tried once more and no further: a second failure goes to the caller, even if it is again
  // corruption.
  return open_crystal_index_db(env, vault_root, index_dir);
}

// ---- writes --------------------------------------------------------------------

std::string write_string_list_json(const std::vector<std::string>& items) {
  // An empty list gives "[]", the same text as the columns' default; order and duplicates are
  // kept.
  json::Writer w;
  w.begin_array();
  for (const auto& s : items) w.string(s);
  w.end_array();
  return w.take();
}

// Text that doesn't parse reads as an empty list, so a bad list column costs the entry that list
// and not the whole row.
std::vector<std::string> read_string_list_json(std::string_view text) {
  auto v = json::parse(text);
  if (!v || !v->is_array()) return {};
  std::vector<std::string> out;
  out.reserve(v->size());
  for (const auto& item : v->items()) {
    // One item of another type voids the whole list: ["a", 1] gives an empty list, not {"a"}.
    if (!item.is_string()) return {};
    out.push_back(item.as_string());
  }
  return out;
}

// Replaces the entry and its domain and edge rows together or not at all. The key, the JSON texts
// and the basename are worked out before the lock is taken, which keeps the time under the mutex
// to the database work. The stat cache isn't touched; upsert_file_index_stat records that
// separately.
Status upsert_crystal_entry(CrystalIndexStore& store, const CrystalEntry& e, std::string_view recall_front_matter) {
  const std::string key = store.key_of(e.file_path);
  const std::string domains = write_string_list_json(e.domain);
  const std::string connections = write_string_list_json(e.connections);
  const std::string parents = write_string_list_json(e.lineage_parents);
  const std::string basename = file_stem(e.file_path);
  auto locked = store.lock();
  if (!locked) return fail(std::move(locked).error());
  Db& c = locked->conn();
  return in_transaction(
      c, "begin upsert failed: ", "commit upsert failed: ",
      {{"upsert failed: ",
        [&]() -> Status {
          // This step goes first because the domain and edge rows refer to this row's file_path.
          auto st = c.cached(
              "INSERT OR REPLACE INTO crystal_index (file_path, revision_marker, crystal_type, status, confidence, "
              "domain_json, connections_json, title, created_at, updated_at, lineage_source, original_file, "
              "origin_source, basename, sarv_id, lineage_parents_json, recall_front_matter) VALUES (?1, ?2, ?3, ?4, "
              "?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17)");
          if (!st) return fail(std::move(st).error());
          // Values are matched to ?1 to ?17 by position, so this list must follow the column list
          // above. That order isn't kEntryColumns' order: here basename is ?14 and sarv_id ?15,
          // while a read has sarv_id at index 13 and no basename.
          SV_TRY(st->bind_all(
              key, e.revision_marker, e.crystal_type, e.status, static_cast<double>(e.confidence), domains,
              connections, e.title, e.created_at, e.updated_at, e.lineage_source, e.original_file, e.origin_source,
              basename, e.sarv_id, parents, recall_front_matter));
          return st->run();
        }},
       {"clear crystal domains failed: ",
        [&] { return run_keyed(c, "DELETE FROM crystal_domain WHERE file_path = ?1", key); }},
       {"insert crystal domain failed: ",
        [&]() -> Status {
          // The old rows were cleared in the step before, so a domain dropped from the entry
          // leaves no row behind.
          for (const auto& d : e.domain) {
            // OR IGNORE lets a repeated domain pass: {"ai", "ai"} leaves one row here, though
            // domain_json keeps both.
            auto st = c.cached("INSERT OR IGNORE INTO crystal_domain (file_path, domain) VALUES (?1, ?2)");
            if (!st) return fail(std::move(st).error());
            SV_TRY(st->bind_all(key, d));
            SV_TRY(st->run());
          }
          return {};
        }},
       {"clear crystal edges failed: ",
        [&] { return run_keyed(c, "DELETE FROM crystal_edge WHERE src_path = ?1", key); }},
       {"insert crystal edge failed: ", [&]() -> Status {
          for (const auto& t : e.connections) {
            // An empty token would link the entry to nothing; it is left out of the edges but
            // remains in connections_json.
            if (t.empty()) continue;
            auto st = c.cached("INSERT OR IGNORE INTO crystal_edge (src_path, dst_token) VALUES (?1, ?2)");
            if (!st) return fail(std::move(st).error());
            SV_TRY(st->bind_all(key, t));
            SV_TRY(st->run());
          }
          return {};
        }}});
}

// Removing a path that has no rows succeeds, as a DELETE that matches nothing is no error. The
// stat row goes with the entry, so a file that returns to this path doesn't meet its old stamp.
Status remove_crystal_file(CrystalIndexStore& store, std::string_view file_path) {
  const std::string key = store.key_of(file_path);
  auto locked = store.lock();
  if (!locked) return fail(std::move(locked).error());
  Db& c = locked->conn();
  return in_transaction(
      c, "begin delete failed: ", "commit delete failed: ",
      {{"delete crystal_edge failed: ", [&] { return run_keyed(c, "DELETE FROM crystal_edge WHERE src_path = ?1", key); }},
       {"delete crystal_domain failed: ",
        [&] { return run_keyed(c, "DELETE FROM crystal_domain WHERE file_path = ?1", key); }},
       {"delete crystal_index failed: ",
        [&] { return run_keyed(c, "DELETE FROM crystal_index WHERE file_path = ?1", key); }},
       {"delete file_index_stat failed: ",
        [&] { return run_keyed(c, "DELETE FROM file_index_stat WHERE file_path = ?1", key); }}});
}

// Empties the tables but keeps them and their indexes. The meta rows stay, so the seal and the
// logic version outlive a clear and have to be rewritten by the caller if they should change.
Status clear_crystal_index(CrystalIndexStore& store) {
  auto locked = store.lock();
  if (!locked) return fail(std::move(locked).error());
  Db& c = locked->conn();
  return in_transaction(c, "begin clear failed: ", "commit clear failed: ",
                        {{"clear crystal_edge failed: ", [&] { return run_sql(c, "DELETE FROM crystal_edge"); }},
                         {"clear crystal_domain failed: ", [&] { return run_sql(c, "DELETE FROM crystal_domain"); }},
                         {"clear crystal_index failed: ", [&] { return run_sql(c, "DELETE FROM crystal_index"); }},
                         {"clear file_index_stat failed: ", [&] { return run_sql(c, "DELETE FROM file_index_stat"); }}});
}

Status upsert_file_index_stat(CrystalIndexStore& store, std::string_view file_path, std::string_view marker,
                              const StatStamp& stamp) {
  // Reported as success, and a row recorded earlier for the file stays as it was.
  if (stamp.mtime_ns < 0) return {};
  const std::string key = store.key_of(file_path);
  auto locked = store.lock();
  if (!locked) return fail(std::move(locked).error());
  auto st = locked->conn().cached(
      "INSERT OR REPLACE INTO file_index_stat (file_path, file_size, file_mtime_ms, revision_marker) "
      "VALUES (?1, ?2, ?3, ?4)");
  if (!st) return fail("record_stat failed: " + st.error());
  // The inner function gathers bind and run failures in one result, so both get the same label
  // below.
  auto r = [&]() -> Status {
    // Whole milliseconds are stored: 1999999 ns becomes 1. A comparison with this column has to
    // divide in the same way, or an unchanged file would look modified.
    SV_TRY(st->bind_all(key, static_cast<int64_t>(stamp.size), stamp.mtime_ns / 1000000, marker));
    return st->run();
  }();
  if (!r) return fail("record_stat failed: " + r.error());
  return {};
}

// ---- reads ---------------------------------------------------------------------

Result<CrystalEntry, std::string> read_crystal_entry_row(const Stmt& row, std::string_view vault_root) {
  // Indexes follow kEntryColumns. The list columns 5 and 6 are left out because their parser falls
  // back to an empty list, and 13 and 14 because a NULL there is accepted below.
  for (int col : {0, 1, 2, 3, 7, 8, 9, 10, 11, 12}) {
    if (!row.is_text(col)) {
      return fail("Invalid column type " + std::string(row.is_null(col) ? "Null" : "non-text") + " at index: " +
                  std::to_string(col));
    }
  }
  // An integer is accepted as a number too; text or NULL is an error instead of silently reading
  // as 0.
  if (row.type(4) != SQLITE_FLOAT && row.type(4) != SQLITE_INTEGER) {
    return fail(std::string("Invalid column type at index: 4, name: confidence"));
  }
  CrystalEntry e;
  e.confidence = static_cast<float>(row.real(4));
  e.file_path = absolute_crystal_path(vault_root, row.text_view(0));
  e.revision_marker = std::string(row.text_view(1));
  e.crystal_type = std::string(row.text_view(2));
  e.status = std::string(row.text_view(3));
  e.domain = read_string_list_json(row.text_view(5));
  e.connections = read_string_list_json(row.text_view(6));
  e.title = std::string(row.text_view(7));
  e.created_at = std::string(row.text_view(8));
  e.updated_at = std::string(row.text_view(9));
  e.lineage_source = std::string(row.text_view(10));
  e.original_file = std::string(row.text_view(11));
  e.origin_source = std::string(row.text_view(12));
  // On NULL the member keeps its empty default, and the next line does the same for the parents.
  if (!row.is_null(13)) e.sarv_id = std::string(row.text_view(13));
  if (!row.is_null(14)) e.lineage_parents = read_string_list_json(row.text_view(14));
  return e;
}

// A file that isn't indexed gives an empty optional, while an error means the lookup or the
// decoding failed.
Result<std::optional<CrystalEntry>, std::string> get_crystal_entry(CrystalIndexStore& store,
                                                                   std::string_view file_path) {
  const std::string key = store.key_of(file_path);
  auto locked = store.lock();
  if (!locked) return fail(std::move(locked).error());
  // The columns must come from kEntryColumns, because the row is decoded by index. st is declared
  // after locked and so is destroyed first, while the mutex is still held.
  auto st = locked->conn().cached("SELECT " + std::string(kEntryColumns) + " FROM crystal_index WHERE file_path = ?1");
  if (!st) return fail("get failed: " + st.error());
  if (auto b = st->bind_all(key); !b) return fail("get failed: " + b.error());
  auto row = st->next();
  if (!row) return fail("get failed: " + row.error());
  if (!*row) return std::optional<CrystalEntry>{};
  // Copies the texts into the entry while the statement is still on its row, so the result stays
  // valid after the lock is released.
  auto e = read_crystal_entry_row(*st, store.vault_root());
  if (!e) return fail("get failed: " + e.error());
  return std::optional<CrystalEntry>(std::move(e).value());
}

// Counts under the lock, so the number may be out of date once this returns.
Result<uint64_t, std::string> count_crystal_entries(CrystalIndexStore& store) {
  auto locked = store.lock();
  if (!locked) return fail(std::move(locked).error());
  auto n = count_rows(locked->conn());
  if (!n) return fail("count failed: " + n.error());
  return *n;
}

// True means stale: the version is missing or differs from kLogicVersion, the same test that makes
// an open reset the projection.
Result<bool, std::string> read_logic_version_state(CrystalIndexStore& store) {
  auto locked = store.lock();
  if (!locked) return fail(std::move(locked).error());
  auto v = read_meta(locked->conn(), kLogicVersionKey);
  if (!v) return fail("read index logic version failed: " + v.error());
  return !*v || **v != kLogicVersion;
}

// An empty optional means no seal has been stored, which is not an error.
Result<std::optional<std::string>, std::string> read_integrity_seal(CrystalIndexStore& store) {
  auto locked = store.lock();
  if (!locked) return fail(std::move(locked).error());
  auto v = read_meta(locked->conn(), kSealKey);
  if (!v) return fail("read_integrity_seal failed: " + v.error());
  return std::move(v).value();
}

Status write_integrity_seal(CrystalIndexStore& store, std::string_view seal) {
  auto locked = store.lock();
  if (!locked) return fail(std::move(locked).error());
  if (auto r = write_meta(locked->conn(), kSealKey, seal); !r) return fail("write_integrity_seal failed: " + r.error());
  return {};
}

// Marks the projection as current, so the next open keeps it. Call it after the index has been
// filled: written earlier, it would let an empty or partial projection pass the version check.
Status write_logic_version(CrystalIndexStore& store) {
  auto locked = store.lock();
  if (!locked) return fail(std::move(locked).error());
  if (auto r = write_meta(locked->conn(), kLogicVersionKey, kLogicVersion); !r)
    return fail("write index logic version failed: " + r.error());
  return {};
}

}  // namespace sv::crystal_index
