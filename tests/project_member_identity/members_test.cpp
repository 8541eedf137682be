/*
 * Tests observing and fingerprinting Vault files and writing project ledgers, against real files
 * in a temporary Vault. Requests pass the Vault check, then the path rules, then the checks on the
 * file itself, and the tests fix which error wins when several apply. Hooks and injected errors in
 * FaultEnv change files, raise the cancel flag or fail an operation at a chosen step, so most
 * mid-operation cases don't depend on timing. The one test with real races accepts either outcome.
 */
#include "project_member_identity/members.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/fault_env.hpp"
#include "platform/sha256.hpp"
#include "project_member_identity/fixture.hpp"

namespace sv::project_member_identity {
namespace {

using testing::VaultTest;

// Written out as a literal, so the check on the empty file does not lean on the hasher it is
// testing.
constexpr const char* kEmptySha = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

class Members : public VaultTest {
 protected:
  // The flag is local and fixed before the call. Tests that raise it midway call
  // fingerprint_member with a flag of their own.
  MemberResult<ProjectMemberFingerprint> fingerprint(const std::string& rel, bool cancelled = false) {
    std::atomic<bool> flag{cancelled};
    return fingerprint_member(env, vault_, rel, scope_, flag);
  }
  MemberResult<ProjectMemberObservation> observe(const std::string& rel) {
    return observe_member(env, vault_, rel, scope_);
  }
};

TEST_F(Members, RelativePathRules) {
  write("notes/a.md", "alpha");
  // Backslashes count as separators, and "." and empty segments are dropped. A ".." is refused
  // even where the path would end up back inside the Vault, and so are a leading separator, a
  // drive prefix and a path with nothing left in it.
  struct Case {
    const char* rel;
    MemberResult<std::string> expect;
  } cases[] = {
      {"notes/a.md", at("notes/a.md")},
      {"./notes/a.md", at("notes/a.md")},
      {"notes\\a.md", at("notes/a.md")},
      {"notes//./a.md", at("notes/a.md")},
      {"notes/../notes/a.md", fail(MemberError::PathRejected)},
      {"/notes/a.md", fail(MemberError::PathRejected)},
      {"\\notes\\a.md", fail(MemberError::PathRejected)},
      {"C:notes/a.md", fail(MemberError::PathRejected)},
      {"", fail(MemberError::PathRejected)},
      {".", fail(MemberError::PathRejected)},
      {"./", fail(MemberError::PathRejected)},
      {"notes/missing.md", fail(MemberError::NotFound)},
      {"notes", fail(MemberError::NotFile)},
  };
  for (const auto& c : cases) {
    auto r = resolve_member_path(env, vault_, c.rel);
    // Must stop the test on a mismatch, because the next lines read the value or the error from
    // both results.
    ASSERT_EQ(r.ok(), c.expect.ok()) << c.rel;
    if (r.ok()) EXPECT_EQ(*r, *c.expect) << c.rel;
    else EXPECT_EQ(r.error(), c.expect.error()) << c.rel;
  }
  // The explicit length of 12 keeps the NUL and the x after it. Cut at the NUL, the name would be
  // the existing notes/a.md and would wrongly resolve.
  std::string with_nul("notes/a.md\0x", 12);
  EXPECT_EQ(resolve_member_path(env, vault_, with_nul).error(), MemberError::PathRejected);
}

TEST_F(Members, LinksAndSpecialFilesAreNotMembers) {
  write("inside.md", "inside");
  mkdir("folder");
  // The target is a regular file inside the Vault, so the refusal is about the link itself and not
  // about where it leads.
  link(at("inside.md"), "link.md");
  link(tmp_, "out");  // a linked folder that leads out of the Vault
  ASSERT_TRUE(platform::write_file_atomic(env, tmp_ + "/secret.md", "secret", true).ok());
  fifo("pipe");
  // Device 1,3 is the null device on Linux. Creating a character device needs privilege there, and
  // without it the test stops at this line.
  ASSERT_EQ(::mknod(at("null").c_str(), S_IFCHR | 0600, makedev(1, 3)), 0);
  struct Case {
    const char* rel;
    MemberError expect;
  } cases[] = {
      {"link.md", MemberError::NotFile},
      {"folder", MemberError::NotFile},
      {"pipe", MemberError::NotFile},  // never blocks in open
      {"null", MemberError::NotFile},
      {"out/secret.md", MemberError::PathRejected},
  };
  // Observing and fingerprinting must refuse the same path with the same error.
  for (const auto& c : cases) {
    auto o = observe(c.rel);
    ASSERT_FALSE(o.ok()) << c.rel;
    EXPECT_EQ(o.error(), c.expect) << c.rel;
    auto f = fingerprint(c.rel);
    ASSERT_FALSE(f.ok()) << c.rel;
    EXPECT_EQ(f.error(), c.expect) << c.rel;
  }
}

TEST_F(Members, VaultAuthorizationComesFirst) {
  write("file.md", "x");
  auto deny = [](const std::string&) { return false; };
  std::atomic<bool> flag{false};
  // Both requests also have a bad path, "../bad" and an empty one, and the denied scope must win
  // over it.
  EXPECT_EQ(observe_member(env, vault_, "../bad", deny).error(), MemberError::VaultUnauthorized);
  EXPECT_EQ(fingerprint_member(env, vault_, "", deny, flag).error(), MemberError::VaultUnauthorized);
  // scope_ would refuse these roots too, so VaultInvalid shows that the root is checked to be an
  // existing folder before the scope is asked.
  EXPECT_EQ(observe_member(env, at("file.md"), "file.md", scope_).error(), MemberError::VaultInvalid);
  EXPECT_EQ(observe_member(env, tmp_ + "/absent", "file.md", scope_).error(), MemberError::VaultInvalid);
  // The scope sees the canonical root, whatever spelling was sent.
  link(vault_, "self");
  // scope_ accepts only the exact text of vault_, so these pass only if the link and the "/./" are
  // resolved before it is called.
  EXPECT_TRUE(observe_member(env, at("self"), "file.md", scope_).ok());
  EXPECT_TRUE(observe_member(env, vault_ + "/./", "file.md", scope_).ok());
}

// An empty file is a normal member with the hash of zero bytes, not an error.
TEST_F(Members, FingerprintOfAnEmptyFile) {
  write("empty.md", "");
  auto f = fingerprint("empty.md");
  ASSERT_TRUE(f.ok());
  EXPECT_EQ(f->content_hash, kEmptySha);
  EXPECT_EQ(f->observation.byte_length, 0u);
  EXPECT_FALSE(f->observation.file_identity.has_value());
  EXPECT_FALSE(f->observation.change_token.has_value());
}

TEST_F(Members, ObservationWritesEveryKeyInOrder) {
  write("a.md", "hello");
  // utimensat takes the access time first and the modification time second. 1700000000 s and
  // 123456789 ns join into 1700000000123456789, which goes out as a string because it is beyond
  // the 2^53 up to which JSON readers using doubles stay exact.
  struct timespec ts[2] = {{1700000000, 123456789}, {1700000000, 123456789}};
  ASSERT_EQ(::utimensat(AT_FDCWD, at("a.md").c_str(), ts, 0), 0);
  auto o = observe("a.md");
  ASSERT_TRUE(o.ok());
  EXPECT_EQ(records::to_json(*o),
            "{\"byte_length\":5,\"modified_ns\":\"1700000000123456789\",\"file_identity\":null,\"change_token\":null}");
  auto f = fingerprint("a.md");
  ASSERT_TRUE(f.ok());
  // The fingerprint embeds the same observation, so two looks at an untouched file must agree, and
  // absent values are written as null rather than left out.
  EXPECT_EQ(records::to_json(*f), "{\"content_hash\":\"" + platform::sha256_hex("hello") + "\",\"observation\":" +
                                  records::to_json(*o) + "}");
}

TEST_F(Members, ModificationBefore1970ObservesAsNull) {
  write("old.md", "x");
  struct timespec ts[2] = {{-86400, 0}, {-86400, 0}};
  if (::utimensat(AT_FDCWD, at("old.md").c_str(), ts, 0) != 0) GTEST_SKIP() << "file system refuses the time";
  struct stat st;
  ASSERT_EQ(::stat(at("old.md").c_str(), &st), 0);
  // A file system may accept the call and still store 1970, so the time is read back before the
  // test relies on it.
  if (st.st_mtim.tv_sec >= 0) GTEST_SKIP() << "file system clamps times to 1970";
  auto o = observe("old.md");
  ASSERT_TRUE(o.ok());
  EXPECT_FALSE(o->modified_ns.has_value());
}

// An empty file has no content to loop over, so the flag has to be honoured apart from the loop
// that hashes the chunks.
TEST_F(Members, CancelledBeforeAdmissionAnswersCancelledEvenForAnEmptyFile) {
  write("empty.md", "");
  write("full.md", std::string(3 << 20, 'x'));
  EXPECT_EQ(fingerprint("empty.md", true).error(), MemberError::Cancelled);
  EXPECT_EQ(fingerprint("full.md", true).error(), MemberError::Cancelled);
}

TEST_F(Members, FileWrittenDuringHashingIsSourceChanged) {
  write("grow.md", std::string(3 << 20, 'g'));
  platform::FaultEnv fenv(env);
  bool appended = false;
  fenv.set_hook(platform::Op::Read, platform::HookPoint::After, [&](const std::string&) {
    // The hook runs after each read, and this keeps the change to a single append: 3145728 bytes
    // become 3145732.
    if (appended) return;
    appended = true;
    // Opens the file directly rather than through fenv, so the append does not set off the hook
    // again.
    int fd = ::open(at("grow.md").c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "more", 4), 4);
    ::close(fd);
  });
  std::atomic<bool> flag{false};
  auto f = fingerprint_member(fenv, vault_, "grow.md", scope_, flag);
  ASSERT_FALSE(f.ok());
  EXPECT_EQ(f.error(), MemberError::SourceChanged);
}

TEST_F(Members, FileReplacedDuringHashingIsSourceChanged) {
  write("swap.md", std::string(3 << 20, 's'));
  // Same length and same bytes as swap.md, so neither the size nor the hash can give the swap
  // away.
  write("other.md", std::string(3 << 20, 's'));
  platform::FaultEnv fenv(env);
  bool swapped = false;
  fenv.set_hook(platform::Op::Read, platform::HookPoint::After, [&](const std::string&) {
    if (swapped) return;
    swapped = true;
    struct stat st;
    ASSERT_EQ(::stat(at("swap.md").c_str(), &st), 0);
    // Copies the modification time as well. What is left to tell the files apart is which file the
    // path now names.
    struct timespec ts[2] = {st.st_mtim, st.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, at("other.md").c_str(), ts, 0), 0);
    // The rename changes what the path points to, while a descriptor opened earlier still reads
    // the old file.
    ASSERT_EQ(::rename(at("other.md").c_str(), at("swap.md").c_str()), 0);
  });
  std::atomic<bool> flag{false};
  EXPECT_EQ(fingerprint_member(fenv, vault_, "swap.md", scope_, flag).error(), MemberError::SourceChanged);
}

