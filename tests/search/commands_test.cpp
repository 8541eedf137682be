// The three full-text commands end to end through the headless host: one process
// per session, JSON lines in, {"ok"|"err": ...} lines out.
#include <gtest/gtest.h>

#include <cstdio>
#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "support/invoke_host.hpp"
#include "search_fixture.hpp"

namespace sv::search {
namespace {

using testing_support::SearchFixture;

// The helpers paste JSON together without escaping, so a query or path passed to them must hold no
// quote or backslash. The data and cache homes stay the same for every invoke call of a test, so a
// later session meets what an earlier one left on disk.
class SearchCommands : public SearchFixture {
 protected:
  std::vector<std::string> invoke(const std::vector<std::string>& lines) {
    sv::testing_support::InvokeOptions opts;
    opts.authorize = {vault};
    opts.data_home = folder.path() + "/xdg";
    opts.cache_home = folder.path() + "/cache";
    return sv::testing_support::run_invoke(lines, opts, folder.path());
  }
  static std::string call(const std::string& cmd, const std::string& args) {
    return R"({"cmd":")" + cmd + R"(","args":)" + args + "}";
  }
  std::string build_line() const { return call("search_build_index", R"({"vaultPath":")" + vault + R"("})"); }
  // extra lands right after the query's closing quote, so it must begin with a comma: ,"limit":1
  // after x gives {"query":"x","limit":1}.
  static std::string query_line(const std::string& q, const std::string& extra = "") {
    return call("search_query", R"({"query":")" + q + "\"" + extra + "}");
  }
};

bool has(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

TEST_F(SearchCommands, NeedABuiltIndex) {
  auto r = invoke({query_line("x"), call("search_reindex_file", R"({"filePath":"/x.md"})")});
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0], R"({"err":"Search index not built yet"})");
  EXPECT_EQ(r[1], R"({"err":"Search index not built yet"})");
}

TEST_F(SearchCommands, BuildQueryAndReindex) {
  put("a.md", "---\ntags:\n- work\n---\nalpha beta #plan");
  put("sub/b.txt", "alpha only");
  put("note.pdf", "");
  auto r = invoke({build_line(), query_line("alpha beta"), query_line("alpha", R"(,"limit":1)"),
                   query_line("alpha", R"(,"limit":null)"), query_line("alpha", R"(,"limit":2.5)"),
                   query_line("alpha", R"(,"limit":-1)"), query_line("  "),
                   call("search_reindex_file", R"({"filePath":")" + at("sub/b.txt") + R"("})"), query_line("only"),
                   query_line("md")});
  ASSERT_EQ(r.size(), 10u);
  // The empty PDF counts too, since media files are indexed by name alone.
  EXPECT_EQ(r[0], R"({"ok":{"count":3,"installed":true}})");
  // The score is left open: this line checks the text before it, the next one the text after it.
  EXPECT_TRUE(has(r[1], R"({"ok":[{"path":")" + at("a.md") + R"(","filename":"a.md","snippet":"","score":)")) << r[1];
  // Inline tags come before those of the front matter, hence plan before work.
  EXPECT_TRUE(has(r[1], R"(,"tags":"plan work"}]})")) << r[1];
  // Counting braces counts hits: one opens the answer and one opens each hit, so limit 1 gives 2,
  // and a null limit, which is accepted, gives 3 for the two files.
  EXPECT_EQ(std::count(r[2].begin(), r[2].end(), '{'), 2) << r[2];
  EXPECT_EQ(std::count(r[3].begin(), r[3].end(), '{'), 3) << r[3];
  // A fraction or a negative number is refused as a bad argument, yet the session still answers
  // the lines after it.
  EXPECT_TRUE(has(r[4], R"({"err":"invalid args `limit` for command `search_query`)")) << r[4];
  EXPECT_TRUE(has(r[5], R"({"err":"invalid args `limit` for command `search_query`)")) << r[5];
  EXPECT_EQ(r[6], R"({"ok":[]})");
  EXPECT_EQ(r[7], R"({"ok":null})");
  EXPECT_TRUE(has(r[8], at("sub/b.txt"))) << r[8];
  EXPECT_TRUE(has(r[9], at("a.md")) && !has(r[9], "b.txt")) << r[9];

  // A second session builds again on the same per-Vault folder.
  put("c.md", "alpha gamma");
  auto again = invoke({build_line(), query_line("gamma")});
  ASSERT_EQ(again.size(), 2u);
  EXPECT_EQ(again[0], R"({"ok":{"count":4,"installed":true}})");
  EXPECT_TRUE(has(again[1], at("c.md"))) << again[1];
}

// A failed build also drops the engine that an earlier build of the same session installed, so the
// last query must not answer from the old index.
TEST_F(SearchCommands, BuildOfAMissingVaultFailsAndLeavesNoIndex) {
  auto r = invoke({build_line(), call("search_build_index", R"({"vaultPath":")" + vault + R"(/missing"})"),
                   query_line("x")});
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[0], R"({"ok":{"count":0,"installed":true}})");
  EXPECT_TRUE(has(r[1], R"({"err":)")) << r[1];
  EXPECT_EQ(r[2], R"({"err":"Search index not built yet"})");
}

}  // namespace
}  // namespace sv::search
