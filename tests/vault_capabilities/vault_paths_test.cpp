/*
 * Exercises how a Vault-relative path becomes an entry on disk, how a write path is admitted and
 * classified, and how revision markers are computed. The tests that touch the disk build a fixture
 * Vault, canonicalize its root with resolve_active_vault_root, and hand that root or its
 * descriptor to the call under test. The admission and classification tests need no folder and
 * work on literal paths under /v. Refusals are compared as whole "code: message" strings through
 * outcome, so rewording a message breaks a test here.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <random>
#include <thread>

#include "platform/fault_env.hpp"
#include "platform/sha256.hpp"
#include "vault_capabilities/capabilities.hpp"
#include "vault_capabilities/folder_cache.hpp"
#include "vault_capabilities/revisions.hpp"
#include "vault_capabilities/vault_paths.hpp"
#include "vault_fixture.hpp"

namespace sv::vault_capabilities {
namespace {

using testing_support::FixtureVault;
using testing_support::outcome;

// A plain e followed by the combining acute accent U+0301 (bytes cc 81), the decomposed spelling.
const std::string kNfdCafe = "cafe\xcc\x81.md";
// The same visible name with the single code point U+00E9 (bytes c3 a9). The two constants differ
// byte for byte and become equal only after normalization.
const std::string kNfcCafe = "caf\xc3\xa9.md";
const std::string kLinks = "InvalidRequest: Symbolic links are not available to AI Vault capabilities.";

// Chains root resolution, path validation and the scan, and returns the first failure of the
// three, so a table of cases can compare one string whichever step refused.
CapResult<ResolvedEntry> scan(const FixtureVault& v, const std::string& path) {
  auto& env = platform::default_env();
  auto root = resolve_active_vault_root(env, v.root());
  if (!root) return fail(std::move(root).error());
  Components components;
  // "." skips validation and leaves the component list empty, which the scan answers with the root
  // folder itself.
  if (path != ".") {
    auto c = validate_ai_path(path, false);
    if (!c) return fail(std::move(c).error());
    components = std::move(c).value();
  }
  return scan_vault_path(env, *root, components);
}

TEST(ActiveVaultRoot, CanonicalizesAndRefusesWhatIsNoFolder) {
  FixtureVault v;
  v.file("a.md", "x");
  auto& env = platform::default_env();
  // The "/./" tail makes the input differ from the canonical spelling, so a root that was merely
  // copied through would fail the comparison with realpath.
  auto root = resolve_active_vault_root(env, v.root() + "/./");
  ASSERT_TRUE(root.ok()) << outcome(root);
  EXPECT_EQ(root->path, *env.realpath(v.root()));
  EXPECT_EQ(outcome(resolve_active_vault_root(env, v.root() + "/missing")),
            "AdapterError: The active Vault is unavailable.");
  EXPECT_EQ(outcome(resolve_active_vault_root(env, v.abs("a.md"))),
            "InvalidRequest: The active Vault root is not a directory.");
}

TEST(ScanVaultPath, ResolvesEntryByEntry) {
  FixtureVault v;
  v.file("Notes/a.md", "a");
  v.file("Notes/" + kNfdCafe, "nfd");
  v.file("Mixed/" + kNfcCafe, "1");
  // Both spellings must exist side by side, which needs a file system that keeps names byte for
  // byte. Where they name one file, this write would replace the previous one and no collision
  // would arise.
  v.file("Mixed/" + kNfdCafe, "2");
  v.file("Mixed/other.md", "3");
  v.file("Bad/ok.md", "4");
  // The bytes ff and fe cannot occur in UTF-8. This one name makes the lookup of its well-formed
  // sibling Bad/ok.md fail, whereas the collision in Mixed leaves Mixed/other.md reachable.
  v.file("Bad/\xff\xfe.md", "5");
  v.file("Folder.md/x.md", "6");
  v.link("Notes/link.md", v.abs("Notes/a.md"));
  // A link is refused as the last component and also on the way to one: Linked/a.md fails although
  // its target lies inside the Vault.
  v.link("Linked", v.abs("Notes"));
  struct Case {
    std::string path;
    std::string expect;
  } cases[] = {
      {".", "ok"},
      {"Notes", "ok"},
      {"Notes/a.md", "ok"},
      {"Notes/" + kNfcCafe, "ok"},
      {"notes/a.md", "InvalidRequest: Vault path was not found."},
      {"Notes/missing.md", "InvalidRequest: Vault path was not found."},
      {"Mixed/" + kNfcCafe, "InvalidRequest: Vault contains normalization-colliding entry names."},
      {"Mixed/other.md", "ok"},
      {"Bad/ok.md", "InvalidRequest: Vault entry name is not valid UTF-8."},
      {"Notes/a.md/x", "AdapterError: Vault directory cannot be read."},
      {"Notes/link.md", kLinks},
      {"Linked", kLinks},
      {"Linked/a.md", kLinks},
      {"Folder.md/x.md", "ok"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(scan(v, c.path)), c.expect) << c.path;

  auto root = scan(v, ".");
  ASSERT_TRUE(root.ok());
  EXPECT_TRUE(root->is_folder());
  EXPECT_EQ(root->path, *platform::default_env().realpath(v.root()));

  // The NFC spelling finds the NFD name; the result carries the name as stored.
  auto nfd = scan(v, "Notes/" + kNfcCafe);
  ASSERT_TRUE(nfd.ok());
  EXPECT_EQ(nfd->name, kNfdCafe);
  EXPECT_EQ(nfd->path, root->path + "/Notes/" + kNfdCafe);
  // A file's result holds no open directory. A folder's does, and the FolderParentEntries test
  // lists through it.
  EXPECT_FALSE(nfd->dir.valid());
}

// Containment is decided at component borders, not by text prefix: "/x/Vault2/a" begins with
// "/x/Vault" yet lies outside it. The root counts as under itself, and a trailing slash on it
// makes no difference.
TEST(ScanVaultPath, RefusesAVaultFolderWithASiblingPrefix) {
  EXPECT_TRUE(path_is_under("/x/Vault/a", "/x/Vault"));
  EXPECT_TRUE(path_is_under("/x/Vault", "/x/Vault/"));
  EXPECT_FALSE(path_is_under("/x/Vault2/a", "/x/Vault"));
  EXPECT_FALSE(path_is_under("/x/Vaul", "/x/Vault"));
}

TEST(ScanVaultPath, FaultsBecomeFixedMessages) {
  // Each case counts the system calls of a walk that lists every folder.
  folder_cache_enabled(false);
  // Turns the cache back on in a destructor, because a failed ASSERT_TRUE returns early and would
  // otherwise leave it off for later tests in the process.
  struct Restore {
    ~Restore() { folder_cache_enabled(true); }
  } restore;
  FixtureVault v;
  v.file("Notes/a.md", "a");
  platform::FaultEnv env(platform::default_env());
  auto root = resolve_active_vault_root(env, v.root());
  ASSERT_TRUE(root.ok());
  // The skip count is the number of matching calls let through before the failure. For Notes/a.md,
  // ListDir with 0 fails on listing the root, and with 1 the root is listed and Notes fails.
  struct Case {
    platform::Op op;
    int skip;
    std::string expect;
  } cases[] = {
      {platform::Op::ListDir, 0, "AdapterError: Vault directory cannot be read."},
      {platform::Op::ListDir, 1, "AdapterError: Vault directory cannot be read."},
      {platform::Op::Stat, 0, "AdapterError: Vault entry cannot be inspected."},
      {platform::Op::Realpath, 0, "AdapterError: Vault path cannot be resolved."},
  };
  for (const auto& c : cases) {
    // Drops the previous case's fault, so that each case runs with its own alone.
    env.clear();
    env.inject(c.op, EIO, c.skip);
    EXPECT_EQ(outcome(scan_vault_path(env, *root, {"Notes", "a.md"})), c.expect);
  }
}

// Random component lists over a Vault with links and an outside folder: whatever
// resolves lies inside the canonical root.
TEST(ScanVaultPath, ResultsNeverLieOutsideTheVault) {
  FixtureVault v;
  FixtureVault::mkdir(v.base() + "/outside/deeper");
  v.file("a/b/c.md", "x");
  v.file("a/d.md", "y");
  v.link("a/out", v.base() + "/outside");
  // Relative to a/b, "../.." is the Vault root, so this link loops back inside, while a/out and
  // top lead outside.
  v.link("a/b/up", "../..");
  v.link("top", v.base());
  auto& env = platform::default_env();
  auto root = resolve_active_vault_root(env, v.root());
  ASSERT_TRUE(root.ok());
  const std::string names[] = {"a", "b", "c.md", "d.md", "out", "up", "top", "deeper", "outside", "Vault", ".."};
  // The fixed seed gives the same sequence on every run, so a failing list can be reproduced.
  std::mt19937 rng(7);
  int resolved = 0;
  for (int i = 0; i < 3000; ++i) {
    Components c;
    int len = 1 + static_cast<int>(rng() % 4);
    for (int j = 0; j < len; ++j) c.push_back(names[rng() % std::size(names)]);
    std::string joined = join_vault_path(c);
    if (!validate_ai_path(joined, false)) continue;
    auto r = scan_vault_path(env, *root, c);
    if (!r) continue;
    ++resolved;
    ASSERT_TRUE(path_is_under(r->path, root->path)) << joined << " -> " << r->path;
  }
  // Keeps the test from passing with nothing checked, since refused lists are skipped. The list
  // holding just "a" should alone come up about 3000 / 4 / 11, or 68 times.
  EXPECT_GT(resolved, 10);
}

// A thread keeps swapping a folder of the Vault for a link to a canary folder
// outside it while reads run: no read ever returns the canary's bytes.
TEST(ScanVaultPath, SwappingAFolderForALinkNeverReadsOutside) {
  FixtureVault v;
  v.file("Notes/a.md", "inside\n");
  FixtureVault::mkdir(v.base() + "/canary");
  {
    auto r = platform::write_file_atomic(platform::default_env(), v.base() + "/canary/a.md", "CANARY\n", true);
    ASSERT_TRUE(r.ok());
  }
  const std::string notes = v.abs("Notes");
  const std::string parked = v.abs("Notes.parked");
  const std::string staged_link = v.abs("Notes.link");
  v.link("Notes.link", v.base() + "/canary");
  std::atomic<bool> stop{false};
  std::atomic<int> swaps{0};
  std::thread swapper([&] {
    while (!stop.load()) {
      // Real folder out, link in; then back.
      if (std::rename(notes.c_str(), parked.c_str()) != 0) continue;
      std::rename(staged_link.c_str(), notes.c_str());
      std::rename(notes.c_str(), staged_link.c_str());
      std::rename(parked.c_str(), notes.c_str());
      swaps.fetch_add(1);
    }
  });
  auto& env = platform::default_env();
  ResidentRootsContext ctx{v.root(), {}};
  int inside = 0;
  // A failed call is acceptable here, because Notes may be missing or a link at that moment. Only
  // what a successful call returns is checked.
  for (int i = 0; i < 4000; ++i) {
    VaultReadRequest read;
    read.path = "Notes/a.md";
    auto r = vault_read(env, read, v.root(), ctx);
    if (r) {
      ASSERT_EQ(r->content, "inside\n");
      ++inside;
    }
    VaultRefInspectRequest inspect;
    inspect.path = "Notes/a.md";
    auto e = inspect_vault_evidence(env, inspect, v.root(), ctx);
    if (e) {
      ASSERT_EQ(e->content, std::optional<std::string>("inside\n"));
    }
    VaultListRequest list;
    list.directory = "Notes";
    auto l = vault_list(env, list, v.root(), ctx);
    if (l) {
      for (const auto& entry : l->entries) ASSERT_EQ(entry.size_bytes, std::optional<uint64_t>(7));
    }
  }
  // The swapper uses this function's locals by reference, so it has to end before they go out of
  // scope.
  stop = true;
  swapper.join();
  // Both counts must be above zero, or the loop never ran against a completed swap or never read
  // the file.
  EXPECT_GT(swaps.load(), 0);
  EXPECT_GT(inside, 0);
}

// The parent has to exist, while the last component may be absent. "notes.md" beside the stored
// "Notes.md" is accepted as a new file, since names match by case.
TEST(WriteTarget, ResolvesParentAndExistingFile) {
  FixtureVault v;
  v.file("docs/Notes.md", "n");
  v.file("docs/" + kNfdCafe, "c");
  v.dir("docs/sub.md");
  v.link("docs/l.md", v.abs("docs/Notes.md"));
  v.file("docs/x.txt", "x");
  auto& env = platform::default_env();
  auto root = resolve_active_vault_root(env, v.root());
  ASSERT_TRUE(root.ok());
  struct Case {
    Components c;
    std::string expect;
    bool exists;
  } cases[] = {
      {{"docs", "notes.md"}, "ok", false},
      {{"docs", "Notes.md"}, "ok", true},
      {{"docs", kNfcCafe}, "ok", true},
      {{"docs", "sub.md"}, "InvalidRequest: Vault write target is not a regular file.", false},
      {{"docs", "l.md"}, kLinks, false},
      {{"docs", "x.txt", "y.md"}, "InvalidRequest: Vault write parent is not a directory.", false},
      {{"nope", "a.md"}, "InvalidRequest: Vault path was not found.", false},
      {{}, "InvalidRequest: Vault write path is empty.", false},
  };
  for (const auto& c : cases) {
    auto r = resolve_write_target(env, *root, c.c);
    EXPECT_EQ(outcome(r), c.expect) << join_vault_path(c.c);
    if (r) {
      EXPECT_EQ(r->existing_path.has_value(), c.exists);
      EXPECT_TRUE(path_is_under(r->target_path, root->path));
    }
  }
  auto cafe = resolve_write_target(env, *root, {"docs", kNfcCafe});
  ASSERT_TRUE(cafe.ok());
  // A request in the composed spelling targets the name already stored, so a write does not create
  // a second file that looks the same.
  EXPECT_EQ(cafe->target_name, kNfdCafe);
}

TEST(WritePathAdmission, ChecksInOrder) {
  // Makes /v/private the one sanctum folder; other paths classify as master.
  ResidentRootsContext ctx{"/v", {"/v/private"}};
  std::vector<std::string_view> exts(std::begin(kReadTextExtensions), std::end(kReadTextExtensions));
  struct Case {
    std::string path;
    std::string ns;
    std::string expect;
  } cases[] = {
      {"notes/a.md", "master", "ok"},
      {"notes.MD", "master", "ok"},
      {"private/a.md", "sanctum", "ok"},
      {"private/a.md", "master",
       "SovereignDataViolation: Caller namespace expectation does not match the authoritative local classification."},
      {"notes/a.md", "Master", "InvalidRequest: Vault namespace expectation must be master or sanctum."},
      {"docs/.draft/a.md", "master", "SovereignDataViolation: Hidden Vault paths are not available to AI write capabilities."},
      {"docs/a:b.md", "master", "InvalidRequest: Name is not a portable single path component."},
      {"SARVOKETRA/crystals/a.md", "master",
       "SovereignDataViolation: System-managed Vault paths are not available to this capability."},
      {"README", "master", "InvalidRequest: Vault write requires an allowed text extension."},
      {"notes.markdown", "master", "InvalidRequest: Vault write path has an unsupported file extension."},
      {"a/../b.md", "master", "InvalidRequest: Path contains an invalid component."},
  };
  // "notes.MD" passes because the extension is matched without regard to case, but the namespace
  // "Master" is refused as an unknown word before any comparison with the classification.
  for (const auto& c : cases) EXPECT_EQ(outcome(validate_ai_write_path(c.path, c.ns, exts, ctx)), c.expect) << c.path;
  auto ok = validate_ai_write_path("private/a.md", "sanctum", exts, ctx);
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->path, "private/a.md");
  EXPECT_EQ(ok->classification.egress_policy, "sovereign_only");
}

TEST(Namespace, ClassifiesAgainstResidentRoots) {
  // The private root covers itself and what lies below it. "privatex" shares only its text prefix
  // and "Private" differs in case, so both stay master.
  ResidentRootsContext ctx{"/v", {"/v/notes/private"}};
  EXPECT_EQ(classify_namespace("notes/private/x.md", ctx).namespace_, "sanctum");
  EXPECT_EQ(classify_namespace("notes/private", ctx).namespace_, "sanctum");
  EXPECT_EQ(classify_namespace("notes/privatex/x.md", ctx).namespace_, "master");
  EXPECT_EQ(classify_namespace("notes/Private/x.md", ctx).namespace_, "master");
  // Unlike the write check, this one has no separate message for an unknown word: "Master" simply
  // does not equal the classification.
  EXPECT_EQ(outcome(check_namespace_expectation("a.md", "Master", ctx)),
            "SovereignDataViolation: Caller namespace expectation does not match the authoritative local classification.");
  auto s = check_namespace_expectation("notes/private/x.md", "sanctum", ctx);
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->egress_policy, "sovereign_only");
  EXPECT_EQ(classify_namespace("anything", ResidentRootsContext{"/v", {}}).egress_policy, "cloud_eligible");
}

TEST(FolderParentEntries, RefusesPortableCollisions) {
  FixtureVault v;
  v.dir("a/Plan");
  // Differs from its sibling only in case, so the test needs a case-sensitive file system to hold
  // both.
  v.dir("a/plan");
  v.dir("b/.git");
  v.file("b/a.md");
  auto& env = platform::default_env();
  auto root = resolve_active_vault_root(env, v.root());
  ASSERT_TRUE(root.ok());
  auto a = scan_vault_path(env, *root, {"a"});
  auto b = scan_vault_path(env, *root, {"b"});
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(outcome(read_folder_parent_entries(env, a->dir.get())),
            "InvalidRequest: Vault contains names that collide under portable normalization.");
  auto keys = read_folder_parent_entries(env, b->dir.get());
  ASSERT_TRUE(keys.ok());
  // Counts .git as well as a.md: hidden names are kept among the entries.
  EXPECT_EQ(keys->size(), 2u);
}

TEST(Revisions, MarkersFollowTheirInputs) {
  // Notes/a.md, 12 bytes, written 2024-01-01T00:00:00Z.
  EntryMetadata meta{12, 1704067200000000000};
  // The separators are appended as characters because a C string literal would end at its first
  // NUL. A file name cannot contain NUL, so neighbouring fields cannot run together.
  std::string input = std::string("Notes/a.md") + '\0' + "file" + '\0' + "12" + '\0' + "1704067200000000000";
  EXPECT_EQ(entry_revision("Notes/a.md", EntryKind::File, meta), "entry:" + platform::sha256_hex(input));
  EXPECT_NE(entry_revision("Notes/a.md", EntryKind::File, {13, meta.mtime_ns}), entry_revision("Notes/a.md", EntryKind::File, meta));
  // A shift of 100 ns must change the marker, so the time may not be rounded to milliseconds
  // before hashing.
  EXPECT_NE(entry_revision("Notes/a.md", EntryKind::File, {12, meta.mtime_ns + 100}),
            entry_revision("Notes/a.md", EntryKind::File, meta));
  // A time before 1970 enters the hash as 0: minus five seconds gives the same marker as the epoch
  // itself.
  std::string before = std::string("x") + '\0' + "file" + '\0' + "0" + '\0' + "0";
  EXPECT_EQ(entry_revision("x", EntryKind::File, {0, -5000000000}), "entry:" + platform::sha256_hex(before));

  // Here a NUL follows every field including the last, whereas an entry's marker has none at its
  // end.
  std::string stream = std::string("a") + '\0' + "entry:1" + '\0' + "b" + '\0' + "entry:2" + '\0';
  EXPECT_EQ(listing_snapshot_digest({{"a", "entry:1"}, {"b", "entry:2"}}), platform::sha256_hex(stream));
  EXPECT_EQ(listing_snapshot_digest({}), platform::sha256_hex(""));

  EXPECT_EQ(format_utc_millis(1704067200123456789), "2024-01-01T00:00:00.123Z");
  EXPECT_EQ(format_utc_millis(0), "1970-01-01T00:00:00.000Z");
  // One millisecond before the epoch belongs to the previous second, so the division has to round
  // down: second -1 plus 999 ms.
  EXPECT_EQ(format_utc_millis(-1000000), "1969-12-31T23:59:59.999Z");
  EXPECT_EQ(format_utc_millis(951782400000000000), "2000-02-29T00:00:00.000Z");

  FixtureVault v;
  v.file("empty.md", "");
  v.file("big.md", std::string(200000, 'z'));
  auto& env = platform::default_env();
  auto root = resolve_active_vault_root(env, v.root());
  ASSERT_TRUE(root.ok());
  auto empty = read_and_hash_file(env, root->fd.get(), "empty.md");
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(*empty, format_sha256_revision(""));
  auto big = read_and_hash_file(env, root->fd.get(), "big.md");
  ASSERT_TRUE(big.ok());
  EXPECT_EQ(*big, format_sha256_revision(std::string(200000, 'z')));
  EXPECT_EQ(outcome(read_and_hash_file(env, root->fd.get(), "missing.md")), "AdapterError: Vault target cannot be read.");
  platform::FaultEnv faulty(env);
  // Lets the first read succeed and fails the second, so the error strikes midway through big.md.
  // That yields "cannot be hashed", while the missing file above yields "cannot be read".
  faulty.inject(platform::Op::Read, EIO, 1);
  EXPECT_EQ(outcome(read_and_hash_file(faulty, root->fd.get(), "big.md")), "AdapterError: Vault target cannot be hashed.");
}

}  // namespace
}  // namespace sv::vault_capabilities
