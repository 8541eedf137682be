// The persona and legacy-claim commands end to end through the headless host:
// argument and name checks before any file work, the Vault-root scope, and one
// session that lists, creates, reads and claims.
#include <gtest/gtest.h>

#include "persona_fixture.hpp"
#include "platform/dirs.hpp"
#include "support/invoke_host.hpp"

namespace sv::settings_persona_resources {
namespace {

using namespace testing_support;

// Sends command lines as JSON to the headless host and compares the answer lines with literal
// JSON. The vault helper makes a Vault folder and resolves its identity under the data folder that
// invoke also gives the host, so the id in the arguments is the one the host finds. The roots
// passed to invoke are the Vault folders the session may use. Lines of one invoke call share a
// session and its files, so a command sees what earlier lines did.
class PersonaCommands : public ::testing::Test {
 protected:
  std::string xdg() const { return tmp_ / "xdg"; }
  // Has to name the folder the host derives from its data home; an identity resolved elsewhere
  // would not be the one the commands check against.
  std::string data() const { return xdg() + "/" + platform::app_identifier(); }
  std::vector<std::string> invoke(const std::vector<std::string>& lines, const std::vector<std::string>& roots) {
    sv::testing_support::InvokeOptions opts;
    opts.authorize = roots;
    opts.data_home = xdg();
    opts.cache_home = tmp_ / "cache";
    return sv::testing_support::run_invoke(lines, opts, tmp_.path());
  }
  // Joins text without escaping: args must already be a JSON value.
  static std::string call(const std::string& cmd, const std::string& args) {
    return R"({"cmd":")" + cmd + R"(","args":)" + args + "}";
  }
  // A Vault folder and the id its identity gets under the host's data folder.
  std::pair<std::string, std::string> vault(const std::string& name) {
    const std::string root = tmp_ / name;
    make_dir(root);
    make_dir(data());
    auto id = resolve_vault_identity(env(), root, data());
    EXPECT_TRUE(id.ok());
    // A failed lookup is recorded above and gives an empty id, so the commands that follow will
    // fail too.
    return {root, id ? id->vault_id : ""};
  }
  // The extra text goes in just before the closing brace, so it must start with a comma. Callers
  // write it in raw strings, where \n stays two characters and is a JSON escape for the host to
  // decode.
  static std::string args(const std::string& root, const std::string& id, const std::string& more = "") {
    return R"({"vaultPath":")" + root + R"(","expectedVaultId":")" + id + "\"" + more + "}";
  }

  TempFolder tmp_;
};

TEST_F(PersonaCommands, OneSession) {
  auto [root, id] = vault("vault");
  // The order carries the test. "writer" collides because "Writer" was created one line earlier,
  // so names differing only in case count as the same. Emptying the persona and then listing it
  // shows that empty content does not hide it. The last three lines find no claim, make it, then
  // find it again.
  auto r = invoke({call("settings_persona_list", args(root, id)),
                   call("settings_persona_create_exclusive", args(root, id, R"(,"name":"Writer","content":"Be brief.\n")")),
                   call("settings_persona_create_exclusive", args(root, id, R"(,"name":"writer","content":"x")")),
                   call("settings_persona_read", args(root, id, R"(,"name":"Writer")")),
                   call("settings_persona_write_existing", args(root, id, R"(,"name":"Writer","content":"")")),
                   call("settings_persona_list", args(root, id)),
                   call("settings_persona_remove_existing", args(root, id, R"(,"name":"Writer")")),
                   call("settings_inspect_memory_persona_legacy_claim", args(root, id)),
                   call("settings_claim_memory_persona_legacy", args(root, id)),
                   call("settings_claim_memory_persona_legacy", args(root, id))},
                  {root});
  // The answers are read by index below, so a short list must end the test here.
  ASSERT_EQ(r.size(), 10u);
  EXPECT_EQ(r[0], R"({"ok":[]})");
  EXPECT_EQ(r[1], R"({"ok":null})");
  EXPECT_EQ(r[2], R"({"err":"persona-name-collision"})");
  EXPECT_EQ(r[3], R"({"ok":{"name":"Writer","content":"Be brief.\n"}})");
  EXPECT_EQ(r[4], R"({"ok":null})");
  EXPECT_EQ(r[5], R"({"ok":["Writer"]})");
  EXPECT_EQ(r[6], R"({"ok":null})");
  EXPECT_EQ(r[7], R"({"ok":{"observation":"missing"}})");
  EXPECT_EQ(r[8], R"({"ok":{"observation":"created-self"}})");
  EXPECT_EQ(r[9], R"({"ok":{"observation":"existing-self"}})");
}

TEST_F(PersonaCommands, ChecksBeforeFileWork) {
  auto [root, id] = vault("vault");
  const std::string outside = tmp_ / "outside";
  make_dir(outside);
  // The first line has both a bad name and a wrong id, and the answer about the name shows which
  // check comes first. The next three use a folder that is not among the roots, though the id is a
  // real one. The fifth has the right folder with another id, and the last leaves the id out.
  auto r = invoke({call("settings_persona_read", args(root, "wrong", R"(,"name":"notes.md")")),
                   call("settings_persona_list", args(outside, id)),
                   call("settings_persona_read", args(outside, id, R"(,"name":"a")")),
                   call("settings_claim_memory_persona_legacy", args(outside, id)),
                   call("settings_persona_list", args(root, "00000000-0000-4000-8000-000000000000")),
                   call("settings_persona_read", R"({"vaultPath":")" + root + R"(","name":"a"})")},
                  {root});
  ASSERT_EQ(r.size(), 6u);
  EXPECT_EQ(r[0], R"({"err":"invalid-persona-name"})");
  EXPECT_EQ(r[1], R"({"err":"vault-context-stale"})");
  EXPECT_EQ(r[2], R"({"err":"vault-context-stale"})");
  // The claim command reports a folder outside the roots with its own general failure word, where
  // the persona commands say the context is stale.
  EXPECT_EQ(r[3], R"({"err":"legacy-claim-io-failed"})");
  EXPECT_EQ(r[4], R"({"err":"vault-context-stale"})");
  // Looks for the name of the missing argument only, so the rest of the message may change.
  EXPECT_NE(r[5].find("expectedVaultId"), std::string::npos) << r[5];
  // Nothing was created in the folder outside the scope, not even a Vault identity.
  EXPECT_TRUE(names_in(outside).empty());
}

}  // namespace
}  // namespace sv::settings_persona_resources
