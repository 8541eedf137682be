// The crystal index store: one SQLite database ("index.db") per Vault holding the
// projection of crystal front matter (entries, domains, edges, stat cache, meta).
// A CrystalIndexStore owns its one connection and that connection's statement
// cache; both are reached only through lock(), which takes the store's own
// mutex (the inner lock, always taken under CrystalIndexState's). A poisoned
// store mutex is never taken over: every later call fails with
// "Mutex poisoned: ...". Entry keys are Vault-relative with "/" separators.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "crystal_index/records.hpp"
#include "platform/env.hpp"
#include "platform/mutex.hpp"
#include "platform/result.hpp"
#include "sqlite_util/db.hpp"
#include "sqlite_util/sqlite_util.hpp"

namespace sv::crystal_index {

using Text = Result<std::string, std::string>;
using Status = Result<void, std::string>;

inline constexpr std::string_view kLogicVersionKey = "crystal_index.logic_version";
inline constexpr std::string_view kLogicVersion = "v8_relative_path_keys";
inline constexpr std::string_view kSealKey = "crystal_index.integrity_seal_v1";
inline constexpr std::string_view kPoisonText = "poisoned lock: another task failed inside";

// ---- paths ---------------------------------------------------------------------

// The remainder of `path` below `root` when `path` lies under it (component-wise,
// "." components and repeated separators ignored, no ".." in the remainder).
std::optional<std::string> relative_under_root(std::string_view root, std::string_view path);
// Entry key: the remainder under `root`, else `path` unchanged.
std::string to_forward_slashes(std::string_view root, std::string_view path);
// Stored key back to a path: "" stays "", absolute keys unchanged, else joined under `root`.
std::string absolute_crystal_path(std::string_view root, std::string_view key);
// The last component less its last extension ("" when none or not valid UTF-8);
// a name whose only dot is its first character is kept whole.
std::string file_stem(std::string_view path);
using sqlite_util::is_sqlite_corruption_text;

// ---- statements ----------------------------------------------------------------

using sqlite_util::Db;
using sqlite_util::Stmt;

// ---- the store -----------------------------------------------------------------

class CrystalIndexStore;

// The connection while the store's mutex is held.
class Locked {
 public:
  Locked(platform::PoisonableMutex::Guard g, Db& c) : guard_(std::move(g)), conn_(&c) {}
  Db& conn() { return *conn_; }
  Db* operator->() { return conn_; }

 private:
  platform::PoisonableMutex::Guard guard_;
  Db* conn_;
};

// File size and modification time as recorded in the stat cache.
struct StatStamp {
  uint64_t size = 0;
  int64_t mtime_ns = 0;
};

class CrystalIndexStore {
 public:
  CrystalIndexStore(platform::Env& env, std::string vault_root, std::string db_path, Db conn)
      : env_(env), vault_root_(std::move(vault_root)), db_path_(std::move(db_path)), conn_(std::move(conn)) {}
  CrystalIndexStore(const CrystalIndexStore&) = delete;
  CrystalIndexStore& operator=(const CrystalIndexStore&) = delete;

  platform::Env& env() const { return env_; }
  const std::string& vault_root() const { return vault_root_; }
  const std::string& db_path() const { return db_path_; }
  // "Mutex poisoned: ..." when a holder ended abnormally.
  Result<Locked, std::string> lock();
  // For tests of abnormal endings.
  platform::PoisonableMutex& mutex() { return mu_; }

  std::string key_of(std::string_view path) const { return to_forward_slashes(vault_root_, path); }
  std::string absolute(std::string_view key) const { return absolute_crystal_path(vault_root_, key); }

 private:
  platform::Env& env_;
  std::string vault_root_;
  std::string db_path_;
  platform::PoisonableMutex mu_;
  Db conn_;
};

using StoreResult = Result<std::unique_ptr<CrystalIndexStore>, std::string>;

StoreResult open_crystal_index_db(platform::Env& env, const std::string& vault_root, const std::string& index_dir);
// One discard-and-retry when the first open fails with a corruption text.
StoreResult open_crystal_index_or_rebuild(platform::Env& env, const std::string& vault_root,
                                          const std::string& index_dir);

// `recall_front_matter`: recall_front_matter_json of the entry's front matter.
Status upsert_crystal_entry(CrystalIndexStore& store, const CrystalEntry& entry,
                            std::string_view recall_front_matter = "{}");
Status remove_crystal_file(CrystalIndexStore& store, std::string_view file_path);
Status clear_crystal_index(CrystalIndexStore& store);
// Records `stamp` (taken before the bytes that gave `marker` were read); a stamp
// before 1970 records nothing.
Status upsert_file_index_stat(CrystalIndexStore& store, std::string_view file_path, std::string_view marker,
                              const StatStamp& stamp);
Result<std::optional<CrystalEntry>, std::string> get_crystal_entry(CrystalIndexStore& store,
                                                                   std::string_view file_path);
Result<uint64_t, std::string> count_crystal_entries(CrystalIndexStore& store);
Result<bool, std::string> read_logic_version_state(CrystalIndexStore& store);
Result<std::optional<std::string>, std::string> read_integrity_seal(CrystalIndexStore& store);
Status write_integrity_seal(CrystalIndexStore& store, std::string_view seal);
Status write_logic_version(CrystalIndexStore& store);

// The 15 entry columns in the order of the base selection.
inline constexpr std::string_view kEntryColumns =
    "file_path, revision_marker, crystal_type, status, confidence, domain_json, connections_json, title, "
    "created_at, updated_at, lineage_source, original_file, origin_source, sarv_id, lineage_parents_json";
// Decodes a row of the 15 entry columns; the error is a description of the bad column.
Result<CrystalEntry, std::string> read_crystal_entry_row(const Stmt& row, std::string_view vault_root);
// A JSON array of strings, else an empty list.
std::vector<std::string> read_string_list_json(std::string_view text);
std::string write_string_list_json(const std::vector<std::string>& items);

}  // namespace sv::crystal_index
