// The read side of the crystal index: the incremental plan-scan, the filtered
// query, keyword search, lookups by origin and original file, adjacency, the
// statistics, the domain summary and health. Each call holds the store's
// connection lock for its duration (health takes it once per read); none
// writes. Commands call them holding CrystalIndexState's lock; recall holds
// only the store (CrystalIndexState::current_store) and reads in one call.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "crystal_index/args.hpp"
#include "crystal_index/front_matter.hpp"
#include "crystal_index/records.hpp"
#include "crystal_index/store.hpp"

namespace sv::crystal_index {

// True for a path (absolute, or an entry key relative to the Vault root) that
// lies in a private folder.
using PrivateFilter = std::function<bool(std::string_view path)>;

Result<CrystalPlanScan, std::string> plan_crystal_scan(CrystalIndexStore& store,
                                                       const std::vector<std::string>& file_paths,
                                                       bool verify_indexed);

Result<std::vector<CrystalEntry>, std::string> query_crystals(CrystalIndexStore& store, const CrystalQuery& q);

// ---- what recall reads -----------------------------------------------------------

// An entry with the front matter recall shows beside it, as kept
// (recall_front_matter_json; recall_front_matter_from_json reads it).
struct CrystalRecallEntry {
  CrystalEntry entry;
  std::string front_matter_json;
};
// Of a pool of entries: the ones that stay, and those of them whose neighbours
// are wanted, in the order to gather them (indexes into the pool).
struct CrystalSeedChoice {
  std::vector<size_t> kept;
  std::vector<size_t> expand;
};
struct CrystalRecallQuery {
  std::vector<std::string> terms;
  uint64_t limit = 0;
  std::optional<std::vector<std::string>> member_paths;  // absolute
  std::function<CrystalSeedChoice(const std::vector<CrystalRecallEntry>&)> choose;  // none: no neighbours
};
struct CrystalRecallNeighbour {
  size_t seed = 0;  // the pool entry it is linked with
  CrystalRecallEntry entry;
};
struct CrystalRecallRead {
  std::vector<CrystalRecallEntry> pool;
  std::vector<CrystalRecallNeighbour> neighbours;
};
// One read under the store's lock: the entries each term finds on its own (as
// search_crystals_by_text with that term, at most `limit` each, each entry
// once) or, with `member_paths`, the stored entries of those paths; then, for
// each seed `choose` wants expanded, the entries its forward and then reverse
// links lead to, each once and none of the kept ones, until `limit` neighbours.
Result<CrystalRecallRead, std::string> read_crystals_for_recall(CrystalIndexStore& store,
                                                                const CrystalRecallQuery& q);
// The stored entry of each path (none where there is none), under one lock.
Result<std::vector<std::optional<CrystalRecallEntry>>, std::string> crystals_for_recall_by_path(
    CrystalIndexStore& store, const std::vector<std::string>& paths);
// query_crystals with the recall front matter of each entry.
Result<std::vector<CrystalRecallEntry>, std::string> query_crystals_for_recall(CrystalIndexStore& store,
                                                                               const CrystalQuery& q);
// "%" + term with "%", "_" and "\" escaped by "\" + "%".
std::string like_contains_pattern(std::string_view term);
Result<std::vector<CrystalEntry>, std::string> search_crystals_by_text(CrystalIndexStore& store,
                                                                       const std::vector<std::string>& terms,
                                                                       uint64_t limit);
Result<std::vector<CrystalEntry>, std::string> crystals_by_origin(CrystalIndexStore& store,
                                                                  std::string_view origin_path);
Result<std::vector<CrystalEntry>, std::string> crystals_by_original_file(CrystalIndexStore& store,
                                                                         std::string_view asset_path);
Result<CrystalAdjacency, std::string> crystal_adjacency(CrystalIndexStore& store, const std::string& file_path);

Result<CrystalDomainSummary, std::string> compute_crystal_stats(CrystalIndexStore& store, std::string_view prefix,
                                                                const PrivateFilter& is_private);
Result<std::vector<CrystalDomainCount>, std::string> summarize_crystal_domains(CrystalIndexStore& store,
                                                                              const PrivateFilter& is_private);
// ASCII-case-insensitive order, ties by the bytes as stored.
bool domain_less(std::string_view a, std::string_view b);
Result<CrystalIndexHealth, std::string> report_crystal_index_health(CrystalIndexStore& store);

}  // namespace sv::crystal_index
