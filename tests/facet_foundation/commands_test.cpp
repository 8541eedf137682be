// End-to-end runs of the foundation commands through the headless host: one host
// process per test, fed one line at a time so later lines can use earlier answers.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "json/json.hpp"
#include "platform/fixture.hpp"
#include "platform/sha256.hpp"
#include "support/invoke_host.hpp"

namespace sv {
namespace {

using platform::testing_support::contents;
using platform::testing_support::TempFolder;

// Writes a file, creating its folder first.
void put(const std::string& path, const std::string& bytes) {
  // A failed ASSERT returns from this helper only; the calling test carries on with the failure
  // recorded.
  ASSERT_TRUE(platform::mkdirs(platform::default_env(), platform::parent_path(path)).ok());
  platform::testing_support::put(path, bytes);
}

// The result brings its own quotation marks, so callers join it straight into a JSON text without
// adding any.
std::string jq(const std::string& s) { return json::quote(s); }

// Reads one string member of the "ok" object. A reply that does not parse, an error reply, a
// missing key and a value that is not a string all come back as an empty string, so callers check
// the length or the value.
std::string ok_field(const std::string& reply, const std::string& key) {
  auto v = json::parse(reply);
  if (!v) return {};
  const json::Value* ok = v->find("ok");
  const json::Value* f = ok != nullptr ? ok->find(key) : nullptr;
  return f != nullptr && f->is_string() ? f->as_string() : std::string();
}

// Gives each test its own folder, data home and cache home. The host is declared last and is
// therefore destroyed first, while the folder object it works in still exists.
class CommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* bin = std::getenv("SV_TEST_BIN_DIR");
    // Skipping in SetUp keeps the test body from running, so the host pointer, still null here, is
    // never used.
    if (bin == nullptr) GTEST_SKIP() << "SV_TEST_BIN_DIR is not set";
    ASSERT_TRUE(platform::mkdirs(platform::default_env(), tmp / "Vault/notes").ok());
    // The resolved path is needed because replies are compared as exact text and the host answers
    // with resolved paths. The folder has to exist first, which the step above ensures.
    vault = *platform::default_env().realpath(tmp / "Vault");
    testing_support::InvokeOptions opts;
    // Only the Vault is authorized, not the temporary folder around it; the refusal cases below
    // use that parent as their outside path.
    opts.authorize = {vault};
    opts.data_home = tmp / "data";
    opts.cache_home = tmp / "cache";
    host = std::make_unique<testing_support::InvokeSession>(opts);
  }
  // Opens a new session on each call. The length check does not stop the test, so after a failed
  // open an empty id is returned.
  std::string session() {
    std::string sid = ok_field(host->call("facet_vault_authority_open", "{\"vaultPath\":" + jq(vault) + "}"),
                               "authoritySessionId");
    EXPECT_EQ(sid.size(), 32u);
    return sid;
  }
  // Takes the further members as raw JSON without a leading comma: id "s" and rest "\"a\":1" give
  // {"authoritySessionId":"s","a":1}, and an empty rest gives the id alone.
  std::string args(const std::string& sid, const std::string& rest) {
    return "{\"authoritySessionId\":" + jq(sid) + (rest.empty() ? "" : "," + rest) + "}";
  }

  TempFolder tmp;
  std::string vault;
  std::unique_ptr<testing_support::InvokeSession> host;
};

// An existing folder outside the authorization is told apart from a path under the Vault that does
// not exist, and a path that leads back to the Vault through ".." is accepted.
TEST_F(CommandsTest, OpeningASessionNeedsAnAuthorizedExistingFolder) {
  EXPECT_EQ(host->call("facet_vault_authority_open", "{\"vaultPath\":" + jq(tmp.path()) + "}"),
            R"({"err":"FACET_VAULT_AUTHORITY_UNAUTHORIZED"})");
  EXPECT_EQ(host->call("facet_vault_authority_open", "{\"shellSelectedVaultRoot\":" + jq(vault + "/none") + "}"),
            R"({"err":"FACET_VAULT_AUTHORITY_INVALID"})");
  std::string sid = ok_field(
      host->call("facet_vault_authority_open", "{\"shellSelectedVaultRoot\":" + jq(vault + "/notes/..") + "}"),
      "authoritySessionId");
  EXPECT_EQ(sid.size(), 32u);
}

