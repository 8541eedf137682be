// The expected file observation that the media commands take as an argument:
// `byteLength` required, the three texts may be missing or null; unknown keys
// are skipped. Plain data.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "records/record.hpp"

namespace sv {

struct FacetMediaObservation {
  uint64_t byte_length = 0;
  std::optional<std::string> modified_ns;
  std::optional<std::string> file_identity;
  std::optional<std::string> change_token;

  bool operator==(const FacetMediaObservation&) const = default;
};

template <>
struct records::Record<FacetMediaObservation> {
  static constexpr std::string_view name = "FacetMediaObservation";
  static constexpr bool deny_unknown = false;
  static constexpr auto fields = std::tuple{
      req("byteLength", &FacetMediaObservation::byte_length), opt("modifiedNs", &FacetMediaObservation::modified_ns),
      opt("fileIdentity", &FacetMediaObservation::file_identity),
      opt("changeToken", &FacetMediaObservation::change_token)};
};

}  // namespace sv
