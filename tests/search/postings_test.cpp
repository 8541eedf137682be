// The pruning query path against the reference (every match scored by FTS5's
// rank function) on real FTS5 indexes: generated notes with CJK text, a word in
// nearly every note, ties and empty fields, through random builds, reindexes,
// deletions and merges; then the postings store's migration, its checks, its
// fall-back when damaged, and its atomicity with the FTS5 rows under kill -9.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <random>

#include "platform/fault_env.hpp"
#include "platform/log.hpp"
#include "search_fixture.hpp"

namespace sv::search {
namespace {

using testing_support::SearchFixture;

class PostingsTest : public SearchFixture {
 protected:
  // Words of every frequency: "the" in almost every note, a few common ones,
  // a long tail of rare ones, and CJK text from a small alphabet so pairs repeat.
  std::string note(std::mt19937& rng, int words) {
    static const char* common[] = {"system", "design", "note", "plan"};
    static const char* cjk[] = {"东", "京", "都", "会", "議", "の", "日", "本", "한", "국"};
    std::string s;
    const unsigned kind = rng() % 10;
    if (kind < 3) {
      s = "---\ntitle: " + std::string(common[rng() % 4]) + (rng() % 2 ? " the" : "") + "\ntags:\n- " +
          common[rng() % 4] + "\n---\n";
    }
    if (kind == 9) return s;  // front matter only, or nothing at all
    for (int i = 0; i < words; ++i) {
      const unsigned r = rng() % 20;
      if (r < 5) {
        s += "the ";
      } else if (r < 9) {
        s += std::string(common[rng() % 4]) + " ";
      } else if (r < 13) {
        for (int k = 0; k < 3; ++k) s += cjk[rng() % 10];
        s += rng() % 3 ? "" : " ";
      } else {
        s += "w" + std::to_string(rng() % 400) + " ";
      }
    }
    if (rng() % 5 == 0) s += " #plan";
    return s;
  }

  std::vector<std::string> queries(std::mt19937& rng) {
    std::vector<std::string> q = {"the", "system", "system design", "the plan", "东京", "东京都", "md", "txt",
                                  "日本の", "w7", "missing", "the w3", "한국"};
    for (int i = 0; i < 6; ++i) q.push_back("w" + std::to_string(rng() % 400));
    return q;
  }

  void expect_same(SearchEngine& e, std::mt19937& rng, const std::string& step) {
    ASSERT_TRUE(postings_usable(e)) << step;
    for (const auto& q : queries(rng)) {
      for (uint64_t limit : {1, 3, 50, 100000}) {
        auto want = ranked_rows(e, q, limit, QueryPath::FullScoring);
        auto got = ranked_rows(e, q, limit, QueryPath::Pruned);
        ASSERT_TRUE(want.ok() && got.ok()) << step << " " << q;
        ASSERT_EQ(got->size(), want->size()) << step << " '" << q << "' limit " << limit;
        for (size_t i = 0; i < want->size(); ++i) {
          // Bit for bit, not within a tolerance.
          ASSERT_EQ((*got)[i].rowid, (*want)[i].rowid) << step << " '" << q << "' #" << i;
          ASSERT_EQ(std::memcmp(&(*got)[i].score, &(*want)[i].score, sizeof(double)), 0) << step << " '" << q << "'";
        }
      }
    }
    // A scope of random notes, some in another path form.
    std::vector<std::string> scope;
    for (int i = 0; i < 12 && !files.empty(); ++i) scope.push_back(at(files[rng() % files.size()]));
    for (const char* q : {"the", "system design", "东京"}) {
      auto want = ranked_rows(e, q, 5, QueryPath::FullScoring, &scope);
      auto got = ranked_rows(e, q, 5, QueryPath::Pruned, &scope);
      ASSERT_TRUE(want.ok() && got.ok());
      EXPECT_EQ(*got, *want) << step << " scoped '" << q << "'";
    }
    auto hits_ref = query_search_index(e, "the system", 20, QueryPath::FullScoring);
    auto hits = query_search_index(e, "the system", 20);
    ASSERT_TRUE(hits.ok() && hits_ref.ok());
    EXPECT_EQ(*hits, *hits_ref) << step;
  }

