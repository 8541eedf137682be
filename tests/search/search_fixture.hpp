// A temporary Vault and index folder for the full-text index tests, with helpers
// to put files and run builds and queries against real SQLite files.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/fixture.hpp"
#include "platform/fs.hpp"
#include "search/engine.hpp"

namespace sv::search::testing_support {

using platform::testing_support::TempFolder;

// Tests put notes by relative path, build an engine over them and query it. The folders stay fixed
// for the whole test, so a second build starts from the index the first left on disk. A derived
// SetUp must call this one before using any helper, because both paths are empty until then.
class SearchFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    vault = folder / "vault";
    index_dir = folder / "index";
    ASSERT_TRUE(platform::mkdirs(platform::default_env(), vault).ok());
  }

  std::string at(const std::string& rel) const { return platform::join_path(vault, rel); }

  void put(const std::string& rel, const std::string& bytes) {
    const std::string path = at(rel);
    // A nested name such as "d1/n1.md" needs its folder d1 before the write.
    ASSERT_TRUE(platform::mkdirs(platform::default_env(), platform::parent_path(path)).ok());
    platform::testing_support::put(path, bytes);
  }

  std::unique_ptr<SearchEngine> build(BuildOptions options = {}, BuildReport* report = nullptr) {
    auto r = build_search_index(platform::default_env(), vault, index_dir, options, report);
    // EXPECT, as ASSERT cannot return from a non-void function; callers must check for null before
    // using the engine.
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error());
    return r.ok() ? std::move(r).value() : nullptr;
  }

  static std::vector<std::string> paths_of(const std::vector<SearchHit>& hits) {
    std::vector<std::string> out;
    for (const auto& h : hits) out.push_back(h.path);
    return out;
  }

  std::vector<SearchHit> query(SearchEngine& e, const std::string& q, uint64_t limit = 50) {
    auto r = query_search_index(e, q, limit);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error());
    // A failed query also yields no hits, with the failure already recorded.
    return r.ok() ? *r : std::vector<SearchHit>{};
  }

  TempFolder folder;
  std::string vault;
  std::string index_dir;
};

}  // namespace sv::search::testing_support
