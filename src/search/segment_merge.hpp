// Folding the full-text index's segments together after a build. A fresh build
// leaves FTS5 with a score of segments (one per hash flush, partly merged), or
// one per shard when it was built in shards, and every lookup of a term reads
// each of them; one segment makes the lookups of rare terms several times
// cheaper. The build does not wait for that: once its
// engine is installed, a SegmentMerger thread merges in small steps, each its
// own transaction on the engine's connection under `engine_slot`, and gives the
// slot back at once when a query, a reindex or a build wants it (the step
// under way is rolled back unless it is committing: an interrupted step, like
// a killed one, leaves the index as the last committed step left it). The
// thread then stays for the engine's life: each reindex leaves a small segment
// of its own (FTS5 merges a level only once it holds 16), so once writes have
// settled it merges those small ones together, leaving large segments alone,
// and between writes it ends the read transaction that queries leave open (see
// release_read_snapshot) once no query came for `quiet`.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/result.hpp"

namespace sv {
struct SearchState;
}

namespace sv::search {

class SearchEngine;

enum class MergeStep { Progressed, Done, Interrupted };

// One step of the merge of every segment into one: FTS5 writes about `pages`
// leaf pages of merged segments in one transaction. `start` gathers all
// segments into the one merge (the first step); later steps carry on the merge
// under way, so a segment added meanwhile by a write does not start it again.
// `yield` is asked while the step runs; when it answers true the step is rolled
// back (Interrupted). Done: there was nothing left to merge.
Result<MergeStep, std::string> merge_segments_step(SearchEngine& engine, int pages, bool start,
                                                   const std::function<bool()>& yield = {});
// One step of merging together the small segments that writes leave: FTS5
// merges the level holding the most segments (two or more) into the next, for
// at most `pages` leaf pages (fewer when its inputs are smaller), in one
// transaction. Segments of more than `max_input_pages` pages are never taken
// in: a step that would is rolled back (and tried once more with one page),
// and a level that holds one is not merged. Done: nothing of that kind left to
// merge. `yield` as above.
Result<MergeStep, std::string> tidy_segments_step(SearchEngine& engine, int pages, int max_input_pages,
                                                  const std::function<bool()>& yield = {});
// FTS5's structure record (rowid 10 of its data table) as far as the merges
// need it: per level, how many of its first segments a merge under way takes
// in, and each segment's id and leaf pages. None when the bytes are damaged.
struct FtsLevel {
  uint64_t merging = 0;
  struct Segment {
    uint64_t id = 0, first = 0, last = 0;  // leaf pages first..last
    uint64_t pages() const { return last >= first ? last - first + 1 : 0; }
    bool operator==(const Segment&) const = default;
  };
  std::vector<Segment> segments;
};
std::optional<std::vector<FtsLevel>> parse_fts_structure(std::string_view bytes);
// The number of FTS5 segments of the index.
Result<int, std::string> index_segment_count(SearchEngine& engine);
// The index's segments, by level: id and leaf pages.
struct SegmentInfo {
  int level = 0;
  uint64_t id = 0, pages = 0;
  bool operator==(const SegmentInfo&) const = default;
};
Result<std::vector<SegmentInfo>, std::string> index_segments(SearchEngine& engine);
// Whether the index still waits for its segments to be folded into one however
// few they are (a sharded build's), and the end of that wait once they were.
Result<bool, std::string> index_folds_segments(SearchEngine& engine);
Result<void, std::string> index_segments_folded(SearchEngine& engine);

struct MergeOptions {
  bool enabled = true;
  int pages = 256;        // leaf pages per step (FTS5 pages of about 4 KB)
  int min_segments = 8;   // fewer segments than this are left as they are
  // ... but a sharded build's imported segments are folded from this many
  // (until they have been, after a restart too).
  int min_segments_folded = 2;
  // After a user of the slot came by, the merge waits this long without one:
  // it runs while the person pauses, and a query that comes then waits at
  // most for one commit.
  std::chrono::milliseconds quiet{100};
  // Once the engine's writes have paused this long, the small segments they
  // left are merged together when the index holds `tidy_from` segments or more.
  std::chrono::milliseconds settle{1000};
  int tidy_from = 3;
  int tidy_max_pages = 256;  // larger segments are left to a fold
};

// What a merge did; `finished` once the merge after the installation has
// ended (the thread then goes on tidying after writes).
struct MergeFigures {
  bool finished = false;
  int segments_before = 0, segments_after = 0;
  bool folded = false;  // the segments of a sharded build, folded
  int steps = 0, interrupted = 0;
  double ms = 0;       // from the start of the thread to its end
  double busy_ms = 0;  // spent inside steps, holding the slot
  std::string error;   // a step's failure, which ends the merge
};

// The merges of small segments after writes, so far.
struct TidyFigures {
  int rounds = 0;        // times writes settled and the index held tidy_from segments or more
  int steps = 0, interrupted = 0;
  int segments_after = 0;  // after the last round
  std::string error;       // a step's failure, which ends the tidying
};

// The merge of `engine`, installed in `state`. Made by install_search_engine;
// stopped (the thread joined) before the engine leaves the slot.
class SegmentMerger {
 public:
  SegmentMerger(SearchState& state, const SearchEngine* engine, const MergeOptions& options);
  ~SegmentMerger();
  SegmentMerger(const SegmentMerger&) = delete;
  SegmentMerger& operator=(const SegmentMerger&) = delete;

  // Ends the thread; a step under way is rolled back.
  void stop();
  // Waits up to `timeout` for the merge to end; answers its figures so far.
  MergeFigures wait(std::chrono::milliseconds timeout);
  TidyFigures tidied();

 private:
  void run();
  void merge(MergeFigures& f);
  // Waits for writes after `seen` (SearchState::write_signal) to settle, then
  // merges their small segments together; again after the next, until stopped.
  void tidy_after_writes(uint64_t seen);
  // Waits for a write after `seen`, meanwhile ending a read a query left open
  // once no user came for `quiet`; false when stopped or the engine left the slot.
  bool wait_for_write(uint64_t seen);
  // Steps until `step` answers Done, giving the slot to its users; false when
  // the engine left the slot or the merger was stopped.
  template <class Step>
  bool run_steps(Step&& step, int& steps, int& interrupted, double& busy_ms, std::string& error, bool& done);
  bool sleep_for(std::chrono::milliseconds d);  // false when stopped meanwhile

  SearchState& state_;
  const SearchEngine* engine_;
  MergeOptions options_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  MergeFigures figures_;  // guarded by mu_
  TidyFigures tidied_;    // guarded by mu_
  std::thread thread_;
};

}  // namespace sv::search
