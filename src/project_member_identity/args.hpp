// One element of the `expectations` argument of project_member_resolve_hashes
// (snake_case keys, unknown keys skipped). The resolve operation checks the
// values. Plain data.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "records/record.hpp"

namespace sv {

struct ProjectMemberHashExpectation {
  std::string key;
  std::string content_hash;
  std::optional<uint64_t> expected_byte_length;
};

template <>
struct records::Record<ProjectMemberHashExpectation> {
  static constexpr std::string_view name = "ProjectMemberHashExpectation";
  static constexpr bool deny_unknown = false;
  static constexpr auto fields =
      std::tuple{req("key", &ProjectMemberHashExpectation::key),
                 req("content_hash", &ProjectMemberHashExpectation::content_hash),
                 opt("expected_byte_length", &ProjectMemberHashExpectation::expected_byte_length)};
};

}  // namespace sv
