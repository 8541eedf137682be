// Two headless hosts, each with its own home folders, on one Vault: replace,
// append and patch raced with one expected revision. The Vault's writer lock
// lets exactly one win each round; the other is told the revision moved on.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <sstream>

#include "support/invoke_host.hpp"
#include "vault_capabilities/revisions.hpp"
#include "vault_fixture.hpp"

namespace sv::vault_capabilities {
namespace {

using testing_support::FixtureVault;

// Adds the quotes but escapes nothing, so a quote, a backslash or a line break in the text would
// turn the request into invalid JSON.
std::string q(const std::string& s) { return "\"" + s + "\""; }

// A file that cannot be opened gives an empty string, which then fails the comparison with the
// winner's bytes.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Checks with EXPECT because ASSERT needs a function returning void; a failed step is recorded and
// the host is still returned.
std::unique_ptr<sv::testing_support::InvokeSession> start_host(const FixtureVault& v, const std::string& name) {
  FixtureVault::mkdir(v.base() + "/" + name + "-data");
  FixtureVault::mkdir(v.base() + "/" + name + "-cache");
  sv::testing_support::InvokeOptions opts;
  opts.authorize = {v.root()};
  opts.data_home = v.base() + "/" + name + "-data";
  opts.cache_home = v.base() + "/" + name + "-cache";
  auto host = std::make_unique<sv::testing_support::InvokeSession>(opts);
  const std::string vp = "{\"vaultPath\":" + q(v.root()) + "}";
  // rfind with position 0 looks at the start of the reply alone: it gives 0 when the line begins
  // with {"ok" and npos otherwise.
  EXPECT_EQ(host->call("sanctum_registry_load", vp).rfind("{\"ok\"", 0), 0u);
  EXPECT_EQ(host->call("cfp_begin_sanctum_rebind", vp).rfind("{\"ok\"", 0), 0u);
  EXPECT_EQ(host->call("cfp_refresh_sanctum_roots", "{\"vaultPath\":" + q(v.root()) + ",\"generation\":1}")
                .rfind("{\"ok\"", 0),
            0u);
  return host;
}

// The members are plain function pointers, so the lambdas that fill them must capture nothing; all
// they use comes in as arguments.
struct Race {
  const char* what;
  const char* command;
  // The request of one host ("A" or "B") for a round, given the expected revision.
  std::string (*request)(const std::string& who, const std::string& rev);
  // The note's bytes when `who` won the round that began with `seed`.
  std::string (*winner_bytes)(const std::string& seed, const std::string& who);
  const char* revision_error;  // the family's answer to a revision that moved on
};

// Closes the context object and then the request object around it, so it has to be the last piece
// of a request.
std::string ctx() { return ",\"vault_context\":{\"namespace\":\"master\"}}"; }

TEST(VaultTwoHosts, OneWriterWinsEachRoundOfARevisionRace) {
  FixtureVault v;
  v.file(".sarvoketra/sanctum_registry.json", "{\"version\":1,\"sanctum_roots\":[],\"sanctum_ids\":[]}");
  v.file("Notes/race.md", "seed\n");
  auto a = start_host(v, "a");
  auto b = start_host(v, "b");

  const Race races[] = {
      {"replace", "vault_write_for_ai",
       [](const std::string& who, const std::string& rev) {
         return "{\"path\":\"Notes/race.md\",\"content\":" + q("by " + who) +
                ",\"operation\":\"replace_existing\",\"expected_revision\":" + q(rev) + ctx();
       },
       [](const std::string&, const std::string& who) { return "by " + who; },
       "Vault target revision does not match expected_revision."},
      {"append", "vault_append_for_ai",
       [](const std::string& who, const std::string& rev) {
         return "{\"path\":\"Notes/race.md\",\"content\":" + q(" +" + who) +
                ",\"operation\":\"append_existing\",\"expected_revision\":" + q(rev) + ctx();
       },
       [](const std::string& seed, const std::string& who) { return seed + " +" + who; },
       "Vault target revision does not match expected_revision."},
      {"patch", "vault_patch_for_ai",
       [](const std::string& who, const std::string& rev) {
         // The hunk swaps the word "round" for the host's letter. With seed "round 7" and winner
         // A, substr(5) drops the five letters and leaves " 7", so the file must read "A 7".
         return "{\"path\":\"Notes/race.md\",\"hunks\":[[\"round\"," + q(who) + ",1]],\"expected_revision\":" +
                q(rev) + ctx();
       },
       [](const std::string& seed, const std::string& who) { return who + seed.substr(5); },
       "Vault patch target revision does not match the bound source snapshot."},
  };
  for (const Race& race : races) {
    for (int round = 0; round < 25; ++round) {
      const std::string seed = "round " + std::to_string(round);
      // Writing the seed afresh keeps a round free of the previous winner's bytes, and both hosts
      // get the revision computed from this same seed.
      v.file("Notes/race.md", seed);
      const std::string rev = format_sha256_revision(seed);
      const std::string args_a = "{\"request\":" + race.request("A", rev) + ",\"vaultPath\":" + q(v.root()) + "}";
      const std::string args_b = "{\"request\":" + race.request("B", rev) + ",\"vaultPath\":" + q(v.root()) + "}";
      // Both requests go out before either reply is read. Using call() here would finish one write
      // before the other began, and there would be no race.
      a->send(race.command, args_a);
      b->send(race.command, args_b);
      const std::string reply_a = a->receive();
      const std::string reply_b = b->receive();
      const bool a_won = reply_a.rfind("{\"ok\"", 0) == 0;
      const bool b_won = reply_b.rfind("{\"ok\"", 0) == 0;
      // Fails when both succeeded as well as when both were refused; past this line exactly one
      // reply is a success.
      ASSERT_NE(a_won, b_won) << race.what << " round " << round << "\n" << reply_a << "\n" << reply_b;
      const std::string& lost = a_won ? reply_b : reply_a;
      EXPECT_NE(lost.find(race.revision_error), std::string::npos) << race.what << " round " << round << ": " << lost;
      // Shows that the loser left nothing behind: two appends that both landed on "round 3" would
      // read "round 3 +A +B" instead of holding one suffix.
      EXPECT_EQ(slurp(v.abs("Notes/race.md")), race.winner_bytes(seed, a_won ? "A" : "B"))
          << race.what << " round " << round;
    }
  }
}

}  // namespace
}  // namespace sv::vault_capabilities