TEST_F(Members, CancelRacesOnA64MiBFile) {
  std::string bytes(64u << 20, '\0');
  // Stamps the first byte of each 4096-byte block with the low byte of the block number, so block
  // 300 gets 44. Neighbouring blocks then differ, and one skipped or read twice would normally
  // change the hash.
  for (size_t i = 0; i < bytes.size(); i += 4096) bytes[i] = static_cast<char>(i >> 12);
  write("big.bin", bytes);
  const std::string expect = platform::sha256_hex(bytes);
  bytes.clear();
  // Cancelled mid-file at a known read.
  {
    platform::FaultEnv fenv(env);
    std::atomic<bool> flag{false};
    int reads = 0;
    fenv.set_hook(platform::Op::Read, platform::HookPoint::After, [&](const std::string&) {
      if (++reads == 7) flag.store(true);
    });
    EXPECT_EQ(fingerprint_member(fenv, vault_, "big.bin", scope_, flag).error(), MemberError::Cancelled);
    // The flag went up after the seventh read, so an eighth would mean it was not checked between
    // chunks.
    EXPECT_EQ(reads, 7);
  }
  // Real races: whatever the timing, the answer is the whole hash or a cancellation.
  int cancelled = 0;
  for (int delay_us : {0, 200, 1000, 5000, 20000, 100000}) {
    std::atomic<bool> flag{false};
    // Starts as an error that the checks below do not accept, so a worker that never stored its
    // answer would be noticed.
    MemberResult<ProjectMemberFingerprint> result = fail(MemberError::WorkerFailed);
    std::thread worker([&] { result = fingerprint_member(env, vault_, "big.bin", scope_, flag); });
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us));
    flag.store(true);
    // The worker writes result without a lock; joining is what makes it valid to read afterwards.
    worker.join();
    if (result.ok()) {
      EXPECT_EQ(result->content_hash, expect);
    } else {
      EXPECT_EQ(result.error(), MemberError::Cancelled);
      ++cancelled;
    }
  }
  // With the shortest delays the flag is normally up long before 64 MiB are hashed. No
  // cancellation at all would suggest that the flag is ignored.
  EXPECT_GT(cancelled, 0);
}

