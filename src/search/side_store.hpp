// The postings store beside FTS5 inside index.db, written in the same transaction
// as the FTS5 rows it mirrors. It holds the terms found in more than kShortList
// notes when a build last looked (the rest are few enough to be read from FTS5
// whole and scored in full):
//   post_df(term, n, d0..d3)      notes holding the term, and per field
//   post_lists(term, data)        the postings as merged (see postings_format)
//   post_log(seq, rowid, added, body) notes written (added 1) or removed (0)
//                                 since the last merge, with their stored terms:
//                                 appended, so a reindex dirties few pages
//   post_dead(rowid)              notes removed since the last merge: their
//                                 postings in post_lists no longer count, even
//                                 when SQLite hands the rowid to a new note
// A merge folds the log (the "tail", scored in full) and the dead notes back into
// post_lists. The store can be checked against FTS5 (fts5vocab) and rebuilt from it. SideWriter lives for
// one transaction on one connection; SideCache belongs to one engine and its
// owner's serialization.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <functional>
#include <random>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/result.hpp"
#include "search/postings_format.hpp"
#include "search/token_capture.hpp"
#include "sqlite_util/db.hpp"

namespace sv::search {

inline constexpr const char* kPostingsFormat = "sv-postings-1";
// A reindex folds the tail in once this many notes were written or removed since the last merge.
inline constexpr int64_t kMergeAfterNotes = 512;

// Creates the store's tables when missing. Error: SQLite's text.
Result<void, std::string> create_side_tables(sqlite_util::Db& db);

// The log replayed: postings written since the merge and still live, and the
// frequency changes, per term.
struct LogState {
  int64_t seq = 0;  // the last row replayed
  TermMap<std::vector<Posting>> tail;
  TermMap<std::array<int64_t, 5>> delta;
  void clear() {
    seq = 0;
    tail.clear();
    delta.clear();
  }
};
// Replays the rows after `state.seq`. Error: SQLite's text or a damaged row.
Result<void, std::string> replay_log(sqlite_util::Db& db, LogState& state);

// Per-row field lengths of FTS5 (its docsize records), by rowid.
class SizeTable {
 public:
  Result<void, std::string> load_all(sqlite_util::Db& db);
  Result<void, std::string> reload(sqlite_util::Db& db, const std::vector<int64_t>& rowids);
  const std::array<int, 4>* find(int64_t rowid) const {
    if (rowid < 0 || static_cast<uint64_t>(rowid) >= rows_.size() || !present_[static_cast<size_t>(rowid)])
      return nullptr;
    return &rows_[static_cast<size_t>(rowid)];
  }
  // Mean of each field over the rows held.
  std::array<double, 4> averages() const;

 private:
  void put(int64_t rowid, const std::array<int, 4>& s);
  void drop(int64_t rowid);
  std::vector<std::array<int, 4>> rows_;
  std::vector<bool> present_;
  std::array<int64_t, 4> totals_{0, 0, 0, 0};
  int64_t count_ = 0;
};

// The terms whose postings the store holds.
using TermSet = std::unordered_set<std::string, TermHash, std::equal_to<>>;
Result<TermSet, std::string> load_stored_terms(sqlite_util::Db& db);

class SideWriter {
 public:
  // `stored`: the terms the store holds now. With `promote` (builds), terms that
  // reach more than kShortList notes join the store when the writer finishes.
  // A build's writer takes the notes' terms in on a thread of its own, beside
  // the FTS5 inserts of the caller's thread.
  // Captured postings beyond `memory` bytes move to a temporary file.
  SideWriter(sqlite_util::Db& db, const TermSet& stored, bool promote, size_t memory = SIZE_MAX);
  ~SideWriter();
  SideWriter(const SideWriter&) = delete;
  SideWriter& operator=(const SideWriter&) = delete;
  // `terms` deferred when pipelined(): they are settled on the writer's thread.
  void added(int64_t rowid, DocTerms& terms);
  // `terms` counted already (not deferred); it may come back holding another
  // note's table, to be cleared before reuse.
  void added_counted(int64_t rowid, DocTerms& terms);
  void removed(int64_t rowid, DocTerms& terms);
  bool pipelined() const { return pipe_ != nullptr; }
  // Writes the buffered changes inside the open transaction; with `merge` (or
  // once the tail has grown past kMergeAfterNotes) folds tail and dead notes
  // into the lists.
  Result<void, std::string> finish(bool merge);
  bool merged() const { return merged_; }
  // After a merge: FTS5's per-row field lengths as the transaction left them.
  SizeTable take_sizes() { return std::move(sizes_); }
  const std::vector<int64_t>& touched() const { return touched_; }

