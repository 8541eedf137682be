// The four settings-maintenance commands end to end through the headless host:
// the "main" window only, argument refusals before the body runs, and a session
// that acquires, commits, reads and releases.
#include <gtest/gtest.h>

#include "maintenance_fixture.hpp"
#include "support/invoke_host.hpp"

namespace sv::settings_maintenance {
namespace {

using namespace testing_support;

// Sends a batch of JSON command lines through one headless run and compares the answers by
// position. The session lives across the lines of a run, so their order matters: a commit or
// release means something only after the acquire that precedes it. Each test has its own temporary
// folder, which holds the data and cache homes of the run.
class MaintenanceCommands : public ::testing::Test {
 protected:
  // Both homes lie under the temporary folder, so a run starts from an empty store and leaves the
  // user's own settings alone.
  std::vector<std::string> invoke(const std::vector<std::string>& lines) {
    sv::testing_support::InvokeOptions opts;
    opts.data_home = tmp_ / "xdg";
    opts.cache_home = tmp_ / "cache";
    return sv::testing_support::run_invoke(lines, opts, tmp_.path());
  }
  // The arguments are pasted in as raw JSON, and nothing is escaped, so a quote in the command or
  // window name would break the line.
  static std::string call(const std::string& cmd, const std::string& args, const std::string& window = "main") {
    return R"({"cmd":")" + cmd + R"(","window":")" + window + R"(","args":)" + args + "}";
  }
  static std::string epoch(const std::string& e) { return R"({"runtimeEpoch":")" + e + R"("})"; }

  TempFolder tmp_;
};

TEST_F(MaintenanceCommands, OneSession) {
  // This epoch is valid, so the window label alone earns the refusal.
  auto r = invoke({call("settings_maintenance_acquire_owner", epoch(kEpochA), "settings"),
                   call("settings_maintenance_acquire_owner", epoch("nope")),
                   call("settings_maintenance_acquire_owner", epoch(kEpochA)),
                   call("settings_maintenance_commit_receipts",
                        R"({"runtimeEpoch":")" + kEpochA + R"(","baseRevision":0,"envelope":{"schema":"x"}})"),
                   call("settings_maintenance_commit_receipts",
                        R"({"runtimeEpoch":")" + kEpochA + R"(","baseRevision":9007199254740992,"envelope":)" +
                            write_commit_receipts_response(envelope({}, 1, 1)) + "}"),
                   call("settings_maintenance_read_receipts", epoch(kEpochA), "other"),
                   call("settings_maintenance_release_owner", epoch(kEpochA)),
                   call("settings_maintenance_release_owner", epoch(kEpochA))});
  // Stops the test here on a short answer list, because the checks below index up to r[7].
  ASSERT_EQ(r.size(), 8u);
  EXPECT_EQ(r[0], R"({"err":"owner-busy"})");
  EXPECT_EQ(r[1], R"({"err":"invalid-payload"})");
  // A match at position 0 is a prefix test; the installation id that follows is left uncompared.
  EXPECT_EQ(r[2].rfind(R"({"ok":{"status":"acquired","installationAuthorityId":")", 0), 0u) << r[2];
  EXPECT_NE(r[2].find(R"("revision":0,"nextSequence":1,"receipts":[]}}})"), std::string::npos) << r[2];
  // An envelope without its version fails while the arguments are decoded, so the answer is a
  // message naming the field instead of a bare code as in r[4].
  EXPECT_NE(r[3].find("envelope"), std::string::npos) << r[3];
  EXPECT_NE(r[3].find("missing field `schemaVersion`"), std::string::npos) << r[3];
  EXPECT_EQ(r[4], R"({"err":"invalid-payload"})");
  EXPECT_EQ(r[5], R"({"err":"owner-busy"})");
  // Release still succeeds, so neither the refused commits nor the other window's read ended the
  // ownership.
  EXPECT_EQ(r[6], R"({"ok":{"ok":true}})");
  EXPECT_EQ(r[7], R"({"err":"owner-stale"})");
}

}  // namespace
}  // namespace sv::settings_maintenance
