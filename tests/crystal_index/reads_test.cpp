/*
 * Checks what the index answers once it has rows: sorted and filtered queries, keyword search,
 * lookups by origin, link adjacency, statistics and plan-scans. The query, adjacency and
 * statistics tests upsert entries straight into the store, so their paths name no files on disk.
 * The plan-scan tests need real files, because they compare stored stat rows with the disk and set
 * modification times by hand to control the outcome.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "crystal_index/projection.hpp"
#include "crystal_index/reads.hpp"
#include "fixture.hpp"

namespace sv::crystal_index {
namespace {

using testing_support::crystal_text;
using testing_support::set_mtime;
using testing_support::TempVault;

// Nothing is written at this path; tests fill in the fields they care about before upserting the
// entry.
CrystalEntry entry(const TempVault& v, const std::string& rel) {
  CrystalEntry e;
  e.file_path = v.path(rel);
  e.revision_marker = "sha256:0000000000000000";
  e.crystal_type = "crystal";
  e.status = "active";
  return e;
}

// Keeps the order of the rows, so comparing the result checks the sorting too. The folder is lost,
// which makes files of the same name in different folders look alike.
std::vector<std::string> names(const std::vector<CrystalEntry>& es) {
  std::vector<std::string> out;
  for (const auto& e : es) out.push_back(file_stem(e.file_path));
  return out;
}

const PrivateFilter kNothingPrivate = [](std::string_view) { return false; };

// The four rows are chosen for their ties and near misses: b and d share a date, a and c share a
// confidence, c has no date, and the domains "Physics" and "physics" differ only in case.
class CrystalQueries : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = v_.open();
    add("a", [](CrystalEntry& e) { e.title = "beta"; e.created_at = "2025-01-02"; e.confidence = 0.9f; e.domain = {"Physics"}; e.status = "draft"; });
    add("b", [](CrystalEntry& e) { e.title = "Alpha"; e.created_at = "2025-01-03"; e.confidence = 0.2f; e.domain = {"physics", "math"}; });
    add("c", [](CrystalEntry& e) { e.title = "alpha 50% done"; e.created_at = ""; e.confidence = 0.9f; e.crystal_type = "log"; });
    add("d", [](CrystalEntry& e) { e.title = "gamma 500"; e.created_at = "2025-01-03"; e.confidence = 0.5f; e.domain = {"a_b"}; });
  }
  // A failed assertion here returns from add only, so the test that called it goes on.
  template <class F>
  void add(const std::string& name, F f) {
    CrystalEntry e = entry(v_, name + ".md");
    f(e);
    ASSERT_TRUE(upsert_crystal_entry(*store_, e).ok());
  }
  std::vector<std::string> query(const CrystalQuery& q) {
    auto r = query_crystals(*store_, q);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error());
    return r.ok() ? names(*r) : std::vector<std::string>{};
  }
  std::vector<std::string> search(std::vector<std::string> terms, uint64_t limit = 10) {
    auto r = search_crystals_by_text(*store_, terms, limit);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error());
    return r.ok() ? names(*r) : std::vector<std::string>{};
  }
  TempVault v_;
  std::unique_ptr<CrystalIndexStore> store_;
};

TEST_F(CrystalQueries, SortWordsAndTies) {
  using V = std::vector<std::string>;
  // With no sort given, the newest come first.
  EXPECT_EQ(query({}), (V{"b", "d", "a", "c"}));  // empty created_at last, ties by key
  CrystalQuery conf;
  conf.sort = "conf_desc";
  // a and c tie at 0.9 and fall back to path order, followed by d at 0.5 and b at 0.2.
  EXPECT_EQ(query(conf), (V{"a", "c", "d", "b"}));
  CrystalQuery title;
  title.sort = "title_asc";
  EXPECT_EQ(query(title), (V{"b", "c", "a", "d"}));
  // Sort words must match exactly; an unknown or empty one is an error rather than a silent
  // default.
  for (const char* bad : {"CREATED_DESC", "", "random"}) {
    CrystalQuery q;
    q.sort = bad;
    auto r = query_crystals(*store_, q);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), std::string("unsupported crystal query sort: ") + bad);
  }
}

TEST_F(CrystalQueries, FiltersLimitsAndOffsets) {
  using V = std::vector<std::string>;
  CrystalQuery q;
  q.status = std::vector<std::string>{};
  EXPECT_EQ(query(q).size(), 4u);  // an empty list filters nothing
  q.status = V{"draft"};
  EXPECT_EQ(query(q), V{"a"});
  CrystalQuery dom;
  dom.domain = V{"physics"};
  EXPECT_EQ(query(dom), V{"b"});  // exact, case-sensitive
  CrystalQuery type;
  type.crystal_type = V{"log", "wip"};
  EXPECT_EQ(query(type), V{"c"});
  CrystalQuery conf;
  // Both bounds are inclusive: d sits on the lower one and a and c on the upper. A minimum above
  // the maximum, as set further down, simply matches nothing.
  conf.confidence_min = 0.5f;
  conf.confidence_max = 0.9f;
  EXPECT_EQ(query(conf), (V{"d", "a", "c"}));
  conf.confidence_min = 0.95f;
  EXPECT_TRUE(query(conf).empty());
  CrystalQuery created;
  // Equal bounds still match, because created_after and created_before include their own value.
  created.created_after = "2025-01-03";
  created.created_before = "2025-01-03";
  EXPECT_EQ(query(created), (V{"b", "d"}));
  CrystalQuery page;
  page.limit = 2;
  page.offset = 1;
  // The full order is b, d, a, c, so skipping one and taking two leaves d and a. A limit of 0
  // means no rows, not an unlimited query.
  EXPECT_EQ(query(page), (V{"d", "a"}));
  page.limit = 0;
  EXPECT_TRUE(query(page).empty());
}

// With the four rows of the fixture the store holds 5009 entries, enough to show both the default
// of 500 and the cap.
TEST_F(CrystalQueries, LimitIsCappedAt5000) {
  for (int i = 0; i < 5005; ++i) {
    CrystalEntry e = entry(v_, "bulk/" + std::to_string(i) + ".md");
    ASSERT_TRUE(upsert_crystal_entry(*store_, e).ok());
  }
  CrystalQuery q;
  EXPECT_EQ(query_crystals(*store_, q)->size(), 500u);
  q.limit = 100000;
  EXPECT_EQ(query_crystals(*store_, q)->size(), 5000u);
}

TEST_F(CrystalQueries, KeywordSearchMatchesLiterallyAndRanksTitlesFirst) {
  using V = std::vector<std::string>;
  // If % acted as a wildcard, "gamma 500" would match as well; that is why d has this title.
  EXPECT_EQ(search({"50%"}), V{"c"});
  EXPECT_EQ(search({"a_b"}), V{"d"});  // domain match only
  EXPECT_EQ(search({"aXb"}), V{});
  EXPECT_EQ(search({"ALPHA"}), (V{"b", "c"}));
  // One matching term is enough, and a title match outranks a domain match, so d comes first
  // although its term is given second.
  EXPECT_EQ(search({"physics", "gamma"}), (V{"d", "a", "b"}));  // d by title; a, b by domain
  // Empty terms are ignored; taken as patterns they would match every row.
  EXPECT_EQ(search({"", ""}), V{});
  EXPECT_EQ(search({"alpha"}, 0), V{});
  EXPECT_EQ(search({"alpha"}, 1), V{"b"});
  // The wildcards and the backslash itself each get a backslash in front, and the outer % signs
  // let the term match anywhere.
  EXPECT_EQ(like_contains_pattern("a%_\\"), "%a\\%\\_\\\\%");
}

TEST_F(CrystalQueries, LookupsByOriginAndOriginalFile) {
  add("o1", [](CrystalEntry& e) { e.origin_source = "Note X"; e.original_file = "assets/x.pdf"; });
  add("o0", [](CrystalEntry& e) { e.origin_source = "Note X"; });
  // Results follow path order, not insertion order: o1 was added first.
  EXPECT_EQ(names(*crystals_by_origin(*store_, "Note X")), (std::vector<std::string>{"o0", "o1"}));
  EXPECT_EQ(names(*crystals_by_original_file(*store_, "assets/x.pdf")), std::vector<std::string>{"o1"});
  // An empty argument finds nothing, although the fixture's first four rows were stored without an
  // origin.
  EXPECT_TRUE(crystals_by_origin(*store_, "")->empty());
  EXPECT_TRUE(crystals_by_original_file(*store_, "")->empty());
}

// A token matches every file with that basename, so "Beta" yields one link per folder. A token
// without a match keeps its place with null fields, and so does a file's link to itself, which is
// left out of the reverse list too.
TEST(CrystalAdjacency, ResolvesTokensByBasename) {
  TempVault v;
  auto store = v.open();
  auto put = [&](const std::string& rel, std::vector<std::string> links, const std::string& title) {
    CrystalEntry e = entry(v, rel);
    e.connections = std::move(links);
    e.title = title;
    ASSERT_TRUE(upsert_crystal_entry(*store, e).ok());
  };
  put("Alpha.md", {"Beta", "c-42", "Alpha"}, "A");
  put("x/Beta.md", {"Alpha"}, "B1");
  put("y/Beta.md", {}, "B2");
  put("Gamma.md", {"Alpha", "Delta"}, "G");
  auto adj = crystal_adjacency(*store, v.path("Alpha.md"));
  ASSERT_TRUE(adj.ok()) << adj.error();
  EXPECT_EQ(records::to_json(*adj),
            R"({"file_path":")" + v.path("Alpha.md") + R"(","basename":"Alpha","forward":[)" +
                R"({"token":"Beta","file_path":")" + v.path("x/Beta.md") + R"(","title":"B1"},)" +
                R"({"token":"Beta","file_path":")" + v.path("y/Beta.md") + R"(","title":"B2"},)" +
                R"({"token":"c-42","file_path":null,"title":null},{"token":"Alpha","file_path":null,"title":null}],)" +
                R"("reverse":[{"token":"Alpha","file_path":")" + v.path("Gamma.md") + R"(","title":"G"},)" +
                R"({"token":"Alpha","file_path":")" + v.path("x/Beta.md") + R"(","title":"B1"}]})");
  // Delta.md was never indexed, so it has no forward links, yet Gamma's token still leads to it in
  // reverse.
  auto unindexed = crystal_adjacency(*store, v.path("Delta.md"));
  ASSERT_TRUE(unindexed.ok());
  EXPECT_TRUE(unindexed->forward.empty());
  ASSERT_EQ(unindexed->reverse.size(), 1u);
  EXPECT_EQ(*unindexed->reverse[0].file_path, v.path("Gamma.md"));
}

TEST(CrystalStats, CountsOutsidePrivateFoldersAndSortsDomains) {
  TempVault v;
  auto store = v.open();
  auto put = [&](const std::string& rel, std::vector<std::string> domains, const std::string& created) {
    CrystalEntry e = entry(v, rel);
    e.domain = std::move(domains);
    e.created_at = created;
    ASSERT_TRUE(upsert_crystal_entry(*store, e).ok());
  };
  auto empty_stats = compute_crystal_stats(*store, "2025", kNothingPrivate);
  EXPECT_EQ(records::to_json(*empty_stats), R"({"total":0,"domains":0,"today":0})");
  EXPECT_TRUE(summarize_crystal_domains(*store, kNothingPrivate)->empty());
  put("a.md", {"beta", "Work"}, "2025-01-05T10:00:00Z");
  put("b.md", {"Alpha", "work"}, "2025-01");
  put("c.md", {"alpha", ""}, "");
  put("private/p.md", {"secret", "beta"}, "2025-01-09");
  const std::string priv = v.path("private");
  // The added slash keeps a sibling whose name merely begins with "private" from being hidden. The
  // path is made absolute first so that it can be compared with priv.
  PrivateFilter is_private = [&](std::string_view p) {
    std::string abs = absolute_crystal_path(v.root(), p);
    return abs == priv || abs.rfind(priv + "/", 0) == 0;
  };
  auto stats = compute_crystal_stats(*store, "2025-01", is_private);
  ASSERT_TRUE(stats.ok());
  // Domains count by exact spelling: beta, Work, Alpha, work, alpha and the empty one make six.
  // The day is a prefix of created_at, so "2025-01" matches a and b but not c, whose date is
  // empty.
  EXPECT_EQ(records::to_json(*stats), R"({"total":3,"domains":6,"today":2})");
  // An empty prefix matches every visible entry, even the one with no date.
  EXPECT_EQ(compute_crystal_stats(*store, "", is_private)->today, 3u);
  auto summary = summarize_crystal_domains(*store, is_private);
  ASSERT_TRUE(summary.ok());
  // Sorting ignores case first and puts the capitalised spelling ahead on a tie. beta counts once
  // because its second use is in the private folder.
  EXPECT_EQ(records::to_json(*summary), R"([["",1],["Alpha",1],["alpha",1],["beta",1],["Work",1],["work",1]])");
  // Health takes no filter, so the private entry is included.
  EXPECT_EQ(report_crystal_index_health(*store)->count, 4u);
}

TEST(CrystalPlanScan, StatCacheDecidesWithoutReading) {
  TempVault v;
  auto store = v.open();
  std::string a = v.put("a.md", crystal_text("type: crystal\n"));
  std::string b = v.put("b.md", crystal_text("type: crystal\n"));
  std::string c = v.put("c.md", crystal_text("type: crystal\n"));
  // Set before the build so that the indexed stamp is a known value, which can be restored after
  // the bytes change.
  set_mtime(a, 1700000000, 5000000);
  ASSERT_TRUE(build_crystal_index(*store).ok());
  std::string fresh = v.put("new.md", crystal_text("type: crystal\n"));

  // Same size and time, other bytes: skipped unless verified.
  v.put("a.md", crystal_text("type: crystal\n", "Bodx.\n"));
  set_mtime(a, 1700000000, 5000000);
  // Touched: listed although the bytes are the same.
  set_mtime(b, 1700000100);
  // Deleted but still given: missing and stale.
  ASSERT_TRUE(platform::default_env().unlink(platform::kCwd, c).ok());

  auto plan = plan_crystal_scan(*store, {a, b, c, fresh, a, v.path("never.md")}, false);
  ASSERT_TRUE(plan.ok()) << plan.error();
  EXPECT_EQ(plan->needs_work, (std::vector<std::string>{b, fresh}));
  EXPECT_EQ(plan->stale_paths, std::vector<std::string>{c});
  // Repeats are counted each time: a is given twice and skipped twice.
  EXPECT_EQ(plan->stat_skipped, 2u);
  // c and never.md are both missing, but only c had a row and so is also stale.
  EXPECT_EQ(plan->missing, 2u);

  // The last argument turns on verification, which compares content, so the edit hidden behind an
  // identical size and time is found.
  auto verified = plan_crystal_scan(*store, {a}, true);
  EXPECT_EQ(verified->needs_work, std::vector<std::string>{a});
  EXPECT_EQ(verified->stale_paths, std::vector<std::string>{c});  // c was not given and cannot be read

  EXPECT_FALSE(*upsert_crystal_file(*store, b));  // same bytes: only the stat row is refreshed
  auto after = plan_crystal_scan(*store, {b}, false);
  EXPECT_EQ(after->stat_skipped, 1u);
}

TEST(CrystalPlanScan, UnlistedIndexedFilesAreStaleOnlyWhenUnreadable) {
  TempVault v;
  auto store = v.open();
  std::string ok = v.put("ok.md", crystal_text("type: crystal\n"));
  std::string bad = v.put("bad.md", crystal_text("type: crystal\n"));
  std::string gone = v.put("gone.md", crystal_text("type: crystal\n"));
  ASSERT_TRUE(build_crystal_index(*store).ok());
  // Bytes that are not UTF-8 make the file unreadable as a crystal, so it is handled like a
  // deleted one although it still exists.
  v.put("bad.md", "\xFF\xFE not text");
  ASSERT_TRUE(platform::default_env().unlink(platform::kCwd, gone).ok());
  // Leaving a file out of the list does not make it stale. ok.md can still be read and keeps its
  // row, and nothing counts as missing because no path was given.
  auto plan = plan_crystal_scan(*store, {}, false);
  ASSERT_TRUE(plan.ok());
  EXPECT_TRUE(plan->needs_work.empty());
  EXPECT_EQ(plan->stale_paths, (std::vector<std::string>{bad, gone}));
  EXPECT_EQ(plan->missing, 0u);
  auto verified = plan_crystal_scan(*store, {v.root() + "//ok.md"}, true);  // not the indexed spelling
  // The doubled slash is normalised before the lookup, so the path finds its row; the content
  // matches as well, and verification lists nothing.
  EXPECT_EQ(verified->stat_skipped, 1u);
  EXPECT_TRUE(verified->needs_work.empty());
}

}  // namespace
}  // namespace sv::crystal_index