TEST_F(CommandsTest, HashObserveCommitReplaceAndRevoke) {
  put(vault + "/notes/a.md", "hello");
  put(vault + "/stage.bin", "media");
  const std::string sid = session();
  const std::string sha = platform::sha256_hex("hello");
  const std::string path = R"("vaultRelativePath":"notes/a.md")";

  EXPECT_EQ(host->call("facet_sha256_file", args(sid, path)),
            R"({"ok":{"sha256":")" + sha + R"(","byteLength":5}})");
  std::string observed = host->call("facet_observe_file", args(sid, path));
  auto obs = json::parse(observed);
  ASSERT_TRUE(obs.ok() && obs->find("ok") != nullptr) << observed;
  // The observation is sent back as the host produced it, so the next request states exactly the
  // file state seen here.
  const std::string expected = json::to_string(*obs->find("ok"));
  EXPECT_EQ(host->call("facet_observe_file", args(sid, R"("vaultRelativePath":"notes")")),
            R"({"err":"FACET_MEDIA_NOT_FILE"})");
  EXPECT_EQ(host->call("facet_observe_file", args(sid, R"("vaultRelativePath":"../x")")),
            R"({"err":"FACET_MEDIA_PATH_REJECTED"})");

  const std::string rid = R"("requestId":"request-0000000001")";
  std::string hashed =
      host->call("facet_sha256_file_cancellable", args(sid, path + "," + rid + ",\"expectedObservation\":" + expected));
  EXPECT_EQ(ok_field(hashed, "sha256"), sha) << hashed;
  // The file holds 5 bytes, so an expected length of 4 counts as a changed source and no digest is
  // returned.
  EXPECT_EQ(host->call("facet_sha256_file_cancellable",
                       args(sid, path + "," + rid + R"(,"expectedObservation":{"byteLength":4})")),
            R"({"err":"FACET_MEDIA_SOURCE_CHANGED"})");
  // No such request is running, hence false, but the id is remembered: the next call, which uses
  // it for the first time, is cancelled at once.
  EXPECT_EQ(host->call("facet_cancel_sha256", R"({"requestId":"request-0000000002"})"), R"({"ok":false})");
  EXPECT_EQ(host->call("facet_sha256_file_cancellable",
                       args(sid, path + R"(,"requestId":"request-0000000002","expectedObservation":)" + expected)),
            R"({"err":"FACET_MEDIA_CANCELLED"})");
  EXPECT_EQ(host->call("facet_cancel_sha256", R"({"requestId":"short"})"), R"({"err":"FACET_MEDIA_REQUEST_INVALID"})");

  // The folder "m" does not exist yet; the commit creates it along with the file.
  EXPECT_EQ(host->call("facet_commit_media_exclusive",
                       args(sid, R"("stagingVaultRelativePath":"stage.bin","finalVaultRelativePath":"m/final.bin",)"
                                 R"("expectedSha256":")" + platform::sha256_hex("media") + "\"")),
            R"({"ok":{"disposition":"created","finalVaultRelativePath":"m/final.bin"}})");
  EXPECT_EQ(contents(vault + "/m/final.bin"), "media");
  EXPECT_EQ(host->call("facet_atomic_replace_text", args(sid, R"("vaultRelativePath":"r/x.json","utf8Contents":"{}")")),
            R"({"ok":null})");
  EXPECT_EQ(contents(vault + "/r/x.json"), "{}");

  // Revoking comes last because it ends the session the earlier steps depend on. A second revoke
  // reports false instead of an error, and the two file commands answer a revoked session with
  // different codes.
  EXPECT_EQ(host->call("facet_vault_authority_revoke", args(sid, "")), R"({"ok":true})");
  EXPECT_EQ(host->call("facet_vault_authority_revoke", args(sid, "")), R"({"ok":false})");
  EXPECT_EQ(host->call("facet_sha256_file", args(sid, path)), R"({"err":"FACET_VAULT_AUTHORITY_REVOKED"})");
  EXPECT_EQ(host->call("facet_observe_file", args(sid, path)), R"({"err":"FACET_MEDIA_IO_FAILED"})");
}

