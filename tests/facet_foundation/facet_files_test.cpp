/*
 * Checks the path, session, hashing, observation, commit and replace functions by calling them
 * directly on a small Vault in a temporary folder. Paths given by a caller are first resolved
 * against the root, and the commit and replace tests expect the same refusal codes as the
 * resolver's own test. Where a failure or a race is needed, a FaultEnv wraps the real environment
 * and makes a chosen operation fail or runs a hook around it. After a refusal, tests look at the
 * files as well as the error, since a refused call must leave the content as it was.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "facet_foundation/commit.hpp"
#include "facet_foundation/hash_request_state.hpp"
#include "facet_foundation/hashing.hpp"
#include "facet_foundation/vault_authority_state.hpp"
#include "facet_foundation/vault_paths.hpp"
#include "platform/fault_env.hpp"
#include "platform/fixture.hpp"
#include "platform/sha256.hpp"

namespace sv {
namespace {

using platform::testing_support::contents;
using platform::testing_support::TempFolder;

// Writes a file, creating its folder first.
void put(const std::string& path, const std::string& bytes) {
  ASSERT_TRUE(platform::mkdirs(platform::default_env(), platform::parent_path(path)).ok());
  platform::testing_support::put(path, bytes);
}

class FacetFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(platform::mkdirs(env, tmp / "Vault/a/b").ok());
    // Expected paths and error texts are built from this resolved root, so they match what the
    // functions report character for character.
    root = *env.realpath(tmp / "Vault");
  }
  // Joins text only and normalizes nothing, so odd names such as one with a backslash or a raw
  // byte reach the file system unchanged.
  std::string at(const std::string& rel) { return root + "/" + rel; }

  platform::Env& env = platform::default_env();
  TempFolder tmp;
  std::string root;
};

TEST_F(FacetFilesTest, RelativePathPolicy) {
  put(at("a/b/f.txt"), "x");
  // One link stays inside the Vault and the next one leaves it. Both are refused, so the rule is
  // that no link may be followed, not merely that the target must be inside.
  ASSERT_EQ(symlink(at("a").c_str(), at("link").c_str()), 0);
  ASSERT_EQ(symlink("/etc", at("a/out").c_str()), 0);
  const std::string f = "vaultRelativePath";
  // Inner "." parts and doubled or trailing slashes are dropped, but a leading "." is refused, and
  // ".." is refused even where the path would stay inside. A backslash is an ordinary character.
  // With must_exist false, missing parts are allowed but a link is still refused, also as the last
  // part.
  struct Case {
    std::string path;
    bool must_exist;
    std::string result;  // a path under the root, or an error text
  } cases[] = {
      {"a/./b", true, at("a/b")},
      {"a//b", true, at("a/b")},
      {"a/b/", true, at("a/b")},
      {"a\\b", false, at("a\\b")},
      {"./a", true, "VAULT_PATH_TRAVERSAL: " + f},
      {"..", true, "VAULT_PATH_TRAVERSAL: " + f},
      {"a/../b", true, "VAULT_PATH_TRAVERSAL: " + f},
      {"/a", true, "VAULT_PATH_NOT_RELATIVE: " + f},
      {"", true, "VAULT_PATH_NOT_RELATIVE: " + f},
      {"link/b/f.txt", true, "VAULT_PATH_SYMLINK_BREAKOUT: " + f},
      {"link", false, "VAULT_PATH_SYMLINK_BREAKOUT: " + f},
      {"a/out/passwd", true, "VAULT_PATH_SYMLINK_BREAKOUT: " + f},
      {"a/b/missing", true, "VAULT_PATH_NOT_FOUND: " + f},
      {"a/b/missing/deeper", false, at("a/b/missing/deeper")},
      {"a/b/f.txt/under", true, "VAULT_PATH_NOT_FOUND: " + f},
  };
  for (const auto& c : cases) {
    auto r = resolve_vault_relative_path(env, root, c.path, f, c.must_exist);
    // Success and failure are folded into one text; a resolved path starts with "/" and an error
    // code does not, so the two cannot be mixed up.
    EXPECT_EQ(r ? *r : r.error(), c.result) << c.path;
  }
  // A relative or missing root is reported as a problem with the authority, not with the path
  // asked for.
  EXPECT_EQ(resolve_vault_relative_path(env, "relative/root", "a", f, true).error(), "FACET_VAULT_AUTHORITY_INVALID");
  EXPECT_EQ(resolve_vault_relative_path(env, root + "/gone", "a", f, true).error(), "FACET_VAULT_AUTHORITY_INVALID");

  platform::FaultEnv fault(env);
  // A stat that fails for another reason than absence must not pass as "not found"; the error
  // keeps the system's own text and number.
  fault.inject_path(platform::Op::Stat, EACCES, "/a/b", 0, -1);
  EXPECT_EQ(resolve_vault_relative_path(fault, root, "a/b", f, true).error(),
            "VAULT_PATH_INSPECTION_FAILED: " + f + ": Permission denied (os error 13)");
}

// A file with a second name (here outside the Vault) is a door like a symbolic link.
TEST_F(FacetFilesTest, HardLinkedFilesAreRefusedLikeLinks) {
  // The outside file sits next to the Vault in the same temporary folder, because hard links work
  // only within one file system.
  const std::string outside = tmp / "outside.md";
  platform::testing_support::put(outside, "OUTSIDE-CANARY");
  ASSERT_EQ(::link(outside.c_str(), at("a/hard.md").c_str()), 0);
  const std::string f = "vaultRelativePath";
  // The refusal must not depend on must_exist, or a write to a target that need not exist could
  // get past it.
  for (bool must_exist : {true, false}) {
    auto r = resolve_vault_relative_path(env, root, "a/hard.md", f, must_exist);
    EXPECT_EQ(r ? *r : r.error(), "VAULT_PATH_SYMLINK_BREAKOUT: " + f) << must_exist;
  }
  auto replaced = atomic_replace_text(env, root, "a/hard.md", "new");
  ASSERT_FALSE(replaced.ok());
  EXPECT_EQ(replaced.error(), "VAULT_PATH_SYMLINK_BREAKOUT: " + f);
  EXPECT_EQ(contents(outside), "OUTSIDE-CANARY");
}

// A failed replace removes the folders it made for itself; a path the platform
// cannot name is refused before any folder is made.
TEST_F(FacetFilesTest, AtomicReplaceTextLeavesNoFoldersBehind) {
  platform::FaultEnv fault(env);
  // Only opening the temporary file fails, so the error arrives after new1 and new2 were made and
  // there is something to take back.
  fault.inject_path(platform::Op::Open, EACCES, ".facet-", 0, -1);
  auto failed = atomic_replace_text(fault, root, "new1/new2/x.md", "x");
  ASSERT_FALSE(failed.ok());
  // rfind with position 0 is a starts-with test; the end of the temporary name varies, so only the
  // part before it is compared.
  EXPECT_EQ(failed.error().rfind("create " + root + "/new1/new2/.x.md.facet-", 0), 0u) << failed.error();
  EXPECT_FALSE(env.stat(platform::kCwd, at("new1"), false).ok());
  EXPECT_TRUE(env.stat(platform::kCwd, at("a/b"), false).ok());  // what was there before stays

  const std::string f = "vaultRelativePath";
  // A 300-byte name is over the usual Linux limit of 255 for one name, although the whole path is
  // short.
  EXPECT_EQ(atomic_replace_text(env, root, "deep/" + std::string(300, 'n') + "/x.md", "x").error(),
            "VAULT_PATH_TOO_DEEP: " + f);
  // Here each name is allowed and the total is too long: 6 bytes plus 21 times 201 make 4227,
  // above Linux's 4096.
  std::string long_path = "deeper";
  while (long_path.size() < 4200) long_path += "/" + std::string(200, 'd');
  EXPECT_EQ(atomic_replace_text(env, root, long_path + "/x.md", "x").error(), "VAULT_PATH_TOO_DEEP: " + f);
  EXPECT_FALSE(env.stat(platform::kCwd, at("deep"), false).ok());
  EXPECT_FALSE(env.stat(platform::kCwd, at("deeper"), false).ok());
}

TEST_F(FacetFilesTest, AuthoritySessions) {
  FacetVaultAuthorityState s;
  // A malformed id, here too short, too long, or holding a dot or a space, is told apart from a
  // well-formed unknown one. The 16-letter id below was never opened and still reads as revoked,
  // so removed and unknown sessions look alike.
  for (const std::string& bad : {std::string(15, 'a'), std::string(161, 'a'), std::string("aaaaaaaaaaaaaaa.b"),
                                 std::string("aaaaaaaa aaaaaaaa")})
    EXPECT_EQ(vault_authority_root(s, bad).error(), "FACET_VAULT_AUTHORITY_INVALID") << bad;
  EXPECT_EQ(vault_authority_root(s, std::string(16, 'a')).error(), "FACET_VAULT_AUTHORITY_REVOKED");
  std::string id = s.open_session(root);
  EXPECT_TRUE(is_token_id(id));
  EXPECT_EQ(id.size(), 32u);
  EXPECT_NE(s.open_session(root), id);
  EXPECT_EQ(*vault_authority_root(s, id), root);
  // Both sessions opened on this root are found, and the trailing slash makes no difference to the
  // match.
  EXPECT_EQ(s.sessions_for_root(root + "/").size(), 2u);
  EXPECT_TRUE(s.remove(id));
  EXPECT_FALSE(s.remove(id));
  EXPECT_EQ(vault_authority_root(s, id).error(), "FACET_VAULT_AUTHORITY_REVOKED");
}

TEST_F(FacetFilesTest, HashesMatchOneShotDigests) {
  // The sizes cover no data at all, one byte beyond a chunk, and three full chunks with a short
  // rest of 17 bytes.
  std::string big(3 * kFacetHashChunk + 17, '\0');
  // The pattern repeats every 251 bytes, so chunks read twice or in the wrong order would normally
  // change the digest.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 131 % 251);
  for (const std::string& bytes : {std::string(), std::string(kFacetHashChunk + 1, 'x'), big}) {
    put(at("f.bin"), bytes);
    auto h = sha256_file(env, at("f.bin"));
    ASSERT_TRUE(h.ok()) << h.error();
    EXPECT_EQ(h->sha256, platform::sha256_hex(bytes));
    EXPECT_EQ(h->byte_length, bytes.size());
    std::atomic<bool> no{false};
    EXPECT_EQ(sha256_file_cancellable(env, at("f.bin"), no)->sha256, h->sha256);
  }
  // The plain function names the path and the system error, while the cancellable one below
  // reduces an I/O failure to a fixed code.
  EXPECT_EQ(sha256_file(env, at("none")).error().rfind("open " + at("none") + ": No such file", 0), 0u);
  std::atomic<bool> yes{true};
  platform::FaultEnv fault(env);
  // With the flag already set, the file is not even opened, as the call count shows.
  EXPECT_EQ(sha256_file_cancellable(fault, at("f.bin"), yes).error(), "FACET_MEDIA_CANCELLED");
  EXPECT_EQ(fault.calls(platform::Op::Open), 0);
  fault.inject(platform::Op::Read, EIO, 1);
  std::atomic<bool> no{false};
  EXPECT_EQ(sha256_file_cancellable(fault, at("f.bin"), no).error(), "FACET_MEDIA_IO_FAILED");
}

TEST_F(FacetFilesTest, CancellationDuringHashingStopsBeforeTheNextChunk) {
  put(at("f.bin"), std::string(4 * kFacetHashChunk, 'z'));
  std::atomic<bool> cancel{false};
  platform::FaultEnv fault(env);
  // The flag is raised right after the first read. The file is four chunks long, so a single
  // counted read proves that the flag is looked at before the next one.
  fault.set_hook(platform::Op::Read, platform::HookPoint::After, [&](const std::string&) { cancel.store(true); });
  EXPECT_EQ(sha256_file_cancellable(fault, at("f.bin"), cancel).error(), "FACET_MEDIA_CANCELLED");
  EXPECT_EQ(fault.calls(platform::Op::Read), 1);
}

TEST_F(FacetFilesTest, FifoIsRefusedWithoutBlocking) {
  // A plain open of a pipe for reading waits for a writer, and none ever comes here, so a blocking
  // open would hang the test instead of failing it.
  ASSERT_EQ(mkfifo(at("pipe").c_str(), 0644), 0);
  EXPECT_EQ(sha256_file(env, at("pipe")).error().rfind("open " + at("pipe") + ": ", 0), 0u);
  std::atomic<bool> no{false};
  EXPECT_EQ(sha256_file_cancellable(env, at("pipe"), no).error(), "FACET_MEDIA_IO_FAILED");
  EXPECT_EQ(observe_file_metadata(env, at("pipe")).error(), "FACET_MEDIA_NOT_FILE");
  EXPECT_EQ(commit_media_exclusive(env, root, "pipe", "final.bin", std::string(64, '0')).error().rfind("open ", 0), 0u);
}

TEST_F(FacetFilesTest, ObservationOfFilesFoldersAndOldTimes) {
  put(at("f.txt"), "hello");
  auto o = observe_file_metadata(env, at("f.txt"));
  ASSERT_TRUE(o.ok());
  EXPECT_EQ(o->byte_length, 5u);
  // The time travels as decimal text; nanoseconds since 1970 are too large for a JSON number held
  // as a double to keep exactly.
  EXPECT_EQ(o->modified_ns, std::to_string(env.stat(platform::kCwd, at("f.txt"), true)->mtime_ns));
  EXPECT_FALSE(o->file_identity.has_value());
  EXPECT_EQ(records::to_json(*o), "{\"byteLength\":5,\"modifiedNs\":\"" + *o->modified_ns +
                                  "\",\"fileIdentity\":null,\"changeToken\":null}");
  EXPECT_EQ(observe_file_metadata(env, at("a")).error(), "FACET_MEDIA_NOT_FILE");
  EXPECT_EQ(observe_file_metadata(env, at("none")).error(), "FACET_MEDIA_IO_FAILED");
  // Both times are set to 100 seconds before 1970. Such a time is left out of the observation, and
  // the observation itself still succeeds.
  struct timespec times[2] = {{-100, 0}, {-100, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, at("f.txt").c_str(), times, 0), 0);
  EXPECT_FALSE(observe_file_metadata(env, at("f.txt"))->modified_ns.has_value());
}

TEST(HashRequests, EarlyCancellationsConflictsAndSessions) {
  FacetHashRequestState s;
  // Adding to 100000000 keeps the number at nine digits, so the ids built here all have the same
  // length.
  auto id = [](int i) { return "request-" + std::to_string(100000000 + i); };
  // Cancelling before registration returns false but leaves a note, so the flag handed out by the
  // registration below is already set.
  EXPECT_FALSE(s.cancel(id(0)));
  auto flag = s.register_request(id(0), "session-aaaaaaaaaaaa");
  ASSERT_TRUE(flag.ok());
  EXPECT_TRUE((*flag)->load());
  // An id in use cannot be registered again, whichever session asks.
  EXPECT_EQ(s.register_request(id(0), "other").error(), "FACET_MEDIA_REQUEST_CONFLICT");
  s.unregister_request(id(0));
  // The early cancellation was used up by the first registration, so the same id now starts with a
  // clear flag.
  EXPECT_FALSE((*s.register_request(id(0), "s"))->load());
  s.unregister_request(id(0));

  // Of 257 early cancellations the newest 256 are kept: id 1 is dropped and would run normally,
  // while ids 2 and 257 are still cancelled.
  for (int i = 1; i <= 257; ++i) EXPECT_FALSE(s.cancel(id(i)));
  EXPECT_FALSE(s.is_early_cancelled(id(1)));
  EXPECT_TRUE(s.is_early_cancelled(id(2)));
  EXPECT_FALSE((*s.register_request(id(1), "s"))->load());
  EXPECT_TRUE((*s.register_request(id(257), "s"))->load());

  auto mine = *s.register_request("mine-aaaaaaaaaaaaaa", "A");
  auto theirs = *s.register_request("theirs-aaaaaaaaaaaa", "B");
  // The callers hold the same flags as the state, so a cancellation shows through them at once,
  // and only for requests of the named session.
  s.cancel_session("A");
  EXPECT_TRUE(mine->load());
  EXPECT_FALSE(theirs->load());
  EXPECT_TRUE(s.cancel("theirs-aaaaaaaaaaaa"));
  EXPECT_TRUE(theirs->load());
}

TEST_F(FacetFilesTest, MediaCommitCreatesOnceAndIsIdempotent) {
  const std::string bytes = "image bytes";
  const std::string digest = platform::sha256_hex(bytes);
  put(at("stage.bin"), bytes);
  auto c = commit_media_exclusive(env, root, "stage.bin", "media/new/final.png", digest);
  ASSERT_TRUE(c.ok()) << c.error();
  EXPECT_EQ(records::to_json(*c), R"({"disposition":"created","finalVaultRelativePath":"media/new/final.png"})");
  EXPECT_EQ(contents(at("media/new/final.png")), bytes);
  EXPECT_FALSE(contents(at("stage.bin")).has_value());
  // The staged file is gone after the first commit, so a bare repeat fails on it even though the
  // final file is already right.
  EXPECT_EQ(commit_media_exclusive(env, root, "stage.bin", "media/new/final.png", digest).error(),
            "VAULT_PATH_NOT_FOUND: stagingVaultRelativePath");

  put(at("stage.bin"), bytes);
  // With the same bytes staged again, the existing final file counts as success and the staged
  // copy is removed.
  auto again = commit_media_exclusive(env, root, "stage.bin", "media/new/final.png", digest);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->disposition, CommitDisposition::IdempotentExisting);
  EXPECT_FALSE(contents(at("stage.bin")).has_value());

  put(at("stage.bin"), "other bytes");
  const std::string other = platform::sha256_hex("other bytes");
  // Different bytes under the same final name are a conflict: neither file is changed, so the
  // staged data is not lost.
  EXPECT_EQ(commit_media_exclusive(env, root, "stage.bin", "media/new/final.png", other).error(), "FINAL_PATH_CONFLICT");
  EXPECT_EQ(contents(at("stage.bin")), "other bytes");
  EXPECT_EQ(contents(at("media/new/final.png")), bytes);
}

TEST_F(FacetFilesTest, MediaCommitRefusals) {
  put(at("x/y.png"), "y");
  const std::string digest = platform::sha256_hex("y");
  struct Case {
    std::string staging, final_path, expected, error;
  } cases[] = {
      {"x/./y.png", "x/y.png", digest, "staging and final paths must differ"},
      {"x/y.png", "z.png", std::string(64, 'A'), "expectedSha256 must be lowercase SHA-256 hex"},
      {"x/y.png", "z.png", std::string(63, 'a'), "expectedSha256 must be lowercase SHA-256 hex"},
      {"x/y.png", "z.png", std::string(65, 'a'), "expectedSha256 must be lowercase SHA-256 hex"},
      {"x/y.png", "z.png", std::string(64, 'a'), "STAGING_SHA256_MISMATCH"},
      {"x/y.png", ".sarvoketra/vault.json", digest, "VAULT_PATH_RESERVED: finalVaultRelativePath"},
      {"x/y.png", "p/.sanctum", digest, "VAULT_PATH_RESERVED: finalVaultRelativePath"},
      {"x/y.png", ".sarvoketra_sys/foundry-recovery/a", digest, "VAULT_PATH_RESERVED: finalVaultRelativePath"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(commit_media_exclusive(env, root, c.staging, c.final_path, c.expected).error(), c.error) << c.final_path;
    // Since no refusal consumes the staged file, every row starts from the same state.
    EXPECT_EQ(contents(at("x/y.png")), "y");
    EXPECT_FALSE(contents(at("z.png")).has_value());
  }

  platform::FaultEnv fault(env);
  // When the file system refuses hard links, the commit fails instead of falling back to a step
  // that could overwrite an existing file.
  fault.inject(platform::Op::Link, EPERM);
  auto r = commit_media_exclusive(fault, root, "x/y.png", "z.png", digest);
  EXPECT_EQ(r.error().rfind("ATOMIC_NO_REPLACE_UNSUPPORTED: hard_link " + at("x/y.png") + " -> " + at("z.png") +
                                " failed: Operation not permitted",
                            0),
            0u);
  EXPECT_EQ(contents(at("x/y.png")), "y");
  EXPECT_FALSE(contents(at("z.png")).has_value());
}

TEST_F(FacetFilesTest, MediaCommitNoticesAStagedFileChangedAfterHashing) {
  put(at("s.bin"), "abc");
  platform::FaultEnv fault(env);
  // The extra byte is written between hashing and linking. A hard link shares its data with the
  // staged file, so the final name would show "abcd" under the digest of "abc"; the commit has to
  // notice this and take the final name away again.
  fault.set_hook(platform::Op::Link, platform::HookPoint::Before, [&](const std::string&) {
    int fd = ::open(at("s.bin").c_str(), O_WRONLY | O_APPEND);
    (void)!::write(fd, "d", 1);
    ::close(fd);
  });
  EXPECT_EQ(commit_media_exclusive(fault, root, "s.bin", "f.bin", platform::sha256_hex("abc")).error(),
            "STAGING_SHA256_MISMATCH");
  EXPECT_FALSE(contents(at("f.bin")).has_value());
  EXPECT_EQ(contents(at("s.bin")), "abcd");
}

TEST_F(FacetFilesTest, AtomicReplaceText) {
  ASSERT_TRUE(atomic_replace_text(env, root, "notes/new/r.md", "one").ok());
  EXPECT_EQ(contents(at("notes/new/r.md")), "one");
  ASSERT_TRUE(atomic_replace_text(env, root, "notes/new/r.md", "").ok());
  EXPECT_EQ(contents(at("notes/new/r.md")), "");
  ASSERT_TRUE(atomic_replace_text(env, root, "notes/new/r.md", "two\r\n").ok());
  EXPECT_EQ(contents(at("notes/new/r.md")), "two\r\n");
  // After three replacements only the file itself remains, so no temporary was left beside it.
  EXPECT_EQ(platform::testing_support::names_in(at("notes/new")), std::vector<std::string>{"r.md"});

  // The temporary is written first and the replacement of the folder then fails, so this also
  // checks that the temporary is removed.
  auto folder = atomic_replace_text(env, root, "a", "x");
  EXPECT_EQ(folder.error().rfind("atomic replace " + root + "/.a.facet-", 0), 0u) << folder.error();
  EXPECT_EQ(platform::testing_support::names_in(root).size(), 3u);  // a, notes and the writer lock's .sarvoketra only

  // 250 bytes are a valid name, but adding "." and ".facet-" would already make 258, over the
  // limit of 255, so the temporary's name cannot carry the whole target name.
  const std::string long_name(250, 'n');
  ASSERT_TRUE(atomic_replace_text(env, root, long_name, "long").ok());
  EXPECT_EQ(contents(at(long_name)), "long");
  ASSERT_TRUE(atomic_replace_text(env, root, "bad\xFFname", "b").ok());

  platform::FaultEnv fault(env);
  // The sync comes before the new file takes the target's place, so when it fails the old text is
  // still there. The expected prefix shows that a name that is not valid UTF-8 gets "record" in
  // its temporary name.
  fault.inject(platform::Op::Fsync, EIO);
  EXPECT_EQ(atomic_replace_text(fault, root, "bad\xFFname", "c").error().rfind("sync " + root + "/.record.facet-", 0), 0u);
  EXPECT_EQ(contents(at("bad\xFFname")), "b");
  EXPECT_EQ(atomic_replace_text(env, root, ".sarvoketra/sanctum_registry.json", "{}").error(),
            "VAULT_PATH_RESERVED: vaultRelativePath");
}

}  // namespace
}  // namespace sv
