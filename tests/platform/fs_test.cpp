// Publication (atomic replace, create-once, durable rename), safe opening and
// the folder helpers, over real files, with faults injected through FaultEnv.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <regex>

#include "fixture.hpp"
#include "platform/fault_env.hpp"

namespace sv::platform {
namespace {

using testing_support::contents;
using testing_support::names_in;
using testing_support::put;
using testing_support::TempFolder;
using testing_support::temp_files_in;

// ---- publication under injected faults -------------------------------------

enum class Action {
  AtomicReplace,   // write_file_atomic(replace) over an existing "old"
  AtomicCreate,    // write_file_atomic(no replace), target absent
  Once,            // write_file_once, target absent
  RenameReplace,   // durable_rename(replace) of a written source over "old"
  RenameCreate,    // durable_rename(no replace), target absent
  PublishOnce,     // publish_once of a written source, target absent
};

// One row describes a fault (op, err, skip, times) and the state expected on disk once the action
// has met it.
struct PublishCase {
  const char* name;
  Action action;
  Op op;
  int err;
  // Calls of op that go through before the fault. In a write_file_atomic row with Fsync, 0 hits
  // the temporary file's sync and 1 the folder's.
  int skip;
  // How many calls then fail. It matters where a step is retried: write_file_once survives one
  // failed Unlink but reports two.
  int times;
  int want_err;                          // 0: success
  std::optional<std::string> want_target;
  // Checked only when the test staged a source file. The other rows carry false as a filler.
  bool source_kept;                      // durable_rename / publish_once rows
};

// GoogleTest finds this overload by argument lookup and prints the row's name in failure messages
// instead of the raw bytes of the struct.
void PrintTo(const PublishCase& c, std::ostream* os) { *os << c.name; }

class PublishFault : public ::testing::TestWithParam<PublishCase> {};

// Runs the row's action once and then looks at three things whatever the result was: the target's
// bytes, leftover temporary files and, where there is one, the source.
TEST_P(PublishFault, ReportsErrorAndLeavesNoTemporaryFile) {
  const auto& c = GetParam();
  TempFolder t;
  const std::string target = t / "note.md";
  const std::string source = t / "staged.bin";
  bool replacing = c.action == Action::AtomicReplace || c.action == Action::RenameReplace;
  if (replacing) put(target, "old");
  bool has_source = c.action == Action::RenameReplace || c.action == Action::RenameCreate ||
                    c.action == Action::PublishOnce;
  if (has_source) put(source, "new");

  // Made after the files are put in place. put works through default_env, so the skip count starts
  // with the action's own first call.
  FaultEnv env(default_env());
  env.inject(c.op, c.err, c.skip, c.times);
  SysResult<void> r;
  switch (c.action) {
    case Action::AtomicReplace: r = write_file_atomic(env, target, "new", true); break;
    case Action::AtomicCreate: r = write_file_atomic(env, target, "new", false); break;
    case Action::Once: r = write_file_once(env, target, "new"); break;
    case Action::RenameReplace: r = durable_rename(env, source, target, true); break;
    case Action::RenameCreate: r = durable_rename(env, source, target, false); break;
    case Action::PublishOnce: r = publish_once(env, source, target); break;
  }
  if (c.want_err == 0) {
    EXPECT_TRUE(r.ok()) << r.error().describe();
  } else {
    ASSERT_FALSE(r.ok());
    // The injected code must come back unchanged, so cleaning up after a failure may not replace
    // it with an error of its own.
    EXPECT_EQ(r.error().code, c.want_err) << r.error().describe();
  }
  // Both sides are optionals: an absent target compares equal to kAbsent, and "old" left in place
  // differs from "new" half published.
  EXPECT_EQ(contents(target), c.want_target);
  EXPECT_EQ(temp_files_in(t.path()), std::vector<std::string>{});
  if (has_source) {
    // Only presence is compared. A source that is still there after an error lets the caller try
    // again.
    EXPECT_EQ(contents(source).has_value(), c.source_kept);
  }
}

const std::optional<std::string> kOld = "old", kNew = "new", kAbsent = std::nullopt;

// The rows follow the order of the steps. A fault before the rename or link leaves the target as
// it was. Past that point the outcome depends on the call: a replacing rename stays done, a
// non-replacing one is moved back, and a link stays published. PublishUnlinkEio therefore ends
// with both names present, while PublishFsyncEio has already lost its source because the unlink
// comes before the folder sync.
INSTANTIATE_TEST_SUITE_P(
    Faults, PublishFault,
    ::testing::Values(
        PublishCase{"ReplaceOpenEacces", Action::AtomicReplace, Op::Open, EACCES, 0, 1, EACCES, kOld, false},
        PublishCase{"ReplaceWriteEnospc", Action::AtomicReplace, Op::Write, ENOSPC, 0, 1, ENOSPC, kOld, false},
        PublishCase{"ReplaceFileFsyncEio", Action::AtomicReplace, Op::Fsync, EIO, 0, 1, EIO, kOld, false},
        PublishCase{"ReplaceRenameEio", Action::AtomicReplace, Op::Rename, EIO, 0, 1, EIO, kOld, false},
        PublishCase{"ReplaceRenameEacces", Action::AtomicReplace, Op::Rename, EACCES, 0, 1, EACCES, kOld, false},
        // The replacing rename has happened when the folder sync fails: new bytes, error reported.
        PublishCase{"ReplaceFolderFsyncEio", Action::AtomicReplace, Op::Fsync, EIO, 1, 1, EIO, kNew, false},
        PublishCase{"ReplaceUnlinkUnused", Action::AtomicReplace, Op::Unlink, EIO, 0, -1, 0, kNew, false},
        PublishCase{"CreateRenameEnospc", Action::AtomicCreate, Op::Rename, ENOSPC, 0, 1, ENOSPC, kAbsent, false},
        // A non-replacing move whose folder sync fails is moved back.
        PublishCase{"CreateFolderFsyncEio", Action::AtomicCreate, Op::Fsync, EIO, 1, 1, EIO, kAbsent, false},
        PublishCase{"OnceOpenEacces", Action::Once, Op::Open, EACCES, 0, 1, EACCES, kAbsent, false},
        PublishCase{"OnceWriteEio", Action::Once, Op::Write, EIO, 0, 1, EIO, kAbsent, false},
        PublishCase{"OnceLinkEacces", Action::Once, Op::Link, EACCES, 0, 1, EACCES, kAbsent, false},
        PublishCase{"OnceLinkEexist", Action::Once, Op::Link, EEXIST, 0, 1, EEXIST, kAbsent, false},
        PublishCase{"OnceUnlinkRetried", Action::Once, Op::Unlink, EIO, 0, 1, 0, kNew, false},
        PublishCase{"OnceUnlinkEio", Action::Once, Op::Unlink, EIO, 0, 2, EIO, kNew, false},
        PublishCase{"OnceFolderFsyncEio", Action::Once, Op::Fsync, EIO, 1, 1, EIO, kNew, false},
        PublishCase{"RenameSourceFsyncEio", Action::RenameReplace, Op::Fsync, EIO, 0, 1, EIO, kOld, true},
        PublishCase{"RenameSourceOpenEacces", Action::RenameReplace, Op::Open, EACCES, 0, 1, EACCES, kOld, true},
        PublishCase{"RenameEacces", Action::RenameReplace, Op::Rename, EACCES, 0, 1, EACCES, kOld, true},
        PublishCase{"RenameCreateFolderFsyncEio", Action::RenameCreate, Op::Fsync, EIO, 1, 1, EIO, kAbsent, true},
        PublishCase{"PublishLinkEio", Action::PublishOnce, Op::Link, EIO, 0, 1, EIO, kAbsent, true},
        PublishCase{"PublishUnlinkEio", Action::PublishOnce, Op::Unlink, EIO, 0, 1, EIO, kNew, true},
        PublishCase{"PublishFsyncEio", Action::PublishOnce, Op::Fsync, EIO, 0, 1, EIO, kNew, false}),
    [](const auto& info) { return std::string(info.param.name); });

// Tries the four non-replacing calls in turn against one existing target. Each must fail with
// EEXIST and change nothing, so the checks at the end cover them all together.
TEST(Publication, NoReplaceRefusesExistingTargetAndKeepsBoth) {
  TempFolder t;
  Env& env = default_env();
  const std::string target = t / "a.md";
  put(target, "old");

  auto w = write_file_atomic(env, target, "new", false);
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.error().code, EEXIST);