  std::vector<std::string> files;
};

TEST_F(PostingsTest, PrunedTopKEqualsFullScoringThroughWritesAndMerges) {
  std::mt19937 rng(2029);
  for (int i = 0; i < 700; ++i) {
    files.push_back("d" + std::to_string(i % 9) + "/n" + std::to_string(i) + (i % 11 == 0 ? ".txt" : ".md"));
    put(files.back(), note(rng, 5 + static_cast<int>(rng() % 120)));
  }
  // Ties: the same text under names of the same length.
  for (int i = 0; i < 6; ++i) {
    files.push_back("same/t" + std::to_string(i) + ".md");
    put(files.back(), "the system of ties");
  }
  auto engine = build();
  ASSERT_TRUE(engine);
  expect_same(*engine, rng, "fresh build");
  auto& env = platform::default_env();
  for (int step = 0; step < 40; ++step) {
    const unsigned op = rng() % 10;
    std::string what;
    if (op < 4) {
      // Rewrite a note, often the newest one so that SQLite hands its rowid out again.
      const std::string& f = rng() % 2 ? files.back() : files[rng() % files.size()];
      put(f, note(rng, op == 0 ? 400 : 3 + static_cast<int>(rng() % 40)));
      ASSERT_TRUE(reindex_search_file(env, *engine, at(f)).ok());
      what = "rewrite";
    } else if (op < 6) {
      const size_t i = rng() % files.size();
      ASSERT_EQ(::unlink(at(files[i]).c_str()), 0);
      ASSERT_TRUE(reindex_search_file(env, *engine, at(files[i])).ok());
      files.erase(files.begin() + static_cast<long>(i));
      what = "delete";
    } else if (op < 8) {
      files.push_back("new/a" + std::to_string(step) + ".md");
      // Long notes raise the average length past the one the blocks were bounded at.
      put(files.back(), note(rng, op == 6 ? 900 : 20));
      ASSERT_TRUE(reindex_search_file(env, *engine, at(files.back())).ok());
      what = "add";
    } else if (op == 8) {
      ASSERT_TRUE(merge_postings(*engine).ok());
      what = "merge";
    } else {
      engine.reset();
      BuildReport rep;
      engine = build({}, &rep);
      ASSERT_TRUE(engine);
      EXPECT_EQ(rep.postings, "verified");
      what = "rebuild";
    }
    expect_same(*engine, rng, "step " + std::to_string(step) + " (" + what + ")");
    auto ok = verify_postings(*engine);
    ASSERT_TRUE(ok.ok()) << ok.error();
    EXPECT_TRUE(*ok) << "step " << step;
  }
}

// Hits repeat the stored fields of earlier answers; after each write they show
// the note as it now stands, even where SQLite hands a rewritten note's rowid out again.
TEST_F(PostingsTest, RepeatedQueriesShowTheFieldsOfTheLastWrite) {
  std::mt19937 rng(77);
  for (int i = 0; i < 300; ++i) {
    files.push_back("d" + std::to_string(i % 4) + "/n" + std::to_string(i) + ".md");
    put(files.back(), note(rng, 5 + static_cast<int>(rng() % 60)));
  }
  files.push_back("z/last.md");
  put(files.back(), "---\ntags:\n- old\n---\nthe system design w1");
  auto engine = build();
  ASSERT_TRUE(engine);
  auto& env = platform::default_env();
  const char* queries[] = {"the", "system design", "w1", "东京", "md", "old", "fresh"};
  auto expect_fresh = [&](const std::string& step) {
    for (const char* q : queries) {
      for (uint64_t limit : {3, 50}) {
        auto want = query_search_index(*engine, q, limit, QueryPath::FullScoring);
        for (int round = 0; round < 2; ++round) {
          auto got = query_search_index(*engine, q, limit);
          ASSERT_TRUE(want.ok() && got.ok()) << step << " " << q;
          EXPECT_EQ(*got, *want) << step << " '" << q << "' limit " << limit << " round " << round;
        }
      }
    }
  };
  struct Write {
    const char* step;
    const char* file;  // nullptr: the newest note
    const char* text;  // nullptr: removed
  };
  const Write writes[] = {
      {"the newest note rewritten", nullptr, "---\ntags:\n- fresh\n---\nthe system design w1 w1"},
      {"the newest note rewritten again", nullptr, "---\ntags:\n- old\n- fresh\n---\nthe w1"},
      {"another note takes the words", "d1/n1.md", "---\ntags:\n- fresh\n---\nsystem design w1 w1 w1"},
      {"the newest note removed", nullptr, nullptr},
  };
  expect_fresh("fresh build");
  for (const auto& w : writes) {
    const std::string f = w.file ? std::string(w.file) : files.back();
    if (w.text) {
      put(f, w.text);
    } else {
      ASSERT_EQ(::unlink(at(f).c_str()), 0);
    }
    ASSERT_TRUE(reindex_search_file(env, *engine, at(f)).ok()) << w.step;
    expect_fresh(w.step);
  }
  auto gone = query_search_index(*engine, "old", 50);
  ASSERT_TRUE(gone.ok());
  for (const auto& h : *gone) EXPECT_EQ(h.path.find("last.md"), std::string::npos) << h.path;
}

// A rewritten note that SQLite hands its rowid out again keeps its old
// postings in the lists, under the removed notes, until the next merge: a
// lookup of another term at that rowid must not take the old note's posting,
// whether the best notes are still being gathered or the k-th score prunes.
TEST_F(PostingsTest, ARewrittenNoteIsNotMatchedByItsOldWords) {
  for (int i = 0; i < 300; ++i) {
    files.push_back("n" + std::to_string(i) + ".md");
    put(files.back(), i < 150 ? "alpha beta gamma " + std::string(static_cast<size_t>(i % 7), 'x') : "beta gamma");
  }
  files.push_back("z/last.md");
  put(files.back(), "alpha beta gamma");
  auto engine = build();
  ASSERT_TRUE(engine);
  auto& env = platform::default_env();
  // Written again without "beta" or "gamma": the newest rowid comes back for it.
  put(files.back(), "alpha delta");
  ASSERT_TRUE(reindex_search_file(env, *engine, at(files.back())).ok());
  struct Case {
    const char* query;
    size_t hits;  // of the conjunction
  };
  const Case cases[] = {{"alpha beta", 150}, {"alpha gamma", 150}, {"alpha beta gamma", 150}, {"alpha delta", 1},
                        {"alpha", 151}};
  for (const auto& c : cases) {
    for (uint64_t limit : {1, 3, 50, 100000}) {
      auto want = ranked_rows(*engine, c.query, limit, QueryPath::FullScoring);
      auto got = ranked_rows(*engine, c.query, limit, QueryPath::Pruned);
      ASSERT_TRUE(want.ok() && got.ok()) << c.query;
      EXPECT_EQ(want->size(), std::min<size_t>(c.hits, limit)) << c.query << " limit " << limit;
      EXPECT_EQ(*got, *want) << c.query << " limit " << limit;
    }
  }
}

TEST_F(PostingsTest, ABuildThatSpillsItsCaptureWritesTheSameStore) {
  std::mt19937 rng(31);
  for (int i = 0; i < 400; ++i) {
    files.push_back("n" + std::to_string(i) + ".md");
    put(files.back(), note(rng, 5 + static_cast<int>(rng() % 80)));
  }
  for (size_t memory : {size_t{0}, size_t{4096}}) {
    BuildOptions o;
    o.reuse_previous = false;
    o.capture_memory = memory;  // 0: every note's postings go to the file
    auto engine = build(o);
    ASSERT_TRUE(engine);
    auto ok = verify_postings(*engine);
    ASSERT_TRUE(ok.ok()) << ok.error();
    EXPECT_TRUE(*ok) << memory;
    expect_same(*engine, rng, "spilled at " + std::to_string(memory));
  }
}

// Every table of the index, row by row, each value as its bytes.
std::vector<std::string> dump_index(const std::string& db_path) {
  std::vector<std::string> rows;
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  for (const char* table : {"docs", "fts_data", "fts_idx", "fts_docsize", "fts_config", "post_df", "post_lists",
                            "post_log", "post_dead", "meta"}) {
    sqlite3_stmt* st = nullptr;
    const std::string q = std::string("SELECT * FROM ") + table;
    EXPECT_EQ(sqlite3_prepare_v2(db, q.c_str(), -1, &st, nullptr), SQLITE_OK) << table << ": " << sqlite3_errmsg(db);
    while (sqlite3_step(st) == SQLITE_ROW) {
      std::string row = table;
      for (int c = 0; c < sqlite3_column_count(st); ++c) {
        const auto* b = static_cast<const char*>(sqlite3_column_blob(st, c));
        row += "|" + std::to_string(sqlite3_column_type(st, c)) + ":" +
               std::string(b ? b : "", static_cast<size_t>(sqlite3_column_bytes(st, c)));
      }
      rows.push_back(std::move(row));
    }
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
  return rows;
}

TEST_F(PostingsTest, DocumentsPreparedOnWorkersBuildTheIndexTheWriterAloneBuilds) {
  std::mt19937 rng(59);
  for (int i = 0; i < 500; ++i) {
    files.push_back("d" + std::to_string(i % 7) + "/n" + std::to_string(i) + ".md");
    put(files.back(), note(rng, static_cast<int>(rng() % 120)));
  }
  // Names that are words of their own, letter case and Unicode lower-casing,
  // media found by name only, an empty note, one too long to cut ahead, and a
  // file that is not UTF-8 (skipped).
  put("会議メモ.md", "---\ntitle: \"Week 12\"\ntags:\n  - alpha\n  - two words\n---\nSee #beta and #gamma. 東京。");
  put("Straße Übersicht.txt", "ΣΊΣΥΦΟΣ Ǆemal ÉCOLE e\xCC\x81t snake_case v2beta e-mail");
  put("photos/Holiday Beach.PNG.png", "not read");
  put("photos/scan 2024.pdf", "");
  put("empty.md", "");
  put("bad.txt", "ok \xFF\xFE");
  std::string big;
  while (big.size() <= (size_t{1} << 20) + 100) big += "the long 长篇文章 note w17 ";
  put("big.md", big);

  struct Built {
    std::unique_ptr<SearchEngine> engine;
    std::vector<std::string> rows;
  };
  auto build_with = [&](int threads, bool postings) {
    BuildOptions o;
    o.reuse_previous = false;
    o.postings = postings;
    o.prepare_threads = threads;
    const std::string dir = index_dir + "-" + std::to_string(threads) + (postings ? "p" : "");
    auto r = build_search_index(platform::default_env(), vault, dir, o);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error());
    Built b;
    if (r.ok()) b.engine = std::move(r).value();
    b.rows = dump_index(dir + "/index.db");
    return b;
  };
  for (bool postings : {true, false}) {
    // The writer alone: FTS5 cuts every field itself.
    Built alone = build_with(0, postings);
    ASSERT_TRUE(alone.engine);
    ASSERT_GT(alone.rows.size(), 600u);
    for (int threads : {1, 3}) {
      Built b = build_with(threads, postings);
      ASSERT_TRUE(b.engine);
      const std::string step = std::to_string(threads) + " workers" + (postings ? " with postings" : "");
      // The same bytes in every table: FTS5's segments, the documents and the postings store.
      ASSERT_EQ(b.rows.size(), alone.rows.size()) << step;
      for (size_t i = 0; i < b.rows.size(); ++i) ASSERT_EQ(b.rows[i], alone.rows[i]) << step << " row " << i;
      for (const char* q : {"the", "system design", "东京", "東京", "长篇", "会議", "week", "alpha", "gamma", "straße",
                            "σίσυφος", "ǆemal", "école", "holiday", "beach", "scan", "2024", "png", "md", "e", "long"}) {
        for (QueryPath path : {QueryPath::Pruned, QueryPath::FullScoring}) {
          auto want = query_search_index(*alone.engine, q, 50, path);
          auto got = query_search_index(*b.engine, q, 50, path);
          ASSERT_TRUE(want.ok() && got.ok()) << step << " '" << q << "'";
          EXPECT_EQ(*got, *want) << step << " '" << q << "'";
        }
      }
      if (postings) expect_same(*b.engine, rng, step);
    }
    // The words above are found at all (the comparison is not between two empty answers).
    for (const char* q : {"σίσυφος", "ǆemal", "holiday", "会議", "长篇", "gamma"}) {
      EXPECT_FALSE(query(*alone.engine, q).empty()) << q;
    }
  }
}

class PostingsStoreTest : public PostingsTest {
 protected:
  void SetUp() override {
    PostingsTest::SetUp();
    std::mt19937 rng(7);
    for (int i = 0; i < 300; ++i) {
      files.push_back("n" + std::to_string(i) + ".md");
      put(files.back(), note(rng, 10 + static_cast<int>(rng() % 60)));
    }
  }
  void sql(const std::string& statement) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((index_dir + "/index.db").c_str(), &db), SQLITE_OK);
    char* err = nullptr;
    const int rc = sqlite3_exec(db, statement.c_str(), nullptr, nullptr, &err);
    EXPECT_EQ(rc, SQLITE_OK) << (err ? err : "");
    sqlite3_free(err);
    sqlite3_close(db);
  }
};

