// The background merge of the index's segments after a build: it ends with one
// segment (beside any a write added meanwhile), queries answer the same before,
// during and after it, a step given up midway changes nothing, and a process
// killed at any write of the merge leaves an index the next build reuses. It
// waits for a pause in a stream of queries rather than breaking into it. Once
// writes settle, the small segments they left are merged together, the large
// segment left as it is, and a kill at any write of that merge is as harmless.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <thread>

#include "../support/fault_matrix.hpp"
#include "search/index_db.hpp"
#include "search/search_state.hpp"
#include "search/segment_merge.hpp"
#include "search_fixture.hpp"

namespace sv::search {
namespace {

using testing_support::SearchFixture;

const char* const kQueries[] = {"alpha",  "note7",   "rare3",      "東京",   "東京都", "beta gamma",
                                "common", "project", "rewritten", "md",     "zz"};

// Hits in a fixed order (best score first, then path), so equal scores whose
// order follows rowids compare equal after a rewrite.
std::vector<SearchHit> ordered(std::vector<SearchHit> h) {
  std::sort(h.begin(), h.end(),
            [](const SearchHit& a, const SearchHit& b) { return a.score != b.score ? a.score > b.score : a.path < b.path; });
  return h;
}

class SegmentMergeTest : public SearchFixture {
 protected:
  // Notes of words, CJK and file names, built, then ten of them rewritten one
  // by one: each reindex leaves a segment of its own (sixteen on one level
  // would make FTS5 merge them at once).
  void SetUp() override {
    SearchFixture::SetUp();
    for (int i = 0; i < 60; ++i) {
      std::string text = "---\ntitle: Note " + std::to_string(i) + "\n---\nalpha common word" + std::to_string(i);
      if (i % 3 == 0) text += " beta gamma 東京都 会議";
      if (i % 7 == 0) text += " #project rare" + std::to_string(i % 5);
      for (int k = 0; k < 200; ++k) text += " w" + std::to_string(i) + "x" + std::to_string(k);  // fills leaf pages
      put("f" + std::to_string(i % 4) + "/note" + std::to_string(i) + ".md", text);
    }
    put("photo.png", "");
    engine = build();
    ASSERT_TRUE(engine);
    for (int i = 0; i < 10; ++i) {
      const std::string rel = "f" + std::to_string(i % 4) + "/note" + std::to_string(i) + ".md";
      put(rel, "alpha common rewritten " + std::to_string(i) + (i % 2 ? " 東京 beta gamma" : " zz"));
      ASSERT_TRUE(reindex_search_file(platform::default_env(), *engine, at(rel)).ok());
    }
    auto n = index_segment_count(*engine);
    ASSERT_TRUE(n.ok()) << n.error();
    segments = *n;
    ASSERT_GE(segments, 8);
    for (const char* q : kQueries) expected.push_back(ordered(query(*engine, q, 100)));
  }

  void expect_same_answers(SearchEngine& e) {
    for (size_t i = 0; i < std::size(kQueries); ++i) {
      EXPECT_EQ(ordered(query(e, kQueries[i], 100)), expected[i]) << kQueries[i];
      auto pruned = ranked_rows(e, kQueries[i], 20, QueryPath::Pruned);
      auto full = ranked_rows(e, kQueries[i], 20, QueryPath::FullScoring);
      ASSERT_TRUE(pruned.ok() && full.ok());
      EXPECT_EQ(*pruned, *full) << kQueries[i];
    }
    auto same = verify_postings(e);
    ASSERT_TRUE(same.ok()) << same.error();
    EXPECT_TRUE(*same);
  }

  // Rewrites notes from..from+n-1 with their own text again: new rowids, one
  // small segment each, the same answers.
  void rewrite_same(SearchState& state, int from, int n) {
    for (int i = from; i < from + n; ++i) {
      const std::string rel = "f" + std::to_string(i % 4) + "/note" + std::to_string(i) + ".md";
      auto r = search_reindex_worker(platform::default_env(), state, at(rel));
      ASSERT_TRUE(r.ok()) << r.error();
    }
  }

  // FTS5's own check on a connection of its own, once `open` (when given) has
  // let go of the read its queries keep.
  void expect_intact_on_disk(SearchEngine* open = nullptr) {
    if (open) release_read_snapshot(*open);
    auto db = open_index_db(platform::default_env(), platform::join_path(index_dir, kIndexFile), false);
    ASSERT_TRUE(db.ok()) << db.error();
    auto r = db->exec("INSERT INTO fts(fts) VALUES('integrity-check')");
    EXPECT_TRUE(r.ok()) << r.error();
  }

