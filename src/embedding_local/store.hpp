// The open per-Vault embedding store and every operation on it: opening and
// configuring "index.db" (schema, migrations, re-anchoring, integrity probe),
// health, vector writes by file, the stat cache, plan scans, the write guard,
// search and pairwise neighbours.
//
// Locking: an EmbeddingStore owns one SQLite connection and its vector cache
// behind the connection lock; every operation below takes that lock for its
// whole run and fails with kMutexPoisoned when an earlier holder failed inside.
// Callers hold the EmbeddingState lock around each call (state first, then
// connection). Operations never open, close or replace the store.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "embedding_local/args.hpp"
#include "embedding_local/records.hpp"
#include "embedding_local/vector_cache.hpp"
#include "platform/env.hpp"
#include "platform/mutex.hpp"
#include "platform/result.hpp"
#include "sqlite_util/db.hpp"

namespace sv::embedding_local {

using sqlite_util::Db;
using sqlite_util::Stmt;

using Text = Result<void, std::string>;
template <class T>
using TextResult = Result<T, std::string>;

inline constexpr std::string_view kMutexPoisoned = "Mutex poisoned: poisoned lock: another task failed inside";
inline constexpr std::string_view kSealKey = "embedding.integrity_seal_v1";

class EmbeddingStore {
 public:
  EmbeddingStore(std::string db_path, std::string vault_root, Db db);
  ~EmbeddingStore();
  EmbeddingStore(const EmbeddingStore&) = delete;
  EmbeddingStore& operator=(const EmbeddingStore&) = delete;

  const std::string& db_path() const { return db_path_; }
  // The vaultPath text exactly as given to the open.
  const std::string& vault_root() const { return vault_root_; }

  // The connection and its cache, for the operations of this module. Lock `mu`
  // before touching `db` or `cache`.
  struct Connection {
    platform::PoisonableMutex mu;
    Db db;
    VectorCache cache;
    bool use_cache = true;
  };
  Connection& connection() { return *conn_; }

  // Tests and benchmarks: the busy wait of later statements, and whether
  // searches use the in-memory cache (true) or stream rows from the database.
  void set_busy_timeout_ms(int ms);
  void set_use_cache(bool on);

 private:
  std::string db_path_;
  std::string vault_root_;
  std::unique_ptr<Connection> conn_;
};

// ---- opening -------------------------------------------------------------------

// Creates the folder with its parents, imports the legacy database when
// "index.db" is missing and the legacy one exists, then configures.
TextResult<std::unique_ptr<EmbeddingStore>> open_embedding_store(platform::Env& env, const std::string& vault_root,
                                                                  const std::string& embeddings_dir);
TextResult<std::unique_ptr<EmbeddingStore>> configure_embedding_db(platform::Env& env, const std::string& vault_root,
                                                                    const std::string& embeddings_dir, bool wal);
Text migrate_vector_records_v2(Db& db);
Text migrate_pdf_paged(Db& db);
Text embedding_integrity_probe(Db& db, std::string_view label);
// A connection is refused for import or open when its schema holds a trigger or
// a view, or when vector_records exists and is not a table. Error: the reason.
Text check_plain_schema(Db& db);
Text import_legacy_embedding_db(platform::Env& env, const std::string& legacy_path, const std::string& staging_path,
                                const std::string& target_path);
Text reanchor_foreign_vector_paths(platform::Env& env, Db& db, const std::string& vault_root);

TextResult<EmbeddingBootstrap> embedding_store_health(EmbeddingStore& store);
TextResult<std::optional<std::vector<float>>> get_first_chunk_vector(EmbeddingStore& store, std::string_view file_path);
TextResult<std::optional<std::string>> stored_content_hash(EmbeddingStore& store, std::string_view file_path);
bool extension_in_list(const std::vector<std::string>& extensions, std::string_view path);

// "Invalid BLOB length {}: must be multiple of 4 (f32 size)" for a bad length.
TextResult<std::vector<float>> decode_vector_blob(const void* data, size_t len);
std::string encode_vector_blob(const std::vector<float>& v);

// ---- writes and the stat cache ---------------------------------------------------

TextResult<EmbeddingOutcome> upsert_vector_record(EmbeddingStore& store, const VectorRecord& record, bool deleted);
TextResult<EmbeddingOutcome> upsert_chunked(EmbeddingStore& store, const ChunkedUpsertBase& base,
                                            const std::vector<ChunkVector>& chunks);
Text delete_file_vectors(EmbeddingStore& store, std::string_view file_path);
TextResult<uint64_t> purge_vectors_under(EmbeddingStore& store, std::string_view folder_path);
TextResult<bool> check_skip_by_content_hash(EmbeddingStore& store, std::string_view file_path,
                                            std::string_view content_hash);
TextResult<bool> check_skip_by_stat(EmbeddingStore& store, std::string_view file_path, int64_t file_size,
                                    int64_t file_mtime_ms);
Text record_file_index_stat(EmbeddingStore& store, std::string_view file_path, int64_t file_size, int64_t file_mtime_ms,
                            std::string_view content_hash);
Text record_file_index_stat_native(platform::Env& env, EmbeddingStore& store, const std::string& file_path,
                                   std::string_view content_hash);
Text clear_file_index_stat(EmbeddingStore& store);
TextResult<EmbeddingPlanScan> plan_scan_by_stat(platform::Env& env, EmbeddingStore& store,
                                                const std::vector<std::string>& file_paths);
// Refuses a path that does not lie, component by component, under the store's
// Vault root, or that has a ".." component.
Text check_write_inside_vault(const EmbeddingStore& store, std::string_view file_path);

// Path components: "/" separates, and "\" too when `backslash_separates` (keys
// written on other systems, re-anchored by the legacy import); empty and "."
// parts are dropped, a leading separator is kept as the component "/".
std::vector<std::string_view> path_components(std::string_view path, bool backslash_separates = true);

// ---- reading -------------------------------------------------------------------

TextResult<std::vector<EmbeddingSearchHit>> search_vectors(EmbeddingStore& store, const std::vector<float>& query,
                                                           uint64_t limit, const std::optional<std::string>& ns,
                                                           const std::optional<std::vector<ModalityQuota>>& quotas);
// Paths of a scoped search are taken in chunks of this many; ties between files
// keep the order of their chunks, then the rows' order.
inline constexpr size_t kScopedChunk = 400;

// The search of `quotas` over the files of `scope` only (recall's path scope):
// the rows of namespace `ns` ("master" when absent) whose file is in `scope`,
// for each quota those of its media type ranked by score (ties: chunk of the
// file in `scope`, then rowid), each file once, at most top_k. An empty query
// or scope finds nothing. Served from the vector cache like search_vectors.
TextResult<std::vector<EmbeddingSearchHit>> search_vectors_in_scope(EmbeddingStore& store,
                                                                    const std::vector<float>& query,
                                                                    const std::optional<std::string>& ns,
                                                                    const std::vector<ModalityQuota>& quotas,
                                                                    const std::vector<std::string>& scope);
TextResult<std::vector<EmbeddingPair>> pairwise_top(EmbeddingStore& store, const std::vector<std::string>& file_paths,
                                                    uint64_t top_k_per_item, float min_score);

}  // namespace sv::embedding_local
