// Crash safety of the embedding store: a chunked re-embedding of one file, the
// removal of another's vectors and a stat record are killed in a child process,
// or fail in this one, at each write, sync, rename and removal of the store's
// files. The next open always succeeds, and every file holds either all of its
// old chunks or all of its new ones, in the order the writes were made, and
// searches answer from what is stored.
#include <gtest/gtest.h>

#include <filesystem>

#include "../support/fault_matrix.hpp"
#include "fixture.hpp"

namespace sv::embedding_local {
namespace {

using testing::base;
using testing::chunk;

class EmbeddingCrash : public testing::StoreTest {};

TEST_F(EmbeddingCrash, KilledOrFailedAtAnyChangingCallTheStoreHoldsWholeFiles) {
  const std::string a = vault_ + "/a.md";
  const std::string b = vault_ + "/b.md";
  write_file(a, "a text");
  {
    auto s = open();
    ASSERT_TRUE(s);
    ASSERT_TRUE(upsert_chunked(*s, base(a, "h1"), {chunk({1, 0, 0, 0}), chunk({1, 0.1f, 0, 0})}).ok());
    ASSERT_TRUE(upsert_chunked(*s, base(b, "hb"), {chunk({0, 1, 0, 0})}).ok());
  }
  const std::string baseline = tmp_ + "/baseline";
  std::filesystem::copy(dir_, baseline, std::filesystem::copy_options::recursive);

  auto fresh = [&] {
    std::filesystem::remove_all(dir_);
    std::filesystem::copy(baseline, dir_, std::filesystem::copy_options::recursive);
  };
  auto work = [&](platform::Env& e) {
    auto s = configure_embedding_db(e, vault_, dir_, true);
    if (!s) return;
    if (!upsert_chunked(**s, base(a, "h2"), {chunk({0, 0, 1, 0}), chunk({0, 0, 1, 0.1f}), chunk({0, 0, 0.9f, 0})})) {
      return;
    }
    if (!delete_file_vectors(**s, b)) return;
    (void)record_file_index_stat_native(e, **s, a, "h2");
  };
  int states[3] = {0, 0, 0};
  auto check = [&] {
    auto s = open();
    ASSERT_TRUE(s);
    const std::string hash = stored_content_hash(*s, a).value().value_or("<none>");
    const int64_t a_rows = count("SELECT count(*) FROM vector_records WHERE file_path = '" + a + "'");
    const int64_t a_new = count("SELECT count(*) FROM vector_records WHERE content_hash = 'h2'");
    const int64_t b_rows = count("SELECT count(*) FROM vector_records WHERE file_path = '" + b + "'");
    auto hits = search_vectors(*s, {0, 0, 1, 0}, 5, std::nullopt, std::nullopt);
    ASSERT_TRUE(hits.ok()) << hits.error();
    if (hash == "h1") {
      EXPECT_EQ(a_rows, 2);
      EXPECT_EQ(a_new, 0);
      EXPECT_EQ(b_rows, 1);
      ++states[0];
    } else {
      ASSERT_EQ(hash, "h2");
      EXPECT_EQ(a_rows, 3);
      EXPECT_EQ(a_new, 3);
      EXPECT_LE(b_rows, 1);
      ASSERT_FALSE(hits->empty());
      EXPECT_EQ(hits->front().file_path, a);
      EXPECT_FLOAT_EQ(hits->front().score, 1.0f);
      ++states[b_rows == 1 ? 1 : 2];
    }
    EXPECT_EQ(hits->size(), static_cast<size_t>(1 + b_rows));
  };
  const int kills = sv::testing_support::kill_matrix(dir_, fresh, work, [&](int) { check(); });
  EXPECT_GT(kills, 10);
  const int failures = sv::testing_support::failure_matrix(dir_, fresh, work, [&](platform::Op, int) { check(); });
  EXPECT_GT(failures, 10);
  EXPECT_GT(states[0], 0);
  EXPECT_GT(states[1], 0);
  EXPECT_GT(states[2], 0);
}

}  // namespace
}  // namespace sv::embedding_local