TEST_F(PostingsStoreTest, IndexWithoutStoreOrWithAWrongOneIsRebuiltFromFts5) {
  struct Case {
    const char* damage;
    const char* word;
  } cases[] = {
      {"DROP TABLE post_df; DROP TABLE post_lists; DROP TABLE post_log; DROP TABLE post_dead;"
       " DELETE FROM meta WHERE key = 'postings'",
       "migrated"},
      {"UPDATE meta SET value = 'sv-postings-0' WHERE key = 'postings'", "migrated"},
      {"UPDATE post_df SET d1 = d1 + 1", "rebuilt"},
      {"DELETE FROM post_lists", "rebuilt"},
  };
  std::mt19937 rng(3);
  for (const auto& c : cases) {
    ASSERT_TRUE(build());
    sql(c.damage);
    BuildReport rep;
    auto e = build({}, &rep);
    ASSERT_TRUE(e);
    EXPECT_EQ(rep.postings, c.word) << c.damage;
    expect_same(*e, rng, c.damage);
    EXPECT_TRUE(*verify_postings(*e));
  }
}

TEST_F(PostingsStoreTest, DamagedListFallsBackToFullScoringWithALogLine) {
  auto e = build();
  ASSERT_TRUE(e);
  auto want = query_search_index(*e, "the system", 50, QueryPath::FullScoring);
  // Damaged behind the open engine's back, before it ever read the list (once
  // it has let go of the read its query kept).
  release_read_snapshot(*e);
  sql("UPDATE post_lists SET data = substr(data, 1, length(data) - 3) WHERE term = 'the'");
  std::vector<std::string> lines;
  platform::set_log_sink([&](std::string_view l) { lines.emplace_back(l); });
  auto got = query_search_index(*e, "the system", 50);
  platform::set_log_sink({});
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, *want);
  EXPECT_FALSE(postings_usable(*e));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("[SearchEngine] Postings store dropped"), std::string::npos) << lines[0];
  // The next build finds the store unmarked and rebuilds it.
  e.reset();
  BuildReport rep;
  e = build({}, &rep);
  EXPECT_EQ(rep.postings, "migrated");
  EXPECT_TRUE(postings_usable(*e));
}

