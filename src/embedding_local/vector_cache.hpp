// The decoded in-memory copy of vector_records that warm searches scan. Rows are
// kept in rowid order (a row's position is its rank in that order) and grouped
// by namespace, media type and dimension into 16-row interleaved blocks for the
// kernels of kernels.hpp, with each row's squared norm computed once.
//
// Coherence: load() records PRAGMA data_version; a commit by any other
// connection changes it and the next search reloads. The store's own writes are
// applied as they commit (remove_file, append) or, when they cannot be applied
// exactly, drop the cache (invalidate). Owned by one EmbeddingStore and used
// only under its connection lock.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "embedding_local/records.hpp"
#include "platform/result.hpp"
#include "sqlite_util/db.hpp"

namespace sv::embedding_local {

using sqlite_util::Db;
using sqlite_util::Stmt;

class Interner {
 public:
  uint32_t intern(std::string_view s);
  // UINT32_MAX when never interned.
  uint32_t find(std::string_view s) const;
  const std::string& text(uint32_t id) const { return texts_[id]; }
  size_t size() const { return texts_.size(); }
  void clear() { texts_.clear(); ids_.clear(); }

 private:
  std::vector<std::string> texts_;
  std::unordered_map<std::string, uint32_t> ids_;
};

struct ChunkLocator {
  std::optional<int64_t> start_ms, end_ms, page, frame;
};

// One row as it will be cached; vector points at `dim` decoded floats.
struct RowInput {
  int64_t rowid = 0;
  std::string_view file_path, model_id, vault_namespace, media_type;
  const float* vector = nullptr;
  size_t dim = 0;
  int64_t bad_blob_len = -1;  // >= 0: the stored blob's length was not a multiple of 4
  ChunkLocator loc;
};

// A candidate of one pass: its score and its position in rowid order.
struct Candidate {
  float score;
  uint32_t pos;
};

// A candidate of a search restricted to some files: `rank` is its file's rank
// in the caller's list of those files.
struct RankedCandidate {
  float score;
  uint32_t pos;
  uint32_t rank;
};

class VectorCache {
 public:
  VectorCache();
  ~VectorCache();
  VectorCache(const VectorCache&) = delete;
  VectorCache& operator=(const VectorCache&) = delete;

  bool valid() const { return valid_; }
  void invalidate();

  // True when the cache holds what `db` holds now (valid and data_version unchanged).
  Result<bool, std::string> fresh(Db& db);
  // Reads every row in rowid order inside one read transaction. On failure the
  // cache stays invalid; the error is the candidate query's message.
  Result<void, std::string> load(Db& db);

  // Own writes, after their commit.
  void remove_file(std::string_view file_path);
  void append(const RowInput& row);

  // The first `limit` distinct files among the live rows of namespace `ns`
  // (and `media`, when given), in (score desc, position asc) order, scored
  // against q: each file with its best row. Fails with the "Invalid BLOB
  // length" text of the first such row in rowid order.
  Result<std::vector<EmbeddingSearchHit>, std::string> search(const std::vector<float>& q, std::string_view ns,
                                                              std::optional<std::string_view> media,
                                                              uint64_t limit) const;

  // Scores the live rows of namespace `ns` whose file is among `files` (each
  // with its rank; a file listed twice keeps its first rank) against q, in
  // (rank, position) order, with the same arithmetic as search(). Fails with the
  // stored length of the first such row, in that order, whose blob was not a
  // multiple of 4 bytes.
  Result<std::vector<RankedCandidate>, int64_t> score_files(
      const std::vector<float>& q, std::string_view ns,
      const std::vector<std::pair<std::string_view, uint32_t>>& files) const;
  // The row at `pos`: its file (an id shared by the file's rows), its media
  // type, and its hit with `score`.
  uint32_t file_of(uint32_t pos) const;
  const std::string& media_of(uint32_t pos) const;
  EmbeddingSearchHit hit(uint32_t pos, float score) const { return hit_of(Candidate{score, pos}); }

  size_t live_rows() const;

 private:
  struct Row;
  struct Group;
  struct Partition;
  uint32_t partition_of(uint32_t ns, uint32_t media);
  Group& group_of(uint32_t part, uint32_t dim);
  EmbeddingSearchHit hit_of(const Candidate& c) const;
  // The first `limit` distinct files in (score desc, position asc) order.
  std::vector<EmbeddingSearchHit> rank(std::vector<Candidate> cands, uint64_t limit) const;
  // Limits up to this one are answered from per-thread lists of best rows.
  static constexpr uint64_t kMergedLimit = 256;

  bool valid_ = false;
  int64_t data_version_ = 0;
  size_t dead_ = 0;
  std::vector<Row> rows_;
  std::vector<std::unique_ptr<Group>> groups_;
  std::vector<Partition> parts_;
  std::unordered_map<uint64_t, uint32_t> part_index_;
  std::vector<std::vector<uint32_t>> file_rows_;  // by file id: positions
  Interner files_, models_, namespaces_, media_;
};

}  // namespace sv::embedding_local
