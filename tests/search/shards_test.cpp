// A fresh build whose FTS5 rows are indexed in shards on threads of their own
// and imported as segments of the one table: it answers exactly as the one
// writer's build of the same notes on both query paths, FTS5 finds its table
// intact, the postings store verifies, the merger and reindexing work on it
// afterwards; the installed engine's merger folds its segments into one (after
// a restart too, until it has) and the folded index still answers as the one
// writer's; a shard whose FTS5 records are not of the known form is refused;
// a process killed at any write of such a build leaves nothing the next build
// trusts, and one killed while folding leaves an index the next start reuses
// and folds.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstring>
#include <filesystem>
#include <random>

#include "../support/fault_matrix.hpp"
#include "search/fts_shards.hpp"
#include "search/index_db.hpp"
#include "search/index_writer.hpp"
#include "search/search_state.hpp"
#include "search/segment_merge.hpp"
#include "search_fixture.hpp"

namespace sv::search {
namespace {

using testing_support::SearchFixture;

// Words of every frequency, CJK runs from a small alphabet, front matter with
// titles and tags, empty notes and media found by name.
std::string note(std::mt19937& rng) {
  static const char* common[] = {"system", "design", "note", "plan"};
  static const char* cjk[] = {"东", "京", "都", "会", "議", "の", "日", "本"};
  std::string s;
  const unsigned kind = rng() % 10;
  if (kind < 3) s = "---\ntitle: " + std::string(common[rng() % 4]) + "\ntags:\n- " + common[rng() % 4] + "\n---\n";
  if (kind == 9) return s;
  const int words = static_cast<int>(rng() % 150);
  for (int i = 0; i < words; ++i) {
    const unsigned r = rng() % 20;
    if (r < 5) {
      s += "the ";
    } else if (r < 9) {
      s += std::string(common[rng() % 4]) + " ";
    } else if (r < 13) {
      for (int k = 0; k < 3; ++k) s += cjk[rng() % 8];
      s += " ";
    } else {
      s += "w" + std::to_string(rng() % 300) + " ";
    }
  }
  return s;
}

const char* const kQueries[] = {"the",  "system", "system design", "the plan", "东京",   "东京都", "日本の",
                                "md",   "png",    "w7",            "the w3",   "w299",   "missing", "note the",
                                "design", "都",   "n17",           "photo"};

std::vector<std::string> dump_fts(const std::string& index_db, const char* sql) {
  sqlite3* db = nullptr;
  std::vector<std::string> rows;
  EXPECT_EQ(sqlite3_open_v2(index_db.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_stmt* st = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(db, sql, -1, &st, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  while (st && sqlite3_step(st) == SQLITE_ROW) {
    std::string row;
    for (int c = 0; c < sqlite3_column_count(st); ++c) {
      const auto* b = static_cast<const char*>(sqlite3_column_blob(st, c));
      row += "|" + std::string(b ? b : "", static_cast<size_t>(sqlite3_column_bytes(st, c)));
    }
    rows.push_back(std::move(row));
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  return rows;
}

class ShardsTest : public SearchFixture {
 protected:
  void put_notes(int n, unsigned seed) {
    std::mt19937 rng(seed);
    for (int i = 0; i < n; ++i) put("d" + std::to_string(i % 5) + "/n" + std::to_string(i) + ".md", note(rng));
  }

  std::unique_ptr<SearchEngine> build_in(const std::string& dir, int shards, BuildReport* rep = nullptr,
                                         int prepare_threads = -1) {
    BuildOptions o;
    o.reuse_previous = false;
    o.fts_shards = shards;
    o.prepare_threads = prepare_threads;
    auto r = build_search_index(platform::default_env(), vault, dir, o, rep);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error());
    return r.ok() ? std::move(r).value() : nullptr;
  }

  // Both query paths answer alike in `got` and `want`: the same rowids and the
  // same scores bit for bit.
  static void expect_same_answers(SearchEngine& got, SearchEngine& want, const std::string& step) {
    for (const char* q : kQueries) {
      for (QueryPath path : {QueryPath::Pruned, QueryPath::FullScoring}) {
        for (uint64_t limit : {3, 100000}) {
          auto a = ranked_rows(got, q, limit, path);
          auto b = ranked_rows(want, q, limit, path);
          ASSERT_TRUE(a.ok() && b.ok()) << step << " '" << q << "'";
          ASSERT_EQ(a->size(), b->size()) << step << " '" << q << "'";
          for (size_t i = 0; i < a->size(); ++i) {
            ASSERT_EQ((*a)[i].rowid, (*b)[i].rowid) << step << " '" << q << "' #" << i;
            ASSERT_EQ(std::memcmp(&(*a)[i].score, &(*b)[i].score, sizeof(double)), 0) << step << " '" << q << "'";
          }
        }
        auto a = query_search_index(got, q, 50, path);
        auto b = query_search_index(want, q, 50, path);
        ASSERT_TRUE(a.ok() && b.ok());
        EXPECT_EQ(*a, *b) << step << " '" << q << "'";
      }
    }
  }

  // FTS5's own check on a connection of its own, once `e` has let go of the
  // read its queries keep; then the postings check.
  static void expect_intact(SearchEngine& e, const std::string& step) {
    release_read_snapshot(e);
    auto db = open_index_db(platform::default_env(), platform::join_path(e.index_dir(), kIndexFile), false);
    ASSERT_TRUE(db.ok()) << db.error();
    auto r = db->exec("INSERT INTO fts(fts) VALUES('integrity-check')");
    EXPECT_TRUE(r.ok()) << step << ": " << r.error();
    auto same = verify_postings(e);
    ASSERT_TRUE(same.ok()) << step << ": " << same.error();
    EXPECT_TRUE(*same) << step;
  }

  static std::vector<std::string> shard_files(const std::string& dir) {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
      const std::string name = e.path().filename().string();
      if (name.rfind("shard-", 0) == 0) out.push_back(name);
    }
    return out;
  }
};

TEST_F(ShardsTest, ShardedBuildAnswersAsTheOneWriterBuildAndKeepsWorking) {
  put_notes(700, 83);
  put("会議メモ.md", "---\ntitle: \"Week 12\"\ntags:\n  - alpha\n---\nSee #beta. 東京。");
  put("photos/photo n17.png", "not read");
  put("empty.md", "");
  std::string big;
  while (big.size() <= (size_t{1} << 20) + 100) big += "the long 东京都 note w17 ";
  put("big.md", big);

  auto alone = build_in(index_dir + "-one", 0);
  ASSERT_TRUE(alone);
  auto alone_docs = stored_documents(*alone);
  ASSERT_TRUE(alone_docs.ok());
  for (int prepare : {0, 1}) {
    for (int k : {2, 3, 5}) {
      const std::string step = std::to_string(k) + " shards, " + std::to_string(prepare) + " workers";
      const std::string dir = index_dir + "-" + std::to_string(k) + "-" + std::to_string(prepare);
      BuildReport rep;
      auto sharded = build_in(dir, k, &rep, prepare);
      ASSERT_TRUE(sharded) << step;
      EXPECT_EQ(rep.fts_shards, static_cast<size_t>(k)) << step;
      EXPECT_TRUE(shard_files(dir).empty()) << step;
      auto docs = stored_documents(*sharded);
      ASSERT_TRUE(docs.ok());
      EXPECT_EQ(*docs, *alone_docs) << step;
      // The same sizes of every row, and the one table holds k segments.
      EXPECT_EQ(dump_fts(dir + "/index.db", "SELECT id, sz FROM fts_docsize ORDER BY id"),
                dump_fts(index_dir + "-one/index.db", "SELECT id, sz FROM fts_docsize ORDER BY id"))
          << step;
      auto segments = index_segment_count(*sharded);
      ASSERT_TRUE(segments.ok());
      EXPECT_EQ(*segments, k) << step;
      expect_same_answers(*sharded, *alone, step);
      expect_intact(*sharded, step);
    }
  }

  // The merger folds the imported segments into one, and writes go on as on
  // any index: the same rewrite and removal in both.
  auto sharded = build_in(index_dir + "-m", 3);
  ASSERT_TRUE(sharded);
  for (bool start = true;; start = false) {
    auto step = merge_segments_step(*sharded, 64, start);
    ASSERT_TRUE(step.ok()) << step.error();
    if (*step == MergeStep::Done) break;
  }
  auto segments = index_segment_count(*sharded);
  ASSERT_TRUE(segments.ok());
  EXPECT_EQ(*segments, 1);
  expect_same_answers(*sharded, *alone, "merged");
  expect_intact(*sharded, "merged");
  put("d1/n1.md", "the rewritten system 东京 w7");
  ASSERT_EQ(std::remove(at("d2/n2.md").c_str()), 0);
  for (const char* rel : {"d1/n1.md", "d2/n2.md"}) {
    ASSERT_TRUE(reindex_search_file(platform::default_env(), *sharded, at(rel)).ok());
    ASSERT_TRUE(reindex_search_file(platform::default_env(), *alone, at(rel)).ok());
  }
  expect_same_answers(*sharded, *alone, "rewritten");
  expect_intact(*sharded, "rewritten");
  // A build that reuses the sharded index reads nothing again.
  sharded.reset();
  BuildOptions reuse;
  reuse.fts_shards = 3;
  BuildReport rep;
  auto again = build_search_index(platform::default_env(), vault, index_dir + "-m", reuse, &rep);
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_TRUE(rep.reused_index);
  EXPECT_EQ(rep.fts_shards, 0u);
  expect_same_answers(**again, *alone, "reused");
}

// The merger of the installed engine folds a sharded build's segments, fewer
// though they are than it merges of other builds: right after the build, and
// after a restart that came before the fold; the one writer's small index is
// left as it is. Installed through `state`; answers its figures.
MergeFigures install_and_merge(SearchState& state, std::unique_ptr<SearchEngine> e) {
  state.merge_options.pages = 8;  // several steps
  state.merge_options.quiet = std::chrono::milliseconds(0);
  const uint64_t g = invalidate_search_engine(state);
  EXPECT_TRUE(install_search_engine(state, g, std::move(e)));
  auto f = wait_for_segment_merge(state, std::chrono::seconds(60));
  EXPECT_TRUE(f.has_value() && f->finished);
  return f ? *f : MergeFigures{};
}

TEST_F(ShardsTest, TheMergerFoldsAShardedBuildIntoOneSegmentThatAnswersAsTheOneWriterBuild) {
  put_notes(400, 19);
  put("photos/photo n17.png", "not read");
  auto alone = build_in(index_dir + "-one", 0);
  ASSERT_TRUE(alone);
  auto alone_segments = index_segment_count(*alone);
  ASSERT_TRUE(alone_segments.ok());
  ASSERT_LT(*alone_segments, MergeOptions{}.min_segments);
  struct Case {
    const char* what;
    int shards;
    bool restart;  // the process ended before the fold: the next start's build reuses the index
    bool folded;
  };
  const Case cases[] = {
      {"3 shards, installed by their build", 3, false, true},
      {"4 shards, restarted before the fold", 4, true, true},
      {"the one writer", 0, false, false},
  };
  for (const Case& c : cases) {
    const std::string dir = index_dir + "-fold-" + std::to_string(c.shards);
    auto e = build_in(dir, c.shards);
    ASSERT_TRUE(e) << c.what;
    auto before = index_segment_count(*e);
    ASSERT_TRUE(before.ok());
    EXPECT_EQ(*before, c.shards ? c.shards : *alone_segments) << c.what;
    if (c.restart) {
      e.reset();
      BuildReport rep;
      auto again = build_search_index(platform::default_env(), vault, dir, {}, &rep);
      ASSERT_TRUE(again.ok()) << again.error();
      EXPECT_TRUE(rep.reused_index);
      e = std::move(again).value();
    }
    SearchState state;
    const MergeFigures f = install_and_merge(state, std::move(e));
    EXPECT_EQ(f.error, "") << c.what;
    EXPECT_EQ(f.folded, c.folded) << c.what;
    EXPECT_EQ(f.segments_after, c.folded ? 1 : *alone_segments) << c.what;
    if (c.folded) {
      EXPECT_GT(f.steps, 1) << c.what;
    }
    auto slot = take_engine_slot(state);
    ASSERT_TRUE(state.engine);
    auto waiting = index_folds_segments(*state.engine);
    ASSERT_TRUE(waiting.ok());
    EXPECT_FALSE(*waiting) << c.what;
    expect_same_answers(*state.engine, *alone, c.what);
    expect_intact(*state.engine, c.what);
  }
  // Once folded, a restart finds nothing to fold.
  BuildReport rep;
  auto again = build_search_index(platform::default_env(), vault, index_dir + "-fold-3", {}, &rep);
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_TRUE(rep.reused_index);
  SearchState state;
  const MergeFigures f = install_and_merge(state, std::move(again).value());
  EXPECT_EQ(f.steps, 0);
  EXPECT_EQ(f.segments_after, 1);
}

// A child starts on a sharded build's index (a reuse build) and folds it as
// the installed engine's merger does, killed before each write, sync, rename
// or removal in the index folder; the next start reuses the index without
// reading a note, answers as the one writer's build, and its merger ends the
// fold with one segment.
TEST_F(ShardsTest, KilledAtAnyWriteOfTheFoldTheNextStartReusesTheIndexAndFoldsIt) {
  put_notes(150, 41);
  auto reference = build_in(index_dir + "-one", 0);
  ASSERT_TRUE(reference);
  const std::string baseline = index_dir + "-baseline";
  ASSERT_TRUE(build_in(baseline, 3));
  auto restore = [&] {
    std::filesystem::remove_all(index_dir);
    std::filesystem::copy(baseline, index_dir, std::filesystem::copy_options::recursive);
  };
  const int kills = sv::testing_support::kill_matrix(
      index_dir, restore,
      [&](platform::Env& env) {
        auto e = build_search_index(env, vault, index_dir);
        if (!e) return;
        SearchState state;
        (void)install_and_merge(state, std::move(e).value());
      },
      [&](int) {
        BuildReport rep;
        auto e = build_search_index(platform::default_env(), vault, index_dir, {}, &rep);
        ASSERT_TRUE(e.ok()) << e.error();
        EXPECT_TRUE(rep.reused_index);
        EXPECT_EQ(rep.read, 0u);
        expect_same_answers(**e, *reference, "after the kill");
        SearchState state;
        const MergeFigures f = install_and_merge(state, std::move(e).value());
        EXPECT_EQ(f.error, "");
        EXPECT_EQ(f.segments_after, 1);
        auto slot = take_engine_slot(state);
        ASSERT_TRUE(state.engine);
        auto waiting = index_folds_segments(*state.engine);
        ASSERT_TRUE(waiting.ok());
        EXPECT_FALSE(*waiting);
        expect_same_answers(*state.engine, *reference, "folded after the kill");
        expect_intact(*state.engine, "folded after the kill");
      });
  EXPECT_GT(kills, 10);
}

TEST_F(ShardsTest, VaultsSmallerThanTheShardsOrEmptyBuildAlike) {
  struct Case {
    int notes;
    int shards;
  };
  for (const Case& c : {Case{0, 3}, Case{1, 4}, Case{2, 3}, Case{5, 2}}) {
    std::filesystem::remove_all(vault);
    std::filesystem::create_directories(vault);
    put_notes(c.notes, 7);
    const std::string step = std::to_string(c.notes) + " notes, " + std::to_string(c.shards) + " shards";
    auto alone = build_in(index_dir + "-one", 0);
    BuildReport rep;
    auto sharded = build_in(index_dir + "-s", c.shards, &rep);
    ASSERT_TRUE(alone && sharded) << step;
    EXPECT_EQ(rep.fts_shards, static_cast<size_t>(c.shards)) << step;
    expect_same_answers(*sharded, *alone, step);
    expect_intact(*sharded, step);
    auto n = sharded->document_count();
    ASSERT_TRUE(n.ok());
    EXPECT_EQ(*n, static_cast<uint64_t>(c.notes)) << step;
  }
  // Left to itself, a build of a small Vault keeps the one writer.
  BuildReport rep;
  ASSERT_TRUE(build_in(index_dir + "-auto", -1, &rep));
  EXPECT_EQ(rep.fts_shards, 0u);
}

// The import reads FTS5's records only in the form it knows; each damage below
// makes it refuse (and the build falls back to the one writer).
TEST_F(ShardsTest, ShardRecordsOfAnotherFormAreRefused) {
  struct Case {
    const char* what;
    const char* damage;  // run on shard 1; none: the import takes the shards
  };
  const Case cases[] = {
      {"nothing", nullptr},
      {"a newer structure", "UPDATE fts_data SET block = substr(block, 1, 4) || x'ff000001' || substr(block, 5)"
                            " WHERE id = 10"},
      {"a merge under way", "UPDATE fts_data SET block = substr(block, 1, 4) || x'0101000101010101' WHERE id = 10"},
      {"bytes after the structure", "UPDATE fts_data SET block = block || x'00' WHERE id = 10"},
      {"another version", "UPDATE fts_config SET v = 5 WHERE k = 'version'"},
      {"a record of another kind", "INSERT INTO fts_data(id, block) VALUES(5, x'00')"},
      {"averages of another form", "UPDATE fts_data SET block = block || x'01' WHERE id = 1"},
      {"another configuration", "UPDATE fts_data SET block = x'00000009' || substr(block, 5) WHERE id = 10"},
      {"pages of another segment", "INSERT INTO fts_data(id, block) VALUES((77 << 37) + 1, x'00')"},
  };
  auto& env = platform::default_env();
  std::mt19937 rng(5);
  for (const Case& c : cases) {
    const std::string dir = index_dir + "-refused";
    std::filesystem::remove_all(dir);
    bool reused = false;
    auto db = open_build_db(env, dir, false, reused);
    ASSERT_TRUE(db.ok()) << db.error();
    db->close();
    auto main = open_index_db(env, dir + "/index.db", false);
    ASSERT_TRUE(main.ok());
    auto shards = ShardedFts::start(env, dir, 2);
    ASSERT_TRUE(shards.ok()) << shards.error();
    for (int i = 1; i <= 40; ++i) {
      Document d;
      d.filename = "n" + std::to_string(i) + ".md";
      d.content = note(rng) + " the";
      ASSERT_TRUE((*shards)->add(i, d).ok());
    }
    ASSERT_TRUE((*shards)->finish().ok());
    if (c.damage) {
      sqlite3* raw = nullptr;
      ASSERT_EQ(sqlite3_open((*shards)->shard_path(1).c_str(), &raw), SQLITE_OK);
      char* err = nullptr;
      EXPECT_EQ(sqlite3_exec(raw, c.damage, nullptr, nullptr, &err), SQLITE_OK) << c.what << ": " << (err ? err : "");
      sqlite3_free(err);
      sqlite3_close(raw);
    }
    ASSERT_TRUE(main->exec("BEGIN").ok());
    std::string refused;
    auto r = (*shards)->import_into(*main, refused);
    ASSERT_TRUE(r.ok()) << c.what << ": " << r.error();
    EXPECT_EQ(refused.empty(), c.damage == nullptr) << c.what << ": " << refused;
    (void)main->exec("ROLLBACK");
  }
}

// A child builds a sharded index and is killed before each write, sync,
// rename or removal in the index folder, the shards' files included; the next
// build always succeeds, answers as a build of the Vault by the one writer,
// and leaves no shard file behind.
TEST_F(ShardsTest, KilledAtAnyChangingCallOfAShardedBuildTheNextBuildRecovers) {
  put_notes(12, 31);
  auto reference = build_in(index_dir + "-one", 0);
  ASSERT_TRUE(reference);
  const int kills = sv::testing_support::kill_matrix(
      index_dir, [&] { std::filesystem::remove_all(index_dir); },
      [&](platform::Env& env) {
        BuildOptions o;
        o.fts_shards = 3;
        (void)build_search_index(env, vault, index_dir, o);
      },
      [&](int) {
        BuildOptions o;
        o.fts_shards = 0;
        BuildReport rep;
        auto e = build_search_index(platform::default_env(), vault, index_dir, o, &rep);
        ASSERT_TRUE(e.ok()) << e.error();
        EXPECT_TRUE(shard_files(index_dir).empty());
        auto a = stored_documents(**e);
        auto b = stored_documents(*reference);
        ASSERT_TRUE(a.ok() && b.ok());
        EXPECT_EQ(*a, *b);
        expect_same_answers(**e, *reference, rep.reused_index ? "reused" : "rebuilt");
      });
  EXPECT_GT(kills, 20);
}

}  // namespace
}  // namespace sv::search
