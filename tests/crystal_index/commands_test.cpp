// The twelve commands end to end through the headless host: one process per
// session, JSON lines in, {"ok"|"err": ...} lines out.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "support/invoke_host.hpp"
#include "fixture.hpp"

namespace sv::crystal_index {
namespace {

using testing_support::crystal_text;
using testing_support::TempVault;

// Runs `lines` through one sarvoketra-invoke process; answers its reply lines.
std::vector<std::string> invoke(const TempVault& v, const std::vector<std::string>& lines) {
  // Only the vault is authorized, and the data and cache homes lie beside it in the temporary
  // base. Sessions over the same TempVault therefore share one index location, while open stores
  // and bound roots last only as long as the process.
  sv::testing_support::InvokeOptions opts;
  opts.authorize = {v.root()};
  opts.data_home = v.base() + "/xdg";
  opts.cache_home = v.base() + "/cache";
  return sv::testing_support::run_invoke(lines, opts, v.base());
}

// args must already be JSON text, since it is pasted in unquoted. call("crystal_index_build")
// gives {"cmd":"crystal_index_build","args":{}}.
std::string call(const std::string& cmd, const std::string& args = "{}") {
  return R"({"cmd":")" + cmd + R"(","args":)" + args + "}";
}

bool has(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

// Three notes refer to each other across a private folder: Alpha connects to Secret and Beta,
// Secret connects back to Alpha, and both Beta and Secret name Alpha as their origin. A filter
// that forgets one direction or one kind of reference thus shows up in a reply.
class CrystalCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    v_.put("Alpha.md", crystal_text("type: crystal\ntitle: A\ndomain: [open]\nsarv:connections: [Secret, Beta]\n"));
    v_.put("Beta.md", crystal_text("type: log\ntitle: B\ndomain: [open]\nsarv:origin_source: '[[Alpha]]'\n"));
    v_.put("priv/Secret.md", crystal_text("type: crystal\ntitle: S\ndomain: [hidden]\nsarv:connections: [Alpha]\n"
                                          "sarv:origin_source: Alpha\n"));
    v_.put("priv/.sanctum", "not a marker");  // an unreadable marker counts as private
  }
  std::string open() const { return call("crystal_index_open_vault", R"({"vaultPath":")" + v_.root() + R"("})"); }
  std::string rebind() const { return call("cfp_begin_sanctum_rebind", R"({"vaultPath":")" + v_.root() + R"("})"); }
  // The generation is fixed at 1, which goes with the first rebind of a new process. A session
  // that rebinds twice would need another number.
  std::string refresh() const {
    return call("cfp_refresh_sanctum_roots", R"({"vaultPath":")" + v_.root() + R"(","generation":1})");
  }
  TempVault v_;
};

TEST_F(CrystalCommands, EveryCommandNeedsAnOpenIndex) {
  auto r = invoke(v_, {call("crystal_index_build"), call("crystal_index_health"),
                       call("crystal_index_upsert", R"({"filePath":"/x.md"})"),
                       call("crystal_index_query", R"({"q":{}})"), call("crystal_index_domain_summary")});
  // Fatal, because the checks below index into the replies and a short answer would read past the
  // end.
  ASSERT_EQ(r.size(), 5u);
  EXPECT_EQ(r[0], R"({"err":"Crystal index not opened — call crystal_index_open_vault first"})");
  // The query is among these. The private roots are not bound in this session either, so the
  // missing index is reported before the uninitialized roots.
  for (size_t i = 1; i < r.size(); ++i) EXPECT_EQ(r[i], R"({"err":"Crystal index not opened"})") << i;
}

TEST_F(CrystalCommands, FilteredCommandsLeavePrivateFoldersOut) {
  const std::string a = v_.path("Alpha.md");
  const std::string s = v_.path("priv/Secret.md");
  // Replies are matched to requests by position, so a request added in the middle shifts every
  // index below.
  auto r = invoke(v_, {open(), call("crystal_index_build"),
                       // Before the roots are bound: filtered commands refuse, the others work.
                       call("crystal_index_query", R"({"q":{}})"), call("crystal_index_health"), rebind(), refresh(),
                       call("crystal_index_query", R"({"q":{"sort":"title_asc"}})"),
                       call("crystal_index_by_origin", R"({"originPath":"Alpha"})"),
                       call("crystal_index_adjacency", R"({"filePath":")" + a + R"("})"),
                       call("crystal_index_adjacency", R"({"filePath":")" + s + R"("})"),
                       call("crystal_index_stats", R"({"todayIsoPrefix":""})"), call("crystal_index_domain_summary"),
                       call("crystal_index_query", R"({"q":{"sort":"CREATED_DESC"}})")});
  ASSERT_EQ(r.size(), 13u);
  // Opening does not index anything by itself; the entries come from the build that follows.
  EXPECT_TRUE(has(r[0], R"("count":0)")) << r[0];
  // The build takes in the private note as well: filtering happens when entries are read, not when
  // they are stored.
  EXPECT_EQ(r[1], R"({"ok":{"indexed":3,"skipped":0,"total_files":3}})");
  EXPECT_TRUE(has(r[2], R"({"err":"CFP_SANCTUM_INITIALIZING: )")) << r[2];
  EXPECT_TRUE(has(r[3], R"("count":3)")) << r[3];
  // The refresh reports the folder with the unreadable marker among its roots, and the filtered
  // replies after it rely on that.
  EXPECT_TRUE(has(r[5], v_.path("priv"))) << r[5];
  EXPECT_TRUE(has(r[6], R"("title":"A")") && has(r[6], R"("title":"B")") && !has(r[6], "Secret.md")) << r[6];
  EXPECT_LT(r[6].find(R"("title":"A")"), r[6].find(R"("title":"B")"));
  // Beta writes its origin as [[Alpha]] and is still found by the plain name. Secret names the
  // same origin but stays out.
  EXPECT_TRUE(has(r[7], "Beta.md") && !has(r[7], "Secret.md")) << r[7];
  // Alpha also connects to Secret and Secret connects back, yet neither the forward nor the
  // reverse list shows it.
  EXPECT_EQ(r[8], R"({"ok":{"file_path":")" + a + R"(","basename":"Alpha","forward":[{"token":"Beta","file_path":")" +
                      v_.path("Beta.md") + R"(","title":"B"}],"reverse":[]}})");
  // Asked about by its own path, the private note is answered. Its neighbours are listed because
  // Alpha is open. The reverse token is the word Alpha used for it, "Secret".
  EXPECT_EQ(r[9], R"({"ok":{"file_path":")" + s + R"(","basename":"Secret","forward":[{"token":"Alpha","file_path":")" +
                      a + R"(","title":"A"}],"reverse":[{"token":"Secret","file_path":")" + a + R"(","title":"A"}]}})");
  // Three entries are stored but two are counted, and the domain "hidden", which only Secret has,
  // is not counted either.
  EXPECT_EQ(r[10], R"({"ok":{"total":2,"domains":1,"today":2}})");
  EXPECT_EQ(r[11], R"({"ok":[["open",2]]})");
  // An unknown sort is an error, not a fall back to some default order.
  EXPECT_EQ(r[12], R"({"err":"unsupported crystal query sort: CREATED_DESC"})");
}

