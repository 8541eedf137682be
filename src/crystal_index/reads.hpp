// The read side of the crystal index: the incremental plan-scan, the filtered
// query, keyword search, lookups by origin and original file, adjacency, the
// statistics, the domain summary and health. Each call holds the store's
// connection lock for its duration (health takes it once per read); none
// writes. Callers hold CrystalIndexState's lock (commands and recall).
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "crystal_index/args.hpp"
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