  put(t / "src", "src");
  auto d = durable_rename(env, t / "src", target, false);
  ASSERT_FALSE(d.ok());
  EXPECT_EQ(d.error().code, EEXIST);

  auto once = write_file_once(env, target, "new");
  ASSERT_FALSE(once.ok());
  EXPECT_EQ(once.error().code, EEXIST);

  auto p = publish_once(env, t / "src", target);
  ASSERT_FALSE(p.ok());
  EXPECT_EQ(p.error().code, EEXIST);

  EXPECT_EQ(contents(target), "old");
  // Both durable_rename and publish_once were refused with this source, so neither may have
  // consumed it.
  EXPECT_EQ(contents(t / "src"), "src");
  EXPECT_EQ(temp_files_in(t.path()), std::vector<std::string>{});
}

TEST(Publication, SucceedsAndSyncsWhatItMoves) {
  TempFolder t;
  FaultEnv env(default_env());
  std::vector<std::string> synced;
  // Records the path of each sync made through env, in order. Files made with put go through
  // default_env and do not show up here.
  env.set_hook(Op::Fsync, HookPoint::After, [&](const std::string& p) { synced.push_back(p); });

  ASSERT_TRUE(write_file_atomic(env, t / "a.md", "one", false).ok());
  ASSERT_TRUE(write_file_atomic(env, t / "a.md", "two", true).ok());
  EXPECT_EQ(contents(t / "a.md"), "two");
  ASSERT_EQ(synced.size(), 4u);  // temp file, folder; twice
  // The entry before this one is the temporary file, whose random name cannot be compared exactly.
  // The folder has to be synced after the rename, or the new name might not survive a power loss.
  EXPECT_EQ(synced[1], t.path());

  ASSERT_TRUE(env.mkdir(kCwd, t / "sub").ok());
  put(t / "src", "moved");
  synced.clear();
  ASSERT_TRUE(durable_rename(env, t / "src", t / "sub/dst", false).ok());
  // A move between folders changes two of them, so both are synced after the file itself:
  // destination first, then the source's folder. With the destination alone, the old name could
  // come back after a power loss.
  EXPECT_EQ(synced, (std::vector<std::string>{t / "src", t / "sub", t.path()}));
  EXPECT_EQ(contents(t / "sub/dst"), "moved");

  // The source may be a folder as well, and its contents move along with it.
  ASSERT_TRUE(durable_rename(env, t / "sub", t / "sub2", false).ok());
  EXPECT_EQ(contents(t / "sub2/dst"), "moved");

  ASSERT_TRUE(write_file_once(env, t / "once", "x").ok());
  EXPECT_EQ(contents(t / "once"), "x");
  // This shows at once that "src" and "sub" are gone and that no temporary file stayed behind.
  // names_in does not sort, so the comparison relies on the order list_dir gives.
  EXPECT_EQ(names_in(t.path()), (std::vector<std::string>{"a.md", "once", "sub2"}));
}

// A file cannot be renamed over a folder, so the call gets as far as writing its temporary file
// and fails only at the last step. That makes it a good check that the temporary file is removed.
TEST(Publication, ReplacingAFolderFailsAtTheRenameWithoutLeftovers) {
  TempFolder t;
  Env& env = default_env();
  ASSERT_TRUE(mkdirs(env, t / "dir/inner").ok());
  auto r = write_file_atomic(env, t / "dir", "text", true);
  ASSERT_FALSE(r.ok());
  // The failing step is checked rather than the error code, to prove that the earlier steps went
  // through.
  EXPECT_EQ(r.error().op, "rename");
  EXPECT_EQ(names_in(t.path()), std::vector<std::string>{"dir"});
}

TEST(Publication, TempSiblingIsHiddenAndRandom) {
  // For "a.md" the name is a dot, the original name, a dot, 16 hex digits and ".tmp".
  // temp_files_in recognises leftovers by the same leading dot and ending.
  std::regex shape(R"(\.a\.md\.[0-9a-f]{16}\.tmp)");
  std::string one = temp_sibling_name("a.md");
  EXPECT_TRUE(std::regex_match(one, shape)) << one;
  // Two calls for the same target must not agree, or two writers at work together would share one
  // temporary file.
  EXPECT_NE(one, temp_sibling_name("a.md"));
  std::string p = temp_sibling_path("/v/sub/a.md");
  // The temporary file sits in the target's own folder because a rename cannot cross file systems.
  EXPECT_EQ(p.rfind("/v/sub/.a.md.", 0), 0u) << p;
  // A bare name stays bare: no "./" is put in front.
  EXPECT_EQ(temp_sibling_path("a.md").rfind(".a.md.", 0), 0u);
}

TEST(Publication, CreateExclusiveRefusesAnyExistingName) {
  TempFolder t;
  Env& env = default_env();
  ASSERT_TRUE(create_exclusive(env, t / "f").ok());
  // A link to nothing is the hard case: a plain creating open would follow it and create
  // "nowhere". An exclusive one fails because the name itself is taken, and the last check
  // confirms that nothing was created through the link.
  ASSERT_EQ(::symlink("nowhere", (t / "dangling").c_str()), 0);
  for (const char* name : {"f", "dangling"}) {
    auto r = create_exclusive(env, t / name);
    ASSERT_FALSE(r.ok()) << name;
    EXPECT_EQ(r.error().code, EEXIST) << name;
  }
  EXPECT_FALSE(contents(t / "nowhere"));
}

// ---- crash during replacement ----------------------------------------------

struct CrashCase {
  const char* name;
  Op op;
  HookPoint when;
  const char* path_part;   // the hook fires only for paths containing this ("" : the folder itself)
  // Either "old" or "new": the content the target must hold once the child is dead.
  const char* want;
};

void PrintTo(const CrashCase& c, std::ostream* os) { *os << c.name; }

class CrashDuringReplace : public ::testing::TestWithParam<CrashCase> {};

// A child process replaces the file and kills itself at the chosen step, then the parent reads
// what is left. Killing a process does not drop writes the kernel already holds, so this checks
// the order of the steps and not what a power loss would keep.
TEST_P(CrashDuringReplace, TargetHoldsOldOrNewBytesExactly) {
  const auto& c = GetParam();
  TempFolder t;
  const std::string target = t / "vault.json";
  // The two contents differ in letter and in length (70000 and 90003 bytes), so a truncated or
  // mixed file equals neither.
  const std::string old_bytes(70000, 'o');
  const std::string new_bytes = std::string(90000, 'n') + "end";
  put(target, old_bytes);

  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // The child must never return from this block. It ends by SIGKILL or _exit, which both skip the
  // TempFolder destructor; otherwise it would delete the folder the parent is about to read.
  if (pid == 0) {
    FaultEnv env(default_env());
    std::string part = c.path_part;
    std::string folder = t.path();
    env.set_hook(c.op, c.when, [part, folder](const std::string& p) {
      // An empty part needs its own test, because find("") matches every path and the hook would
      // already fire at the temporary file's sync.
      if (part.empty() ? p == folder : p.find(part) != std::string::npos) ::raise(SIGKILL);
    });
    (void)write_file_atomic(env, target, new_bytes, true);
    ::_exit(3);  // the hook did not fire
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // A normal exit means that the hook never fired and the row tested nothing, so it counts as a
  // failure.
  ASSERT_TRUE(WIFSIGNALED(status)) << "child exited with " << WEXITSTATUS(status);
  EXPECT_EQ(WTERMSIG(status), SIGKILL);
  auto now = contents(target);
  ASSERT_TRUE(now.has_value());
  EXPECT_EQ(*now, std::string(c.want) == "old" ? old_bytes : new_bytes);
}

// The rename is the dividing line: the three points before it leave the old bytes, the two after
// it show the new ones.
INSTANTIATE_TEST_SUITE_P(
    KillPoints, CrashDuringReplace,
    ::testing::Values(CrashCase{"AfterTempWrite", Op::Write, HookPoint::After, ".tmp", "old"},
                      CrashCase{"AfterTempFsync", Op::Fsync, HookPoint::After, ".tmp", "old"},
                      CrashCase{"BeforeRename", Op::Rename, HookPoint::Before, ".tmp", "old"},
                      CrashCase{"AfterRename", Op::Rename, HookPoint::After, "vault.json", "new"},
                      CrashCase{"AfterFolderFsync", Op::Fsync, HookPoint::After, "", "new"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- safe opening -----------------------------------------------------------

TEST(OpenRegular, RefusesLinksFoldersAndFifosWithoutBlocking) {
  TempFolder t;
  Env& env = default_env();
  put(t / "file", "body");
  ASSERT_EQ(::symlink("file", (t / "link").c_str()), 0);
  ASSERT_TRUE(env.mkdir(kCwd, t / "dir").ok());
  // No process ever writes to this fifo, so a plain blocking open for reading would hang the test
  // instead of failing.
  ASSERT_EQ(::mkfifo((t / "fifo").c_str(), 0600), 0);

  struct Row {
    const char* name;
    int err;
  };
  // Each kind of file has its own code, so a caller can tell a link from a folder or a special
  // file.
  for (Row row : {Row{"link", ELOOP}, Row{"dir", EISDIR}, Row{"fifo", EINVAL}}) {
    auto r = open_regular(env, kCwd, t / row.name);
    ASSERT_FALSE(r.ok()) << row.name;
    EXPECT_EQ(r.error().code, row.err) << row.name;
    EXPECT_EQ(r.error().path, t / row.name);
  }
  // read_file has to give the same refusal, again without waiting for a writer.
  auto fifo_hash = read_file(env, t / "fifo", 100);
  ASSERT_FALSE(fifo_hash.ok());
  EXPECT_EQ(fifo_hash.error().code, EINVAL);

  OpenFlags dirf;
  dirf.directory = true;
  auto dfd = env.open(kCwd, t.path(), dirf);
  ASSERT_TRUE(dfd.ok());
  // With a folder descriptor the name is looked up relative to that folder.
  auto ok = open_regular(env, dfd->get(), "file");
  ASSERT_TRUE(ok.ok());
  // The descriptor handed out must be in ordinary blocking mode, whatever was needed to keep the
  // open itself from waiting.
  EXPECT_EQ(::fcntl(ok->get(), F_GETFL) & O_NONBLOCK, 0);
}

TEST(ReadFile, ReadsWholeFileAndRefusesLargerThanLimit) {
  TempFolder t;
  Env& env = default_env();
  std::string body(200000, 'z');
  put(t / "f", body);
  // The limit is inclusive: 200000 bytes pass with a limit of 200000 and are refused with 199999.
  auto r = read_file(env, t / "f", body.size());
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, body);
  auto big = read_file(env, t / "f", body.size() - 1);
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(big.error().code, EFBIG);
}

// Runs each test with both ways of staying below a root: false uses the kernel's openat2, true
// walks the path one name at a time. Both must give the same results and error codes.
class OpenBeneath : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    walk_ = GetParam();
    if (!walk_) {
      auto probe = default_env().open_beneath(kCwd, ".", OpenFlags{});
      // Only ENOSYS skips the test, and only for the openat2 variant. The walking variant runs on
      // any kernel.
      if (!probe.ok() && probe.error().code == ENOSYS) GTEST_SKIP() << "kernel has no openat2";
    }
    Env& env = default_env();
    ASSERT_TRUE(mkdirs(env, t_ / "root/a/b").ok());
    ASSERT_TRUE(mkdirs(env, t_ / "outside").ok());
    put(t_ / "root/a/b/file", "inside");
    put(t_ / "outside/secret", "secret");
    // Of the three links, two stay inside the root and one leads out. All of them must be refused,
    // so a check of the final location alone would not pass.
    ASSERT_EQ(::symlink("a", (t_ / "root/alink").c_str()), 0);
    ASSERT_EQ(::symlink("../outside", (t_ / "root/out").c_str()), 0);
    ASSERT_EQ(::symlink("file", (t_ / "root/a/b/flink").c_str()), 0);
    OpenFlags d;
    d.directory = true;
    auto fd = env.open(kCwd, t_ / "root", d);
    ASSERT_TRUE(fd.ok());
    root_ = std::move(fd).value();
    // Forces the fallback even where the kernel has openat2, so both variants can be tested on one
    // machine.
    if (walk_) env_.disable_open_beneath();
  }

  std::string read_all(int fd) {
    char buf[64];
    // A single read is enough, as the files used here hold only a few bytes.
    auto n = env_.read(fd, buf, sizeof buf);
    return n.ok() ? std::string(buf, *n) : std::string("<error>");
  }

  TempFolder t_;
  FaultEnv env_{default_env()};
  Fd root_;
  bool walk_ = false;
};

TEST_P(OpenBeneath, OpensPathsInsideTheRoot) {
  for (const char* p : {"a/b/file", "./a//b/./file"}) {
    int opens_before = env_.calls(Op::Open);
    auto fd = open_beneath(env_, root_.get(), p, OpenFlags{});
    ASSERT_TRUE(fd.ok()) << p << ": " << fd.error().describe();
    EXPECT_EQ(read_all(fd->get()), "inside");
    // The number of opens proves which strategy ran. Walking takes one each for "a", "b" and
    // "file", and the "." and empty parts of the second path add none; openat2 takes one in total.
    EXPECT_EQ(env_.calls(Op::Open) - opens_before, walk_ ? 3 : 1) << p;
  }
  // An empty path means the root itself.
  auto dir = open_dir_beneath(env_, root_.get(), "");
  ASSERT_TRUE(dir.ok());
  auto st = env_.fstat(dir->get());
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(st->type, FileType::Directory);

  OpenFlags create;
  create.mode = OpenMode::WriteOnly;
  create.create = true;
  // The creation flags may apply only to the last name. "a" already exists, so an exclusive create
  // applied to it would fail.
  create.exclusive = true;
  auto made = open_beneath(env_, root_.get(), "a/new.txt", create);
  ASSERT_TRUE(made.ok()) << made.error().describe();
  EXPECT_TRUE(contents(t_ / "root/a/new.txt").has_value());
}

TEST_P(OpenBeneath, RefusesEscapesAndLinks) {
  struct Row {
    const char* path;
    int err;
  };
  // Any ".." is refused with EXDEV, even in "a/../a/b/file", which would end up inside the root. A
  // link gives ELOOP at any position, and an ordinary missing name keeps its ENOENT.
  const Row rows[] = {
      {"../outside/secret", EXDEV}, {"a/../../outside/secret", EXDEV}, {"a/../a/b/file", EXDEV},
      {"..", EXDEV},
      {"/etc/passwd", EXDEV},       {"alink/b/file", ELOOP},             {"out/secret", ELOOP},
      {"a/b/flink", ELOOP},         {"alink", ELOOP},                    {"a/missing/file", ENOENT},
  };
  for (const Row& row : rows) {
    auto fd = open_beneath(env_, root_.get(), row.path, OpenFlags{});
    ASSERT_FALSE(fd.ok()) << row.path;
    EXPECT_EQ(fd.error().code, row.err) << row.path << ": " << fd.error().describe();
  }
  // Asking for a folder must not make a link to a folder acceptable.
  auto d = open_dir_beneath(env_, root_.get(), "alink");
  ASSERT_FALSE(d.ok());
  EXPECT_EQ(d.error().code, ELOOP);
}

TEST_P(OpenBeneath, OpenFaultsReachBothStrategies) {
  // A fault on Op::Open also hits the openat2 call, so one injection serves both variants.
  env_.inject(Op::Open, EACCES);
  auto fd = open_beneath(env_, root_.get(), "a/b/file", OpenFlags{});
  ASSERT_FALSE(fd.ok());
  EXPECT_EQ(fd.error().code, EACCES);
}

INSTANTIATE_TEST_SUITE_P(Strategies, OpenBeneath, ::testing::Values(false, true),
                         [](const auto& info) { return std::string(info.param ? "Walk" : "Openat2"); });

// ---- folders -------------------------------------------------------------------

TEST(Mkdirs, CreatesMissingAncestorsAndRefusesAFileInTheWay) {
  TempFolder t;
  FaultEnv env(default_env());
  ASSERT_TRUE(mkdirs(env, t / "a/b/c").ok());
  EXPECT_EQ(env.calls(Op::Mkdir), 3);
  ASSERT_TRUE(mkdirs(env, t / "a/b/c").ok());
  // The count stays at 3 because folders that already exist are not created again.
  EXPECT_EQ(env.calls(Op::Mkdir), 3);
  put(t / "a/file", "x");
  for (const char* p : {"a/file", "a/file/deeper"}) {
    auto r = mkdirs(env, t / p);
    ASSERT_FALSE(r.ok()) << p;
    // A file in the way gives EEXIST both as the last name and in the middle of the path.
    EXPECT_EQ(r.error().code, EEXIST) << p;
  }
  env.inject(Op::Mkdir, ENOSPC);
  auto r = mkdirs(env, t / "x/y");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code, ENOSPC);
  // The fault hits the first missing folder, and nothing is left behind.
  EXPECT_FALSE(default_env().stat(kCwd, t / "x").ok());
}

TEST(RemoveTree, RemovesEverythingAndNeverFollowsLinks) {
  TempFolder t;
  Env& env = default_env();
  ASSERT_TRUE(mkdirs(env, t / "tree/a/b").ok());
  ASSERT_TRUE(mkdirs(env, t / "keep").ok());
  put(t / "keep/precious", "p");
  put(t / "tree/a/b/f", "f");
  put(t / "tree/top", "t");
  // The link inside the tree points to a folder outside it. Removal must delete the link and leave
  // the folder's contents alone.
  ASSERT_EQ(::symlink((t / "keep").c_str(), (t / "tree/a/tokeep").c_str()), 0);
  ASSERT_TRUE(remove_tree(env, t / "tree").ok());
  EXPECT_EQ(names_in(t.path()), std::vector<std::string>{"keep"});
  EXPECT_EQ(contents(t / "keep/precious"), "p");
  auto gone = remove_tree(env, t / "tree");
  ASSERT_FALSE(gone.ok());
  // Removing a tree that is not there is reported as an error, not taken as success.
  EXPECT_EQ(gone.error().code, ENOENT);
}

TEST(Paths, LexicalSplit) {
  struct Row {
    const char* in;
    const char* parent;
    const char* name;
  };
  // A name without a folder has "." as its parent and a name at the top has "/". Doubled and
  // trailing slashes are dropped, so "/a//b/" splits into "/a" and "b".
  for (Row r : {Row{"a/b/c", "a/b", "c"}, Row{"c", ".", "c"}, Row{"/c", "/", "c"}, Row{"/a//b/", "/a", "b"}}) {
    EXPECT_EQ(parent_path(r.in), r.parent) << r.in;
    EXPECT_EQ(file_name(r.in), r.name) << r.in;
  }
  // The separator is added only if the folder does not already end with one.
  EXPECT_EQ(join_path("/a/", "b"), "/a/b");
  EXPECT_EQ(join_path("/a", "b"), "/a/b");
}

}  // namespace
}  // namespace sv::platform
