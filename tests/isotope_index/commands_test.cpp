// End-to-end: the isotope commands through the headless command host.
#include "fixture.hpp"
#include "support/invoke_host.hpp"

namespace sv::isotope_index::testing {
namespace {

// Sends JSON command lines to the separately built command host and compares the reply lines as
// text. Each run is one host process and gets one reply per line, in order, so a command sees what
// earlier lines of its run did. The index stays on disk between runs, because they share the same
// data home.
class CommandsTest : public IsotopeTest {
 protected:
  std::vector<std::string> run(const std::vector<std::string>& lines) {
    // Without the host binary the reply list is empty, which the test turns into a skip.
    if (!env.stat(platform::kCwd, testing_support::invoke_binary(), true).ok()) return {};
    testing_support::InvokeOptions opts;
    opts.authorize = {vault_};
    opts.data_home = tmp_ + "/xdg";
    opts.expect_clean_exit = true;
    return testing_support::run_invoke(lines, opts, tmp_);
  }
  std::string paths(std::initializer_list<std::string> ps) {
    std::string out = "[";
    // The size exceeds 1 once something follows the bracket, so only later entries get a comma.
    // Paths are inserted without JSON escaping.
    for (const auto& p : ps) out += (out.size() > 1 ? ",\"" : "\"") + p + "\"";
    return out + "]";
  }
};

TEST_F(CommandsTest, OpenSeedScanAndRebuildThroughTheCommandHost) {
  const std::string a = vault_ + "/a.md", b = vault_ + "/b.md";
  write(a, "alpha");
  write(b, "beta");
  const std::string open = "{\"cmd\":\"isotope_index_open_vault\",\"args\":{\"vaultPath\":\"" + vault_ + "\"}}";
  auto replies = run({
      "{\"cmd\":\"isotope_index_seed\",\"args\":{\"filePaths\":[]}}",
      "{\"cmd\":\"isotope_index_scan\",\"args\":{\"filePaths\":[]}}",
      open,
      "{\"cmd\":\"isotope_index_seed\",\"args\":{\"filePaths\":" + paths({a, vault_ + "/none.md"}) + "}}",
      "{\"cmd\":\"isotope_index_scan\",\"args\":{\"filePaths\":" + paths({b, a, vault_ + "/none.md"}) + "}}",
      open,
      "{\"cmd\":\"isotope_index_scan\",\"args\":{\"filePaths\":\"" + a + "\"}}",
  });
  if (replies.empty()) GTEST_SKIP() << "sarvoketra-invoke is not built";
  ASSERT_EQ(replies.size(), 7u);
  EXPECT_EQ(replies[0], "{\"err\":\"Isotope index not opened \xE2\x80\x94 call isotope_index_open_vault first\"}");
  EXPECT_EQ(replies[1], "{\"err\":\"Isotope index not opened\"}");
  EXPECT_NE(replies[2].find("/isotope-index/index.db\",\"count\":0,\"integrity_seal\":null}}"), std::string::npos)
      << replies[2];
  EXPECT_EQ(replies[3], "{\"ok\":{\"seeded\":1,\"skipped\":1,\"total\":2}}");
  // b was never seeded, so it is changed; a still matches its seeded record; none.md does not
  // exist.
  EXPECT_EQ(replies[4], "{\"ok\":{\"changed\":[\"" + b + "\"],\"stat_skipped\":1,\"hash_skipped\":0,\"missing\":1}}");
  // The count is 2 because the scan recorded b beside the seeded a.
  EXPECT_NE(replies[5].find("\"count\":2,\"integrity_seal\":\""), std::string::npos) << replies[5];
  EXPECT_NE(replies[6].find("\"err\":\"invalid args `filePaths` for command `isotope_index_scan`"), std::string::npos)
      << replies[6];

  // A database found corrupt at the next start is rebuilt empty.
  std::string db = replies[2].substr(replies[2].find("\"db_path\":\"") + 11);
  db = db.substr(0, db.find('"'));
  // The first host has exited by now. Its write-ahead log is deleted too, so SQLite cannot bring
  // back pages from it.
  write(db, std::string(4096, 'x'));
  (void)env.unlink(platform::kCwd, db + "-wal");
  replies = run({open});
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0], "{\"ok\":{\"bootstrapped\":true,\"db_path\":\"" + db + "\",\"count\":0,\"integrity_seal\":null}}");
}

}  // namespace
}  // namespace sv::isotope_index::testing
