/*
 * Keeps a SQLite record of file sizes, modification times and content hashes, and uses it to tell
 * which files in a list have changed. Opening passes through a rebuild step that retries after
 * corruption, and the finished store can then be installed in the shared state. Seeding records a
 * whole list; scanning compares metadata first and hashes a file when that differs or no row
 * exists. Both hold the state lock for the run, take the connection lock inside the store
 * functions, and end by writing the current time as the seal.
 */
#include "isotope_index/store.hpp"

#include <time.h>

#include <chrono>
#include <cstdio>

#include "facet_foundation/vault_identity.hpp"
#include "isotope_index/isotope_index_state.hpp"
#include "isotope_index/paths.hpp"
#include "platform/fs.hpp"
#include "platform/log.hpp"
#include "platform/sha256.hpp"

namespace sv::isotope_index {

namespace {

using Status = Result<void, std::string>;
using sqlite_util::Db;

// Runs a statement with text parameters to completion, discarding rows.
Status run(Db& db, std::string_view sql, std::initializer_list<std::string_view> params) {
  auto st = db.prepare(sql);
  if (!st) return fail(std::move(st).error());
  // SQLite numbers parameters from 1, so the first element of `params` fills ?1.
  int i = 1;
  for (auto p : params) {
    if (st->bind_text(i++, p) != SQLITE_OK) return fail(db.errmsg());
  }
  int rc;
  while ((rc = st->step()) == SQLITE_ROW) {
  }
  if (rc != SQLITE_DONE) return fail(db.errmsg());
  return {};
}

// Also serves as the probe in open_isotope_index. COUNT(*) yields one row even for an empty table,
// so any other step result is an error.
TextResult<int64_t> count_rows(Db& db) {
  auto st = db.prepare("SELECT COUNT(*) FROM isotope_seen");
  if (!st) return fail(std::move(st).error());
  if (st->step() != SQLITE_ROW) return fail(db.errmsg());
  return st->int64(0);
}

// Keeps two kinds of absence apart: a failed result means the database could not be read, while a
// successful result holding no string means the key has no row.
TextResult<std::optional<std::string>> meta_get(Db& db, std::string_view key) {
  auto st = db.prepare("SELECT value FROM meta WHERE key = ?1");
  if (!st) return fail(std::move(st).error());
  if (st->bind_text(1, key) != SQLITE_OK) return fail(db.errmsg());
  int rc = st->step();
  if (rc == SQLITE_DONE) return std::optional<std::string>();
  if (rc != SQLITE_ROW) return fail(db.errmsg());
  return std::optional<std::string>(st->text(0));
}

// Runs on each open, so both statements must leave existing tables alone. The primary keys are
// what make the INSERT OR REPLACE statements below overwrite a row instead of adding a second one.
constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS isotope_seen ("
    " file_path TEXT PRIMARY KEY NOT NULL,"
    " file_size INTEGER NOT NULL,"
    " file_mtime_ms INTEGER NOT NULL,"
    " content_hash TEXT NOT NULL);"
    "CREATE TABLE IF NOT EXISTS meta ("
    " key TEXT PRIMARY KEY NOT NULL,"
    " value TEXT NOT NULL);";

}  // namespace

IsotopeIndexStore::IsotopeIndexStore(std::string db_path, std::string vault_root, Db db)
    : db_path_(std::move(db_path)), vault_root_(std::move(vault_root)) {
  conn_.db = std::move(db);
}

StoreResult open_isotope_index(platform::Env& env, const std::string& vault_root, const std::string& dir) {
  if (auto r = platform::mkdirs(env, dir); !r) return fail("Failed to mkdir " + dir + ": " + r.error().message());
  std::string db_path = platform::join_path(dir, kDbName);
  auto opened = Db::open(env, db_path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  if (!opened) return fail("Failed to open SQLite at " + db_path + ": " + opened.error());
  Db db = std::move(opened).value();
  // Set before the first statement, so that the switch to WAL and the schema creation also wait up
  // to 5000 ms for a lock held by another connection.
  db.busy_timeout(5000);

  if (auto r = db.exec("PRAGMA journal_mode=WAL"); !r) return fail("Failed to set WAL mode: " + r.error());
  if (auto r = db.exec("PRAGMA synchronous=NORMAL"); !r) return fail("Failed to set synchronous mode: " + r.error());
  if (auto r = db.exec(kSchema); !r) return fail("Failed to create schema: " + r.error());
  if (auto r = count_rows(db); !r) return fail("integrity probe failed: " + r.error());
  auto marker = meta_get(db, kKeySchemaKey);
  if (!marker) return fail("read key_schema failed: " + marker.error());
  // A new database has no marker, which compares unequal too, so it takes the same path: the
  // deletes find nothing and the stamp is written. The stamp comes last on purpose. If a delete
  // fails, the old marker remains and the next open repeats the wipe.
  if (*marker != std::optional<std::string>(std::string(kKeySchema))) {
    if (auto r = run(db, "DELETE FROM isotope_seen", {}); !r) return fail("key-schema migration wipe failed: " + r.error());
    // The seal goes with the rows, since it would otherwise date a baseline that has just been
    // emptied.
    if (auto r = run(db, "DELETE FROM meta WHERE key = ?1", {kSealKey}); !r) {
      return fail("key-schema migration seal wipe failed: " + r.error());
    }
    if (auto r = run(db, "INSERT OR REPLACE INTO meta (key, value) VALUES (?1, ?2)", {kKeySchemaKey, kKeySchema}); !r) {
      return fail("key-schema migration stamp failed: " + r.error());
    }
  }
  return std::make_unique<IsotopeIndexStore>(std::move(db_path), vault_root, std::move(db));
}

StoreResult rebuild_isotope_index(platform::Env& env, const std::string& vault_root, const std::string& dir) {
  auto first = open_isotope_index(env, vault_root, dir);
  // Errors that do not read as corruption, such as a directory that cannot be made, are returned
  // as they are and the database stays on disk. The failed open has already dropped its own
  // connection by the time the files are discarded.
  if (first || !is_sqlite_corruption_text(first.error())) return first;
  sqlite_util::discard_sqlite_database(env, platform::join_path(dir, kDbName));
  platform::log_line("IsotopeIndex", "corrupted db discarded, rebuilding baseline (free): " + first.error());
  return open_isotope_index(env, vault_root, dir);
}

StoreResult open_isotope_index_worker(platform::Env& env, const std::string& vault_path,
                                      const std::string& app_data_dir) {
  auto dir = local_index_dir(env, vault_path, app_data_dir, LocalIndexKind::IsotopeIndex);
  if (!dir) return fail(std::move(dir).error());
  return rebuild_isotope_index(env, vault_path, *dir);
}

TextResult<IsotopeIndexOpenResult> isotope_open_result(IsotopeIndexStore& store) {
  IsotopeIndexOpenResult out;
  out.db_path = store.db_path();
  {
    // The inner block ends the connection lock before isotope_read_integrity_seal is called,
    // because that function takes the same lock itself. The count and the seal are therefore two
    // separate reads, not one snapshot.
    auto& c = store.connection();
    auto g = c.mu.lock();
    if (g.was_poisoned()) return fail(std::string(kMutexPoisoned));
    auto n = count_rows(c.db);
    if (!n) return fail("count failed: " + n.error());
    out.count = static_cast<uint64_t>(*n);
  }
  auto seal = isotope_read_integrity_seal(store);
  if (!seal) return fail(std::move(seal).error());
  out.integrity_seal = std::move(seal).value();
  return out;
}

TextResult<std::optional<std::string>> isotope_read_integrity_seal(IsotopeIndexStore& store) {
  auto& c = store.connection();
  auto g = c.mu.lock();
  if (g.was_poisoned()) return fail(std::string(kMutexPoisoned));
  auto v = meta_get(c.db, kSealKey);
  if (!v) return fail("read_integrity_seal failed: " + v.error());
  return v;
}

// The key is fixed to kSealKey, so this writes the integrity seal and no other entry of the meta
// table.
Result<void, std::string> isotope_meta_put(IsotopeIndexStore& store, std::string_view value) {
  auto& c = store.connection();
  auto g = c.mu.lock();
  if (g.was_poisoned()) return fail(std::string(kMutexPoisoned));
  if (auto r = run(c.db, "INSERT OR REPLACE INTO meta (key, value) VALUES (?1, ?2)", {kSealKey, value}); !r) {
    return fail("write_integrity_seal failed: " + r.error());
  }
  return {};
}

Result<void, std::string> isotope_record_seen(IsotopeIndexStore& store, std::string_view path, int64_t size,
                                              int64_t mtime_ms, std::string_view hash) {
  // Rows are stored under this converted key, not under `path`. A lookup must convert the path the
  // same way, as isotope_scan does before calling isotope_get_row.
  std::string key = to_forward_slashes(store.vault_root(), path);
  auto& c = store.connection();
  auto g = c.mu.lock();
  if (g.was_poisoned()) return fail(std::string(kMutexPoisoned));
  // The cached statement belongs to the connection, so it is fetched, bound and stepped while the
  // connection lock is held.
  auto st = c.db.cached(
      "INSERT OR REPLACE INTO isotope_seen (file_path, file_size, file_mtime_ms, content_hash) "
      "VALUES (?1, ?2, ?3, ?4)");
  if (!st) return fail("record failed: " + st.error());
  // The chain stops at the first failure, so the statement is stepped only after all four
  // parameters are bound.
  if (st->bind_text(1, key) != SQLITE_OK || st->bind_int64(2, size) != SQLITE_OK ||
      st->bind_int64(3, mtime_ms) != SQLITE_OK || st->bind_text(4, hash) != SQLITE_OK || st->step() != SQLITE_DONE) {
    return fail("record failed: " + c.db.errmsg());
  }
  return {};
}

TextResult<std::optional<SeenRow>> isotope_get_row(IsotopeIndexStore& store, std::string_view key) {
  auto& c = store.connection();
  auto g = c.mu.lock();
  if (g.was_poisoned()) return fail(std::string(kMutexPoisoned));
  auto st = c.db.cached("SELECT file_size, file_mtime_ms, content_hash FROM isotope_seen WHERE file_path = ?1");
  if (!st) return fail("get_row failed: " + st.error());
  if (st->bind_text(1, key) != SQLITE_OK) return fail("get_row failed: " + c.db.errmsg());
  int rc = st->step();
  // No row is a normal answer, meaning the file was never recorded; isotope_scan treats such a
  // file as changed.
  if (rc == SQLITE_DONE) return std::optional<SeenRow>();
  if (rc != SQLITE_ROW) return fail("get_row failed: " + c.db.errmsg());
  SeenRow row;
  row.file_size = st->int64(0);
  row.file_mtime_ms = st->int64(1);
  row.content_hash = st->text(2);
  return std::optional<SeenRow>(std::move(row));
}

std::optional<FileStamp> stat_file(platform::Env& env, const std::string& path) {
  auto st = env.stat(platform::kCwd, path, /*follow=*/true);
  if (!st || st->mtime_ns < 0) return std::nullopt;
  // Whole milliseconds are kept and the rest is cut off: 1999999 ns becomes 1 ms. Seed and scan
  // both take their stamps here, so stored and fresh values are rounded alike and can be compared
  // for equality.
  return FileStamp{static_cast<int64_t>(st->size), st->mtime_ns / 1000000};
}

std::optional<std::string> sha256_file_hex(platform::Env& env, const std::string& path) {
  platform::OpenFlags flags;
  flags.nofollow = false;
  flags.nonblock = true;  // a FIFO or device never blocks the open; it is refused below
  auto fd = env.open(platform::kCwd, path, flags);
  if (!fd) return std::nullopt;
  // The type is read from the open descriptor, not from the path, so the check applies to the very
  // file that is hashed even if the path is replaced meanwhile.
  auto st = env.fstat(fd->get());
  if (!st || st->type != platform::FileType::Regular) return std::nullopt;
  platform::Sha256 h;
  constexpr size_t kChunk = 256 * 1024;
  std::unique_ptr<char[]> buf(new char[kChunk]);
  for (;;) {
    auto n = env.read(fd->get(), buf.get(), kChunk);
    if (!n) return std::nullopt;
    // Zero bytes mean the end of the file. An empty file therefore still gets a hash, that of
    // empty input, and is not counted as unreadable.
    if (*n == 0) break;
    h.update(buf.get(), *n);
  }
  return h.hex();
}

std::string format_seal_time(int64_t unix_seconds, uint32_t nanos) {
  time_t t = static_cast<time_t>(unix_seconds);
  struct tm tm {};
  gmtime_r(&t, &tm);
  char head[64];
  // struct tm counts years from 1900 and months from 0, hence the two additions.
  std::snprintf(head, sizeof head, "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string out = head;
  if (nanos != 0) {
    char frac[16];
    // The shortest of the three widths that loses nothing is chosen: 250000000 gives ".250",
    // 250000 gives ".000250" and 1500 gives ".000001500".
    if (nanos % 1000000 == 0) std::snprintf(frac, sizeof frac, ".%03u", nanos / 1000000);
    else if (nanos % 1000 == 0) std::snprintf(frac, sizeof frac, ".%06u", nanos / 1000);
    else std::snprintf(frac, sizeof frac, ".%09u", nanos);
    out += frac;
  }
  return out + "+00:00";
}

std::string seal_time_now() {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
                .count();
  // Splits one nanosecond count into seconds and remainder: 1500000000 becomes 1 and 500000000,
  // printed as "1970-01-01T00:00:01.500+00:00".
  return format_seal_time(ns / 1000000000, static_cast<uint32_t>(ns % 1000000000));
}

namespace {

// Locks the state, taking a poisoned lock over silently.
struct StateLock {
  // The lock lasts as long as the StateLock object, so callers must give it a name. Clearing the
  // poison while holding the lock lets later callers proceed as usual, unlike the connection lock,
  // whose poison is reported as an error.
  explicit StateLock(IsotopeIndexState& s) : g(s.mu.lock()) {
    if (g.was_poisoned()) s.mu.clear_poison();
  }
  platform::PoisonableMutex::Guard g;
};

}  // namespace

TextResult<IsotopeSeedResult> isotope_seed(platform::Env& env, IsotopeIndexState& state,
                                           const std::vector<std::string>& file_paths) {
  StateLock lock(state);
  if (!state.store) return fail(std::string(kNotOpenSeed));
  IsotopeIndexStore& store = *state.store;
  IsotopeSeedResult out;
  out.total = file_paths.size();
  for (const auto& path : file_paths) {
    // The stamp is taken before the content is read. If the file is modified in between, the older
    // stamp is stored and the next scan sees a difference and hashes again.
    auto stamp = stat_file(env, path);
    std::optional<std::string> hash;
    if (stamp) hash = sha256_file_hex(env, path);
    // Covers both a failed stat and a failed read. Such a file leaves any earlier row untouched,
    // and skipped plus seeded add up to total on success.
    if (!hash) {
      ++out.skipped;
      continue;
    }
    SV_TRY(isotope_record_seen(store, path, stamp->size, stamp->mtime_ms, *hash));
    ++out.seeded;
  }
  SV_TRY(isotope_meta_put(store, seal_time_now()));
  return out;
}

TextResult<IsotopeScanResult> isotope_scan(platform::Env& env, IsotopeIndexState& state,
                                           const std::vector<std::string>& file_paths) {
  StateLock lock(state);
  if (!state.store) return fail(std::string(kNotOpenScan));
  IsotopeIndexStore& store = *state.store;
  IsotopeScanResult out;
  for (const auto& path : file_paths) {
    auto stamp = stat_file(env, path);
    if (!stamp) {
      ++out.missing;
      continue;
    }
    auto row = isotope_get_row(store, to_forward_slashes(store.vault_root(), path));
    if (!row) return fail(std::move(row).error());
    // With size and time both equal the content is not read at all. A path listed twice usually
    // ends here the second time, because the first pass has just stored its stamp.
    if (*row && (*row)->file_size == stamp->size && (*row)->file_mtime_ms == stamp->mtime_ms) {
      ++out.stat_skipped;
      continue;
    }
    auto hash = sha256_file_hex(env, path);
    if (!hash) {
      ++out.missing;
      continue;
    }
    // The row is stored even if the hash turns out equal, so that a file that was merely touched
    // gets its new stamp and is skipped by metadata in the next scan.
    SV_TRY(isotope_record_seen(store, path, stamp->size, stamp->mtime_ms, *hash));
    // `row` still holds what was read before the update above, so this compares the old content
    // with the new. A file without a row counts as changed.
    if (!*row || (*row)->content_hash != *hash) out.changed.push_back(path);
    else ++out.hash_skipped;
  }
  SV_TRY(isotope_meta_put(store, seal_time_now()));
  return out;
}

void install_isotope_store(IsotopeIndexState& state, std::unique_ptr<IsotopeIndexStore> store) {
  // Declared before the guard because locals are destroyed in reverse order: the guard unlocks
  // first, then the previous store is closed.
  std::unique_ptr<IsotopeIndexStore> old;
  auto g = state.mu.lock();
  if (g.was_poisoned()) {
    platform::log_line("IsotopeIndexStore", "Recovering from poisoned mutex");
    state.mu.clear_poison();
  }
  old = std::move(state.store);
  state.store = std::move(store);
}

}  // namespace sv::isotope_index
