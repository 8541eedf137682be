/*
 * Drives the search state through builds, installs, queries and failures, and checks which engine,
 * if any, the workers then see. Each fixture test takes a number from invalidate_search_engine,
 * builds an engine in the index folder and offers it with that number to install_search_engine,
 * which takes it only while no later invalidation has happened. Queries, reindexing and recall
 * then go through the state's one engine slot. The last test needs no state and checks the
 * extension rule by itself.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include "search/bm25_worker.hpp"
#include "search/search_state.hpp"
#include "search_fixture.hpp"

namespace sv::search {
namespace {

using testing_support::SearchFixture;

class StateTest : public SearchFixture {
 protected:
  // Holds folder_lock for the whole build, so two threads given the same folder build one after
  // the other. A failure is recorded with EXPECT and comes back as null, because gtest's ASSERT
  // macros can't be used in a function that returns a value.
  std::unique_ptr<SearchEngine> build_in(const std::string& dir) {
    std::lock_guard<std::mutex> lk(state->folder_lock);
    auto r = build_search_index(platform::default_env(), vault, dir);
    EXPECT_TRUE(r.ok());
    return r.ok() ? std::move(r).value() : nullptr;
  }
  std::shared_ptr<SearchState> state = std::make_shared<SearchState>();
};

TEST_F(StateTest, OnlyTheLatestBuildToStartInstallsItsEngine) {
  put("a.md", "first");
  // Both builds run at once on the same folder; the older one installs last, then first.
  for (bool older_installs_last : {true, false}) {
    // Taking g2 makes g1 stale before either build starts, so the order in which the threads
    // finish can't matter. On the second pass these calls also empty the slot filled by the first.
    const uint64_t g1 = invalidate_search_engine(*state);
    const uint64_t g2 = invalidate_search_engine(*state);
    std::unique_ptr<SearchEngine> e1, e2;
    std::thread t1([&] { e1 = build_in(index_dir); });
    std::thread t2([&] { e2 = build_in(index_dir); });
    t1.join();
    t2.join();
    ASSERT_TRUE(e1 && e2);
    if (older_installs_last) {
      EXPECT_TRUE(install_search_engine(*state, g2, std::move(e2)));
      EXPECT_FALSE(install_search_engine(*state, g1, std::move(e1)));
    } else {
      // The refused install must leave g2 valid, or the newer engine could not go in afterwards.
      EXPECT_FALSE(install_search_engine(*state, g1, std::move(e1)));
      EXPECT_TRUE(install_search_engine(*state, g2, std::move(e2)));
    }
    auto hits = search_query_worker(*state, "first", std::nullopt);
    ASSERT_TRUE(hits.ok());
    EXPECT_EQ(hits->size(), 1u);
  }
}

TEST_F(StateTest, AFailedLatestBuildLeavesNoEngineEvenIfAnEarlierOneSucceeded) {
  const uint64_t g1 = invalidate_search_engine(*state);
  auto e1 = build_in(index_dir);
  // The new number is dropped, so nothing can be installed until the next invalidation.
  invalidate_search_engine(*state);  // the second build, which then fails
  EXPECT_FALSE(install_search_engine(*state, g1, std::move(e1)));
  EXPECT_EQ(search_index_status(*state), "not-open");
  auto q = search_query_worker(*state, "x", std::nullopt);
  ASSERT_FALSE(q.ok());
  EXPECT_EQ(q.error(), "Search index not built yet");
  auto r = search_reindex_worker(platform::default_env(), *state, at("a.md"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Search index not built yet");
}

TEST_F(StateTest, StatusWordFollowsTheSlot) {
  EXPECT_EQ(search_index_status(*state), "not-open");
  const uint64_t g = invalidate_search_engine(*state);
  EXPECT_TRUE(install_search_engine(*state, g, build_in(index_dir)));
  EXPECT_EQ(search_index_status(*state), "ready");
  invalidate_search_engine(*state);
  EXPECT_EQ(search_index_status(*state), "not-open");
  // The guard must still be alive at the throw: its release during unwinding is what marks the
  // slot poisoned.
  try {
    auto slot = state->engine_slot.lock();
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(search_index_status(*state), "unavailable");
  // Users still take the poisoned slot over.
  auto q = search_query_worker(*state, "x", std::nullopt);
  // The error is about the missing index, not the poisoning: the slot was emptied before the
  // holder failed.
  ASSERT_FALSE(q.ok());
  EXPECT_EQ(q.error(), "Search index not built yet");
}

TEST_F(StateTest, RecallWorkerQueriesScopesAndFiltersExtensions) {
  put("a.md", "topic words");
  put("b.pdf", "");
  put("topic.pdf", "");
  put("c.txt", "topic");
  Bm25RecallRequest req;
  req.query = "topic";
  req.state = state;
  req.limit = 10;
  auto run = [&](const Bm25RecallRequest& r) {
    return bm25_recall_worker<std::string>(r, [](std::vector<SearchHit>&& hits, const std::string& q) {
      EXPECT_EQ(q, "topic");
      std::vector<std::string> out;
      for (auto& h : hits) out.push_back(h.path);
      return out;
    });
  };
  auto none = run(req);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error(), "Search index not built (call search_build_index first)");

  const uint64_t g = invalidate_search_engine(*state);
  ASSERT_TRUE(install_search_engine(*state, g, build_in(index_dir)));
  auto all = run(req);
  ASSERT_TRUE(all.ok());
  // a.md and c.txt match by content and the empty topic.pdf by its name; b.pdf matches by neither.
  EXPECT_EQ(all->size(), 3u);

  req.allowed_extensions = std::vector<std::string>{"PDF"};
  auto pdf = run(req);
  ASSERT_TRUE(pdf.ok());
  EXPECT_EQ(*pdf, (std::vector<std::string>{at("topic.pdf")}));

  // With the PDF filter still set, c.txt would be dropped and the scoped result would be empty.
  req.allowed_extensions.reset();
  req.scope = std::vector<std::string>{at("c.txt"), at("b.pdf")};
  auto scoped = run(req);
  ASSERT_TRUE(scoped.ok());
  EXPECT_EQ(*scoped, (std::vector<std::string>{at("c.txt")}));

  req.limit = 0;
  auto zero = run(req);
  ASSERT_TRUE(zero.ok());
  EXPECT_TRUE(zero->empty());
}

TEST(ExtensionInList, ComparesTheLastComponentsExtensionIgnoringAsciiCase) {
  const std::vector<std::string> md{"md"};
  EXPECT_TRUE(extension_in_list("/v/a.MD", md));
  EXPECT_FALSE(extension_in_list("/v.md/a", md));
  // A leading dot starts a hidden file's name, not an extension.
  EXPECT_FALSE(extension_in_list("/v/.md", md));
  // An empty list admits nothing; in a recall request, no filtering is an unset optional instead.
  EXPECT_FALSE(extension_in_list("/v/a.md", {}));
  EXPECT_TRUE(extension_in_list("/v/noext", {""}));
  EXPECT_TRUE(extension_in_list("/v/..", {""}));
}

}  // namespace
}  // namespace sv::search
