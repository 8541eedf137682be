/*
 * Checks how a list of expected content hashes is matched against the files of a vault on disk.
 * The tests write small files through the fixture, turn expected contents into SHA-256
 * expectations and call the resolver through one helper, which supplies the cancellation flag and,
 * where wanted, a fault-injecting environment. Results come back one per expectation in the order
 * asked, with status unique, ambiguous or none, while a refusal of the whole request comes back as
 * a MemberError. Where the amount of work matters, Read calls on the wrapped environment are
 * counted as well.
 */
#include "project_member_identity/resolve.hpp"

#include <gtest/gtest.h>

#include <atomic>

#include "platform/fault_env.hpp"
#include "platform/sha256.hpp"
#include "project_member_identity/fixture.hpp"

namespace sv::project_member_identity {
namespace {

using testing::VaultTest;

// Hashes the content here so that a test can state what a file holds instead of a digest. Without
// a length the expectation matches on the hash alone.
ProjectMemberHashExpectation expect(std::string key, const std::string& content,
                                    std::optional<uint64_t> len = std::nullopt) {
  return ProjectMemberHashExpectation{std::move(key), platform::sha256_hex(content), len};
}

class Resolve : public VaultTest {
 protected:
  MemberResult<std::vector<ProjectMemberHashResolution>> run(const std::vector<ProjectMemberHashExpectation>& e,
                                                             platform::Env* with = nullptr, bool cancelled = false) {
    // The flag is set before the call and nothing changes it later, so a cancelled run is
    // cancelled from its very first check.
    std::atomic<bool> flag{cancelled};
    return resolve_member_hashes(with ? *with : env, vault_, e, flag);
  }
};

TEST_F(Resolve, ExpectationChecks) {
  std::string good(64, 'a');
  using E = ProjectMemberHashExpectation;
  std::vector<E> at_limit;
  // The keys k0 to k255 are distinct, so the list tests the limit of 256 without also breaking the
  // rule against repeated keys.
  for (int i = 0; i < 256; ++i) at_limit.push_back(E{"k" + std::to_string(i), good, std::nullopt});
  auto over = at_limit;
  over.push_back(E{"extra", good, std::nullopt});
  struct Case {
    const char* what;
    std::vector<E> list;
    bool ok;
  } cases[] = {
      {"empty list", {}, false},
      {"256", at_limit, true},
      {"257", over, false},
      {"empty key", {E{"", good, {}}}, false},
      {"repeated key", {E{"a", good, {}}, E{"a", good, {}}}, false},
      {"keys differ in case", {E{"a", good, {}}, E{"A", good, {}}}, true},
      {"63 digits", {E{"a", std::string(63, 'a'), {}}}, false},
      {"upper case", {E{"a", std::string(63, 'a') + "A", {}}}, false},
      {"not hex", {E{"a", std::string(63, 'a') + "g", {}}}, false},
  };
  for (const auto& c : cases) {
    auto r = validate_expectations(c.list);
    EXPECT_EQ(r.ok(), c.ok) << c.what;
    if (!r) {
      EXPECT_EQ(r.error(), MemberError::ExpectationsInvalid) << c.what;
    }
  }
}

TEST_F(Resolve, UniqueNoneAndAmbiguous) {
  write("notes/moved/a.md", "alpha");
  write("b1.md", "beta");
  write("x/b2.md", "beta");
  write("y/b3.md", "beta");
  // The first and last expectations share a hash, and the last also gives the true length of 5
  // bytes. One file may therefore answer several expectations.
  auto r = run({expect("old/a.md", "alpha"), expect("b", "beta"), expect("gone", "gamma"),
                expect("again-a", "alpha", 5)});
  ASSERT_TRUE(r.ok()) << member_error_code(r.error());
  ASSERT_EQ(r->size(), 4u);
  EXPECT_EQ((*r)[0].key, "old/a.md");
  EXPECT_EQ((*r)[0].status, "unique");
  EXPECT_EQ((*r)[0].path, "notes/moved/a.md");
  ASSERT_TRUE((*r)[0].observation.has_value());
  EXPECT_EQ((*r)[0].observation->byte_length, 5u);
  EXPECT_EQ((*r)[1].status, "ambiguous");
  EXPECT_FALSE((*r)[1].path.has_value());
  EXPECT_FALSE((*r)[1].observation.has_value());
  EXPECT_EQ((*r)[2].status, "none");
  EXPECT_EQ((*r)[3].status, "unique");
  EXPECT_EQ((*r)[3].path, "notes/moved/a.md");
  EXPECT_EQ(records::to_json((*r)[2]), "{\"key\":\"gone\",\"status\":\"none\",\"path\":null,\"observation\":null}");
}

TEST_F(Resolve, SizeFilterMeansTheFileIsNeverRead) {
  write("a.md", "alpha");
  platform::FaultEnv fenv(env);
  // The file has 5 bytes and the expectation says 6, so the size alone rules it out.
  auto r = run({expect("a", "alpha", 6)}, &fenv);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ((*r)[0].status, "none");
  EXPECT_EQ(fenv.calls(platform::Op::Read), 0);
}

TEST_F(Resolve, HashingStopsOnceEveryExpectationIsAmbiguous) {
  // The second match already settles the answer as ambiguous. Hashing all six files would take 12
  // reads instead of 4.
  for (int i = 0; i < 6; ++i) write("f" + std::to_string(i) + ".md", "same");
  platform::FaultEnv fenv(env);
  auto r = run({expect("s", "same")}, &fenv);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ((*r)[0].status, "ambiguous");
  // Two files hashed: one read of data and one that meets the end, each.
  EXPECT_EQ(fenv.calls(platform::Op::Read), 4);
}

TEST_F(Resolve, SkipsHiddenHistoryLinksAndSpecialFiles) {
  const std::string c = "content";
  write(".hidden/a.md", c);
  write("dir/.b.md", c);
  write("SARVOKETRA/history/c.md", c);
  write("sarvoketra/HISTORY/deep/d.md", c);
  write("outside.md", "other");
  // The write is tried first as it stands. If it fails, the parent folder is created and the write
  // is repeated.
  ASSERT_TRUE(platform::write_file_atomic(env, tmp_ + "/linked/e.md", c, true).ok() ||
              (platform::mkdirs(env, tmp_ + "/linked").ok() &&
               platform::write_file_atomic(env, tmp_ + "/linked/e.md", c, true).ok()));
  link(tmp_ + "/linked", "via-link");
  // If this link were followed, "other" would be found under two paths and the second expectation
  // would be ambiguous instead of unique.
  link(at("outside.md"), "file-link.md");
  // Opening a FIFO for reading normally blocks until a writer appears, so a walk that opened it
  // could hang the test.
  fifo("pipe");
  auto r = run({expect("k", c), expect("o", "other")});
  ASSERT_TRUE(r.ok()) << member_error_code(r.error());
  EXPECT_EQ((*r)[0].status, "none");
  EXPECT_EQ((*r)[1].status, "unique");
  EXPECT_EQ((*r)[1].path, "outside.md");
  // The same pair of names below another top-level folder is walked.
  write("other/SARVOKETRA/history/f.md", c);
  r = run({expect("k", c)});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ((*r)[0].status, "unique");
  EXPECT_EQ((*r)[0].path, "other/SARVOKETRA/history/f.md");
}

TEST_F(Resolve, TwoKeysWithOneHashResolveIndependently) {
  write("only.md", "one");
  auto r = run({expect("k1", "one"), expect("k2", "one")});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ((*r)[0].path, "only.md");
  EXPECT_EQ((*r)[1].path, "only.md");
}

TEST_F(Resolve, RememberedCancellationAnswersAtTheFirstEntry) {
  write("a.md", "a");
  platform::FaultEnv fenv(env);
  auto r = run({expect("a", "a")}, &fenv, true);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), MemberError::Cancelled);
  EXPECT_EQ(fenv.calls(platform::Op::Read), 0);
}