TEST_F(Members, LedgerRequestChecks) {
  struct Case {
    std::string id;
    size_t yaml_bytes;
    MemberResult<void> expect;
  } cases[] = {
      {"proj-", 0, {}},
      {"proj", 0, fail(MemberError::ProjectIdInvalid)},
      {"Proj-abc", 0, fail(MemberError::ProjectIdInvalid)},
      {"proj-" + std::string(155, 'a'), 0, {}},
      {"proj-" + std::string(156, 'a'), 0, fail(MemberError::ProjectIdInvalid)},
      {"proj-a.b", 0, fail(MemberError::ProjectIdInvalid)},
      {"proj-A_b-9", kMaxLedgerBytes, {}},
      {"proj-A_b-9", kMaxLedgerBytes + 1, fail(MemberError::LedgerTooLarge)},
      {"bad", kMaxLedgerBytes + 1, fail(MemberError::ProjectIdInvalid)},  // the id check comes first
  };
  for (const auto& c : cases) {
    auto r = check_ledger_request(c.id, std::string(c.yaml_bytes, 'y'));
    ASSERT_EQ(r.ok(), c.expect.ok()) << c.id << " " << c.yaml_bytes;
    if (!r) {
      EXPECT_EQ(r.error(), c.expect.error()) << c.id;
    }
  }
}

