// The project-member commands through the headless host: argument readers, the
// order of the checks, admission and cancellation across calls.
#include <gtest/gtest.h>
#include <unistd.h>

#include "platform/sha256.hpp"
#include "project_member_identity/fixture.hpp"
#include "support/invoke_host.hpp"

namespace sv::project_member_identity {
namespace {

using testing::VaultTest;

class MemberCommands : public VaultTest {
 protected:
  // Hands all lines to a single host run, so state kept between calls, such as a remembered
  // cancellation, carries from one line to the next. The answers come back in the order of the
  // lines. Keeping data_home under tmp_ leaves the user's own data folder alone.
  std::vector<std::string> invoke(const std::vector<std::string>& lines, bool authorized = true) {
    testing_support::InvokeOptions opts;
    if (authorized) opts.authorize = {vault_};
    opts.data_home = tmp_ + "/xdg";
    return testing_support::run_invoke(lines, opts, tmp_);
  }
  // Pastes args in as it stands, so it must already be a JSON object: call("c", "{}") gives
  // {"cmd":"c","args":{}}.
  std::string call(const std::string& cmd, const std::string& args) const {
    return R"({"cmd":")" + cmd + R"(","args":)" + args + "}";
  }
  // A bare key and value without braces, so that callers can add further fields. The path is not
  // escaped and must contain no quotes or backslashes.
  std::string v() const { return R"("vaultPath":")" + vault_ + R"(")"; }
  // Any failure to read, including a ledger that does not exist, comes back as the marker text, so
  // a comparison fails with something readable.
  std::string read_ledger() const {
    auto r = platform::read_file(env, at(".sarvoketra/projects/proj-1.yaml"), 1024);
    return r ? *r : "<missing>";
  }
};

TEST_F(MemberCommands, UnauthorizedVaultComesBeforeOtherRefusalsExceptTheFutureChecks) {
  // The first four calls each carry a second thing to refuse or question, such as a path that
  // climbs out or an empty list, and the missing authorization must win. The last two show the
  // exceptions: a request id that is too short, and a project id without its hyphen, are refused
  // before authorization is looked at.
  auto r = invoke({call("project_member_observe", "{" + v() + R"(,"relativePath":"../x"})"),
                   call("project_member_fingerprint", "{" + v() + R"(,"relativePath":"","requestId":"request-0000000001"})"),
                   call("project_member_resolve_hashes", "{" + v() + R"(,"expectations":[],"requestId":"request-0000000002"})"),
                   call("project_member_atomic_write_ledger", "{" + v() + R"(,"projectId":"proj-a","yaml":"x"})"),
                   call("project_member_fingerprint", "{" + v() + R"(,"relativePath":"a","requestId":"short"})"),
                   call("project_member_atomic_write_ledger", "{" + v() + R"(,"projectId":"proj","yaml":"x"})")},
                  false);
  ASSERT_EQ(r.size(), 6u);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(r[i], R"({"err":"PROJECT_MEMBER_VAULT_UNAUTHORIZED"})") << i;
  EXPECT_EQ(r[4], R"({"err":"PROJECT_MEMBER_REQUEST_INVALID"})");
  EXPECT_EQ(r[5], R"({"err":"PROJECT_MEMBER_PROJECT_ID_INVALID"})");
}

TEST_F(MemberCommands, AFingerprintNeverTellsOfAPrivateFile) {
  write("open/a.md", "alpha");
  write("priv/secret.md", "the private note");
  write("priv/.sanctum", "marker");
  ASSERT_EQ(::symlink((vault_ + "/priv").c_str(), at("open/linked").c_str()), 0);
  // A hard link gives the private file a second path outside priv, with no link to follow, so the
  // path alone does not reveal where else the file lives.
  ASSERT_EQ(::link(at("priv/secret.md").c_str(), at("open/second-name.md").c_str()), 0);
  // Appending n keeps the request ids distinct and makes them 17 characters long, above the
  // minimum of 16.
  auto fp = [&](const std::string& rel, int n) {
    return call("project_member_fingerprint", "{" + v() + R"(,"relativePath":")" + rel +
                                                  R"(","requestId":"request-00000001)" + std::to_string(n) + R"("})");
  };
  auto r = invoke({fp("open/a.md", 0), fp("open/linked/secret.md", 1), fp("open/second-name.md", 2),
                   fp("priv/secret.md", 3), fp("open/missing.md", 4)});
  ASSERT_EQ(r.size(), 5u);
  // rfind with position 0 tests for a prefix. The observation that follows the hash holds the
  // modification time, which differs from run to run.
  EXPECT_EQ(r[0].rfind(R"({"ok":{"content_hash":")" + platform::sha256_hex("alpha"), 0), 0u) << r[0];
  // Through a folder link into the private folder, under a second name, or in it:
  // the same answer as for a file that is not there.
  for (size_t i = 1; i < r.size(); ++i) EXPECT_EQ(r[i], R"({"err":"PROJECT_MEMBER_NOT_FOUND"})") << i;
}

TEST_F(MemberCommands, LedgerObserveFingerprintResolveAndCancel) {
  write("notes/a.md", "alpha");
  std::string hash = platform::sha256_hex("alpha");
  // The order matters: the ledger comes first, and both cancellations of id 5 arrive before the
  // two fingerprints that use it. The expectation names old.md, which does not exist, so the file
  // can be found only by its content. Its unknown field "extra" must be tolerated.
  auto r = invoke({
      call("project_member_atomic_write_ledger", "{" + v() + R"(,"projectId":"proj-1","yaml":"members: []\n"})"),
      call("project_member_observe", "{" + v() + R"(,"relativePath":"notes/a.md"})"),
      call("project_member_fingerprint", "{" + v() + R"(,"relativePath":"./notes/a.md","requestId":"request-0000000003"})"),
      call("project_member_resolve_hashes", "{" + v() + R"(,"expectations":[{"key":"old.md","content_hash":")" + hash +
                                                R"(","extra":1}],"requestId":"request-0000000004"})"),
      call("project_member_cancel_hash", R"({"requestId":"request-0000000005"})"),
      call("project_member_cancel_hash", R"({"requestId":"request-0000000005"})"),
      call("project_member_fingerprint", "{" + v() + R"(,"relativePath":"notes/a.md","requestId":"request-0000000005"})"),
      call("project_member_fingerprint", "{" + v() + R"(,"relativePath":"notes/a.md","requestId":"request-0000000005"})"),
      call("project_member_resolve_hashes", "{" + v() + R"(,"expectations":{},"requestId":"request-0000000006"})"),
  });
  ASSERT_EQ(r.size(), 9u);
  EXPECT_EQ(r[0], R"({"ok":null})");
  // The \n in the raw string is a JSON escape, so the ledger ends in a real newline.
  EXPECT_EQ(read_ledger(), "members: []\n");
  EXPECT_EQ(r[1].rfind(R"({"ok":{"byte_length":5,"modified_ns":")", 0), 0u) << r[1];
  EXPECT_EQ(r[2].rfind(R"({"ok":{"content_hash":")" + hash + R"(","observation":{"byte_length":5,)", 0), 0u) << r[2];
  // Only one file has this content, hence "unique", and the answer gives its present path rather
  // than the old key.
  EXPECT_EQ(r[3].rfind(R"({"ok":[{"key":"old.md","status":"unique","path":"notes/a.md","observation":{)", 0), 0u) << r[3];
  // No request with this id is running, so both calls answer false; the cancellation is still
  // remembered, and only once.
  EXPECT_EQ(r[4], R"({"ok":false})");
  EXPECT_EQ(r[5], R"({"ok":false})");
  EXPECT_EQ(r[6], R"({"err":"PROJECT_MEMBER_CANCELLED"})");
  EXPECT_EQ(r[7].rfind(R"({"ok":{"content_hash":")", 0), 0u) << r[7];  // the remembered cancellation was used up
  // Here expectations is an object instead of an array, which is refused while reading the
  // arguments. Only the start of the message is compared, not the parser's detail after the colon.
  EXPECT_EQ(r[8].rfind(R"({"err":"invalid args `expectations` for command `project_member_resolve_hashes`: )", 0), 0u)
      << r[8];
}

}  // namespace
}  // namespace sv::project_member_identity
