// The pruning top-k path of the full-text queries: the best `limit` notes of the
// conjunction of the query's terms, read from the postings store, with the scores
// and the order of the ranking function (rowids and double scores bit for bit,
// ties broken by ascending rowid). The rarest term leads and the others are
// looked up in rowid order; a block of the leader, or a single note, is passed
// over when the block bounds of every term cannot beat the current k-th score.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/result.hpp"
#include "search/side_store.hpp"
#include "sqlite_util/db.hpp"

namespace sv::search {

struct ScoredRow {
  int64_t rowid = 0;
  double score = 0;
  bool operator==(const ScoredRow&) const = default;
};

// Fills `out` best first and answers true; false when the store cannot answer
// this query (the caller scores every match instead). `scope`: the candidate
// rowids, or null for every note. Error: a damaged store or SQLite's text.
Result<bool, std::string> pruned_top_k(SideCache& side, sqlite_util::Db& db, const std::vector<std::string>& terms,
                                       uint64_t limit, const std::vector<int64_t>* scope,
                                       std::vector<ScoredRow>& out);

}  // namespace sv::search
