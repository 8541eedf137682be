// The legacy memory-persona claim: its reader, the 149-byte claim file, the
// answers for the owning and other Vaults, malformed and unreadable claims, and
// two processes contending for the lock file.
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include "persona_fixture.hpp"
#include "settings_persona_resources/legacy_claim.hpp"

namespace sv::settings_persona_resources {
namespace {

using namespace testing_support;

// Asks for and inspects the legacy claim on behalf of two Vaults of one installation, and compares
// the answers as plain words, with a state and an error code both turned into one string. Tests
// put their own bytes, links or other entries at the claim path and check the answer and what is
// left there. Many start with an inspect, after which the vaults folder and its lock file exist.
// The last test moves the two Vaults into separate processes that compete for the lock.
std::string word(const CodeResult<LegacyClaimState>& r) {
  return r.ok() ? std::string(legacy_claim_state_word(*r)) : r.error();
}

class LegacyClaimTest : public ::testing::Test {
 protected:
  // Must stay above the two Vaults: members are initialised in the order they are declared, and
  // both are made by calling this one.
  Installation inst_;
  PersonaVault a_ = inst_.vault("a");
  PersonaVault b_ = inst_.vault("b");
  std::string vaults() const { return inst_.data() + "/vaults"; }
  std::string claim_path() const { return vaults() + "/" + std::string(kLegacyClaimFile); }
  std::string claim(const PersonaVault& v) {
    return word(claim_legacy_memory_persona(env(), v.vault_root, v.expected_vault_id, v.app_data_dir));
  }
  std::string inspect(const PersonaVault& v) {
    return word(inspect_legacy_memory_persona_claim(env(), v.vault_root, v.expected_vault_id, v.app_data_dir));
  }
  // Compact form on one line, unlike the indented text the store writes, so planted claims also
  // show that the reader does not depend on the layout.
  std::string claim_text(const std::string& owner) {
    return "{\"schema\":\"sarvoketra.settings-memory-persona-legacy-claim\",\"schema_version\":1,"
           "\"owner_vault_id\":\"" + owner + "\"}";
  }
};

TEST_F(LegacyClaimTest, FirstClaimWinsForever) {
  EXPECT_EQ(inspect(a_), "missing");
  // Inspecting leaves an empty lock file but no claim, so asking about ownership does not settle
  // it.
  EXPECT_EQ(contents(vaults() + "/" + std::string(kLegacyClaimLockFile)), "");
  EXPECT_FALSE(contents(claim_path()).has_value());

  EXPECT_EQ(claim(a_), "created-self");
  auto text = contents(claim_path());
  ASSERT_TRUE(text.has_value());
  // The size is fixed because a Vault id has 36 characters: lines of 2, 63, 23, 59 and 2 bytes,
  // newlines included, make 149.
  EXPECT_EQ(text->size(), 149u);
  EXPECT_EQ(*text, "{\n  \"schema\": \"sarvoketra.settings-memory-persona-legacy-claim\",\n  \"schema_version\": 1,\n"
                   "  \"owner_vault_id\": \"" + a_.expected_vault_id + "\"\n}\n");

  EXPECT_EQ(claim(a_), "existing-self");
  EXPECT_EQ(inspect(a_), "existing-self");
  EXPECT_EQ(claim(b_), "existing-other");
  EXPECT_EQ(inspect(b_), "existing-other");
  // After two claims and two inspections from both Vaults the bytes are still those of the first
  // claim.
  EXPECT_EQ(contents(claim_path()), text);
  EXPECT_TRUE(temp_files_in(vaults()).empty());
  EXPECT_EQ(write_legacy_claim_observation(LegacyClaimState::ExistingSelf), "{\"observation\":\"existing-self\"}");
}

TEST_F(LegacyClaimTest, OwnerComparedByteForByte) {
  ASSERT_EQ(inspect(a_), "missing");
  std::string upper = a_.expected_vault_id;
  // The cast matters because toupper is undefined for negative values, which a plain char can
  // hold.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  put(claim_path(), claim_text(upper));
  // The text is still a valid UUID, so the claim is not malformed; it simply belongs to someone
  // else. A comparison that ignored case would answer "existing-self".
  EXPECT_EQ(inspect(a_), "existing-other");
  EXPECT_EQ(claim(a_), "existing-other");
}

TEST_F(LegacyClaimTest, MalformedClaims) {
  ASSERT_EQ(inspect(a_), "missing");
  const std::string id = a_.expected_vault_id;
  const std::string schema = "\"schema\":\"sarvoketra.settings-memory-persona-legacy-claim\"";
  const std::string owner = "\"owner_vault_id\":\"" + id + "\"";
  struct Row {
    std::string text;
    const char* answer;
  };
  // The version must be an integer, so "1" and 1.0 are both refused, and a repeated known key is
  // refused while unknown keys are skipped. The last row passes the UUID check with its braces but
  // differs in bytes from the Vault's id, hence "existing-other".
  const Row rows[] = {
      {"{" + schema + ",\"schema_version\":2," + owner + "}", "legacy-claim-malformed"},
      {"{\"schema\":\"sarvoketra.settings-memory-persona\",\"schema_version\":1," + owner + "}",
       "legacy-claim-malformed"},
      {"{" + schema + ",\"schema_version\":1,\"owner_vault_id\":\"not-a-uuid\"}", "legacy-claim-malformed"},
      {"{" + schema + ",\"schema_version\":1}", "legacy-claim-malformed"},
      {"{" + schema + "," + schema + ",\"schema_version\":1," + owner + "}", "legacy-claim-malformed"},
      {"{" + schema + ",\"schema_version\":1," + owner + "} x", "legacy-claim-malformed"},
      {"{" + schema + ",\"schema_version\":\"1\"," + owner + "}", "legacy-claim-malformed"},
      {"{" + schema + ",\"schema_version\":1.0," + owner + "}", "legacy-claim-malformed"},
      {"[1]", "legacy-claim-malformed"},
      {"", "legacy-claim-malformed"},
      // Accepted: other keys skipped, keys in any order, white space after.
      {"{" + owner + ",\"extra\":[1,{}],\"schema_version\":1," + schema + "}\n\t \r\n", "existing-self"},
      {"{" + schema + ",\"schema_version\":1,\"owner_vault_id\":\"{" + id + "}\"}", "existing-other"},
  };
  for (const Row& r : rows) {
    put(claim_path(), r.text);
    EXPECT_EQ(inspect(a_), r.answer) << r.text;
    // Claiming gives the same answer as inspecting and, as the next check shows, does not
    // overwrite a claim it cannot parse.
    EXPECT_EQ(claim(a_), r.answer) << r.text;
    EXPECT_EQ(contents(claim_path()), r.text);
  }
}

// The reader itself: the positional form, and the record reader's refusal texts.
TEST(LegacyClaimReader, PositionalFormAndRefusalTexts) {
  // The quoted schema is 49 bytes long, which the columns below build on: "[" and the schema take
  // 50 bytes, so the "]" of the first row is column 51.
  const std::string schema = "\"sarvoketra.settings-memory-persona-legacy-claim\"";
  auto positional = read_legacy_claim_json("[" + schema + ",1,\"owner\"]\n");
  ASSERT_TRUE(positional.ok()) << positional.error();
  // Elements are taken in the order schema, version, owner. "owner" is no UUID and is still
  // accepted here, so that check belongs to the callers of the reader, which answer
  // "legacy-claim-malformed".
  EXPECT_EQ(*positional, (LegacyClaim{std::string(kLegacyClaimSchema), 1, "owner"}));
  struct Row {
    std::string text;
    std::string error;
  };
  // Texts are compared in full, positions included. For a number the column counts the byte after
  // it, where the reader sees that it ended: in {"schema_version":-1} the number ends at 20 and
  // the error says 21. 4294967296 is one above the largest u32.
  const Row rows[] = {
      {"[" + schema + "]", "invalid length 1, expected struct LegacyClaim with 3 elements at line 1 column 51"},
      {"[" + schema + ",1]", "invalid length 2, expected struct LegacyClaim with 3 elements at line 1 column 53"},
      {"[" + schema + ",1,\"o\",4]", "invalid length 4, expected fewer elements in array at line 1 column 59"},
      {"[1,1,\"o\"]", "invalid type: integer `1`, expected a string at line 1 column 3"},
      {"{\"schema\":" + schema + ",\"schema_version\":1}", "missing field `owner_vault_id` at line 1 column 79"},
      {"{\"schema\":" + schema + ",\"schema\":\"x\"}", "duplicate field `schema` at line 1 column 72"},
      {"{\"schema_version\":-1}", "invalid value: integer `-1`, expected u32 at line 1 column 21"},
      {"{\"schema_version\":4294967296}", "invalid value: integer `4294967296`, expected u32 at line 1 column 29"},
      {"\"claim\"", "invalid type: string \"claim\", expected struct LegacyClaim at line 1 column 7"},
      {"{} x", "trailing characters at line 1 column 4"},
  };
  for (const Row& r : rows) {
    auto got = read_legacy_claim_json(r.text);
    ASSERT_FALSE(got.ok()) << r.text;
    EXPECT_EQ(got.error(), r.error) << r.text;
  }
}

TEST_F(LegacyClaimTest, UnreadableClaimsAreNeverReplaced) {
  ASSERT_EQ(inspect(a_), "missing");
  struct Row {
    const char* what;
    std::function<void(const std::string&)> make;
  };
  const Row rows[] = {
      {"link", [&](const std::string& p) {
         // The target is a valid claim owned by this very Vault, so following the link would
         // answer "existing-self" and expose itself.
         put(inst_.tmp() / "target.json", claim_text(a_.expected_vault_id));
         make_link(inst_.tmp() / "target.json", p);
       }},
      {"folder", [](const std::string& p) { make_dir(p); }},
      {"FIFO", [](const std::string& p) { make_fifo(p); }},
      {"socket", [](const std::string& p) { make_socket(p); }},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    r.make(claim_path());
    // The answer must come without waiting: a blocking open of the FIFO would hang, as nothing
    // writes to it.
    EXPECT_EQ(inspect(a_), "legacy-claim-unreadable");
    EXPECT_EQ(claim(a_), "legacy-claim-unreadable");
    EXPECT_TRUE(temp_files_in(vaults()).empty());
    // The next row creates its entry at the same path and needs it free; a tree removal also
    // handles the folder row.
    ASSERT_TRUE(platform::remove_tree(env(), claim_path()).ok());
  }
}

TEST_F(LegacyClaimTest, WrongVaultIdIsAnIoFailure) {
  PersonaVault wrong = a_;
  // The id is valid and belongs to a real Vault, just not to this folder, so the mismatch alone
  // causes the failure.
  wrong.expected_vault_id = b_.expected_vault_id;
  EXPECT_EQ(inspect(wrong), "legacy-claim-io-failed");
  EXPECT_EQ(claim(wrong), "legacy-claim-io-failed");
  EXPECT_FALSE(contents(claim_path()).has_value());
}

// Two processes claim at once for different Vaults while a third holder keeps the
// lock; both wait, then exactly one writes the claim.
TEST_F(LegacyClaimTest, TwoProcessesContendForTheClaim) {
  // Makes sure the lock file exists, because the open below does not create it.
  ASSERT_EQ(inspect(a_), "missing");
  const std::string lock_path = vaults() + "/" + std::string(kLegacyClaimLockFile);
  int held = ::open(lock_path.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(held, 0);
  // Taken before the forks, so neither child can get past the lock until the test lets go.
  ASSERT_EQ(::flock(held, LOCK_EX), 0);

  const std::string answers[] = {"created-self", "existing-self", "existing-other"};
  int pipes[2][2];
  pid_t pids[2];
  const PersonaVault* vaults_of[2] = {&a_, &b_};
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(::pipe(pipes[i]), 0);
    pids[i] = ::fork();
    ASSERT_GE(pids[i], 0);
    if (pids[i] == 0) {
      ::close(held);  // the inherited descriptor would keep the test's lock alive
      const PersonaVault& v = *vaults_of[i];
      // The child has its own copy of memory, so its answer goes back through the pipe. It leaves
      // with _exit, which skips exit handlers and the fixture's destructors; those belong to the
      // parent.
      std::string w = word(claim_legacy_memory_persona(env(), v.vault_root, v.expected_vault_id, v.app_data_dir));
      (void)!::write(pipes[i][1], w.data(), w.size());
      ::_exit(0);
    }
    ::close(pipes[i][1]);
  }
  ::usleep(100 * 1000);  // both are waiting for the lock now (or soon)
  // No claim may appear while the lock is held. Closing the descriptor next releases it, since the
  // children closed their inherited copies.
  EXPECT_FALSE(contents(claim_path()).has_value());
  ::close(held);

  std::vector<std::string> got;
  for (int i = 0; i < 2; ++i) {
    char buf[64];
    // Blocks until the child has answered. The parent closed its own write end before the next
    // fork, so a child that dies early gives end of file and an empty string, which fails the
    // comparison below.
    ssize_t n = ::read(pipes[i][0], buf, sizeof(buf));
    got.emplace_back(buf, n > 0 ? static_cast<size_t>(n) : 0);
    ::close(pipes[i][0]);
    int status = 0;
    ASSERT_EQ(::waitpid(pids[i], &status, 0), pids[i]);
  }
  // Either process may win the lock, so the answers are sorted before they are compared. One
  // creation and one "existing-other" is the result in both cases.
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"created-self", "existing-other"}));
}

}  // namespace
}  // namespace sv::settings_persona_resources
