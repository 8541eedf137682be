// The postings store beside FTS5 inside index.db, written in the same transaction
// as the FTS5 rows it mirrors:
//   post_df(term, n, d0..d3)      documents holding the term, and per field
//   post_lists(term, data)        the postings as merged (see postings_format)
//   post_tail(term, rowid, f0..f3) postings written since the last merge
//   post_dead(rowid)              notes removed since the last merge: their
//                                 postings in post_lists no longer count, even
//                                 when SQLite hands the rowid to a new note
//   post_dirty(term)              terms whose lists hold such dead postings
// A merge folds the tail and the dead notes back into post_lists. The store can
// be checked against FTS5 (fts5vocab) and rebuilt from it. SideWriter lives for
// one transaction on one connection; SideCache belongs to one engine and its
// owner's serialization.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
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

class SideWriter {
 public:
  explicit SideWriter(sqlite_util::Db& db) : db_(db) {}
  void added(int64_t rowid, const DocTerms& terms);
  void removed(int64_t rowid, const DocTerms& terms);
  // Writes the buffered changes inside the open transaction; with `merge` (or
  // once the tail has grown past kMergeAfterNotes) folds tail and dead notes
  // into the lists. `fresh`: the store was empty before this transaction.
  Result<void, std::string> finish(bool merge, bool fresh);
  bool merged() const { return merged_; }
  const std::vector<int64_t>& touched() const { return touched_; }

 private:
  struct Acc {
    int64_t n = 0;
    std::array<int64_t, 4> df{0, 0, 0, 0};
    std::string postings;  // encoded as put_posting, rowids rising
    int64_t last = 0;
  };
  Result<void, std::string> merge_lists(bool fresh);
  sqlite_util::Db& db_;
  TermMap<Acc> acc_;
  std::vector<std::pair<int64_t, std::string>> removed_;  // (rowid, term)
  std::vector<int64_t> touched_;
  bool merged_ = false;
};

// Recomputes df and postings from FTS5, for `sample` terms (all when 0) and
// compares them with the store. True when they agree.
Result<bool, std::string> verify_side_store(sqlite_util::Db& db, size_t sample, std::mt19937_64& rng);
// Replaces the whole store with what FTS5 holds.
Result<void, std::string> rebuild_side_store(sqlite_util::Db& db);

// What the pruning query path reads, cached between writes.
struct SideCache {
  bool usable = false;       // the store is trusted
  bool stale = true;         // a write happened since the state below was read
  bool lists_stale = true;   // a merge happened since the lists were read
  bool sizes_loaded = false;
  std::vector<int64_t> touched;  // rowids written since the sizes were read
  int64_t rows = 0;
  std::array<double, 4> avg{0, 0, 0, 0};
  SizeTable sizes;
  std::unordered_set<int64_t> dead;
  TermMap<std::shared_ptr<const PostingList>> lists;
  TermMap<std::vector<Posting>> tails;
  TermMap<std::array<int64_t, 5>> df;  // n, then per field
  size_t list_bytes = 0;

  // After a committed write (`merged`: the lists changed too).
  void wrote(const std::vector<int64_t>& rowids, bool merged);
  // After a rolled-back or failed write: forget everything.
  void forget();
  // Refreshes what a write made stale. Error: SQLite's text or damaged records.
  Result<void, std::string> refresh(sqlite_util::Db& db);
  // Null when the term has no list. Error: damaged list or SQLite's text.
  Result<const PostingList*, std::string> list(sqlite_util::Db& db, const std::string& term);
  Result<const std::vector<Posting>*, std::string> tail(sqlite_util::Db& db, const std::string& term);
  Result<std::array<int64_t, 5>, std::string> frequencies(sqlite_util::Db& db, const std::string& term);
};

// Reads FTS5's row count and per-field averages from its averages record.
Result<void, std::string> read_fts_averages(sqlite_util::Db& db, int64_t& rows, std::array<double, 4>& avg);

}  // namespace sv::search
