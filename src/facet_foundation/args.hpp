// Records the Vault foundation commands read as arguments: the private-folder
// registry (also the registry file's record) and the file observation taken
// before and after long work. Both skip keys they do not declare. Plain data.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "records/record.hpp"

namespace sv {

struct SanctumRegistry {
  uint32_t version = 1;
  std::vector<std::string> sanctum_roots;
  std::vector<std::string> sanctum_ids;
};

// Two observations match when all four values are equal (absent matches only absent).
struct FacetFileObservation {
  uint64_t byte_length = 0;
  std::optional<std::string> modified_ns;
  std::optional<std::string> file_identity;
  std::optional<std::string> change_token;

  bool operator==(const FacetFileObservation&) const = default;
};

template <>
struct records::Record<SanctumRegistry> {
  static constexpr std::string_view name = "SanctumRegistry";
  static constexpr bool deny_unknown = false;
  static constexpr auto fields =
      std::tuple{req("version", &SanctumRegistry::version), req("sanctum_roots", &SanctumRegistry::sanctum_roots),
                 dflt("sanctum_ids", &SanctumRegistry::sanctum_ids, +[] { return std::vector<std::string>{}; })};
};

template <>
struct records::Record<FacetFileObservation> {
  static constexpr std::string_view name = "FacetFileObservation";
  static constexpr bool deny_unknown = false;
  static constexpr auto fields = std::tuple{
      req("byteLength", &FacetFileObservation::byte_length), opt("modifiedNs", &FacetFileObservation::modified_ns),
      opt("fileIdentity", &FacetFileObservation::file_identity),
      opt("changeToken", &FacetFileObservation::change_token)};
};

}  // namespace sv
