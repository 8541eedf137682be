// The FTS5 half of a large fresh build, done in shards: K threads each index
// every K-th document (by rowid) into an FTS5 table of the same definition in
// a database of its own, "shard-<k>.db" in the index folder, and optimize it to
// one segment. The build's writer then imports the K segments into the index's
// own FTS5 table inside its transaction: their pages and term rows under new
// segment ids, the per-row sizes, the summed averages, and one structure record
// that lists the K segments. FTS5 offers no such import, so it writes FTS5's
// own records of the format SQLite 3.40 writes (structure without origins);
// a shard whose records are of any other form is refused, and the build then
// starts again with the one writer. The shard files are removed before the
// build commits; a build cut short leaves them in a folder the next build
// clears. Only the build's thread calls a ShardedFts.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/env.hpp"
#include "platform/result.hpp"
#include "sqlite_util/db.hpp"

namespace sv::search {

struct Document;

// Fewer indexable files than this are built by the one writer.
inline constexpr uint64_t kShardMinFiles = 2000;

// The shards a fresh build of a large Vault uses on this machine (1: none).
// Depends on the cores only, never on the build's other options.
size_t default_fts_shards();

// Whether this SQLite's FTS5 writes the records the import reads.
bool fts_shards_supported();

class ShardedFts {
 public:
  ~ShardedFts();
  ShardedFts(const ShardedFts&) = delete;
  ShardedFts& operator=(const ShardedFts&) = delete;

  // Creates `k` shard databases in `index_dir` and starts their threads.
  // Error: SQLite's text.
  static Result<std::unique_ptr<ShardedFts>, std::string> start(platform::Env& env, const std::string& index_dir,
                                                                size_t k);

  // Hands the FTS5 row of one document (its fields copied) to its shard;
  // waits while that shard's queue is full. Error: the first shard's failure.
  Result<void, std::string> add(int64_t rowid, const Document& d);
  // Ends the shards: every row inserted, each shard optimized and committed.
  Result<void, std::string> finish();
  // After finish(): imports every shard's segment into the FTS5 table "fts" of
  // `db`, which must be empty and never read through FTS5 on that connection
  // (FTS5 keeps the structure it read). Runs inside the caller's transaction.
  // `refused` names the record found not of the known form (the transaction
  // must then be rolled back); other errors are SQLite's text.
  Result<void, std::string> import_into(sqlite_util::Db& db, std::string& refused);
  // Closes the shards and removes their files.
  Result<void, std::string> remove_files();

  size_t shards() const { return shards_.size(); }
  const std::string& shard_path(size_t k) const;

 private:
  struct Row {
    int64_t rowid;
    std::string filename, content, tags, title;
  };
  struct Shard {
    std::string path;
    sqlite_util::Db db;
    std::mutex m;
    std::condition_variable wake, room;
    std::deque<Row> queue;
    size_t queued_bytes = 0;
    bool closing = false;
    bool abandoned = false;  // stopped before finish(): nothing more is written
    std::string error;       // under m
    std::thread thread;
  };
  explicit ShardedFts(platform::Env& env) : env_(env) {}
  void run(Shard& s);
  void stop();

  platform::Env& env_;
  std::vector<std::unique_ptr<Shard>> shards_;
  bool finished_ = false;
};

}  // namespace sv::search
