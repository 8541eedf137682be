/*
 * Drives resolve_vault_identity and the folder helpers that depend on it against real temporary
 * folders, comparing the exact bytes left on disk as well as the returned values. A vault's id
 * lives in its own .sarvoketra/vault.json, while the app folder keeps a claim under vaults/<id>/
 * that records which path the id belongs to. The tests disturb one side by a rename, a recursive
 * copy, damaged bytes or an injected fault, then resolve again and check that both sides agree or
 * that nothing was changed. The last tests run two processes at once and derive index and cache
 * folders from the id.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "facet_foundation/vault_identity.hpp"
#include "platform/fault_env.hpp"
#include "platform/fixture.hpp"
#include "platform/random.hpp"

namespace sv {
namespace {

using platform::testing_support::contents;
using platform::testing_support::TempFolder;

// Writes a file, creating its folder first.
void put(const std::string& path, const std::string& bytes) {
  // ASSERT_TRUE inside a void helper returns from this helper alone, so a failed mkdirs is
  // recorded and skips the write, but the calling test runs on.
  ASSERT_TRUE(platform::mkdirs(platform::default_env(), platform::parent_path(path)).ok());
  platform::testing_support::put(path, bytes);
}
using Kind = VaultIdentityErrorKind;

// Text expected of a newly written vault.json, down to indent, key order and final newline.
// Because tests compare it byte for byte, a change of the writer's formatting must be made here
// too.
std::string identity_bytes(const std::string& id) {
  return "{\n  \"schema\": \"sarvoketra.vault\",\n  \"schema_version\": 1,\n  \"vault_id\": \"" + id + "\"\n}\n";
}

// The path goes in without JSON escaping, so this matches only for paths without quotes,
// backslashes or control characters. Claims store the canonical path, so callers pass
// canonical(...) and not the raw root.
std::string claim_bytes(const std::string& id, const std::string& path) {
  return "{\n  \"schema\": \"sarvoketra.local-vault-claim.v1\",\n  \"vault_id\": \"" + id + "\",\n  \"vault_path\": \"" +
         path + "\"\n}\n";
}

// SetUp creates the vault root but leaves the app folder absent, so the first resolve of a test
// also has to create everything below app.
class VaultIdentityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = tmp / "Vault";
    app = tmp / "app";
    ASSERT_TRUE(platform::mkdirs(env, root).ok());
  }
  // Dereferences the result unchecked, so p must exist. It matters where the temporary folder is
  // reached through a symlink: root and the path in the claim would then differ as text.
  std::string canonical(const std::string& p) { return *env.realpath(p); }
  std::string identity_file(const std::string& r) { return r + "/.sarvoketra/vault.json"; }
  std::string claim_file(const std::string& id) { return app + "/vaults/" + id + "/.vault-root.json"; }
  // Uses the plain environment. Tests that need faults call resolve_vault_identity themselves with
  // a FaultEnv.
  Result<VaultIdentity, VaultIdentityError> resolve(const std::string& r) { return resolve_vault_identity(env, r, app); }

  platform::Env& env = platform::default_env();
  TempFolder tmp;
  std::string root, app;
};

TEST_F(VaultIdentityTest, NewVaultGetsIdentityAndClaimWithExactBytes) {
  auto r = resolve(root);
  ASSERT_TRUE(r.ok()) << r.error().message;
  // 36 is the hyphenated form without braces: 32 hex digits in groups of 8-4-4-4-12, plus four
  // hyphens.
  EXPECT_EQ(r->vault_id.size(), 36u);
  EXPECT_TRUE(platform::is_uuid_text(r->vault_id));
  EXPECT_EQ(r->canonical_root, canonical(root));
  EXPECT_EQ(contents(identity_file(root)), identity_bytes(r->vault_id));
  EXPECT_EQ(contents(claim_file(r->vault_id)), claim_bytes(r->vault_id, canonical(root)));
  // The lock file stays behind after a successful resolve, so its presence says nothing about
  // whether the lock is held.
  EXPECT_TRUE(contents(app + "/vaults/.vault-identity-claim.lock").has_value());
}

TEST_F(VaultIdentityTest, ClaimedVaultIsReadWithoutWriting) {
  auto first = resolve(root);
  ASSERT_TRUE(first.ok());
  // Publishing by temporary file and rename would give the claim a new inode even with equal
  // bytes. Comparing inodes therefore catches a needless republish that a content check would
  // miss.
  auto before = *env.stat(platform::kCwd, claim_file(first->vault_id), false);
  auto second = resolve(root);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second->vault_id, first->vault_id);
  auto after = *env.stat(platform::kCwd, claim_file(first->vault_id), false);
  EXPECT_EQ(after.ino, before.ino);
  EXPECT_EQ(platform::testing_support::names_in(root + "/.sarvoketra"), std::vector<std::string>{"vault.json"});
}

TEST_F(VaultIdentityTest, UnclaimedIdentityKeepsItsTextAndGetsAClaim) {
  // Braces and upper case are kept as found, in the returned id and in the claim's folder name.
  // Normalizing the text would point to a different folder.
  const std::string id = "{0E2A4C66-7D1B-4F3A-9C2E-5B6A7C8D9E0F}";
  const std::string bytes =
      "{\"vault_id\":\"" + id + "\",\"extra\":[1],\"schema\":\"sarvoketra.vault\",\"schema_version\":1}";
  put(identity_file(root), bytes);
  auto r = resolve(root);
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(r->vault_id, id);
  // The unusual key order, the missing whitespace and the extra key survive because only the claim
  // is written when the identity is already valid.
  EXPECT_EQ(contents(identity_file(root)), bytes);
  EXPECT_EQ(contents(claim_file(id)), claim_bytes(id, canonical(root)));
}

TEST_F(VaultIdentityTest, MovedVaultKeepsItsIdAndTheClaimFollows) {
  auto first = resolve(root);
  ASSERT_TRUE(first.ok());
  const std::string moved = tmp / "Moved";
  // After the rename the claim still names the old path, where nothing exists any more. That is
  // what differs from the copy test below, where the old path still holds a vault with the same
  // id.
  std::filesystem::rename(root, moved);
  auto r = resolve(moved);
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(r->vault_id, first->vault_id);
  EXPECT_EQ(contents(claim_file(r->vault_id)), claim_bytes(r->vault_id, canonical(moved)));
}

TEST_F(VaultIdentityTest, CopiedVaultGetsAFreshIdAndTheSourceKeepsItsOwn) {
  auto first = resolve(root);
  ASSERT_TRUE(first.ok());
  const std::string copy = tmp / "Copy";
  // The recursive copy duplicates vault.json, so two folders now carry one id while the claim
  // names only the first.
  std::filesystem::copy(root, copy, std::filesystem::copy_options::recursive);
  auto r = resolve(copy);
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_NE(r->vault_id, first->vault_id);
  EXPECT_EQ(contents(identity_file(copy)), identity_bytes(r->vault_id));
  EXPECT_EQ(contents(claim_file(r->vault_id)), claim_bytes(r->vault_id, canonical(copy)));
  // Checked before root is resolved again, since a later resolve could repair a claim that the
  // copy had wrongly taken over.
  EXPECT_EQ(contents(claim_file(first->vault_id)), claim_bytes(first->vault_id, canonical(root)));
  auto source = resolve(root);
  ASSERT_TRUE(source.ok());
  EXPECT_EQ(source->vault_id, first->vault_id);
}

TEST_F(VaultIdentityTest, RacedIdentityContinuesWithTheIdNowOnDisk) {
  auto first = resolve(root);
  ASSERT_TRUE(first.ok());
  const std::string copy = tmp / "Copy";
  std::filesystem::copy(root, copy, std::filesystem::copy_options::recursive);
  // Another writer replaces the copy's vault.json between the first read and the re-read.
  const std::string other = platform::uuid_v4();
  platform::FaultEnv fault(env);
  int opens = 0;
  // The path test comes first, so only opens of the copy's vault.json are counted. Open 1 reads
  // the id shared with the source; just before open 2 the file is swapped, so the re-read sees the
  // other id. The put here bypasses the fault environment and so does not count itself.
  fault.set_hook(platform::Op::Open, platform::HookPoint::Before, [&](const std::string& path) {
    if (path == identity_file(copy) && ++opens == 2) put(identity_file(copy), identity_bytes(other));
  });
  auto r = resolve_vault_identity(fault, copy, app);
  ASSERT_TRUE(r.ok()) << r.error().message;
  // Pins the number of opens the hook relies on. With another count the swap would land at a
  // different moment and the test would no longer cover the race.
  EXPECT_EQ(opens, 2);
  EXPECT_EQ(r->vault_id, other);
  EXPECT_EQ(contents(identity_file(copy)), identity_bytes(other));
  EXPECT_EQ(contents(claim_file(other)), claim_bytes(other, canonical(copy)));
  EXPECT_EQ(contents(claim_file(first->vault_id)), claim_bytes(first->vault_id, canonical(root)));
}

TEST_F(VaultIdentityTest, BrokenFilesFailWithTypedKindsAndStayUnchanged) {
  const std::string id = platform::uuid_v4();
  const std::string ident = identity_file(root);
  // Messages are compared by their start because parser or system detail may follow. A repeated
  // key is malformed even though its first value is right, and the claim naming another id fails
  // because it sits in this id's folder. An id that is not a UUID reports IoFailed, unlike the
  // other identity errors.
  struct Case {
    std::string identity;
    std::string claim;  // empty: none
    Kind kind;
    std::string message_start;
  } cases[] = {
      {"{", "", Kind::MalformedVaultIdentity,
       "Malformed vault identity " + ident + " (refusing automatic replacement): "},
      {R"({"schema":"sarvoketra.vault","schema_version":2,"vault_id":")" + id + "\"}", "",
       Kind::MalformedVaultIdentity, "Unsupported vault identity at " + ident + ": schema=sarvoketra.vault version=2"},
      {R"({"schema":"sarvoketra.vault","schema_version":1,"vault_id":"not-a-uuid"})", "", Kind::IoFailed,
       "Invalid vault_id in " + ident + " (refusing to overwrite shared identity): "},
      {R"({"schema":"sarvoketra.vault","schema_version":1,"schema":"x","vault_id":")" + id + "\"}", "",
       Kind::MalformedVaultIdentity, "Malformed vault identity "},
      {identity_bytes(id), claim_bytes(platform::uuid_v4(), "/x"), Kind::MalformedLocalClaim,
       "Invalid local vault claim at " + claim_file(id)},
      {identity_bytes(id), "[", Kind::MalformedLocalClaim,
       "Malformed local vault claim " + claim_file(id) + " (refusing index reuse): "},
  };
  // The cases share one root, so each overwrites the last identity, and a claim is removed at the
  // end so that no later case inherits it.
  for (const auto& c : cases) {
    put(ident, c.identity);
    if (!c.claim.empty()) put(claim_file(id), c.claim);
    auto r = resolve(root);
    ASSERT_FALSE(r.ok()) << c.identity;
    EXPECT_EQ(r.error().kind, c.kind) << r.error().message;
    // rfind with position 0 can match only at the start, which makes this a prefix test.
    EXPECT_EQ(r.error().message.rfind(c.message_start, 0), 0u) << r.error().message;
    EXPECT_EQ(contents(ident), c.identity);
    if (!c.claim.empty()) {
      EXPECT_EQ(contents(claim_file(id)), c.claim);
      (void)platform::remove_tree(env, app + "/vaults/" + id);
    }
  }
}

TEST_F(VaultIdentityTest, RootLockAndUnreadableIdentityFailures) {
  put(tmp / "file", "x");
  for (const std::string& bad : {tmp / "missing", tmp / "file"}) {
    auto r = resolve(bad);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, Kind::InvalidVaultRoot);
    EXPECT_EQ(r.error().message, "Vault root is not a directory: " + bad);
    EXPECT_EQ(vault_identity_error_code(r.error().kind), "invalid-vault-root");
  }
  platform::FaultEnv fault(env);
  fault.inject(platform::Op::Lock, EIO);
  auto locked = resolve_vault_identity(fault, root, app);
  ASSERT_FALSE(locked.ok());
  EXPECT_EQ(locked.error().message, "VAULT_IDENTITY_LOCK_FAILED");
  EXPECT_EQ(vault_identity_error_code(locked.error().kind), "identity-lock-failed");

  // A vault.json whose presence cannot be tested is never replaced by a new identity.
  fault.clear();
  put(identity_file(root), identity_bytes(platform::uuid_v4()));
  const auto before = contents(identity_file(root));
  // The 0 lets no matching call pass before the fault begins. The file exists and is valid here,
  // so treating the failed check as absence would replace a good id.
  fault.inject_path(platform::Op::Stat, EACCES, "vault.json", 0, -1);
  auto hidden = resolve_vault_identity(fault, root, app);
  ASSERT_FALSE(hidden.ok());
  EXPECT_EQ(hidden.error().kind, Kind::MalformedVaultIdentity);
  EXPECT_EQ(contents(identity_file(root)), before);
}

// Both children start without an identity on disk, so each may try to create one, and the loser
// has to adopt the winner's id.
TEST_F(VaultIdentityTest, TwoProcessesAtOnceGetOneIdAndOneClaim) {
  int pipes[2][2];
  pid_t pids[2];
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(pipe(pipes[i]), 0);
    pids[i] = fork();
    ASSERT_GE(pids[i], 0);
    if (pids[i] == 0) {
      auto r = resolve_vault_identity(platform::default_env(), root, app);
      std::string out = r ? r->vault_id : "error";
      (void)!write(pipes[i][1], out.data(), out.size());
      // Leaves the child at once. Returning would run the fixture's teardown and the remaining
      // tests in the child as well.
      _exit(0);
    }
    // The parent must drop its write end or the read loop below would never reach end of file.
    // Doing it before the next fork also keeps the second child from inheriting it.
    close(pipes[i][1]);
  }
  std::string ids[2];
  for (int i = 0; i < 2; ++i) {
    char buf[128];
    ssize_t n;
    while ((n = read(pipes[i][0], buf, sizeof buf)) > 0) ids[i].append(buf, static_cast<size_t>(n));
    close(pipes[i][0]);
    int status = 0;
    waitpid(pids[i], &status, 0);
  }
  ASSERT_NE(ids[0], "error");
  EXPECT_EQ(ids[0], ids[1]);
  EXPECT_EQ(platform::testing_support::names_in(app + "/vaults").size(), 2u);  // the lock file and one id folder
  EXPECT_EQ(contents(claim_file(ids[0])), claim_bytes(ids[0], canonical(root)));
}

TEST_F(VaultIdentityTest, LocalIndexAndMediaCacheFolders) {
  // No resolve came before, so this call has to create the identity itself; the resolve below then
  // reads the same id back.
  auto crystal = local_index_dir(env, root, app, LocalIndexKind::CrystalIndex);
  ASSERT_TRUE(crystal.ok()) << crystal.error();
  const std::string id = resolve(root)->vault_id;
  const std::string base = app + "/vaults/" + id;
  EXPECT_EQ(*crystal, base + "/crystal-index");
  EXPECT_EQ(env.stat(platform::kCwd, *crystal, false)->type, platform::FileType::Directory);
  EXPECT_EQ(*local_index_dir(env, root, app, LocalIndexKind::SearchIndex), base + "/search-index");
  EXPECT_EQ(*local_index_dir(env, root, app, LocalIndexKind::CrystalIndex), *crystal);

  // A regular file where the folder should be makes creation fail, and the error names the full
  // path.
  put(base + "/facet-catalog", "not a folder");
  auto blocked = local_index_dir(env, root, app, LocalIndexKind::FacetCatalog);
  ASSERT_FALSE(blocked.ok());
  EXPECT_EQ(blocked.error().rfind("Failed to create local index directory " + base + "/facet-catalog: ", 0), 0u);

  auto cache = facet_media_cache_dir(env, root, app, tmp / "local");
  ASSERT_TRUE(cache.ok());
  EXPECT_EQ(cache->vault_id, id);
  EXPECT_EQ(cache->facet_media_root, tmp / "local/facet-media");
  EXPECT_EQ(cache->cache_dir, tmp / ("local/facet-media/vaults/" + id));
  EXPECT_TRUE(env.stat(platform::kCwd, cache->cache_dir, false).ok());

  // Both helpers pass on the identity error's message unchanged.
  const std::string nothing = tmp / "nothing";
  EXPECT_EQ(local_index_dir(env, nothing, app, LocalIndexKind::Embeddings).error(),
            "Vault root is not a directory: " + nothing);
  EXPECT_EQ(facet_media_cache_dir(env, nothing, app, tmp / "local").error(),
            "Vault root is not a directory: " + nothing);
}

}  // namespace
}  // namespace sv
