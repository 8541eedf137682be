// Result records of the full-text index and their compact JSON writers (members
// in the order the interface reads them). Plain data: no locking, any thread.
#pragma once

#include <cstdint>
#include <string>

#include "records/record.hpp"

namespace sv {

struct SearchHit {
  std::string path;
  std::string filename;
  std::string snippet;  // always empty: no snippet is computed
  float score = 0.0f;
  std::string tags;

  bool operator==(const SearchHit&) const = default;
};

template <>
struct records::Record<SearchHit> {
  static constexpr std::string_view name = "SearchHit";
  static constexpr bool deny_unknown = false;
  static constexpr auto fields =
      std::tuple{req("path", &SearchHit::path), req("filename", &SearchHit::filename),
                 req("snippet", &SearchHit::snippet), req("score", &SearchHit::score), req("tags", &SearchHit::tags)};
};

struct SearchBuildResult {
  uint64_t count = 0;
  bool installed = false;

  bool operator==(const SearchBuildResult&) const = default;
};

template <>
struct records::Record<SearchBuildResult> {
  static constexpr std::string_view name = "SearchBuildResult";
  static constexpr bool deny_unknown = false;
  static constexpr auto fields =
      std::tuple{req("count", &SearchBuildResult::count), req("installed", &SearchBuildResult::installed)};
};

}  // namespace sv
