// The persona file layer on real files: refused entries (links, folders, FIFOs,
// sockets) for every reader, stable reads that notice a file replaced or grown
// between their looks, publication with and without replacing, and read-back.
// Faults come through FaultEnv, the platform's fault seam.
#include <gtest/gtest.h>

#include <cerrno>

#include "persona_fixture.hpp"
#include "platform/fault_env.hpp"

namespace sv::settings_persona_resources {
namespace {

using namespace testing_support;
using platform::FaultEnv;
using platform::HookPoint;
using platform::Op;

// Holds an open descriptor of a temporary folder. The functions under test get `fd()` and a bare
// name, while `at()` gives the full path for preparing and checking files without them. `fd_` is
// declared last and so is destroyed before `tmp_`.
class ResourceFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = tmp_ / "dir";
    make_dir(dir_);
    // The last argument forbids creation, so the folder has to exist already; without make_dir
    // above this would report persona-missing.
    auto fd = ensure_resource_dir(env(), platform::kCwd, dir_, false);
    ASSERT_TRUE(fd.ok());
    fd_ = std::move(fd).value();
  }
  std::string at(const std::string& name) const { return dir_ + "/" + name; }
  int fd() const { return fd_.get(); }

  TempFolder tmp_;
  std::string dir_;
  platform::Fd fd_;
};

// Every reader refuses what is not a regular file, and none of them blocks on a FIFO.
TEST_F(ResourceFiles, ReadersRefuseEntriesThatAreNotRegularFiles) {
  put(at("real.md"), "text");
  make_link(at("real.md"), at("link.md"));
  // A link whose target does not exist is still reported as a link, not as missing: the entry
  // itself is examined, not what it points to.
  make_link(at("nowhere"), at("dangling.md"));
  make_dir(at("folder.md"));
  // Nothing has this FIFO open for writing, so an ordinary blocking open for reading would wait
  // forever. A regression here shows as a test that hangs rather than fails.
  make_fifo(at("fifo.md"));
  make_socket(at("socket.md"));
  struct Row {
    const char* name;
    const char* code;
  };
  // Each row holds for all three functions, so a caller can rely on the same code whichever of
  // them meets the entry first.
  const Row rows[] = {{"link.md", "resource-symlink-forbidden"}, {"dangling.md", "resource-symlink-forbidden"},
                      {"folder.md", "resource-non-regular"},      {"fifo.md", "resource-non-regular"},
                      {"socket.md", "resource-non-regular"},      {"missing.md", "persona-missing"}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(outcome(open_resource_no_follow(env(), fd(), r.name)), r.code);
    EXPECT_EQ(outcome(open_resource_identity(env(), fd(), r.name)), r.code);
    EXPECT_EQ(outcome(read_resource_stable(env(), fd(), r.name)), r.code);
  }
  auto bytes = read_resource_stable(env(), fd(), "real.md");
  ASSERT_TRUE(bytes.ok());
  EXPECT_EQ(*bytes, "text");
}

TEST_F(ResourceFiles, OperatingSystemErrorsAreClassified) {
  put(at("p.md"), "x");
  FaultEnv faults(env());
  faults.inject(Op::Open, EACCES);
  EXPECT_EQ(outcome(read_resource_stable(faults, fd(), "p.md")), "permission-denied");
  // The open has to succeed for this fault to be reached, so the EACCES set above must have been
  // used up by the one call after it. The same EIO gives a different code by step: a failed read
  // is resource-read-failed, a failed stat resource-io-failed.
  faults.inject(Op::Read, EIO);
  EXPECT_EQ(outcome(read_resource_stable(faults, fd(), "p.md")), "resource-read-failed");
  faults.inject(Op::Stat, EIO);
  EXPECT_EQ(outcome(open_resource_no_follow(faults, fd(), "p.md")), "resource-io-failed");
  // A file deleted between the look and the open is missing, not a read failure.
  faults.inject(Op::Open, ENOENT);
  EXPECT_EQ(outcome(open_resource_no_follow(faults, fd(), "p.md")), "persona-missing");
}

