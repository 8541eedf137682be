// The filter record of crystal_index_query. Every member is optional; unknown keys
// are skipped; `sort` is kept as text and checked by the query. Plain data.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "records/record.hpp"

namespace sv {

struct CrystalQuery {
  std::optional<std::vector<std::string>> status;
  std::optional<std::vector<std::string>> crystal_type;
  std::optional<std::vector<std::string>> domain;
  std::optional<float> confidence_min;
  std::optional<float> confidence_max;
  std::optional<std::string> created_after;
  std::optional<std::string> created_before;
  std::optional<std::string> sort;     // absent: "created_desc"
  std::optional<uint32_t> limit;       // absent: 500; above 5000 counts as 5000
  std::optional<uint32_t> offset;      // absent: 0
};

template <>
struct records::Record<CrystalQuery> {
  static constexpr std::string_view name = "CrystalQuery";
  static constexpr bool deny_unknown = false;
  static constexpr auto fields = std::tuple{
      opt("status", &CrystalQuery::status),
      opt("crystal_type", &CrystalQuery::crystal_type),
      opt("domain", &CrystalQuery::domain),
      opt("confidence_min", &CrystalQuery::confidence_min),
      opt("confidence_max", &CrystalQuery::confidence_max),
      opt("created_after", &CrystalQuery::created_after),
      opt("created_before", &CrystalQuery::created_before),
      opt("sort", &CrystalQuery::sort),
      opt("limit", &CrystalQuery::limit),
      opt("offset", &CrystalQuery::offset)};
};

}  // namespace sv
