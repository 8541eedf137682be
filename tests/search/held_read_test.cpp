// Queries keep their read transaction open between them: the answers of rare
// and short-list terms (one note, a note deleted or rewritten, a term written
// after the engine opened, a rare term beside a common one) stay those of full
// scoring and of the notes as they stand, through reindexes, postings merges and
// segment merges; later queries take no lock of the index file; the installed
// engine's merger ends the read once queries pause, so a writer outside the
// engine can go on.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <thread>

#include "platform/fault_env.hpp"
#include "search/search_state.hpp"
#include "search/segment_merge.hpp"
#include "search_fixture.hpp"

namespace sv::search {
namespace {

using testing_support::SearchFixture;

class HeldReadTest : public SearchFixture {
 protected:
  void SetUp() override {
    SearchFixture::SetUp();
    // "common" everywhere, "word<i>" in note i alone, "zyxq" in notes 3 and 17,
    // "pair" in every third note; file names are words of one note each.
    for (int i = 0; i < 60; ++i) {
      std::string text = "common text of note word" + std::to_string(i);
      if (i == 3 || i == 17) text += " zyxq";
      if (i % 3 == 0) text += " pair";
      put(name(i), text);
    }
  }

  static std::string name(int i) { return "d" + std::to_string(i % 4) + "/note" + std::to_string(i) + ".md"; }

  std::unique_ptr<SearchEngine> build_on(platform::Env& env) {
    auto r = build_search_index(env, vault, index_dir);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error());
    return r.ok() ? std::move(r).value() : nullptr;
  }