 private:
  // A term not yet stored, captured from note `first` on. Its postings (encoded
  // as put_posting, rowids rising) fill a chain of pool chunks.
  struct alignas(64) Acc {
    size_t hash = 0;
    int64_t first = 0, last = 0;
    uint32_t n = 0;
    uint32_t head = 0, tail = 0;  // chunk numbers
    uint32_t term_size = 0;
    uint32_t spilled = 0;          // its first segment in the spill file + 1, or 0
    uint8_t fill = 0;              // bytes used in the tail chunk
    // The term itself when short (most are), so that one cache line answers a
    // probe; else its place in terms_.
    static constexpr size_t kInline = 15;
    union {
      char bytes[kInline];
      uint32_t at;
    } term{};
  };
  static_assert(sizeof(Acc) == 64);
  struct Pipe;
  void take_added(int64_t rowid, const DocTerms& terms);
  void take_removed(int64_t rowid, const DocTerms& terms);
  // Waits until the thread has taken in every note handed over.
  void drain();
  std::unique_ptr<Pipe> pipe_;
  Result<void, std::string> merge_lists();
  Result<void, std::string> promote_candidates(const SizeTable& sizes, const std::array<double, 4>& avg);
  sqlite_util::Db& db_;
  const TermSet& stored_;
  bool promote_;
  // The terms met, in a flat table probed by their hash.
  Acc* find_acc(std::string_view term, size_t hash);
  Acc& add_acc(std::string_view term, size_t hash);
  std::string_view term_of(const Acc& a) const {
    return a.term_size <= Acc::kInline ? std::string_view(a.term.bytes, a.term_size)
                                       : std::string_view(terms_).substr(a.term.at, a.term_size);
  }
  void append(Acc& a, const char* bytes, size_t size);
  // Every byte captured for `a`, the spilled ones first; false when the spill file fails.
  bool gather(const Acc& a, std::string& out);
  uint32_t new_chunk();
  // Moves every term's captured bytes to the spill file and empties the pool.
  void spill();
  static constexpr uint32_t kNoChunk = UINT32_MAX;
  struct Segment {
    uint64_t at = 0;
    uint32_t size = 0;
    uint32_t next = 0;  // the term's next segment + 1, or 0
  };
  std::vector<Segment> segments_;
  std::vector<uint32_t> last_segment_;  // per term, its last segment + 1
  std::FILE* spill_ = nullptr;
  uint64_t spill_size_ = 0;
  bool spill_failed_ = false;
  size_t memory_;
  char* chunk(uint32_t i) { return slabs_[i / kSlabChunks].get() + (i % kSlabChunks) * kChunk; }
  const char* chunk(uint32_t i) const { return slabs_[i / kSlabChunks].get() + (i % kSlabChunks) * kChunk; }
  static constexpr uint32_t kChunk = 64;  // bytes, the last 4 the next chunk's number
  static constexpr uint32_t kSlabChunks = 1u << 14;
  std::vector<Acc> acc_;
  std::vector<uint32_t> acc_slots_;  // index + 1; 0 when free
  std::string terms_;
  std::vector<std::unique_ptr<char[]>> slabs_;
  uint32_t chunks_ = 0;
  // Notes per term, counted in two slots picked by two hashes (a count-min
  // sketch, saturating): it never counts a term low, so a term is a candidate
  // by its kCandidateAfter-th note at the latest.
  std::vector<uint8_t> seen_;
  struct LogRow {
    int64_t rowid;
    bool added;
    std::string body;
  };
  std::vector<LogRow> log_;
  std::vector<int64_t> removed_;
  std::vector<int64_t> touched_;
  bool merged_ = false;
  SizeTable sizes_;
};

// Recomputes df and postings of stored terms from FTS5, for `sample` of them (all
// when 0) and compares them with the store. True when they agree.
Result<bool, std::string> verify_side_store(sqlite_util::Db& db, size_t sample, std::mt19937_64& rng);
// Replaces the whole store with what FTS5 holds.
Result<void, std::string> rebuild_side_store(sqlite_util::Db& db);

// A query term as the store answers it: the store's own postings (list, minus
// dead notes, and tail), or for a term it does not hold, FTS5's postings.
struct TermPostings {
  std::array<int64_t, 5> df{0, 0, 0, 0, 0};  // notes, then per field
  const PostingList* list = nullptr;
  const std::vector<Posting>* tail = nullptr;
};

// The stored fields a hit shows, as the docs table holds them.
struct HitFields {
  std::string path, filename, tags;
};

// What the pruning query path reads, cached between writes.
struct SideCache {
  bool usable = false;       // the store is trusted
  bool stale = true;         // a write happened since the state below was read
  bool lists_stale = true;   // a merge happened since the lists were read
  bool sizes_loaded = false;
  bool stored_loaded = false;
  std::vector<int64_t> touched;  // rowids written since the sizes were read
  int64_t rows = 0;
  std::array<double, 4> avg{0, 0, 0, 0};
  SizeTable sizes;
  TermSet stored;
  std::unordered_set<int64_t> dead;
  TermMap<std::shared_ptr<const PostingList>> lists;
  LogState log;
  TermMap<std::vector<Posting>> shorts;  // FTS5's postings of terms not stored
  TermMap<std::array<int64_t, 5>> df;    // stored: at the last merge; else from `shorts`, negated - 1
  size_t list_bytes = 0;
  // The fields of notes that were hits since the last write, by rowid.
  std::unordered_map<int64_t, HitFields> fields;
  static constexpr size_t kMaxFields = size_t{1} << 16;

  // After a committed write (`merged`: the lists changed too).
  void wrote(const std::vector<int64_t>& rowids, bool merged);
  // After a rolled-back or failed write: forget everything.
  void forget();
  // Refreshes what a write made stale. Error: SQLite's text or damaged records.
  Result<void, std::string> refresh(sqlite_util::Db& db);
  Result<const TermSet*, std::string> stored_terms(sqlite_util::Db& db);
  Result<TermPostings, std::string> term(sqlite_util::Db& db, const std::string& term);
};

// Reads FTS5's row count and per-field averages from its averages record.
Result<void, std::string> read_fts_averages(sqlite_util::Db& db, int64_t& rows, std::array<double, 4>& avg);

}  // namespace sv::search
