// What the full-text index registers on each of its connections: the
// "cjk_bigram" tokenizer as FTS5 calls it, and the per-field BM25 rank "sv_bm25",
// whose only argument is a QueryStats passed as a pointer of type
// kStatsPointerType. A QueryStats belongs to one running query; the frequency
// caches it points at belong to the engine and its owner's serialization.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/result.hpp"
#include "sqlite_util/db.hpp"

namespace sv::search {

inline constexpr int kColumns = 4;  // filename, content, tags, title
inline constexpr const char* kStatsPointerType = "sv_bm25_stats";

// Statistics of one query, computed on the first ranked row and kept for the rest.
struct QueryStats {
  const std::vector<std::string>* terms = nullptr;  // the phrases, in order
  std::unordered_map<std::string, std::array<int64_t, 4>>* df_cache = nullptr;
  std::unordered_map<int64_t, std::array<int, 4>>* dl_cache = nullptr;
  bool ready = false;
  std::vector<double> idf;  // [phrase * kColumns + column]
  double avgdl[kColumns] = {0, 0, 0, 0};
  std::vector<int> tf;  // scratch, per row
};

// Registers the tokenizer and the rank function on `db`; "FTS5 is not available"
// when the library has no FTS5 of version 2 or later.
Result<void, std::string> register_engine_functions(sqlite_util::Db& db);

}  // namespace sv::search