TEST_F(CommandsTest, IdentityPrivateFoldersAndBinding) {
  const std::string v = jq(vault);
  std::string id = ok_field(host->call("settings_resolve_vault_identity", "{\"vaultPath\":" + v + "}"), "vaultId");
  EXPECT_EQ(id.size(), 36u);
  EXPECT_EQ(host->call("settings_resolve_vault_identity", "{\"vaultPath\":" + jq(vault + "/none") + "}"),
            R"({"err":"invalid-vault-root"})");

  EXPECT_EQ(host->call("sanctum_registry_load", "{\"vaultPath\":" + v + "}"),
            R"({"ok":{"version":1,"sanctum_roots":[],"sanctum_ids":[]}})");
  // The host chooses the marker's id, so it has to be read from the reply before the registry can
  // list it.
  std::string marker = host->call("sanctum_marker_write", "{\"dirPath\":" + jq(vault + "/notes") + "}");
  auto parsed = json::parse(marker);
  ASSERT_TRUE(parsed.ok());
  const std::string marker_id = parsed->find("ok")->find("id")->as_string();
  EXPECT_EQ(host->call("sanctum_registry_save",
                       "{\"vaultPath\":" + v + ",\"registry\":{\"version\":1,\"sanctum_roots\":[" +
                           jq(vault + "/notes") + "],\"sanctum_ids\":[" + jq(marker_id) + "]}}"),
            R"({"ok":null})");
  EXPECT_EQ(host->call("sanctum_resolve_roots", "{\"vaultPath\":" + v + "}"),
            "{\"ok\":[" + jq(vault + "/notes") + "]}");
  // The parent of the Vault is refused, and the check after it makes sure the refusal came before
  // any marker was written.
  EXPECT_EQ(host->call("sanctum_marker_write", "{\"dirPath\":" + jq(tmp.path()) + "}"),
            "{\"err\":" + jq("Path is outside the authorized Vault roots: " + tmp.path()) + "}");
  EXPECT_FALSE(contents(tmp / ".sanctum").has_value());

  // The rebind is filed under the resolved path, so the refresh below finds generation 1 although
  // this call spelled the Vault differently. Generation 2 was never handed out and is refused like
  // an outdated one.
  EXPECT_EQ(host->call("cfp_begin_sanctum_rebind", "{\"vaultPath\":" + jq(vault + "/notes/..") + "}"),
            "{\"ok\":{\"generation\":1,\"vault_path\":" + v + "}}");
  EXPECT_EQ(host->call("cfp_refresh_sanctum_roots", "{\"vaultPath\":" + v + ",\"generation\":1}"),
            "{\"ok\":{\"generation\":1,\"vault_path\":" + v + ",\"roots\":[" + jq(vault + "/notes") + "]}}");
  EXPECT_EQ(host->call("cfp_refresh_sanctum_roots", "{\"vaultPath\":" + v + ",\"generation\":2}"),
            "{\"err\":" + jq("CFP_SANCTUM_REBIND_SUPERSEDED: generation 2 for " + vault + " is no longer current") +
                "}");
  put(vault + "/file", "x");
  EXPECT_EQ(host->call("cfp_begin_sanctum_rebind", "{\"vaultPath\":" + jq(vault + "/file") + "}"),
            R"({"err":"CFP_SANCTUM_VAULT_INVALID: Vault root is not a directory"})");
}

}  // namespace
}  // namespace sv
