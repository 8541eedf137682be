// Files that grow between their size check and their read: reading, evidence
// inspection, append and patch read at most their limit + 1 bytes of the file,
// answer the size message (or, for evidence, no preview), and change nothing.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>

#include "platform/fault_env.hpp"
#include "platform/fs.hpp"
#include "platform/sha256.hpp"
#include "vault_capabilities/capabilities.hpp"
#include "vault_capabilities/mutations.hpp"
#include "vault_capabilities/revisions.hpp"
#include "vault_fixture.hpp"

namespace sv::vault_capabilities {
namespace {

using testing_support::FixtureVault;
using testing_support::outcome;

// This is 4 MiB above the text limit, so the file is over the limit after growing whatever it held
// before. At about 20 MiB it still fits the 64 MiB cap (1u << 26) of the reads that check it.
constexpr uint64_t kGrowth = kTextSourceLimit + 4 * 1024 * 1024;

// Counts the bytes every read hands back; before the first read, the file at
// `path` grows by kGrowth bytes in place (the open descriptor sees them).
class GrowingEnv : public platform::FaultEnv {
 public:
  explicit GrowingEnv(std::string path) : FaultEnv(platform::default_env()), path_(std::move(path)) {
    // Growing at the first read, not in the constructor, lets a size check made earlier see the
    // small file.
    set_hook(platform::Op::Read, platform::HookPoint::Before, [this](const std::string&) { grow_once(); });
  }
  // Reads are counted here and in pread, so the total holds whichever call the code uses. A short
  // read adds what it returned, not what was asked for, and a failed one adds nothing.
  platform::SysResult<size_t> read(int fd, void* data, size_t len) override {
    auto n = FaultEnv::read(fd, data, len);
    if (n) bytes_read += *n;
    return n;
  }
  platform::SysResult<size_t> pread(int fd, void* data, size_t len, uint64_t offset) override {
    auto n = FaultEnv::pread(fd, data, len, offset);
    if (n) bytes_read += *n;
    return n;
  }
  uint64_t bytes_read = 0;
  std::string grown;  // the whole file after it grew

 private:
  // The flag is set before any work, so the file grows once however many reads follow. Appending
  // keeps the same inode, which is why a descriptor opened earlier sees the new bytes. The copy in
  // `grown` is read through default_env(), so it neither adds to bytes_read nor comes back into
  // this hook.
  void grow_once() {
    if (done_) return;
    done_ = true;
    std::string more(kGrowth, 'y');
    FILE* f = std::fopen(path_.c_str(), "ab");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(std::fwrite(more.data(), 1, more.size(), f), more.size());
    std::fclose(f);
    auto whole = platform::read_file(platform::default_env(), path_, 1u << 26);
    ASSERT_TRUE(whole.ok());
    grown = std::move(whole).value();
  }
  std::string path_;
  bool done_ = false;
};

// A folder that cannot be opened or listed answers true, so a failed look fails the test instead
// of passing it. Only the Vault root is searched, which is where grow.md lies.
bool staged_file_left(const FixtureVault& v) {
  platform::OpenFlags flags;
  flags.directory = true;
  auto fd = platform::default_env().open(platform::kCwd, v.root(), flags);
  if (!fd) return true;
  auto listing = platform::default_env().list_dir(fd->get());
  if (!listing) return true;
  for (const auto& e : *listing) {
    if (e.name.find(".sarvoketra-") != std::string::npos) return true;
  }
  return false;
}

TEST(GrowingFile, ReadAppendAndPatchStopAtTheirLimitAndChangeNothing) {
  const std::string small = "small\n";
  // This revision fits the six bytes before the growth. The grown file no longer matches it, yet
  // the cases expect the size message, so size has to be reported ahead of a stale revision.
  const std::string rev = format_sha256_revision(small);
  struct Case {
    const char* what;
    std::function<std::string(platform::Env&, const FixtureVault&)> run;
    uint64_t limit;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"read",
       [](platform::Env& env, const FixtureVault& v) {
         VaultReadRequest r;
         r.path = "grow.md";
         return outcome(vault_read(env, r, v.root(), ResidentRootsContext{v.root(), {}}));
       },
       kTextSourceLimit, "InvalidRequest: Vault text file exceeds the supported 16 MiB source limit."},
      {"append",
       [&](platform::Env& env, const FixtureVault& v) {
         // The append limit applies to the result: "more\n" takes 5 bytes, so the existing file
         // may hold at most kMutableFileLimit - 5.
         VaultAppendRequest r{"grow.md", "more\n", "append_existing", rev, {"master"}};
         return outcome(vault_append(env, r, v.root(), ResidentRootsContext{v.root(), {}}));
       },
       kMutableFileLimit - 5, "InvalidRequest: Vault append result exceeds the 16 MiB limit."},
      {"patch",
       [&](platform::Env& env, const FixtureVault& v) {
         VaultPatchRequest r{"grow.md", {VaultPatchHunk{"small", "large", 1}}, rev, {"master"}};
         return outcome(vault_patch(env, r, v.root(), ResidentRootsContext{v.root(), {}}));
       },
       kMutableFileLimit, "InvalidRequest: Vault patch source exceeds the 16 MiB UTF-8 byte limit."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FixtureVault v;
    v.file("grow.md", small);
    // A new Vault and env for each case start the count at zero and let the file grow again.
    GrowingEnv env(v.abs("grow.md"));
    EXPECT_EQ(c.run(env, v), c.expected);
    // Without this, code that never read the file, and so never made it grow, would pass the upper
    // bound below.
    EXPECT_GT(env.bytes_read, 0u);
    // One byte past the limit is enough to tell a file that just fits from one that is too large.
    EXPECT_LE(env.bytes_read, c.limit + 1) << "read past its limit + 1";
    auto after = platform::read_file(platform::default_env(), v.abs("grow.md"), 1u << 26);
    ASSERT_TRUE(after.ok());
    EXPECT_EQ(after->size(), small.size() + kGrowth) << "the grown file is left as it was";
    EXPECT_FALSE(staged_file_left(v));
  }
}

TEST(GrowingFile, EvidenceGivesNoPreviewAndTheWholeFileRevision) {
  FixtureVault v;
  v.file("grow.md", "small\n");
  GrowingEnv env(v.abs("grow.md"));
  VaultRefInspectRequest r{"grow.md", true, true};
  auto res = inspect_vault_evidence(env, r, v.root(), ResidentRootsContext{v.root(), {}});
  ASSERT_TRUE(res.ok()) << outcome(res);
  EXPECT_FALSE(res->content.has_value());
  // An empty copy would mean the growth never happened, and the revision below would be compared
  // with that of no bytes.
  ASSERT_FALSE(env.grown.empty());
  // The revision covers all the grown bytes although no preview is given, so this test sets no
  // bound on bytes_read.
  EXPECT_EQ(res->revision, std::optional<std::string>(format_sha256_revision(env.grown)));
}

}  // namespace
}  // namespace sv::vault_capabilities