// A file replaced between the first two looks, or grown before the last one.
TEST_F(ResourceFiles, StableReadNoticesChangesBetweenLooks) {
  struct Race {
    const char* what;
    Op op;
    int after;  // which call of `op` on the file triggers the change
    std::function<void(const std::string& path)> change;
  };
  const std::string path = at("p.md");
  // The first change puts a new file under the name while the reader still holds the old one. The
  // second keeps the file but makes it one byte longer, "first" becoming "first+", so comparing
  // which file it is would not be enough.
  const Race races[] = {
      {"replaced before the second open", Op::Open, 1, [&](const std::string&) { put(path, "other"); }},
      {"appended while read", Op::Read, 1,
       [&](const std::string&) {
         // Opened through env() rather than the FaultEnv, so the append does not count as a call
         // seen by the hook.
         auto fd = env().open(platform::kCwd, path, {platform::OpenMode::WriteOnly, false, false, false, true});
         ASSERT_TRUE(fd.ok());
         ASSERT_TRUE(env().write_all(fd->get(), "+", 1).ok());
       }},
  };
  for (const Race& race : races) {
    SCOPED_TRACE(race.what);
    // The content is put back each round because the previous race changed it.
    put(path, "first");
    FaultEnv faults(env());
    int seen = 0;
    faults.set_hook(race.op, HookPoint::After, [&](const std::string& p) {
      if (p == "p.md" && ++seen == race.after) race.change(p);
    });
    EXPECT_EQ(outcome(read_resource_stable(faults, fd(), "p.md")), "resource-changed");
  }
}

TEST_F(ResourceFiles, ReadsStopAtSixteenMebibytes) {
  // The limit is inclusive: exactly kMaxResourceBytes is read in full, and one byte more is an
  // error, not a shortened result.
  for (uint64_t size : {kMaxResourceBytes, kMaxResourceBytes + 1}) {
    auto f = platform::create_exclusive(env(), at("big.md"));
    ASSERT_TRUE(f.ok());
    // Extending an empty file this way fills it with zero bytes without the test having to write
    // them.
    ASSERT_TRUE(env().ftruncate(f->get(), size).ok());
    auto r = read_resource_stable(env(), fd(), "big.md");
    if (size == kMaxResourceBytes) {
      ASSERT_TRUE(r.ok());
      EXPECT_EQ(r->size(), size);
    } else {
      EXPECT_EQ(outcome(r), "resource-read-failed");
    }
    // The next round creates the same name exclusively, which would fail if the file were still
    // there.
    ASSERT_TRUE(env().unlink(platform::kCwd, at("big.md")).ok());
  }
}

TEST_F(ResourceFiles, EnsureResourceDir) {
  put(at("file"), "x");
  make_dir(at("real"));
  make_link(at("real"), at("link"));
  struct Row {
    const char* name;
    bool create;
    const char* code;
  };
  // A file or a link in the folder's place is refused whether or not creation is allowed. Only the
  // last component may be created: for `no/parent` the absent `no` gives persona-missing even with
  // `create` set.
  const Row rows[] = {{"missing", false, "persona-missing"},      {"file", false, "resource-root-invalid"},
                      {"file", true, "resource-root-invalid"},    {"link", false, "resource-symlink-forbidden"},
                      {"link", true, "resource-symlink-forbidden"}, {"real", true, "ok"},
                      {"real", false, "ok"},                       {"no/parent", true, "persona-missing"}};
  for (const Row& r : rows) {
    EXPECT_EQ(outcome(ensure_resource_dir(env(), fd(), r.name, r.create)), r.code) << r.name << " " << r.create;
  }
  EXPECT_EQ(outcome(ensure_resource_dir(env(), fd(), "made", true)), "ok");
  // Creation is not allowed in this call, so its success shows that the one before left a real
  // folder behind.
  EXPECT_EQ(outcome(ensure_resource_dir(env(), fd(), "made", false)), "ok");
  FaultEnv faults(env());
  faults.inject(Op::Mkdir, EIO);
  EXPECT_EQ(outcome(ensure_resource_dir(faults, fd(), "other", true)), "resource-io-failed");
}