TEST_F(Resolve, WalkBoundIs50000ListedEntries) {
  // The root lists "d" and ".x"; "d" lists the rest. Hidden entries count too.
  mkdir("d");
  write(".x", "");
  // These 49998 files plus "d" and ".x" make exactly 50000 entries. They are empty while the
  // expectation asks for 1 byte, so the size filter excludes them and the test measures the walk.
  for (int i = 0; i < 49998; ++i) {
    platform::OpenFlags f;
    f.mode = platform::OpenMode::WriteOnly;
    f.create = true;
    auto fd = env.open(platform::kCwd, at("d/" + std::to_string(i)), f);
    ASSERT_TRUE(fd.ok());
  }
  auto r = run({expect("k", "nothing here", 1)});
  ASSERT_TRUE(r.ok()) << member_error_code(r.error());
  // This is entry 50001, and the whole request now fails instead of returning what was found so
  // far.
  write("d/.one-more", "");
  r = run({expect("k", "nothing here", 1)});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), MemberError::ScanLimit);
}

TEST_F(Resolve, NameThatIsNotUnicodeIsRejected) {
  // The byte 0xff cannot occur in UTF-8. Such a name ends the request and is not merely skipped.
  write(std::string("bad\xff.md"), "x");
  auto r = run({expect("k", "x")});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), MemberError::PathRejected);
}

TEST_F(Resolve, ListingFailureEndsTheRequest) {
  write("a/b.md", "b");
  platform::FaultEnv fenv(env);
  // A failed listing must not pass for an empty folder, because the answer would then be a false
  // "none".
  fenv.inject(platform::Op::ListDir, EIO, 1);
  auto r = run({expect("b", "b")}, &fenv);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), MemberError::IoFailed);
}

}  // namespace
}  // namespace sv::project_member_identity
