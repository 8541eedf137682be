// The write, append and patch commands end to end through the headless host:
// roots first, the exact result records and errors, and, traced with strace, the
// order of the system calls that make a creation durable before its reply.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "vault_capabilities/revisions.hpp"
#include "invoke_support.hpp"
#include "vault_fixture.hpp"

namespace sv::vault_capabilities {
namespace {

using testing_support::call;
using testing_support::FixtureVault;
using testing_support::q;
using testing_support::run_invoke;

// The lines that bind the Vault's resident roots in the host.
std::string bind_roots(const std::string& vp) {
  // Binds the roots in three requests: load the registry, begin the rebind, then refresh with the
  // fixed generation 1. Each request takes one reply slot, so callers of this helper must count
  // three results before their own.
  return call("sanctum_registry_load", "{\"vaultPath\":" + q(vp) + "}") +
         call("cfp_begin_sanctum_rebind", "{\"vaultPath\":" + q(vp) + "}") +
         call("cfp_refresh_sanctum_roots", "{\"vaultPath\":" + q(vp) + ",\"generation\":1}");
}

// The registry names the id but lists no root path, so Private is tied to it only by the marker
// file carrying the same id. Both files must exist before the host runs the binding requests.
void private_fixture(const FixtureVault& v) {
  v.file("Private/.sanctum", "{\"version\":1,\"id\":\"private-one\"}");
  v.file(".sarvoketra/sanctum_registry.json",
         "{\"version\":1,\"sanctum_roots\":[],\"sanctum_ids\":[\"private-one\"]}");
}

// The request is spliced in as ready-made JSON, in object or array form, while the path is quoted
// here. Passing a plain string as the request would give invalid JSON.
std::string with(const std::string& request, const std::string& path) {
  return "{\"request\":" + request + ",\"vaultPath\":" + q(path) + "}";
}

// All ten calls run in one host, in order, and each builds on the files left by those before it:
// Notes/a.md goes from "alpha" to "alpha beta" to "alpha gamma". The result indexes follow the
// order of the calls, so inserting one shifts every later check.
TEST(VaultMutationCommands, AnswerThroughTheHeadlessHost) {
  FixtureVault v;
  private_fixture(v);
  v.file("Notes/a.md", "alpha");
  const std::string vp = v.root();
  // The whole input is built before the host starts, so the revisions that later calls must
  // present are computed from the expected contents, not read from replies.
  const std::string rev_a = format_sha256_revision("alpha");
  const std::string rev_ab = format_sha256_revision("alpha beta");
  std::string input;
  // Sent ahead of the binding on purpose. It is refused without creating Notes/b.md, which is why
  // request 4 can still use create_new on the same path.
  input += call("vault_write_for_ai", with("{\"path\":\"Notes/b.md\",\"content\":\"x\",\"operation\":\"create_new\","
                                           "\"vault_context\":{\"namespace\":\"master\"}}", vp));  // 0: not bound yet
  input += bind_roots(vp);                                                                          // 1-3
  // The array form gives the same fields by position, with null for the expected revision and the
  // context as a one-element array.
  input += call("vault_write_for_ai", with("[\"Notes/b.md\",\"bee\",\"create_new\",null,[\"master\"]]", vp));  // 4
  input += call("vault_append_for_ai", with("{\"path\":\"Notes/a.md\",\"content\":\" beta\",\"operation\":"
                                            "\"append_existing\",\"expected_revision\":" + q(rev_a) +
                                                ",\"vault_context\":{\"namespace\":\"master\"}}", vp));  // 5
  // The root is spelled with a trailing "/./" and must still count as the bound Vault. Swapping
  // "beta" for "gamma" takes the file from 10 bytes to 11, hence the delta of 1 in the reply.
  input += call("vault_patch_for_ai", with("{\"path\":\"Notes/a.md\",\"hunks\":[[\"beta\",\"gamma\",1]],"
                                           "\"expected_revision\":" + q(rev_ab) +
                                               ",\"vault_context\":{\"namespace\":\"master\"}}", vp + "/./"));  // 6
  input += call("vault_write_for_ai", with("{\"path\":\"Private/s.md\",\"content\":\"s\",\"operation\":\"create_new\","
                                           "\"vault_context\":{\"namespace\":\"master\"}}", vp));  // 7
  // The context is a bare string here, neither object nor array, so the call fails while its
  // arguments are decoded.
  input += call("vault_write_for_ai", with("{\"path\":\"Notes/c.md\",\"content\":\"c\",\"operation\":\"create_new\","
                                           "\"vault_context\":\"master\"}", vp));  // 8
  // This revision is two changes old. The hunk list is empty as well, yet the stale revision is
  // what the reply reports.
  input += call("vault_patch_for_ai", with("{\"path\":\"Notes/a.md\",\"hunks\":[],\"expected_revision\":" +
                                               q(rev_a) + ",\"vault_context\":{\"namespace\":\"master\"}}", vp));  // 9
  auto out = run_invoke(input, "--authorize " + vp);
  ASSERT_EQ(out.size(), 10u) << ::testing::PrintToString(out);
  EXPECT_EQ(out[0], "{\"err\":{\"error_code\":\"SovereignDataViolation\",\"message\":\"Private-folder registry is not "
                    "ready for the active Vault.\"}}");
  EXPECT_EQ(out[4], "{\"ok\":{\"path\":\"Notes/b.md\",\"disposition\":\"created\",\"previous_revision\":null,"
                    "\"new_revision\":" + q(format_sha256_revision("bee")) +
                        ",\"bytes_written\":3,\"namespace\":\"master\",\"egress_policy\":\"cloud_eligible\","
                        "\"index_reconciled\":false}}");
  EXPECT_EQ(out[5], "{\"ok\":{\"path\":\"Notes/a.md\",\"disposition\":\"appended\",\"previous_revision\":" + q(rev_a) +
                        ",\"new_revision\":" + q(rev_ab) +
                        ",\"appended_bytes\":5,\"total_bytes\":10,\"namespace\":\"master\",\"egress_policy\":"
                        "\"cloud_eligible\",\"index_reconciled\":false}}");
  EXPECT_EQ(out[6], "{\"ok\":{\"path\":\"Notes/a.md\",\"committed\":true,\"previous_revision\":" + q(rev_ab) +
                        ",\"new_revision\":" + q(format_sha256_revision("alpha gamma")) +
                        ",\"hunks_applied\":1,\"bytes_before\":10,\"bytes_after\":11,\"bytes_delta\":1,\"namespace\":"
                        "\"master\",\"egress_policy\":\"cloud_eligible\",\"index_reconciled\":false}}");
  EXPECT_EQ(out[7], "{\"err\":{\"error_code\":\"SovereignDataViolation\",\"message\":\"Caller namespace expectation "
                    "does not match the authoritative local classification.\"}}");
  // A decoding failure answers with plain text under "err" instead of an object with an
  // error_code, so only its opening and the type name are checked.
  EXPECT_EQ(out[8].substr(0, 8), "{\"err\":\"") << out[8];
  EXPECT_NE(out[8].find("struct VaultWriteContext"), std::string::npos) << out[8];
  EXPECT_EQ(out[9], "{\"err\":{\"error_code\":\"InvalidRequest\",\"message\":\"Vault patch target revision does not "
                    "match the bound source snapshot.\"}}");
  auto a = platform::read_file(platform::default_env(), v.abs("Notes/a.md"), 100);
  EXPECT_EQ(a ? *a : "", "alpha gamma");
}

// strace may be present but unable to trace (ptrace refused in a container).
bool strace_can_trace(std::string& why) {
  int rc = std::system("strace -f -o /dev/null true >/dev/null 2>&1");
  if (rc == 0) return true;
  // The first probe fails both when strace is missing and when it is refused; this one tells them
  // apart. The caller searches the reason for "not installed", so that wording must stay.
  int found = std::system("command -v strace >/dev/null 2>&1");
  why = found == 0 ? "strace cannot trace here (ptrace refused)" : "strace is not installed (scripts/setup adds it)";
  return false;
}

TEST(VaultMutationCommands, SyncsStagedFileThenRenamesThenSyncsFolderBeforeReplying) {
  std::string why;
  if (!strace_can_trace(why)) {
    // A missing tool fails the test because setup is expected to supply it, while a refused ptrace
    // only skips it. Both macros return from the test.
    if (why.find("not installed") != std::string::npos) FAIL() << why;
    GTEST_SKIP() << why;
  }
  FixtureVault v;
  private_fixture(v);
  v.dir("Notes");
  const std::string vp = v.root();
  const std::string trace = v.base() + "/trace.txt";
  std::string input = bind_roots(vp) +
                      call("vault_write_for_ai", with("{\"path\":\"Notes/t.md\",\"content\":\"traced\",\"operation\":"
                                                      "\"create_new\",\"vault_context\":{\"namespace\":\"master\"}}",
                                                      vp));
  // The -y option prints the path behind each descriptor, which the patterns below need to tell
  // the staged file, the folder and standard output apart; -f follows threads and child processes.
  auto out = run_invoke(input, "--authorize " + vp,
                        "strace -f -y -qq -e trace=fsync,fdatasync,rename,renameat,renameat2,write -o " + trace + " ");
  ASSERT_EQ(out.size(), 4u) << ::testing::PrintToString(out);
  ASSERT_EQ(out[3].substr(0, 6), "{\"ok\":") << out[3];

  std::ifstream in(trace);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  const std::regex staged_sync(R"(f(data)?sync\(\d+<[^>]*/Notes/\.t\.md\.sarvoketra-[0-9a-f-]{36}\.tmp>\))");
  // The target must appear as the bare quoted name, so this matches only a rename given relative
  // to an open folder.
  const std::regex publish(R"(rename(at2?)?\(.*\.t\.md\.sarvoketra-[0-9a-f-]{36}\.tmp.*"t\.md")");
  const std::regex folder_sync(R"(f(data)?sync\(\d+<[^>]*/Notes>\))");
  // strace prints inner quotes with backslashes and shows 32 characters of a string by default.
  // The text matched here takes 25 of them, so a much longer note path would be cut off and never
  // match.
  const std::regex reply(R"(write\(1<[^>]*>, "\{\\"ok\\":\{\\"path\\":\\"Notes/t\.md)");
  // Returns lines.size() when nothing matches, which is what the four assertions below test for.
  auto first = [&](const std::regex& re, size_t from) {
    for (size_t i = from; i < lines.size(); ++i) {
      if (std::regex_search(lines[i], re)) return i;
    }
    return lines.size();
  };
  size_t a = first(staged_sync, 0);
  size_t b = first(publish, 0);
  // The search starts at the rename, so an earlier sync of the folder cannot stand in for the one
  // that must follow it.
  size_t c = first(folder_sync, b);
  size_t d = first(reply, 0);
  ASSERT_LT(a, lines.size()) << "no fsync of the staged file";
  ASSERT_LT(b, lines.size()) << "no rename of the staged file";
  ASSERT_LT(c, lines.size()) << "no fsync of the folder after the rename";
  ASSERT_LT(d, lines.size()) << "no reply written";
  // The content has to be on disk before the name points at it, or a crash could leave t.md
  // incomplete. The folder sync then makes the rename itself last, and only after that may the
  // caller be told of success.
  EXPECT_LT(a, b);
  EXPECT_LT(b, c);
  EXPECT_LT(c, d);
}

}  // namespace
}  // namespace sv::vault_capabilities