// A child reindexes a rewritten note and is killed at one step boundary; the next
// build (which checks the whole store after an interrupted write) must find the
// store agreeing with FTS5, and answer as the reference does.
TEST_F(PostingsStoreTest, KillDuringAWriteNeverLeavesAStoreThatAnswersDifferently) {
  ASSERT_TRUE(build());
  std::mt19937 rng(11);
  int n = 0;
  for (std::string_view point : {kFaultIndexRowsWritten, kFaultPostingsWritten, kFaultIndexCommitted}) {
    const std::string f = files[static_cast<size_t>(n++) * 7];
    put(f, note(rng, 200) + " fresh" + std::to_string(n));
    const pid_t pid = fork();
    if (pid == 0) {
      auto child = build_search_index(platform::default_env(), vault, index_dir);
      if (!child) _exit(3);
      platform::FaultEnv fault(platform::default_env());
      fault.kill_at(std::string(point));
      (void)reindex_search_file(fault, **child, at(f));
      _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << point;
    BuildReport rep;
    auto e = build({}, &rep);
    ASSERT_TRUE(e);
    EXPECT_EQ(rep.postings, "verified") << point;
    expect_same(*e, rng, std::string(point));
    EXPECT_EQ(query(*e, "fresh" + std::to_string(n)).size(), 1u) << point;
  }
}

}  // namespace
}  // namespace sv::search