TEST_F(CrystalCommands, UpsertRemovePlanAndAFailedOpenKeepsTheStore) {
  const std::string a = v_.path("Alpha.md");
  const std::string fresh = v_.path("Gamma.md");
  auto r = invoke(v_, {open(), call("crystal_index_build"),
                       call("crystal_index_plan_scan",
                            R"({"filePaths":[")" + a + R"(",")" + fresh + R"("],"verifyIndexed":null})"),
                       call("crystal_index_upsert", R"({"filePath":")" + a + R"("})"),
                       call("crystal_index_remove", R"({"filePath":")" + a + R"("})"),
                       call("crystal_index_upsert", R"({"filePath":")" + a + R"("})"),
                       call("crystal_index_upsert", R"({"filePath":"/etc/hostname"})"),
                       call("crystal_index_open_vault", R"({"vaultPath":")" + v_.base() + R"(/missing"})"),
                       call("crystal_index_health"), open()});
  ASSERT_EQ(r.size(), 10u);
  // Alpha has not changed since the build, so its file status is enough to skip it. Gamma was
  // never written or indexed, so it counts as missing and not as stale.
  EXPECT_EQ(r[2], R"({"ok":{"needs_work":[],"stale_paths":[],"stat_skipped":1,"missing":1}})");
  // False means that nothing had to be done. The same upsert answers true two requests later,
  // because the removal between them dropped the entry.
  EXPECT_EQ(r[3], R"({"ok":false})");
  EXPECT_EQ(r[4], R"({"ok":null})");
  EXPECT_EQ(r[5], R"({"ok":true})");
  // A file outside the vault is turned down with false and not with an error.
  EXPECT_EQ(r[6], R"({"ok":false})");
  EXPECT_TRUE(has(r[7], R"({"err":)")) << r[7];
  // The failed open left the earlier store in place. Its count is 3 again because Alpha was
  // removed and then put back, and the reply names a path below the session's data home.
  EXPECT_TRUE(has(r[8], R"("count":3)") && has(r[8], v_.base() + "/xdg/")) << r[8];
  // The quote after the colon shows that the seal is a string and not null.
  EXPECT_TRUE(has(r[9], R"("count":3,"integrity_seal":")")) << r[9];
}

}  // namespace
}  // namespace sv::crystal_index