TEST_F(ResourceFiles, TemporaryFilesAndPublication) {
  auto a = write_persona_temp_file(env(), fd(), "");
  auto b = write_persona_temp_file(env(), fd(), "bytes");
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_NE(*a, *b);
  // The 49 characters are 9 for `.persona.`, 36 that vary and 4 for `.tmp`, which is why the
  // suffix starts at 45.
  EXPECT_EQ(a->size(), 49u);
  EXPECT_EQ(a->substr(0, 9), ".persona.");
  EXPECT_EQ(a->substr(45), ".tmp");
  EXPECT_EQ(contents(at(*a)), "");

  put(at("taken.md"), "old");
  // A refused publication changes neither side, so the same temporary file can be published under
  // a free name two steps later.
  EXPECT_EQ(outcome(publish_resource_no_replace(env(), fd(), *b, "taken.md")), "persona-name-collision");
  EXPECT_EQ(contents(at(*b)), "bytes");  // the caller removes it
  EXPECT_EQ(contents(at("taken.md")), "old");
  EXPECT_EQ(outcome(publish_resource_no_replace(env(), fd(), *b, "new.md")), "ok");
  EXPECT_EQ(contents(at("new.md")), "bytes");
  // Replacing accepts the taken name: "old" gives way to the empty content of `a`. Both temporary
  // files have now been renamed away, so none is left in the folder.
  EXPECT_EQ(outcome(replace_resource_file(env(), fd(), *a, "taken.md")), "ok");
  EXPECT_EQ(contents(at("taken.md")), "");
  EXPECT_TRUE(temp_files_in(dir_).empty());

  // A failed staging step leaves no temporary file.
  FaultEnv faults(env());
  faults.inject(Op::Fsync, EIO);
  EXPECT_EQ(outcome(write_persona_temp_file(faults, fd(), "x")), "resource-write-failed");
  faults.inject(Op::Write, ENOSPC);
  EXPECT_EQ(outcome(write_persona_temp_file(faults, fd(), "x")), "resource-write-failed");
  EXPECT_TRUE(temp_files_in(dir_).empty());
  // The folder sync after a rename is part of publication.
  auto c = write_persona_temp_file(env(), fd(), "c");
  ASSERT_TRUE(c.ok());
  // The temporary file was written and synced before this fault was set, so it can only hit a sync
  // made by replace_resource_file itself.
  faults.inject(Op::Fsync, EIO);
  EXPECT_EQ(outcome(replace_resource_file(faults, fd(), *c, "c.md")), "resource-write-failed");
}

TEST_F(ResourceFiles, VerifyPublishedResource) {
  put(at("p.md"), "content");
  auto id = open_resource_identity(env(), fd(), "p.md");
  ASSERT_TRUE(id.ok());
  EXPECT_EQ(outcome(verify_published_resource(env(), fd(), "p.md", *id, "content")), "ok");
  // Same identity and same length, with one letter in another case: only a comparison of the bytes
  // finds this.
  EXPECT_EQ(outcome(verify_published_resource(env(), fd(), "p.md", *id, "contenT")), "resource-changed");
  {
    auto f = env().open(platform::kCwd, at("p.md"), {platform::OpenMode::WriteOnly, false, false, false, true});
    ASSERT_TRUE(f.ok());
    ASSERT_TRUE(env().write_all(f->get(), "!", 1).ok());
  }
  EXPECT_EQ(outcome(verify_published_resource(env(), fd(), "p.md", *id, "content")), "resource-changed");
  // Verification only reports the mismatch and leaves the file as it is; taking a publication back
  // is up to the caller.
  EXPECT_EQ(contents(at("p.md")), "content!");
}

TEST(ResourceVaultCheck, ExpectedIdMustMatchExactly) {
  Installation inst;
  PersonaVault v = inst.vault("vault");
  EXPECT_EQ(outcome(check_expected_vault_id(env(), v.vault_root, v.expected_vault_id, v.app_data_dir)), "ok");
  std::string upper = v.expected_vault_id;
  // The id is compared byte for byte, so the same digits in capitals do not match. The cast to
  // unsigned char is needed because toupper is undefined for negative values other than EOF.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(outcome(check_expected_vault_id(env(), v.vault_root, upper, v.app_data_dir)), "vault-context-stale");
  // An absent Vault folder gives the same code as a wrong id, so callers have one stale case to
  // handle.
  EXPECT_EQ(outcome(check_expected_vault_id(env(), inst.tmp() / "absent", v.expected_vault_id, v.app_data_dir)),
            "vault-context-stale");
}

}  // namespace
}  // namespace sv::settings_persona_resources
