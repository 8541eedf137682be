// SearchEngine: the open full-text index of one Vault, an SQLite database in the
// Vault's "search-index" folder. A documents table holds the stored fields, the
// file identity and the text as a zstd block; a contentless FTS5 table with the
// "cjk_bigram" tokenizer indexes filename, content, tags and title, and is ranked
// by the per-field BM25 function "sv_bm25". An engine is not thread-safe: its
// owner (SearchState's engine_slot, or the build worker before installation)
// serializes every call.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/env.hpp"
#include "platform/result.hpp"
#include "search/records.hpp"
#include "sqlite_util/db.hpp"

namespace sv::search {

struct SideCache;

// Files longer than this are indexed by their first 32 MiB (cut at a character).
inline constexpr uint64_t kMaxIndexedTextBytes = 32ull * 1024 * 1024;

// Step boundaries of a build or a reindex (Env::fault_point): the FTS5 rows of
// the transaction are written; the postings store is written; the transaction
// is committed.
inline constexpr std::string_view kFaultIndexRowsWritten = "search-index-rows-written";
inline constexpr std::string_view kFaultPostingsWritten = "search-postings-written";
inline constexpr std::string_view kFaultIndexCommitted = "search-index-committed";

// BM25 parameters and the per-field boosts of the query clauses.
inline constexpr double kBm25K1 = 1.2;
inline constexpr double kBm25B = 0.75;
inline constexpr double kTitleBoost = 3.0;
inline constexpr double kTagsBoost = 2.0;

class SearchEngine {
 public:
  ~SearchEngine();
  SearchEngine(const SearchEngine&) = delete;
  SearchEngine& operator=(const SearchEngine&) = delete;

  // The Vault path exactly as the build was given it.
  const std::string& vault_root() const { return vault_root_; }
  const std::string& index_dir() const { return index_dir_; }
  Result<uint64_t, std::string> document_count() const;