TEST_F(Members, LedgerCreatesItsFolderAndReplacesWholly) {
  std::string big(kMaxLedgerBytes, 'y');
  // Neither .sarvoketra nor projects exists yet, so the write has to create both. The ledger is of
  // the largest size allowed.
  ASSERT_TRUE(write_member_ledger(env, vault_, "proj-one", big, scope_).ok());
  auto first = platform::read_file(env, at(".sarvoketra/projects/proj-one.yaml"), 1u << 30);
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first->size(), big.size());
  // A much shorter ledger follows the largest one; if the old file were overwritten in place, its
  // tail would remain after the new text.
  ASSERT_TRUE(write_member_ledger(env, vault_, "proj-one", "short: 1\n", scope_).ok());
  EXPECT_EQ(*platform::read_file(env, at(".sarvoketra/projects/proj-one.yaml"), 1024), "short: 1\n");
  auto listed = names(at(".sarvoketra/projects"));
  // Listing the folder also shows that no temporary file stayed behind.
  EXPECT_EQ(listed, std::vector<std::string>{"proj-one.yaml"});
}

TEST_F(Members, FailedLedgerWriteLeavesTheOldLedgerAndNoTemporaryFile) {
  ASSERT_TRUE(write_member_ledger(env, vault_, "proj-two", "old\n", scope_).ok());
  for (platform::Op op : {platform::Op::Write, platform::Op::Fsync, platform::Op::Rename, platform::Op::Open}) {
    platform::FaultEnv fenv(env);
    // The error applies only to paths with ".tmp" in them, so it strikes the temporary file at one
    // step in each round: writing, syncing, renaming or opening. Each round has its own FaultEnv,
    // so the errors do not add up.
    fenv.inject_path(op, EIO, ".tmp");
    auto r = write_member_ledger(fenv, vault_, "proj-two", "new\n", scope_);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), MemberError::LedgerWriteFailed);
    // Reads through env rather than fenv, so the injected error can't disturb the check itself.
    EXPECT_EQ(*platform::read_file(env, at(".sarvoketra/projects/proj-two.yaml"), 1024), "old\n");
    EXPECT_EQ(names(at(".sarvoketra/projects")), std::vector<std::string>{"proj-two.yaml"});
  }
}

TEST_F(Members, LinkedLedgerFoldersAreRefused) {
  std::string outside = tmp_ + "/outside";
  ASSERT_TRUE(platform::mkdirs(env, outside + "/projects").ok());
  // The first case links the outer folder; the second, below, makes that one real and links only
  // projects. Both levels have to be checked, not just the last.
  link(outside, ".sarvoketra");
  EXPECT_EQ(write_member_ledger(env, vault_, "proj-x", "y", scope_).error(), MemberError::LedgerWriteFailed);
  // Removes the link itself and leaves the folder it points to in place for the next case.
  ASSERT_EQ(::unlink(at(".sarvoketra").c_str()), 0);
  mkdir(".sarvoketra");
  link(outside + "/projects", ".sarvoketra/projects");
  EXPECT_EQ(write_member_ledger(env, vault_, "proj-x", "y", scope_).error(), MemberError::LedgerWriteFailed);
  // The refusal must come before anything is written through the link, so the outside folder has
  // to be empty still.
  EXPECT_TRUE(names(outside + "/projects").empty());
  ASSERT_EQ(::unlink(at(".sarvoketra/projects").c_str()), 0);
  // Here a plain file sits where the folder should be; the write must fail rather than replace it.
  write(".sarvoketra/projects", "a file");
  EXPECT_EQ(write_member_ledger(env, vault_, "proj-x", "y", scope_).error(), MemberError::LedgerWriteFailed);
}

}  // namespace
}  // namespace sv::project_member_identity
