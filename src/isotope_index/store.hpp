// The isotope change index: one SQLite database "index.db" per Vault under
// `<app data>/vaults/<vault id>/isotope-index`, holding size, modification time
// and SHA-256 of every registered file. The database is a cache: a corrupt one
// is deleted and rebuilt empty, once per open.
//
// Locking: an IsotopeIndexStore owns one connection behind its connection lock,
// held for one statement at a time; a poisoned connection lock fails the
// operation with kMutexPoisoned. Seed and scan hold IsotopeIndexState's lock for
// their whole run (state lock first, then connection lock). Opening is blocking
// work: call it from the blocking pool.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "isotope_index/records.hpp"
#include "platform/env.hpp"
#include "platform/mutex.hpp"
#include "platform/result.hpp"
#include "sqlite_util/db.hpp"

namespace sv {
struct IsotopeIndexState;
}

namespace sv::isotope_index {

template <class T>
using TextResult = Result<T, std::string>;

inline constexpr std::string_view kMutexPoisoned = "Mutex poisoned: poisoned lock: another task failed inside";
inline constexpr std::string_view kKeySchemaKey = "isotope_index.key_schema";
inline constexpr std::string_view kKeySchema = "rel_v2";
inline constexpr std::string_view kSealKey = "isotope_index.integrity_seal_v1";
inline constexpr std::string_view kDbName = "index.db";
inline constexpr std::string_view kNotOpenSeed = "Isotope index not opened \xE2\x80\x94 call isotope_index_open_vault first";
inline constexpr std::string_view kNotOpenScan = "Isotope index not opened";

class IsotopeIndexStore {
 public:
  IsotopeIndexStore(std::string db_path, std::string vault_root, sqlite_util::Db db);
  IsotopeIndexStore(const IsotopeIndexStore&) = delete;
  IsotopeIndexStore& operator=(const IsotopeIndexStore&) = delete;

  const std::string& db_path() const { return db_path_; }
  // The vaultPath exactly as given to the open; keys are relative to it.
  const std::string& vault_root() const { return vault_root_; }

  struct Connection {
    platform::PoisonableMutex mu;
    sqlite_util::Db db;  // guarded by mu, with its statement cache
  };
  Connection& connection() { return conn_; }

 private:
  std::string db_path_;
  std::string vault_root_;
  Connection conn_;
};

using StoreResult = TextResult<std::unique_ptr<IsotopeIndexStore>>;

// Creates `dir`, opens "index.db" in WAL mode with synchronous NORMAL, creates
// the schema, probes it and migrates rows of an older key form away.
StoreResult open_isotope_index(platform::Env& env, const std::string& vault_root, const std::string& dir);
// open_isotope_index; after a corruption text the database and its "-wal" and
// "-shm" files are deleted and the open runs once more.
StoreResult rebuild_isotope_index(platform::Env& env, const std::string& vault_root, const std::string& dir);
// The Vault's "isotope-index" folder, then rebuild_isotope_index.
StoreResult open_isotope_index_worker(platform::Env& env, const std::string& vault_path,
                                      const std::string& app_data_dir);

TextResult<IsotopeIndexOpenResult> isotope_open_result(IsotopeIndexStore& store);
TextResult<std::optional<std::string>> isotope_read_integrity_seal(IsotopeIndexStore& store);
Result<void, std::string> isotope_meta_put(IsotopeIndexStore& store, std::string_view value);
Result<void, std::string> isotope_record_seen(IsotopeIndexStore& store, std::string_view path, int64_t size,
                                              int64_t mtime_ms, std::string_view hash);

struct SeenRow {
  int64_t file_size = 0;
  int64_t file_mtime_ms = 0;
  std::string content_hash;
};
// The row of `key` (already a key, not a path), or none.
TextResult<std::optional<SeenRow>> isotope_get_row(IsotopeIndexStore& store, std::string_view key);

struct FileStamp {
  int64_t size = 0;
  int64_t mtime_ms = 0;
};
// Size and modification time (links followed); none when the metadata cannot be
// read or the time lies before 1970.
std::optional<FileStamp> stat_file(platform::Env& env, const std::string& path);
// SHA-256 of a regular file's content (links followed, never blocking on a FIFO
// or device), streamed; none when it cannot be read.
std::optional<std::string> sha256_file_hex(platform::Env& env, const std::string& path);

// RFC 3339 in UTC with "+00:00", fraction left out when zero, else 3, 6 or 9 digits.
std::string format_seal_time(int64_t unix_seconds, uint32_t nanos);
std::string seal_time_now();

// The command bodies' work, with IsotopeIndexState locked for the whole run.
TextResult<IsotopeSeedResult> isotope_seed(platform::Env& env, IsotopeIndexState& state,
                                           const std::vector<std::string>& file_paths);
TextResult<IsotopeScanResult> isotope_scan(platform::Env& env, IsotopeIndexState& state,
                                           const std::vector<std::string>& file_paths);
// Puts `store` in place (a poisoned lock is taken over with
// "[IsotopeIndexStore] Recovering from poisoned mutex"); the replaced store is
// closed after the lock is released.
void install_isotope_store(IsotopeIndexState& state, std::unique_ptr<IsotopeIndexStore> store);

}  // namespace sv::isotope_index