 private:
  SearchEngine() = default;
  friend struct EngineAccess;
  std::string vault_root_;
  std::string canonical_root_;  // realpath of the Vault root at build time
  std::string index_dir_;
  sqlite_util::Db db_;  // with the prepared query statements in its cache
  // Per-field document frequencies of the terms queried since the last write.
  std::unordered_map<std::string, std::array<int64_t, 4>> df_cache_;
  // Per-field token counts of the documents ranked since the last write, by rowid.
  std::unordered_map<int64_t, std::array<int, 4>> dl_cache_;
  // The postings store's state for the pruning query path.
  std::unique_ptr<SideCache> side_;
  // A query's read transaction is still open (see release_read_snapshot).
  bool read_held_ = false;
};

struct BuildOptions {
  // Reuse the previous index in the folder and re-read only changed files.
  bool reuse_previous = true;
  // Write the postings store (off: the index holds FTS5 alone and every query
  // scores all its matches, as a baseline for the benchmarks).
  bool postings = true;
  // Bytes of captured postings a build holds in memory; beyond them they move
  // to a temporary file until the build writes the store.
  size_t capture_memory = size_t{16} << 20;
  // Threads that prepare the documents beside the one writer (tags, title,
  // compression, the tokens cut once and handed to FTS5 as it inserts the
  // row); -1: PreparePool's default. 0: the writer does it all, and FTS5 cuts
  // the tokens itself.
  int prepare_threads = -1;
  // FTS5 shards of a fresh build, indexed on threads of their own and imported
  // as segments of the one table: -1 as many as default_fts_shards() once the
  // Vault holds kShardMinFiles indexable files or more; 0 or 1 the one writer;
  // more: that many for any fresh build. A build reusing its previous index
  // always has the one writer.
  int fts_shards = -1;
};

// What a build did, for logs, tests and benchmarks.
struct BuildReport {
  uint64_t collected = 0;  // indexable paths the walk found (unreadable ones included)
  uint64_t reused = 0;     // documents kept from the previous index unchanged
  uint64_t read = 0;       // text files read
  uint64_t removed = 0;    // previous documents dropped
  bool reused_index = false;
  size_t fts_shards = 0;  // FTS5 shards the build imported (0: the one writer)
  // What the build found of the postings store of a reused index: "new" (a
  // fresh index), "verified" (sampled, or wholly after an interrupted write),
  // "rebuilt" (it differed from FTS5), "migrated" (missing or of another
  // version), "dropped" (it could not be rebuilt: queries score every match).
  std::string postings = "new";
};

// Builds the index of `vault_path` in `index_dir` (see the failure texts in the
// implementation: "Failed to create index dir: {}", "Failed to create index: {}",
// "Failed to create writer: {}", "Failed to add document: {}", "Failed to commit: {}").
// REQUIRES: no other build works on `index_dir` meanwhile.
Result<std::unique_ptr<SearchEngine>, std::string> build_search_index(platform::Env& env, const std::string& vault_path,
                                                                     const std::string& index_dir,
                                                                     const BuildOptions& options = {},
                                                                     BuildReport* report = nullptr);

// Appends, depth first in listing order, the indexable regular files below
// `folder`, skipping links, "node_modules" and dot-named folders. Never fails.
void collect_indexable_files(platform::Env& env, const std::string& folder, std::vector<std::string>& paths);

// How a query is answered: from the postings store, pruning notes that cannot
// reach the top (falling back to full scoring when the store cannot be used), or
// by scoring every match through FTS5's rank function (the reference).
enum class QueryPath { Pruned, FullScoring };

// Best `limit` hits of the conjunction of the query's distinct tokens, best first.
// An empty list for a blank query, a query without tokens or a limit of 0.
Result<std::vector<SearchHit>, std::string> query_search_index(SearchEngine& engine, std::string_view query,
                                                               uint64_t limit, QueryPath path = QueryPath::Pruned);
// The same restricted to documents whose path equals one of `paths` (each also in
// its NFC and NFD forms).
Result<std::vector<SearchHit>, std::string> query_search_index_scoped(SearchEngine& engine, std::string_view query,
                                                                      uint64_t limit,
                                                                      const std::vector<std::string>& paths,
                                                                      QueryPath path = QueryPath::Pruned);

// A query that answered leaves its read transaction open, so the next one
// neither takes the index file's lock again nor looks for a hot journal: no
// other connection can commit a write meanwhile, and this engine's own writes
// (a reindex, a merge of the postings or of FTS5's segments) end it first. This
// ends it too; the engine's owner calls it once queries have paused, so that a
// writer outside the engine is not kept waiting. A no-op when none is open.
void release_read_snapshot(SearchEngine& engine);
bool holds_read_snapshot(SearchEngine& engine);

// The postings store's scores of a query, best first, beside the reference's:
// (rowid, double score) pairs, for the tests that hold the two paths equal.
// Error when the store cannot answer.
struct RankedRow {
  int64_t rowid = 0;
  double score = 0;
  bool operator==(const RankedRow&) const = default;
};
Result<std::vector<RankedRow>, std::string> ranked_rows(SearchEngine& engine, std::string_view query, uint64_t limit,
                                                        QueryPath path,
                                                        const std::vector<std::string>* scope = nullptr);

// Checks the postings store against FTS5 (`sample` terms, all when 0); true when
// they agree. merge_postings folds the tail and the removed notes into the lists.
Result<bool, std::string> verify_postings(SearchEngine& engine, size_t sample = 0);
Result<void, std::string> merge_postings(SearchEngine& engine);
// Whether queries are answered from the postings store.
bool postings_usable(const SearchEngine& engine);

// Replaces the documents of `file_path` (in its given, NFC and NFD forms) with the
// file's current document, in one transaction. A file that is missing, not
// indexable, unreadable, not UTF-8, a link, not regular, or whose canonical path
// lies outside the Vault only loses its documents.
Result<void, std::string> reindex_search_file(platform::Env& env, SearchEngine& engine, const std::string& file_path);

// One stored document, for comparing indexes.
struct StoredDocument {
  std::string path, filename, content, tags, title;
  bool operator==(const StoredDocument&) const = default;
};
// Every document ordered by path.
Result<std::vector<StoredDocument>, std::string> stored_documents(SearchEngine& engine);

}  // namespace sv::search