  std::unique_ptr<SearchEngine> engine;
  int segments = 0;
  std::vector<std::vector<SearchHit>> expected;
};

TEST_F(SegmentMergeTest, InstalledIndexIsMergedToOneSegmentWhileQueriesAndAWriteGoOn) {
  auto state = std::make_shared<SearchState>();
  state->merge_options.pages = 1;  // many small steps
  state->merge_options.quiet = std::chrono::milliseconds(0);
  const uint64_t g = invalidate_search_engine(*state);
  ASSERT_TRUE(install_search_engine(*state, g, std::move(engine)));

  std::atomic<bool> done{false};
  std::atomic<int> rounds{0}, wrong{0};
  std::thread reader([&] {
    while (!done.load()) {
      for (size_t i = 0; i < std::size(kQueries); ++i) {
        auto hits = search_query_worker(*state, kQueries[i], 100);
        if (!hits.ok() || ordered(*hits) != expected[i]) ++wrong;
      }
      ++rounds;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  // A write in the middle: the same text again, under a new rowid.
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(search_reindex_worker(platform::default_env(), *state, at("f1/note1.md")).ok());
  auto figures = wait_for_segment_merge(*state, std::chrono::seconds(60));
  done.store(true);
  reader.join();
  ASSERT_TRUE(figures.has_value());
  EXPECT_TRUE(figures->finished);
  EXPECT_EQ(figures->error, "");
  EXPECT_GE(figures->segments_before, segments);  // the write may come before the merge counts
  EXPECT_GT(figures->steps, 1);
  // One merged segment, and at most the reindex's own beside it.
  EXPECT_LE(figures->segments_after, 2);
  EXPECT_GT(rounds.load(), 0);
  EXPECT_EQ(wrong.load(), 0);
  {
    auto slot = take_engine_slot(*state);
    ASSERT_TRUE(state->engine);
    expect_same_answers(*state->engine);
    expect_intact_on_disk(state->engine.get());
  }
  // A new build stops the merge of the engine it drops; a small index is not merged.
  invalidate_search_engine(*state);
  EXPECT_FALSE(wait_for_segment_merge(*state, std::chrono::seconds(0)).has_value());
}

TEST_F(SegmentMergeTest, TheMergeWaitsForAPauseInAStreamOfQueriesRatherThanBreakingIntoThem) {
  auto state = std::make_shared<SearchState>();
  state->merge_options.pages = 1;
  state->merge_options.quiet = std::chrono::milliseconds(1000);
  const uint64_t g = invalidate_search_engine(*state);
  ASSERT_TRUE(install_search_engine(*state, g, std::move(engine)));
  // Queries one after another, as a host answers a client that sends the next
  // at once: a user holds the slot only now and then, and never waits on it.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  int wrong = 0;
  while (std::chrono::steady_clock::now() < until) {
    for (size_t i = 0; i < std::size(kQueries); ++i) {
      auto hits = search_query_worker(*state, kQueries[i], 100);
      if (!hits.ok() || ordered(*hits) != expected[i]) ++wrong;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_EQ(wrong, 0);
  EXPECT_FALSE(wait_for_segment_merge(*state, std::chrono::milliseconds(0))->finished);
  // Once they pause, the merge runs, and no step of it was given up for a query.
  auto figures = wait_for_segment_merge(*state, std::chrono::seconds(60));
  ASSERT_TRUE(figures && figures->finished);
  EXPECT_EQ(figures->error, "");
  EXPECT_GT(figures->steps, 1);
  EXPECT_EQ(figures->interrupted, 0);
  EXPECT_EQ(figures->segments_after, 1);
}

TEST_F(SegmentMergeTest, SmallSegmentsLeftByWritesAreMergedOnceTheySettleAndLargeOnesAreLeft) {
  // Folded to one segment first, which stands here for the large one.
  for (bool start = true;; start = false) {
    auto step = merge_segments_step(*engine, 64, start);
    ASSERT_TRUE(step.ok()) << step.error();
    if (*step == MergeStep::Done) break;
  }
  auto folded = index_segments(*engine);
  ASSERT_TRUE(folded.ok()) << folded.error();
  ASSERT_EQ(folded->size(), 1u);
  const SegmentInfo large = folded->front();
  auto state = std::make_shared<SearchState>();
  state->merge_options.quiet = std::chrono::milliseconds(0);
  state->merge_options.settle = std::chrono::milliseconds(50);
  state->merge_options.tidy_max_pages = static_cast<int>(large.pages) - 1;
  ASSERT_GE(state->merge_options.tidy_max_pages, 2);
  const uint64_t g = invalidate_search_engine(*state);
  ASSERT_TRUE(install_search_engine(*state, g, std::move(engine)));
  auto merged = wait_for_segment_merge(*state, std::chrono::seconds(60));
  ASSERT_TRUE(merged && merged->finished);
  EXPECT_EQ(merged->steps, 0);  // one segment: nothing to merge

  std::atomic<bool> done{false};
  std::atomic<int> wrong{0};
  std::thread reader([&] {
    while (!done.load()) {
      for (size_t i = 0; i < std::size(kQueries); ++i) {
        auto hits = search_query_worker(*state, kQueries[i], 100);
        if (!hits.ok() || ordered(*hits) != expected[i]) ++wrong;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  // Two bursts of writes, each followed by a pause.
  for (const auto& [from, n] : {std::pair{20, 12}, std::pair{40, 5}}) {
    const int rounds = segments_tidied(*state).value_or(TidyFigures{}).rounds;
    int written = 0;
    rewrite_same(*state, from, n);
    {
      auto slot = take_engine_slot(*state);
      auto count = index_segment_count(*state->engine);
      ASSERT_TRUE(count.ok());
      written = *count;
      EXPECT_GE(written, 3) << from;
    }
    TidyFigures t;
    t.rounds = rounds;
    for (int waited = 0; waited < 600 && t.rounds == rounds; ++waited) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      t = segments_tidied(*state).value_or(TidyFigures{});
    }
    EXPECT_EQ(t.rounds, rounds + 1) << from;
    EXPECT_EQ(t.error, "") << from;
    EXPECT_GT(t.steps, 0) << from;
    auto slot = take_engine_slot(*state);
    auto now = index_segments(*state->engine);
    ASSERT_TRUE(now.ok()) << now.error();
    // The large segment as it was, and the writes' segments merged into one.
    // The large segment as it was, fewer segments than the writes left, and no
    // level left with two or more small ones alone (FTS5 merges a level whole:
    // small ones beside the large one on its level stay).
    EXPECT_LT(now->size(), static_cast<size_t>(written)) << from;
    EXPECT_NE(std::find(now->begin(), now->end(), large), now->end()) << from;
    std::map<int, std::pair<int, bool>> levels;  // segments, holds a large one
    for (const auto& x : *now) {
      ++levels[x.level].first;
      levels[x.level].second = levels[x.level].second || x.pages > large.pages - 1;
    }
    for (const auto& [level, l] : levels) EXPECT_TRUE(l.first < 2 || l.second) << from << " level " << level;
    EXPECT_EQ(t.segments_after, static_cast<int>(now->size())) << from;
  }
  done.store(true);
  reader.join();
  EXPECT_EQ(wrong.load(), 0);
  {
    auto slot = take_engine_slot(*state);
    expect_same_answers(*state->engine);
  }
  invalidate_search_engine(*state);
  expect_intact_on_disk();
}

TEST_F(SegmentMergeTest, AStepGivenUpMidwayChangesNothing) {
  // Asked to yield after k checks: the step is rolled back, or it ends first.
  for (int k : {0, 1, 4, 50}) {
    int asked = 0;
    auto step = merge_segments_step(*engine, 1, true, [&] { return asked++ >= k; });
    ASSERT_TRUE(step.ok()) << step.error();
    if (*step == MergeStep::Progressed) {
      EXPECT_GT(k, 0);
      break;
    }
    EXPECT_EQ(*step, MergeStep::Interrupted) << k;
    EXPECT_EQ(*index_segment_count(*engine), segments) << k;
    expect_same_answers(*engine);
  }
  // Unhindered, the steps run to one segment and then find nothing to do.
  bool start = true;
  MergeStep last = MergeStep::Progressed;
  int steps = 0;
  for (; steps < 1000 && last != MergeStep::Done; ++steps, start = false) {
    auto step = merge_segments_step(*engine, 1, start);
    ASSERT_TRUE(step.ok()) << step.error();
    last = *step;
  }
  EXPECT_EQ(last, MergeStep::Done);
  EXPECT_GT(steps, 4);
  EXPECT_EQ(*index_segment_count(*engine), 1);
  expect_same_answers(*engine);
  expect_intact_on_disk(engine.get());
}

TEST_F(SegmentMergeTest, KilledAtAnyWriteOfTheMergeTheNextBuildReusesTheIndex) {
  const std::string baseline = folder / "baseline";
  engine.reset();
  std::filesystem::copy(index_dir, baseline, std::filesystem::copy_options::recursive);
  auto restore = [&] {
    std::filesystem::remove_all(index_dir);
    std::filesystem::copy(baseline, index_dir, std::filesystem::copy_options::recursive);
  };
  struct Case {
    const char* what;
    std::function<Result<MergeStep, std::string>(SearchEngine&, bool start)> step;
  };
  const Case cases[] = {
      {"the merge into one segment", [](SearchEngine& e, bool start) { return merge_segments_step(e, 16, start); }},
      {"the merge of the small segments", [](SearchEngine& e, bool) { return tidy_segments_step(e, 16, 256); }},
  };
  for (const Case& c : cases) {
    const int kills = sv::testing_support::kill_matrix(
        index_dir, restore,
        [&](platform::Env& env) {
          auto e = build_search_index(env, vault, index_dir);
          if (!e) return;
          for (bool start = true;; start = false) {
            auto step = c.step(**e, start);
            if (!step || *step == MergeStep::Done) return;
          }
        },
        [&](int) {
          BuildReport rep;
          auto e = build({}, &rep);
          ASSERT_TRUE(e);
          EXPECT_TRUE(rep.reused_index) << c.what;
          EXPECT_EQ(rep.read, 0u) << c.what;
          expect_same_answers(*e);
          e.reset();
          expect_intact_on_disk();
        });
    EXPECT_GT(kills, 10) << c.what;
  }
}

}  // namespace
}  // namespace sv::search
