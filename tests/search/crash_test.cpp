// Crash safety of the full-text index: an incremental build and a reindex are
// killed in a child process, or fail in this one, at each write, sync, rename
// and removal of the index's files. The next build then always succeeds and
// answers exactly as a fresh build of the same Vault does.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "../support/fault_matrix.hpp"
#include "search_fixture.hpp"

namespace sv::search {
namespace {

class SearchCrash : public testing_support::SearchFixture {
 protected:
  void SetUp() override {
    SearchFixture::SetUp();
    put("a.md", "---\ntags:\n- work\n---\nalpha beta plan");
    put("b.md", "alpha gamma 東京 会議");
    put("sub/c.txt", "delta alpha note");
    put("gone.md", "beta only here");
    ASSERT_TRUE(build());
    baseline = folder / "baseline";
    std::filesystem::copy(index_dir, baseline, std::filesystem::copy_options::recursive);
    // The edits the work indexes: one rewritten, one added, one removed.
    put("a.md", "---\ntags:\n- home\n---\nalpha plan rewritten at length with more words");
    put("sub/new.md", "gamma 東京 added");
    ASSERT_EQ(std::remove(at("gone.md").c_str()), 0);
    auto ref = build_search_index(platform::default_env(), vault, folder / "reference", BuildOptions{false});
    ASSERT_TRUE(ref.ok()) << ref.error();
    reference = std::move(ref).value();
  }

  void restore_baseline() {
    std::filesystem::remove_all(index_dir);
    std::filesystem::copy(baseline, index_dir, std::filesystem::copy_options::recursive);
  }

  static std::vector<SearchHit> sorted(std::vector<SearchHit> h) {
    std::sort(h.begin(), h.end(), [](const SearchHit& x, const SearchHit& y) { return x.path < y.path; });
    return h;
  }

  // The next build over what is left answers as the reference does.
  void expect_recovered() {
    auto e = build();
    ASSERT_TRUE(e);
    auto a = stored_documents(*e);
    auto b = stored_documents(*reference);
    ASSERT_TRUE(a.ok() && b.ok());
    EXPECT_EQ(*a, *b);
    for (const char* q : {"alpha", "beta", "東京", "plan rewritten", "work", "home", "gamma"}) {
      EXPECT_EQ(sorted(query(*e, q, 100)), sorted(query(*reference, q, 100))) << q;
    }
  }

  // An incremental build, then a reindex of a file edited since.
  void work(platform::Env& env) {
    auto e = build_search_index(env, vault, index_dir);
    if (!e) return;
    (void)reindex_search_file(env, **e, at("sub/new.md"));
  }

  std::string baseline;
  std::unique_ptr<SearchEngine> reference;
};

TEST_F(SearchCrash, KilledAtAnyChangingCallTheNextBuildRecovers) {
  const int kills = sv::testing_support::kill_matrix(
      index_dir, [&] { restore_baseline(); }, [&](platform::Env& env) { work(env); },
      [&](int) { expect_recovered(); });
  EXPECT_GT(kills, 5);
}

TEST_F(SearchCrash, FailedAtAnyChangingCallTheNextBuildRecovers) {
  const int failures = sv::testing_support::failure_matrix(
      index_dir, [&] { restore_baseline(); }, [&](platform::Env& env) { work(env); },
      [&](platform::Op, int) { expect_recovered(); });
  EXPECT_GT(failures, 5);
}

}  // namespace
}  // namespace sv::search
