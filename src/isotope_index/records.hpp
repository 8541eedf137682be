// Result records of the isotope change index commands, written in declared key
// order by the shared record writer. Plain data.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "records/record.hpp"

namespace sv {

// An integrity_seal without a value is distinct from an empty text. Note that bootstrapped starts
// as true, so code reporting otherwise must set it.
struct IsotopeIndexOpenResult {
  bool bootstrapped = true;
  std::string db_path;
  uint64_t count = 0;
  std::optional<std::string> integrity_seal;
};

struct IsotopeSeedResult {
  uint64_t seeded = 0;
  uint64_t skipped = 0;
  uint64_t total = 0;
};

// Only changed names its files; the other members are plain counts. A default record therefore
// describes a scan that found nothing.
struct IsotopeScanResult {
  std::vector<std::string> changed;
  uint32_t stat_skipped = 0;
  uint32_t hash_skipped = 0;
  uint32_t missing = 0;
};

// Maps each key to its member for the record writer. The tuple's order is the order of the written
// keys, and a member added to the struct stays out of the output until it is listed here. Keys are
// separate literals, so renaming a member does not rename its key.
template <>
struct records::Record<IsotopeIndexOpenResult> {
  static constexpr std::string_view name = "IsotopeIndexOpenResult";
  static constexpr bool deny_unknown = false;
  static constexpr auto fields = std::tuple{
      req("bootstrapped", &IsotopeIndexOpenResult::bootstrapped), req("db_path", &IsotopeIndexOpenResult::db_path),
      req("count", &IsotopeIndexOpenResult::count), opt("integrity_seal", &IsotopeIndexOpenResult::integrity_seal)};
};

template <>
struct records::Record<IsotopeSeedResult> {
  static constexpr std::string_view name = "IsotopeSeedResult";
  static constexpr bool deny_unknown = false;
  static constexpr auto fields = std::tuple{req("seeded", &IsotopeSeedResult::seeded),
                                            req("skipped", &IsotopeSeedResult::skipped),
                                            req("total", &IsotopeSeedResult::total)};
};

// The changed list is required, so it belongs to the record even when empty.
template <>
struct records::Record<IsotopeScanResult> {
  static constexpr std::string_view name = "IsotopeScanResult";
  static constexpr bool deny_unknown = false;
  static constexpr auto fields = std::tuple{
      req("changed", &IsotopeScanResult::changed), req("stat_skipped", &IsotopeScanResult::stat_skipped),
      req("hash_skipped", &IsotopeScanResult::hash_skipped), req("missing", &IsotopeScanResult::missing)};
};

}  // namespace sv