  // The query's hits, equal to full scoring's (rowids and scores bit for bit,
  // then the hits themselves), as the paths they show.
  std::vector<std::string> same_as_full(SearchEngine& e, const std::string& q, const std::string& step) {
    auto want = ranked_rows(e, q, 50, QueryPath::FullScoring);
    auto got = ranked_rows(e, q, 50, QueryPath::Pruned);
    EXPECT_TRUE(want.ok() && got.ok()) << step << " '" << q << "'";
    if (!want.ok() || !got.ok()) return {};
    EXPECT_EQ(got->size(), want->size()) << step << " '" << q << "'";
    for (size_t i = 0; i < std::min(got->size(), want->size()); ++i) {
      EXPECT_EQ((*got)[i].rowid, (*want)[i].rowid) << step << " '" << q << "' #" << i;
      EXPECT_EQ(std::memcmp(&(*got)[i].score, &(*want)[i].score, sizeof(double)), 0) << step << " '" << q << "'";
    }
    auto hits = query_search_index(e, q, 50);
    auto ref = query_search_index(e, q, 50, QueryPath::FullScoring);
    EXPECT_TRUE(hits.ok() && ref.ok()) << step << " '" << q << "'";
    if (!hits.ok() || !ref.ok()) return {};
    EXPECT_EQ(*hits, *ref) << step << " '" << q << "'";
    auto paths = paths_of(*hits);
    std::sort(paths.begin(), paths.end());
    return paths;
  }
};

TEST_F(HeldReadTest, ShortListAnswersFollowEveryWriteAndMergeWhileQueriesKeepTheirReadOpen) {
  platform::FaultEnv env(platform::default_env());
  auto engine = build_on(env);
  ASSERT_TRUE(engine);
  SearchEngine& e = *engine;
  auto reindex = [&](const std::string& rel) {
    auto r = reindex_search_file(env, e, at(rel));
    ASSERT_TRUE(r.ok()) << r.error();
  };
  // Each step comes after a query that left its read open.
  auto merge_segments = [&] {
    for (bool first = true;; first = false) {
      ASSERT_TRUE(query_search_index(e, "zyxq", 50).ok());
      auto step = merge_segments_step(e, 1, first);
      ASSERT_TRUE(step.ok()) << step.error();
      if (*step != MergeStep::Progressed) break;
    }
    put(name(30), "common pair tidy");
    reindex(name(30));
    ASSERT_TRUE(query_search_index(e, "zyxq", 50).ok());
    auto tidy = tidy_segments_step(e, 256, 256);
    ASSERT_TRUE(tidy.ok()) << tidy.error();
  };
  using Paths = std::vector<std::string>;
  auto in_order = [](Paths p) {
    std::sort(p.begin(), p.end());
    return p;
  };
  struct Case {
    const char* step;
    std::function<void()> write;
    std::vector<std::pair<std::string, Paths>> answers;  // query, the notes that hold it
  };
  const Case cases[] = {
      {"as built",
       [] {},
       {{"zyxq", in_order({at(name(3)), at(name(17))})},
        {"word5", {at(name(5))}},
        {"note8", {at(name(8))}},
        {"pair zyxq", {at(name(3))}},
        {"fresh", {}}}},
      {"a rare term written into another note, no restart",
       [&] {
         put(name(40), "common text zyxq fresh");
         reindex(name(40));
       },
       {{"zyxq", in_order({at(name(3)), at(name(17)), at(name(40))})},
        {"fresh", {at(name(40))}},
        {"word40", {}},
        {"pair zyxq", {at(name(3))}}}},
      {"the note of a one-note term deleted",
       [&] {
         ASSERT_EQ(::unlink(at(name(5)).c_str()), 0);
         reindex(name(5));
       },
       {{"word5", {}}, {"note5", {}}, {"word6", {at(name(6))}}}},
      {"a note rewritten in place, its rare term gone",
       [&] {
         put(name(17), "common pair renamed");
         reindex(name(17));
       },
       {{"zyxq", in_order({at(name(3)), at(name(40))})},
        {"renamed", {at(name(17))}},
        {"pair zyxq", {at(name(3))}},
        {"word17", {}}}},
      {"the postings merged", [&] { ASSERT_TRUE(merge_postings(e).ok()); },
       {{"zyxq", in_order({at(name(3)), at(name(40))})}, {"renamed", {at(name(17))}}, {"note8", {at(name(8))}}}},
      {"FTS5's segments merged", merge_segments,
       {{"zyxq", in_order({at(name(3)), at(name(40))})},
        {"fresh", {at(name(40))}},
        {"pair renamed", {at(name(17))}},
        {"pair tidy", {at(name(30))}},
        {"word30", {}},
        {"word5", {}}}},
      {"a write after the merges",
       [&] {
         put(name(21), "common pair zyxq");
         reindex(name(21));
       },
       {{"zyxq", in_order({at(name(3)), at(name(21)), at(name(40))})},
        {"pair zyxq", in_order({at(name(3)), at(name(21))})},
        {"word21", {}}}},
  };
  for (const auto& c : cases) {
    c.write();
    if (::testing::Test::HasFatalFailure()) return;
    for (const auto& [q, want] : c.answers) EXPECT_EQ(same_as_full(e, q, c.step), want) << c.step << " '" << q << "'";
    EXPECT_TRUE(holds_read_snapshot(e)) << c.step;
    // Once the read is open, further queries never touch the file's locks nor
    // look for a journal, whichever terms they ask for.
    const int locks = env.calls(platform::Op::Lock), stats = env.calls(platform::Op::Stat);
    for (int i = 0; i < 60; i += 7) (void)same_as_full(e, "word" + std::to_string(i) + " common", c.step);
    EXPECT_EQ(env.calls(platform::Op::Lock), locks) << c.step;
    EXPECT_EQ(env.calls(platform::Op::Stat), stats) << c.step;
  }
  auto same = verify_postings(e);
  ASSERT_TRUE(same.ok()) << same.error();
  EXPECT_TRUE(*same);
}

// Another connection's write to the index: a transaction that commits a change.
int outside_write(const std::string& db_path) {
  sqlite3* db = nullptr;
  if (sqlite3_open(db_path.c_str(), &db) != SQLITE_OK) return -1;
  const int rc = sqlite3_exec(db, "INSERT OR REPLACE INTO meta(key, value) VALUES('outside', '1')", nullptr, nullptr,
                              nullptr);
  sqlite3_close(db);
  return rc;
}

TEST_F(HeldReadTest, AWriterOutsideTheEngineWaitsOnlyUntilQueriesPause) {
  const std::string db_path = index_dir + "/index.db";
  auto engine = build();
  ASSERT_TRUE(engine);
  ASSERT_TRUE(query_search_index(*engine, "zyxq", 50).ok());
  ASSERT_TRUE(holds_read_snapshot(*engine));
  EXPECT_EQ(outside_write(db_path), SQLITE_BUSY);
  release_read_snapshot(*engine);
  EXPECT_FALSE(holds_read_snapshot(*engine));
  EXPECT_EQ(outside_write(db_path), SQLITE_OK);
  // The next query opens a read afresh and sees the index as it now stands.
  EXPECT_EQ(same_as_full(*engine, "zyxq", "after the release"), (std::vector<std::string>{at(name(17)), at(name(3))}));

  // Installed: the merger ends the read once no query came for `quiet`.
  SearchState state;
  state.merge_options.quiet = std::chrono::milliseconds(20);
  const uint64_t g = invalidate_search_engine(state);
  ASSERT_TRUE(install_search_engine(state, g, std::move(engine)));
  for (int round = 0; round < 3; ++round) {
    auto hits = search_query_worker(state, round == 1 ? "note9" : "zyxq", 50);
    ASSERT_TRUE(hits.ok()) << hits.error();
    bool held = true;
    for (int i = 0; i < 500 && held; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      auto slot = state.engine_slot.lock();  // not as a user: the pause goes on
      held = holds_read_snapshot(*state.engine);
    }
    EXPECT_FALSE(held) << "round " << round;
    EXPECT_EQ(outside_write(db_path), SQLITE_OK) << "round " << round;
  }
  invalidate_search_engine(state);
}

}  // namespace
}  // namespace sv::search
