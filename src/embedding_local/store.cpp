/*
 * Keeps embedding vectors in SQLite, one row per chunk of a file, beside a table of file sizes and
 * modification times that lets a scan pass over unchanged files. Opening creates the schema,
 * migrates it, re-anchors paths and probes integrity before a store object exists. Operations that
 * read or write rows hold the connection lock and give up if it is poisoned. Writes to the vector
 * table through an open store change the database first, then bring the vector cache in line, then
 * stamp a seal in meta.
 */
#include "embedding_local/store.hpp"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <limits>

#include "platform/fs.hpp"
#include "platform/log.hpp"
#include "platform/random.hpp"
#include "platform/unicode.hpp"

namespace sv::embedding_local {

namespace {

// Runs on every open, so each statement tolerates existing objects. An older vector_records table
// is therefore left as it is, and migrate_vector_records_v2 has to look at its columns afterwards.
// The key (file_path, chunk_seq) gives a file many rows but each chunk number only once. Keep the
// column list equal to the one in kMigrateV2, or new and migrated databases will differ.
constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS vector_records ("
    "file_path TEXT NOT NULL, chunk_seq INTEGER NOT NULL DEFAULT 0, content_hash TEXT NOT NULL, "
    "vector_blob BLOB NOT NULL, vector_dim INTEGER NOT NULL, model_id TEXT NOT NULL, "
    "vault_namespace TEXT NOT NULL DEFAULT 'master', embedded_at TEXT NOT NULL, "
    "token_count INTEGER NOT NULL DEFAULT 0, media_type TEXT NOT NULL DEFAULT 'text', mime_type TEXT, "
    "chunk_start_ms INTEGER, chunk_end_ms INTEGER, chunk_page INTEGER, chunk_frame INTEGER, "
    "PRIMARY KEY (file_path, chunk_seq));"
    "CREATE INDEX IF NOT EXISTS idx_vector_model_id ON vector_records(model_id);"
    "CREATE INDEX IF NOT EXISTS idx_vector_namespace ON vector_records(vault_namespace);"
    "CREATE TABLE IF NOT EXISTS meta (key TEXT PRIMARY KEY NOT NULL, value TEXT NOT NULL);"
    "CREATE TABLE IF NOT EXISTS file_index_stat (file_path TEXT PRIMARY KEY NOT NULL, file_size INTEGER NOT NULL, "
    "file_mtime_ms INTEGER NOT NULL, content_hash TEXT NOT NULL);";

// Rebuilds the table with the two-part key. Of several old rows for a file only the one with the
// highest rowid survives, as chunk 0: rowids 3 and 9 for one path leave just 9. The location
// columns stay NULL. The indexes are created after the DROP because the renamed table keeps its
// indexes under the same names, and IF NOT EXISTS would find those and do nothing.
constexpr const char* kMigrateV2 =
    "BEGIN;"
    "ALTER TABLE vector_records RENAME TO vector_records_v1;"
    "CREATE TABLE vector_records ("
    "file_path TEXT NOT NULL, chunk_seq INTEGER NOT NULL DEFAULT 0, content_hash TEXT NOT NULL, "
    "vector_blob BLOB NOT NULL, vector_dim INTEGER NOT NULL, model_id TEXT NOT NULL, "
    "vault_namespace TEXT NOT NULL DEFAULT 'master', embedded_at TEXT NOT NULL, "
    "token_count INTEGER NOT NULL DEFAULT 0, media_type TEXT NOT NULL DEFAULT 'text', mime_type TEXT, "
    "chunk_start_ms INTEGER, chunk_end_ms INTEGER, chunk_page INTEGER, chunk_frame INTEGER, "
    "PRIMARY KEY (file_path, chunk_seq));"
    "INSERT OR IGNORE INTO vector_records (file_path, chunk_seq, content_hash, vector_blob, vector_dim, model_id, "
    "vault_namespace, embedded_at, token_count, media_type, mime_type) "
    "SELECT file_path, 0, content_hash, vector_blob, vector_dim, model_id, vault_namespace, embedded_at, token_count, "
    "media_type, mime_type FROM vector_records_v1 "
    "WHERE rowid IN (SELECT MAX(rowid) FROM vector_records_v1 GROUP BY file_path);"
    "DROP TABLE vector_records_v1;"
    "CREATE INDEX IF NOT EXISTS idx_vector_model_id ON vector_records(model_id);"
    "CREATE INDEX IF NOT EXISTS idx_vector_namespace ON vector_records(vault_namespace);"
    "INSERT OR REPLACE INTO meta (key, value) VALUES ('schema_version', '2');"
    "COMMIT;";

// The stat rows must go first, since their subquery reads the vector rows that the next statement
// deletes. Were they left behind, a stat scan would count those PDFs as unchanged and not list
// them for work. The flag is set in the same transaction, so it can't be stored without the
// deletions.
constexpr const char* kMigratePdf =
    "BEGIN;"
    "DELETE FROM file_index_stat WHERE file_path IN "
    "(SELECT file_path FROM vector_records WHERE media_type = 'pdf' AND chunk_page IS NULL);"
    "DELETE FROM vector_records WHERE media_type = 'pdf' AND chunk_page IS NULL;"
    "INSERT OR REPLACE INTO meta (key, value) VALUES ('pdf_paged_migration_v1', '1');"
    "COMMIT;";

// One row is enough, because the writers below give all chunks of a file the same content_hash.
constexpr const char* kHashLookup = "SELECT content_hash FROM vector_records WHERE file_path = ?1 LIMIT 1";
constexpr const char* kDeleteFile = "DELETE FROM vector_records WHERE file_path = ?1";
// A plain INSERT, so a repeated (file_path, chunk_seq) is an error and the file's old rows must be
// deleted first. insert_row counts on ?12 to ?15 being the four location columns in this order.
constexpr const char* kInsert =
    "INSERT INTO vector_records (file_path, chunk_seq, content_hash, vector_blob, vector_dim, model_id, "
    "vault_namespace, embedded_at, token_count, media_type, mime_type, chunk_start_ms, chunk_end_ms, chunk_page, "
    "chunk_frame) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15)";
// Both values must match exactly; a modification time that moved backwards counts as a change too.
constexpr const char* kStatSkip =
    "SELECT 1 FROM file_index_stat WHERE file_path = ?1 AND file_size = ?2 AND file_mtime_ms = ?3 LIMIT 1";
constexpr const char* kStatInsert =
    "INSERT OR REPLACE INTO file_index_stat (file_path, file_size, file_mtime_ms, content_hash) VALUES (?1, ?2, ?3, ?4)";

// After some errors SQLite has already rolled back by itself, and a second ROLLBACK would only
// raise another error, so the transaction state is asked first.
void rollback_if_open(Db& db) {
  if (db.in_transaction()) (void)db.exec("ROLLBACK");
}

std::string display(std::string_view path) { return platform::encode_utf8(platform::decode_utf8(path)); }

// Metadata of a file with its modification time in milliseconds, or none when
// it cannot be read or lies before 1970.
struct FileMeta {
  int64_t size;
  int64_t mtime_ms;
};
// Nanoseconds are cut down to whole milliseconds, so 1500999999 ns becomes 1500. The stat table
// holds the same unit, which makes exact comparison possible.
std::optional<FileMeta> file_meta(platform::Env& env, const std::string& path) {
  auto st = env.stat(platform::kCwd, path, true);
  if (!st || st->mtime_ns < 0) return std::nullopt;
  return FileMeta{static_cast<int64_t>(st->size), st->mtime_ns / 1000000};
}

// Outcome of the hash lookup: stored hash equal to `hash`.
TextResult<bool> same_hash(Db& db, std::string_view file_path, std::string_view hash) {
  auto st = db.cached(kHashLookup);
  if (!st) return fail("Hash check failed: " + st.error());
  st->bind_text(1, file_path);
  int rc = st->step();
  // No row means the file has no vectors yet, which counts as a different hash and lets an upsert
  // go ahead.
  if (rc == SQLITE_DONE) return false;
  if (rc != SQLITE_ROW) return fail("Hash check failed: " + db.errmsg());
  return st->text(0) == hash;
}

// Stores the current time as text, such as "epoch:1700000000", replacing the previous seal.
// Callers run it after their vector change has been committed, so a failure here is reported
// although the vectors are already stored.
Text write_seal(Db& db) {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  int64_t secs = std::chrono::duration_cast<std::chrono::seconds>(now).count();
  // A clock set before 1970 gives a seal of 0 instead of a negative number.
  if (secs < 0) secs = 0;
  auto st = db.cached("INSERT OR REPLACE INTO meta (key, value) VALUES (?1, ?2)");
  if (!st) return fail("Write integrity_seal failed: " + st.error());
  st->bind_text(1, kSealKey);
  st->bind_text(2, "epoch:" + std::to_string(secs));
  if (st->step() != SQLITE_DONE) return fail("Write integrity_seal failed: " + db.errmsg());
  return {};
}

// Borrows everything from the caller's record: the views and the two pointers must stay valid
// until the row is inserted and handed to the cache. Both vector and mime_type are dereferenced
// without a check, so they must not be null; a missing MIME type is an empty optional behind a
// valid pointer.
struct RowValues {
  std::string_view file_path;
  int64_t chunk_seq;
  std::string_view content_hash;
  const std::vector<float>* vector;
  std::string_view model_id, vault_namespace, embedded_at;
  int64_t token_count;
  std::string_view media_type;
  const std::optional<std::string>* mime_type;
  std::optional<uint64_t> start_ms, end_ms;
  std::optional<uint32_t> page;
  std::optional<uint64_t> frame;
};

// Inserts one row; answers its rowid or the database's (or the range) text.
TextResult<int64_t> insert_row(Db& db, const RowValues& v) {
  auto st = db.cached(kInsert);
  if (!st) return fail(st.error());
  // The blob takes four bytes per float, while vector_dim below stores the number of floats: 384
  // values make 1536 bytes and a dimension of 384.
  std::string blob = encode_vector_blob(*v.vector);
  st->bind_text(1, v.file_path);
  st->bind_int64(2, v.chunk_seq);
  st->bind_text(3, v.content_hash);
  st->bind_blob(4, blob.data(), blob.size());
  st->bind_int64(5, static_cast<int64_t>(v.vector->size()));
  st->bind_text(6, v.model_id);
  st->bind_text(7, v.vault_namespace);
  st->bind_text(8, v.embedded_at);
  st->bind_int64(9, v.token_count);
  st->bind_text(10, v.media_type);
  if (*v.mime_type) st->bind_text(11, **v.mime_type);
  else st->bind_null(11);
  // The names serve only the error message; the order has to follow parameters 12 to 15 of
  // kInsert.
  const std::pair<const char*, std::optional<uint64_t>> locs[4] = {
      {"chunk_start_ms", v.start_ms},
      {"chunk_end_ms", v.end_ms},
      {"chunk_page", v.page ? std::optional<uint64_t>(*v.page) : std::nullopt},
      {"chunk_frame", v.frame}};
  for (int i = 0; i < 4; ++i) {
    // An absent value binds NULL. A value of 2^63 or more is refused here, before the step, so the
    // row is not inserted and the message can name the column and the number.
    if (st->bind_u64(12 + i, locs[i].second) != SQLITE_OK) {
      return fail(std::string(locs[i].first) + " " + std::to_string(*locs[i].second) +
                  " is beyond the signed 64-bit range of an SQLite integer");
    }
  }
  if (st->step() != SQLITE_DONE) return fail(db.errmsg());
  // Read it at once: the next insert on this connection overwrites it.
  return db.last_rowid();
}

// Builds the cache's view of a stored row. The vector is passed as a pointer into the caller's
// data, not as a copy. The casts to signed can't overflow, because insert_row has already refused
// larger values for the same row.
RowInput cache_row(const RowValues& v, int64_t rowid) {
  RowInput in;
  in.rowid = rowid;
  in.file_path = v.file_path;
  in.model_id = v.model_id;
  in.vault_namespace = v.vault_namespace;
  in.media_type = v.media_type;
  in.vector = v.vector->data();
  in.dim = v.vector->size();
  auto s = [](std::optional<uint64_t> x) { return x ? std::optional<int64_t>(static_cast<int64_t>(*x)) : std::nullopt; };
  in.loc = {s(v.start_ms), s(v.end_ms), v.page ? std::optional<int64_t>(*v.page) : std::nullopt, s(v.frame)};
  return in;
}

// BEGIN, sweep the file's rows, insert `rows`, COMMIT, keep the cache in step,
// write the seal. `sweep_text` names the sweep in its failure message;
// `insert_text` builds the failure message of row i.
template <class InsertText>
Text replace_file_rows(EmbeddingStore::Connection& c, std::string_view file_path, const std::vector<RowValues>& rows,
                       const char* sweep_text, InsertText insert_text) {
  Db& db = c.db;
  // Undoes the transaction for failures before COMMIT. The message is built before ROLLBACK runs,
  // since that call would replace SQLite's error text, and the result of the rollback is ignored
  // so that the first error reaches the caller. The cache needs no change, as it has not been
  // touched yet.
  auto step_failed = [&](std::string msg) -> Text {
    (void)db.exec("ROLLBACK");
    return fail(std::move(msg));
  };
  auto b = db.exec("BEGIN");
  if (!b) return step_failed("Begin failed: " + b.error());
  {
    // Deleting all old rows first matters when a file shrinks: going from five chunks to two would
    // otherwise leave chunks 2 to 4 behind. The inner scope returns the cached statement, reset,
    // before the inserts and the COMMIT.
    auto del = db.cached(kDeleteFile);
    if (!del) return step_failed(std::string(sweep_text) + del.error());
    del->bind_text(1, file_path);
    if (del->step() != SQLITE_DONE) return step_failed(std::string(sweep_text) + db.errmsg());
  }
  // Kept until after COMMIT, when the cache needs each row's id.
  std::vector<int64_t> rowids;
  rowids.reserve(rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    auto r = insert_row(db, rows[i]);
    if (!r) return step_failed(insert_text(i, r.error()));
    rowids.push_back(*r);
  }
  auto commit = db.exec("COMMIT");
  // A failed COMMIT can leave the transaction open, for instance when the database is busy, or
  // already ended, hence the conditional rollback. The cache is discarded as a whole so that none
  // of it has to agree with a table whose state is in doubt.
  if (!commit) {
    rollback_if_open(db);
    c.cache.invalidate();
    return fail("Commit failed: " + commit.error());
  }
  // The cache changes only once the rows are committed, so it can't show vectors that were rolled
  // back. Removal comes before the appends, or it would take out the new rows as well.
  c.cache.remove_file(file_path);
  for (size_t i = 0; i < rows.size(); ++i) c.cache.append(cache_row(rows[i], rowids[i]));
  return write_seal(db);
}

}  // namespace

// ---- the store -------------------------------------------------------------------

EmbeddingStore::EmbeddingStore(std::string db_path, std::string vault_root, Db db)
    : db_path_(std::move(db_path)), vault_root_(std::move(vault_root)), conn_(std::make_unique<Connection>()) {
  // The connection object starts out empty and takes over the open handle here, next to the lock
  // and the cache that go with it.
  conn_->db = std::move(db);
}

EmbeddingStore::~EmbeddingStore() = default;

// Replaces the 15 seconds set by configure_embedding_db. The lock is needed because the connection
// is opened without SQLite's own mutex.
void EmbeddingStore::set_busy_timeout_ms(int ms) {
  auto g = conn_->mu.lock();
  sqlite3_busy_timeout(conn_->db.raw(), ms);
}

void EmbeddingStore::set_use_cache(bool on) {
  auto g = conn_->mu.lock();
  conn_->use_cache = on;
  // Switching off also discards the content, so that a later switch-on can't bring back vectors
  // from before.
  if (!on) conn_->cache.invalidate();
}

// Turns stored bytes back into floats in the machine's own byte order: 12 bytes give three values,
// 10 bytes are refused. The bytes are copied because the source need not be aligned for floats
// and, when it comes from a statement, lives only until that statement moves on.
TextResult<std::vector<float>> decode_vector_blob(const void* data, size_t len) {
  if (len % 4 != 0) {
    return fail("Invalid BLOB length " + std::to_string(len) + ": must be multiple of 4 (f32 size)");
  }
  std::vector<float> v(len / 4);
  // SQLite returns a null pointer for an empty blob, so the copy is left out at length zero.
  if (len) std::memcpy(v.data(), data, len);
  return v;
}

// The inverse of decode_vector_blob; the two must change together, or stored vectors become
// unreadable.
std::string encode_vector_blob(const std::vector<float>& v) {
  std::string out(v.size() * 4, '\0');
  if (!v.empty()) std::memcpy(out.data(), v.data(), out.size());
  return out;
}

// ---- opening -------------------------------------------------------------------

Text migrate_vector_records_v2(Db& db) {
  // The chunk_seq column itself tells the versions apart; the schema_version entry is not
  // consulted. A new database has the column from kSchema and leaves early.
  bool has_chunk_seq = false;
  {
    // This statement lives in its own scope so that it is finalized before the migration renames
    // and drops the table it describes.
    auto st = db.prepare("PRAGMA table_info(vector_records)");
    if (!st) return fail("PRAGMA table_info failed: " + st.error());
    for (;;) {
      int rc = st->step();
      if (rc == SQLITE_DONE) break;
      if (rc != SQLITE_ROW) return fail("table_info query failed: " + db.errmsg());
      // Column 1 of table_info holds the column name.
      if (st->text(1) == "chunk_seq") has_chunk_seq = true;
    }
  }
  if (has_chunk_seq) return {};
  auto r = db.exec(kMigrateV2);
  if (!r) {
    // Execution stops at the first failing statement, which leaves the script's BEGIN open;
    // without this rollback later work would run inside it.
    rollback_if_open(db);
    return fail("v1\xE2\x86\x92v2 migration failed (rolled back): " + r.error());
  }
  return {};
}

// Runs once per database, guarded by a flag in meta. It must follow migrate_vector_records_v2,
// because its SQL uses chunk_page, which the older table lacks. A new database passes through as
// well: nothing is deleted and the flag is set.
Text migrate_pdf_paged(Db& db) {
  auto st = db.prepare("SELECT value FROM meta WHERE key = 'pdf_paged_migration_v1'");
  if (!st) return fail("pdf paged migration flag read failed: " + st.error());
  int rc = st->step();
  if (rc == SQLITE_ROW && st->text(0) == "1") return {};
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) return fail("pdf paged migration flag read failed: " + db.errmsg());
  // Finalizes the flag query, so no read is pending on this connection while the migration runs.
  st = Stmt();
  auto r = db.exec(kMigratePdf);
  if (!r) {
    rollback_if_open(db);
    return fail("pdf\xE2\x86\x92paged migration failed (rolled back): " + r.error());
  }
  return {};
}

// quick_check answers a single row "ok" for a sound database and otherwise one row per problem.
// The rows are collected and joined with " | " so that one message carries them all.
Text embedding_integrity_probe(Db& db, std::string_view label) {
  std::string l(label);
  auto st = db.prepare("PRAGMA quick_check");
  if (!st) return fail(l + " quick_check prepare failed: " + st.error());
  std::vector<std::string> rows;
  for (;;) {
    int rc = st->step();
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) {
      // A failure on the first step is the run failing; later ones are the collection.
      return fail(l + (rows.empty() ? " quick_check failed: " : " quick_check collect failed: ") + db.errmsg());
    }
    rows.push_back(st->text(0));
  }
  // Only a lone "ok", in upper or lower case, passes. No rows at all counts as malformed too.
  if (rows.size() == 1) {
    std::string low = rows[0];
    // The unsigned parameter matters: tolower is undefined for negative char values.
    std::transform(low.begin(), low.end(), low.begin(), [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
    if (low == "ok") return {};
  }
  std::string joined;
  for (size_t i = 0; i < rows.size(); ++i) {
    if (i) joined += " | ";
    joined += rows[i];
  }
  return fail(l + " is malformed: " + joined);
}

// Accepts only a schema in which statements on vector_records touch an ordinary table and nothing
// else: a trigger would add actions to writes, and a view could stand in for the table. The first
// offending entry ends the check. A schema without vector_records passes.
Text check_plain_schema(Db& db) {
  auto st = db.prepare("SELECT type, name FROM sqlite_schema WHERE type IN ('trigger', 'view') OR name = 'vector_records'");
  if (!st) return fail("cannot read the schema: " + st.error());
  for (;;) {
    int rc = st->step();
    if (rc == SQLITE_DONE) return {};
    if (rc != SQLITE_ROW) return fail("cannot read the schema: " + db.errmsg());
    std::string type = st->text(0), name = st->text(1);
    if (type == "trigger" || type == "view") return fail("the schema holds a " + type + " (" + name + ")");
    if (name == "vector_records" && type != "table") return fail("vector_records is a " + type + ", not a table");
  }
}

// Each step relies on the earlier ones, and the first failure ends the opening with the connection
// closed. The store is built only after the probe, so callers never receive one whose setup
// stopped halfway.
TextResult<std::unique_ptr<EmbeddingStore>> configure_embedding_db(platform::Env& env, const std::string& vault_root,
                                                                    const std::string& embeddings_dir, bool wal) {
  auto mk = platform::mkdirs(env, embeddings_dir);
  if (!mk) return fail("Failed to mkdir " + display(embeddings_dir) + ": " + mk.error().message());
  std::string db_path = platform::join_path(embeddings_dir, "index.db");
  auto opened = Db::open(env, db_path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  if (!opened) return fail("Failed to open SQLite at " + display(db_path) + ": " + opened.error());
  Db db = std::move(opened).value();
  if (sqlite3_busy_timeout(db.raw(), 15000) != SQLITE_OK) {
    return fail("Failed to set SQLite busy timeout: " + db.errmsg());
  }
  if (auto r = db.exec(wal ? "PRAGMA journal_mode=WAL" : "PRAGMA journal_mode=DELETE"); !r) {
    return fail("Failed to configure embedding journal mode: " + r.error());
  }
  // This setting belongs to the connection, not to the file, so each open has to repeat it.
  if (auto r = db.exec("PRAGMA synchronous=FULL"); !r) return fail("Failed to set synchronous mode: " + r.error());
  // Must come before the migrations, which expect meta and vector_records to exist.
  if (auto r = db.exec(kSchema); !r) return fail("Failed to create schema: " + r.error());
  SV_TRY(migrate_vector_records_v2(db));
  SV_TRY(migrate_pdf_paged(db));
  SV_TRY(reanchor_foreign_vector_paths(env, db, vault_root));
  // A failed probe is logged and returned as an error; the database file stays on disk.
  if (auto probe = embedding_integrity_probe(db, "embedding index"); !probe) {
    platform::log_line("EmbeddingStore", "\xF0\x9F\x94\xB4 vector db appears corrupted: " + probe.error() +
                                             " \xE2\x80\x94 NOT auto-deleting");
    return fail("embedding integrity probe failed: " + probe.error());
  }
  // The store keeps the display form of the database path for reporting but the vault root
  // unaltered, because write checks compare paths against it.
  return std::make_unique<EmbeddingStore>(display(db_path), vault_root, std::move(db));
}

// Prefers the index in embeddings_dir and looks for one at the older place inside the vault only
// if that is absent. With neither present, the final call creates an empty database.
TextResult<std::unique_ptr<EmbeddingStore>> open_embedding_store(platform::Env& env, const std::string& vault_root,
                                                                  const std::string& embeddings_dir) {
  auto mk = platform::mkdirs(env, embeddings_dir);
  if (!mk) return fail("Failed to mkdir " + display(embeddings_dir) + ": " + mk.error().message());
  std::string target = platform::join_path(embeddings_dir, "index.db");
  if (!env.stat(platform::kCwd, target, true)) {
    std::string legacy = platform::join_path(platform::join_path(vault_root, ".sarvoketra/embeddings"), "index.db");
    if (env.stat(platform::kCwd, legacy, true)) {
      std::string staging = platform::join_path(embeddings_dir, ".legacy-import-" + platform::uuid_v4() + ".db");
      // The import has to come before configure_embedding_db, which would create index.db and so
      // hide the legacy file from later opens. A failed import returns here for the same reason.
      // The random staging name keeps two imports from sharing a file.
      SV_TRY(import_legacy_embedding_db(env, legacy, staging, target));
    }
  }
  return configure_embedding_db(env, vault_root, embeddings_dir, true);
}

// Holds the lock across all four queries, so no write through this store can fall between them.
// Files and rows are counted apart: two files with three chunks and one chunk give a record_count
// of 2 and a chunk_row_count of 4.
TextResult<EmbeddingBootstrap> embedding_store_health(EmbeddingStore& store) {
  auto& c = store.connection();
  auto g = c.mu.lock();
  if (g.was_poisoned()) return fail(std::string(kMutexPoisoned));
  Db& db = c.db;
  EmbeddingBootstrap b;
  b.vault_path = display(store.vault_root());
  b.db_path = store.db_path();
  {
    auto st = db.cached("SELECT COUNT(DISTINCT file_path) FROM vector_records");
    if (!st) return fail("Count failed: " + st.error());
    if (st->step() != SQLITE_ROW) return fail("Count failed: " + db.errmsg());
    b.record_count = static_cast<uint64_t>(st->int64(0));
  }
  {
    auto st = db.cached("SELECT COUNT(*) FROM vector_records");
    if (!st) return fail("Row count failed: " + st.error());
    if (st->step() != SQLITE_ROW) return fail("Row count failed: " + db.errmsg());
    b.chunk_row_count = static_cast<uint64_t>(st->int64(0));
  }
  {
    auto st = db.cached("SELECT DISTINCT model_id FROM vector_records");
    if (!st) return fail("Prepare model_ids failed: " + st.error());
    while (st->step() == SQLITE_ROW) {
      if (st->type(0) == SQLITE_TEXT) b.model_ids.push_back(st->text(0));
    }
  }
  {
    auto st = db.cached("SELECT value FROM meta WHERE key = ?1");
    if (!st) return fail("Read integrity_seal failed: " + st.error());
    st->bind_text(1, kSealKey);
    int rc = st->step();
    // With no seal written yet, the field keeps its initial value and the call still succeeds.
    if (rc == SQLITE_ROW) b.integrity_seal = st->text(0);
    else if (rc != SQLITE_DONE) return fail("Read integrity_seal failed: " + db.errmsg());
  }
  return b;
}

// Tells three cases apart: an error, an empty optional for a file without rows, and the vector.
// The lowest chunk_seq is taken rather than 0, because upsert_vector_record stores whatever number
// its record carries.
TextResult<std::optional<std::vector<float>>> get_first_chunk_vector(EmbeddingStore& store, std::string_view file_path) {
  auto& c = store.connection();
  auto g = c.mu.lock();
  if (g.was_poisoned()) return fail(std::string(kMutexPoisoned));
  auto st = c.db.cached("SELECT vector_blob FROM vector_records WHERE file_path = ?1 ORDER BY chunk_seq LIMIT 1");
  if (!st) return fail("get_vector query failed: " + st.error());
  st->bind_text(1, file_path);
  int rc = st->step();
  if (rc == SQLITE_DONE) return std::optional<std::vector<float>>();
  if (rc != SQLITE_ROW) return fail("get_vector query failed: " + c.db.errmsg());
  // Decode while the statement is alive: the blob pointer belongs to it, and the returned vector
  // is a copy.
  auto v = decode_vector_blob(st->blob(0), st->bytes(0));
  if (!v) return fail(std::move(v).error());
  return std::optional<std::vector<float>>(std::move(v).value());
}

// An empty optional means the file has no rows, which differs from a stored hash that is an empty
// string.
TextResult<std::optional<std::string>> stored_content_hash(EmbeddingStore& store, std::string_view file_path) {
  auto& c = store.connection();
  auto g = c.mu.lock();
  if (g.was_poisoned()) return fail(std::string(kMutexPoisoned));
  auto st = c.db.cached(kHashLookup);
  if (!st) return fail("get_content_hash query failed: " + st.error());
  st->bind_text(1, file_path);
  int rc = st->step();
  if (rc == SQLITE_DONE) return std::optional<std::string>();
  if (rc != SQLITE_ROW) return fail("get_content_hash query failed: " + c.db.errmsg());
  return std::optional<std::string>(st->text(0));
}

// Compares the last extension with entries written without a dot: "/v/Note.MD" matches "md", and
// "a.tar.gz" matches "gz" but not "tar.gz". Only ASCII letters are folded; other bytes must be
// identical.
bool extension_in_list(const std::vector<std::string>& extensions, std::string_view path) {
  if (extensions.empty()) return false;
  size_t slash = path.find_last_of('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  std::string_view ext;
  size_t dot = name.rfind('.');
  // A leading dot starts a hidden name, not an extension, so ".md" has none. Names without an
  // extension match only an empty entry in the list.
  if (dot != std::string_view::npos && dot != 0 && name != "..") ext = name.substr(dot + 1);
  if (!platform::is_valid_utf8(ext)) ext = {};
  auto lower = [](char ch) { return (ch >= 'A' && ch <= 'Z') ? static_cast<char>(ch - 'A' + 'a') : ch; };
  for (const auto& e : extensions) {
    if (e.size() != ext.size()) continue;
    bool same = true;
    for (size_t i = 0; i < e.size() && same; ++i) same = lower(e[i]) == lower(ext[i]);
    if (same) return true;
  }
  return false;
}

// ---- writes ---------------------------------------------------------------------

TextResult<EmbeddingOutcome> upsert_vector_record(EmbeddingStore& store, const VectorRecord& r, bool deleted) {
  auto& c = store.connection();
  auto g = c.mu.lock();
  if (g.was_poisoned()) return fail(std::string(kMutexPoisoned));
  EmbeddingOutcome out{EmbeddingOutcomeKind::Embedded, r.file_path, r.vault_namespace};
  // Deletion is settled before the hash comparison; otherwise an unchanged file would come back as
  // Skipped with its rows still there.
  if (deleted) {
    auto st = c.db.cached(kDeleteFile);
    if (!st) return fail("Delete failed: " + st.error());
    st->bind_text(1, r.file_path);
    if (st->step() != SQLITE_DONE) return fail("Delete failed: " + c.db.errmsg());
    c.cache.remove_file(r.file_path);
    SV_TRY(write_seal(c.db));
    out.outcome = EmbeddingOutcomeKind::Deleted;
    return out;
  }
  auto same = same_hash(c.db, r.file_path, r.content_hash);
  if (!same) return fail(std::move(same).error());
  // The content hash alone decides: with an equal hash nothing is written, not even the seal.
  if (*same) {
    out.outcome = EmbeddingOutcomeKind::Skipped;
    return out;
  }
  // A single row that borrows from r. The sweep in replace_file_rows removes all earlier chunks of
  // the file, so this row is the only one left whatever its chunk_seq.
  std::vector<RowValues> rows{RowValues{r.file_path, r.chunk_seq, r.content_hash, &r.vector, r.model_id,
                                        r.vault_namespace, r.embedded_at, r.token_count, r.media_type, &r.mime_type,
                                        r.chunk_start_ms, r.chunk_end_ms, r.chunk_page, r.chunk_frame}};
  SV_TRY(replace_file_rows(c, r.file_path, rows, "Stale-chunk sweep failed: ",
                           [](size_t, const std::string& e) { return "Insert failed: " + e; }));
  return out;
}

TextResult<EmbeddingOutcome> upsert_chunked(EmbeddingStore& store, const ChunkedUpsertBase& base,
                                            const std::vector<ChunkVector>& chunks) {
  // Refused up front, because an empty list would let the sweep delete the old rows and put
  // nothing in their place.
  if (chunks.empty()) return fail(std::string("upsert_chunked: chunks must be non-empty"));
  auto& c = store.connection();
  auto g = c.mu.lock();
  if (g.was_poisoned()) return fail(std::string(kMutexPoisoned));
  EmbeddingOutcome out{EmbeddingOutcomeKind::Embedded, base.file_path, base.vault_namespace};
  auto same = same_hash(c.db, base.file_path, base.content_hash);
  if (!same) return fail(std::move(same).error());
  if (*same) {
    out.outcome = EmbeddingOutcomeKind::Skipped;
    return out;
  }
  std::vector<RowValues> rows;
  rows.reserve(chunks.size());
  for (size_t i = 0; i < chunks.size(); ++i) {
    const ChunkVector& ch = chunks[i];
    // The position in the list becomes chunk_seq, counting from 0. Hash, model, token count and
    // media type are those of the whole file and repeat on each row; only the vector and the
    // location differ.
    rows.push_back(RowValues{base.file_path, static_cast<int64_t>(i), base.content_hash, &ch.vector, base.model_id,
                             base.vault_namespace, base.embedded_at, base.token_count, base.media_type,
                             &base.mime_type, ch.chunk_start_ms, ch.chunk_end_ms, ch.chunk_page, ch.chunk_frame});
  }
  SV_TRY(replace_file_rows(c, base.file_path, rows, "Old-chunk sweep failed: ", [](size_t i, const std::string& e) {
    return "Chunk " + std::to_string(i) + " insert failed: " + e;
  }));
  return out;
}

// Deleting a file that has no rows succeeds too, and still renews the seal.
Text delete_file_vectors(EmbeddingStore& store, std::string_view file_path) {
  auto& c = store.connection();
  auto g = c.mu.lock();
  if (g.was_poisoned()) return fail(std::string(kMutexPoisoned));
  auto st = c.db.cached(kDeleteFile);
  if (!st) return fail("Delete failed: " + st.error());
  st->bind_text(1, file_path);
  if (st->step() != SQLITE_DONE) return fail("Delete failed: " + c.db.errmsg());
  c.cache.remove_file(file_path);
  return write_seal(c.db);
}

// Removes a path and all that lies beneath it from both tables. The result counts deleted vector
// rows, so one file with three chunks adds 3; stat rows are not included.
TextResult<uint64_t> purge_vectors_under(EmbeddingStore& store, std::string_view folder_path) {
  auto& c = store.connection();
  auto g = c.mu.lock();
  if (g.was_poisoned()) return fail(std::string(kMutexPoisoned));
  while (!folder_path.empty() && folder_path.back() == '/') folder_path.remove_suffix(1);
  // A path of slashes alone ends up empty here. Going on would make the second pattern "/%", which
  // matches every absolute path.
  if (folder_path.empty()) return uint64_t{0};
  std::string pattern;
  for (char ch : folder_path) {
    // Escapes the LIKE wildcards and the escape character itself: "/v/a_b" becomes "/v/a\_b".
    // Without this the underscore would also match "/v/axb".
    if (ch == '%' || ch == '_' || ch == '\\') pattern += '\\';
    pattern += ch;
  }
  // Two patterns are used, the path itself and the path followed by a slash, because a bare prefix
  // "/v/a%" would also catch "/v/ab.md".
  std::string under = pattern + "/%";
  uint64_t removed = 0;
  {
    auto st = c.db.cached(
        "DELETE FROM vector_records WHERE file_path LIKE ?1 ESCAPE '\\' OR file_path LIKE ?2 ESCAPE '\\'");
    if (!st) return fail("Purge vectors failed: " + st.error());
    st->bind_text(1, pattern);
    st->bind_text(2, under);
    if (st->step() != SQLITE_DONE) {
      c.cache.invalidate();
      return fail("Purge vectors failed: " + c.db.errmsg());
    }
    // Take the count now; the DELETE on the stat table below would replace it.
    removed = static_cast<uint64_t>(c.db.changes());
  }
  // Which files matched is not known here, so the cache can't be trimmed file by file and is
  // dropped whole.
  if (removed > 0) c.cache.invalidate();
  {
    // The stat rows go as well, or a later scan would count files at these paths as done although
    // their vectors are gone.
    auto st = c.db.cached(
        "DELETE FROM file_index_stat WHERE file_path LIKE ?1 ESCAPE '\\' OR file_path LIKE ?2 ESCAPE '\\'");
    if (!st) return fail("Purge stat failed: " + st.error());
    st->bind_text(1, pattern);
    st->bind_text(2, under);
    if (st->step() != SQLITE_DONE) return fail("Purge stat failed: " + c.db.errmsg());
  }
  SV_TRY(write_seal(c.db));
  return removed;
}

// Answers what a non-deleting upsert would find: true means that it would return Skipped for this
// hash.
TextResult<bool> check_skip_by_content_hash(EmbeddingStore& store, std::string_view file_path,
                                            std::string_view content_hash) {
  auto& c = store.connection();
  auto g = c.mu.lock();
  if (g.was_poisoned()) return fail(std::string(kMutexPoisoned));
  return same_hash(c.db, file_path, content_hash);
}

namespace {
// Expects the caller to hold the lock. The prefix in what lets each caller keep its own error
// wording.
TextResult<bool> stat_matches(Db& db, std::string_view file_path, int64_t size, int64_t mtime_ms, const char* what) {
  auto st = db.cached(kStatSkip);
  if (!st) return fail(what + st.error());
  st->bind_text(1, file_path);
  st->bind_int64(2, size);
  st->bind_int64(3, mtime_ms);
  int rc = st->step();
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return fail(what + db.errmsg());
}

// Replaces an earlier row for the same path. The caller must hold the lock, and the time must be
// in milliseconds like the one stat_matches compares.
Text insert_stat(Db& db, std::string_view file_path, int64_t size, int64_t mtime_ms, std::string_view hash,
                 const char* what) {
  auto st = db.cached(kStatInsert);
  if (!st) return fail(what + st.error());
  st->bind_text(1, file_path);
  st->bind_int64(2, size);
  st->bind_int64(3, mtime_ms);
  st->bind_text(4, hash);
  if (st->step() != SQLITE_DONE) return fail(what + db.errmsg());
  return {};
}
}  // namespace

TextResult<bool> check_skip_by_stat(EmbeddingStore& store, std::string_view file_path, int64_t file_size,
                                    int64_t file_mtime_ms) {
  auto& c = store.connection();
  auto g = c.mu.lock();
  if (g.was_poisoned()) return fail(std::string(kMutexPoisoned));
  return stat_matches(c.db, file_path, file_size, file_mtime_ms, "stat skip check failed: ");
}

Text record_file_index_stat(EmbeddingStore& store, std::string_view file_path, int64_t file_size, int64_t file_mtime_ms,
                            std::string_view content_hash) {
  auto& c = store.connection();
  auto g = c.mu.lock();
  if (g.was_poisoned()) return fail(std::string(kMutexPoisoned));
  return insert_stat(c.db, file_path, file_size, file_mtime_ms, content_hash, "record_stat failed: ");
}

Text record_file_index_stat_native(platform::Env& env, EmbeddingStore& store, const std::string& file_path,
                                   std::string_view content_hash) {
  auto meta = file_meta(env, file_path);
  // A file that can't be read is not an error here: nothing is recorded, and an earlier stat row
  // stays as it was.
  if (!meta) return {};
  auto& c = store.connection();
  auto g = c.mu.lock();
  if (g.was_poisoned()) return fail(std::string(kMutexPoisoned));
  return insert_stat(c.db, file_path, meta->size, meta->mtime_ms, content_hash, "record_stat_native failed: ");
}

// Afterwards a scan lists every readable file as needing work. The vectors stay, so the hash
// comparison can still skip files whose content is unchanged.
Text clear_file_index_stat(EmbeddingStore& store) {
  auto& c = store.connection();
  auto g = c.mu.lock();
  if (g.was_poisoned()) return fail(std::string(kMutexPoisoned));
  if (auto r = c.db.exec("DELETE FROM file_index_stat"); !r) return fail("clear_stat failed: " + r.error());
  return {};
}

// Each path ends up in exactly one group: of ten paths with two unreadable and five matching,
// missing is 2, stat_skipped is 5 and needs_work holds 3. Paths are compared as text and must be
// spelled as they were recorded. The lock is held throughout, so writers wait for the whole scan,
// and a database error discards the partial result.
TextResult<EmbeddingPlanScan> plan_scan_by_stat(platform::Env& env, EmbeddingStore& store,
                                                const std::vector<std::string>& file_paths) {
  auto& c = store.connection();
  auto g = c.mu.lock();
  if (g.was_poisoned()) return fail(std::string(kMutexPoisoned));
  EmbeddingPlanScan out;
  for (const auto& p : file_paths) {
    auto meta = file_meta(env, p);
    if (!meta) {
      ++out.missing;
      continue;
    }
    auto hit = stat_matches(c.db, p, meta->size, meta->mtime_ms, "scan query failed: ");
    if (!hit) return fail(std::move(hit).error());
    if (*hit) ++out.stat_skipped;
    else out.needs_work.push_back(p);
  }
  return out;
}

// Splits a path into views of the caller's string, which must outlive them. Empty parts and "."
// vanish while ".." stays: "/v//a/./b.md" gives "/", "v", "a", "b.md".
std::vector<std::string_view> path_components(std::string_view path, bool backslash_separates) {
  auto is_sep = [&](char c) { return c == '/' || (backslash_separates && c == '\\'); };
  std::vector<std::string_view> out;
  size_t i = 0;
  // The root is kept as a part of its own, so "/v" and "v" don't compare equal.
  if (!path.empty() && is_sep(path[0])) out.emplace_back("/");
  while (i < path.size()) {
    size_t j = i;
    while (j < path.size() && !is_sep(path[j])) ++j;
    std::string_view part = path.substr(i, j - i);
    if (!part.empty() && part != ".") out.push_back(part);
    i = j + 1;
  }
  return out;
}

Text check_write_inside_vault(const EmbeddingStore& store, std::string_view file_path) {
  // On this platform a backslash is a name character: "/v\x.md" is a file beside the Vault /v, not in it.
  auto file = path_components(file_path, false);
  // Comparing whole parts instead of characters keeps "/vault/a.md" out of a vault at "/v".
  auto root = path_components(store.vault_root(), false);
  // The size test must come first, since std::equal reads as many parts of the file path as the
  // root has. The root itself passes. Any ".." is refused, even one that would stay inside, such
  // as "/v/a/../b.md", because the check works on the text and does not resolve it.
  bool inside = file.size() >= root.size() && std::equal(root.begin(), root.end(), file.begin()) &&
                std::find(file.begin(), file.end(), std::string_view("..")) == file.end();
  if (inside) return {};
  return fail("STALE_EMBEDDING_WRITE_REJECTED: " + std::string(file_path) + " is outside the open vault " +
              display(store.vault_root()));
}

}  // namespace sv::embedding_local
