// The POSIX Env and the FaultEnv seam over real files.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sys/wait.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <thread>

#include "fixture.hpp"
#include "platform/fault_env.hpp"

namespace sv::platform {
namespace {

using testing_support::contents;
using testing_support::names_in;
using testing_support::put;
using testing_support::TempFolder;

OpenFlags read_only() { return OpenFlags{}; }

// Needed wherever a folder's descriptor is handed to list_dir.
OpenFlags dir_only() {
  OpenFlags f;
  f.directory = true;
  return f;
}

// The numbers are Linux errno values. With an empty path, describe() leaves out the path and the
// space before it, giving "write: ..." directly.
TEST(SysError, MessageAndDescribeCarryTheOsText) {
  SysError e{EEXIST, "rename", "/v/a.md"};
  EXPECT_EQ(e.message(), "File exists (os error 17)");
  EXPECT_EQ(e.describe(), "rename /v/a.md: File exists (os error 17)");
  EXPECT_EQ((SysError{ENOSPC, "write", ""}).describe(), "write: No space left on device (os error 28)");
}

TEST(PosixEnv, StatDescribesLinksUnlessFollowing) {
  TempFolder t;
  Env& env = default_env();
  put(t / "f", "12345");
  // The link's target is relative and resolves against the link's own folder, so the test does not
  // depend on the working directory.
  ASSERT_EQ(::symlink("f", (t / "l").c_str()), 0);

  auto own = env.stat(kCwd, t / "l", false);
  ASSERT_TRUE(own.ok());
  EXPECT_EQ(own->type, FileType::Symlink);
  auto target = env.stat(kCwd, t / "l", true);
  ASSERT_TRUE(target.ok());
  EXPECT_EQ(target->type, FileType::Regular);
  EXPECT_EQ(target->size, 5u);

  auto fd = env.open(kCwd, t / "f", read_only());
  ASSERT_TRUE(fd.ok());
  auto fs = env.fstat(fd->get());
  ASSERT_TRUE(fs.ok());
  // A direct stat call serves as the reference for the fields that Env converts.
  struct stat raw;
  ASSERT_EQ(::stat((t / "f").c_str(), &raw), 0);
  EXPECT_EQ(fs->dev, static_cast<uint64_t>(raw.st_dev));
  EXPECT_EQ(fs->ino, static_cast<uint64_t>(raw.st_ino));
  // Seconds are widened to 64 bits before the multiplication; 2 s and 5 ns become 2000000005.
  EXPECT_EQ(fs->mtime_ns, static_cast<int64_t>(raw.st_mtim.tv_sec) * 1000000000 + raw.st_mtim.tv_nsec);

  auto missing = env.stat(kCwd, t / "nope", false);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().code, ENOENT);
  // The error names the path that was asked for, which describe() needs for its text.
  EXPECT_EQ(missing.error().path, t / "nope");
}

TEST(PosixEnv, OpenRefusesFinalLinkAndClosesOnExec) {
  TempFolder t;
  Env& env = default_env();
  put(t / "f", "x");
  ASSERT_EQ(::symlink("f", (t / "l").c_str()), 0);
  auto l = env.open(kCwd, t / "l", read_only());
  ASSERT_FALSE(l.ok());
  // ELOOP is what the kernel gives when the last component is a symlink and following it is not
  // allowed.
  EXPECT_EQ(l.error().code, ELOOP);
  auto f = env.open(kCwd, t / "f", read_only());
  ASSERT_TRUE(f.ok());
  // Without this flag a child process started by exec would inherit the descriptor.
  EXPECT_TRUE(::fcntl(f->get(), F_GETFD) & FD_CLOEXEC);
}

// Byte order puts "C" (0x43) before "a" (0x61), and the two-byte UTF-8 name, which starts with
// 0xc3, after all the ASCII ones. A locale-aware sort would fail here.
TEST(PosixEnv, ListDirIsSortedByBytesWithUnfollowedTypes) {
  TempFolder t;
  Env& env = default_env();
  put(t / "b", "");
  put(t / "a", "");
  put(t / "C", "");
  put(t / "\xc3\xa9", "");
  ASSERT_TRUE(env.mkdir(kCwd, t / "d").ok());
  // Points at a folder, yet must be listed as Symlink: the type describes the entry itself.
  ASSERT_EQ(::symlink("d", (t / "l").c_str()), 0);
  auto fd = env.open(kCwd, t.path(), dir_only());
  ASSERT_TRUE(fd.ok());
  auto list = env.list_dir(fd->get());
  ASSERT_TRUE(list.ok());
  std::vector<std::pair<std::string, FileType>> got;
  for (auto& e : *list) got.emplace_back(e.name, e.type);
  std::vector<std::pair<std::string, FileType>> want = {
      {"C", FileType::Regular}, {"a", FileType::Regular},   {"b", FileType::Regular},
      {"d", FileType::Directory}, {"l", FileType::Symlink}, {"\xc3\xa9", FileType::Regular}};
  EXPECT_EQ(got, want);
  // Listing twice through the same descriptor sees the same entries.
  auto again = env.list_dir(fd->get());
  ASSERT_TRUE(again.ok());
  // Reading a directory moves the offset of its open file, so a listing that did not start over
  // would come back empty here.
  EXPECT_EQ(again->size(), want.size());
}

TEST(PosixEnv, RenameNoReplaceRefusesExistingTarget) {
  TempFolder t;
  Env& env = default_env();
  put(t / "a", "A");
  put(t / "b", "B");
  // Both names exist, so the refusal must leave both contents as they were; the Replace call
  // afterwards shows that only the mode made the difference.
  auto r = env.rename(kCwd, t / "a", kCwd, t / "b", RenameMode::NoReplace);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code, EEXIST);
  EXPECT_EQ(contents(t / "a"), "A");
  EXPECT_EQ(contents(t / "b"), "B");
  ASSERT_TRUE(env.rename(kCwd, t / "a", kCwd, t / "b", RenameMode::Replace).ok());
  EXPECT_EQ(contents(t / "b"), "A");
  // contents() yields a false value for a file that is gone, so this checks that the source name
  // disappeared.
  EXPECT_FALSE(contents(t / "a"));
}

// A hard link fails with EEXIST when the target name is taken, which gives the no-replace promise
// without a special rename call. The old name goes away after the link is made.
TEST(PosixEnv, RenameByLinkMovesRegularFilesWithoutReplacing) {
  TempFolder t;
  put(t / "a", "A");
  put(t / "b", "B");
  auto r = rename_by_link(kCwd, t / "a", kCwd, t / "b");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code, EEXIST);
  EXPECT_EQ(contents(t / "a"), "A");
  EXPECT_EQ(contents(t / "b"), "B");
  ASSERT_TRUE(rename_by_link(kCwd, t / "a", kCwd, t / "c").ok());
  EXPECT_EQ(contents(t / "c"), "A");
  EXPECT_FALSE(contents(t / "a"));
  ASSERT_TRUE(default_env().mkdir(kCwd, t / "d").ok());
  // Folders cannot be hard-linked, so this route refuses them, with EINVAL as the agreed code.
  auto dir = rename_by_link(kCwd, t / "d", kCwd, t / "e");
  ASSERT_FALSE(dir.ok());
  EXPECT_EQ(dir.error().code, EINVAL);
}

TEST(PosixEnv, LockIsPerOpenFileNotPerProcess) {
  // flock conflicts between two descriptors of one process; fcntl record locks would not.
  TempFolder t;
  Env& env = default_env();
  put(t / "lock", "");
  // Two separate opens, hence two lock owners. A duplicated descriptor would share the first one's
  // lock and show no conflict.
  auto a = env.open(kCwd, t / "lock", read_only());
  auto b = env.open(kCwd, t / "lock", read_only());
  ASSERT_TRUE(a.ok() && b.ok());
  ASSERT_TRUE(env.lock(a->get(), LockKind::Exclusive, true).ok());
  // With true as the last argument the call returns EWOULDBLOCK at once; waiting here would hang,
  // since this same thread holds the other lock.
  auto busy = env.lock(b->get(), LockKind::Shared, true);
  ASSERT_FALSE(busy.ok());
  EXPECT_EQ(busy.error().code, EWOULDBLOCK);
  ASSERT_TRUE(env.unlock(a->get()).ok());
  EXPECT_TRUE(env.lock(b->get(), LockKind::Shared, true).ok());
  // Both descriptors now hold the lock, as shared locks exclude only exclusive ones.
  EXPECT_TRUE(env.lock(a->get(), LockKind::Shared, true).ok());
}

TEST(PosixEnv, ReadWriteRoundTrip) {
  TempFolder t;
  Env& env = default_env();
  OpenFlags w;
  w.mode = OpenMode::ReadWrite;
  w.create = true;
  auto fd = env.open(kCwd, t / "f", w);
  ASSERT_TRUE(fd.ok());
  // Large enough that write_all has a real amount to deliver; the file is then cut to 10 bytes.
  std::string big(300000, 'q');
  ASSERT_TRUE(env.write_all(fd->get(), big.data(), big.size()).ok());
  ASSERT_TRUE(env.ftruncate(fd->get(), 10).ok());
  char buf[16] = {};
  // Asks for 16 bytes at offset 5 of a 10-byte file and gets the 5 that remain: a short read at
  // the end is not an error.
  auto n = env.pread(fd->get(), buf, sizeof buf, 5);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 5u);
  auto real = env.realpath(t / "f");
  ASSERT_TRUE(real.ok());
  EXPECT_EQ(real->front(), '/');
  ASSERT_TRUE(env.fchmod(fd->get(), 0600).ok());
  // st_mode also carries the file type, so the mask keeps just the permission bits.
  EXPECT_EQ(env.fstat(fd->get())->mode & 0777, 0600u);
}

// fchmod has no Op of its own here: a Write fault hits it. The injection covers one call, so the
// second fchmod goes through.
TEST(FaultEnv, ModeChangesCountAsWrites) {
  TempFolder t;
  FaultEnv env(default_env());
  OpenFlags w;
  w.mode = OpenMode::ReadWrite;
  w.create = true;
  auto fd = env.open(kCwd, t / "f", w);
  ASSERT_TRUE(fd.ok());
  env.inject(Op::Write, EIO);
  auto r = env.fchmod(fd->get(), 0600);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code, EIO);
  EXPECT_TRUE(env.fchmod(fd->get(), 0600).ok());
}

// Each primitive fails with the injected errno, counts the call, and works again
// once the injected failures are used up.
struct PrimitiveCase {
  // name labels the generated test, op selects the call to make, and err is the errno to inject
  // and expect back.
  const char* name;
  Op op;
  int err;
};

// gtest finds this by argument-dependent lookup and prints the name instead of the struct's raw
// bytes.
void PrintTo(const PrimitiveCase& c, std::ostream* os) { *os << c.name; }

class FaultPrimitive : public ::testing::TestWithParam<PrimitiveCase> {};

// Makes one call of the kind op names, through the given env, and reduces its result to success or
// error. The caller must have created "f" and opened fd on it for reading and writing. serial is
// advanced on each call so that repeated calls do not collide.
SysResult<void> call_primitive(Env& env, Op op, const TempFolder& t, int fd, int& serial) {
  // A new name each time (n0, n1, ...): link, mkdir and the no-replace rename would otherwise fail
  // with EEXIST on the second round, without a fault being injected.
  std::string fresh = t / ("n" + std::to_string(serial++));
  switch (op) {
    case Op::Open: {
      auto r = env.open(kCwd, t / "f", read_only());
      if (!r) return fail(std::move(r).error());
      return {};
    }
    case Op::Write: return env.write_all(fd, "abc", 3);
    case Op::Fsync: return env.fsync(fd);
    case Op::Rename: {
      // put() is not given env, so preparing the source file neither uses up an injected failure
      // nor adds to the call counts.
      put(fresh, "r");
      return env.rename(kCwd, fresh, kCwd, fresh + ".moved", RenameMode::NoReplace);
    }
    case Op::Link: return env.link(kCwd, t / "f", kCwd, fresh);
    case Op::Mkdir: return env.mkdir(kCwd, fresh);
    case Op::Unlink: {
      put(fresh, "u");
      return env.unlink(kCwd, fresh);
    }
    case Op::Stat: {
      auto r = env.stat(kCwd, t / "f");
      if (!r) return fail(std::move(r).error());
      return {};
    }
    case Op::Read: {
      char c;
      auto r = env.pread(fd, &c, 1, 0);
      if (!r) return fail(std::move(r).error());
      return {};
    }
    case Op::Lock: return env.lock(fd, LockKind::Shared, true);
    case Op::Watch: {
      auto r = env.watch_open();
      if (!r) return fail(std::move(r).error());
      return {};
    }
    // An op without a case fails even when nothing is injected, so adding it to the parameter list
    // alone makes the test fail at its first expected success.
    default: return fail(SysError{ENOTSUP, "test", {}});
  }
}

TEST_P(FaultPrimitive, FailsOnceWithInjectedErrno) {
  const auto& c = GetParam();
  TempFolder t;
  put(t / "f", "data");
  FaultEnv env(default_env());
  OpenFlags rw;
  rw.mode = OpenMode::ReadWrite;
  auto fd = env.open(kCwd, t / "f", rw);
  ASSERT_TRUE(fd.ok());
  int serial = 0;
  // Opening fd has already counted as one Open, so the check below works with the difference: for
  // "open" the count goes from 1 to 4.
  int before = env.calls(c.op);

  // One call is let through, the next one fails, and the third works again, because a single
  // failure is the default.
  env.inject(c.op, c.err, /*skip=*/1);
  EXPECT_TRUE(call_primitive(env, c.op, t, fd->get(), serial).ok());
  auto r = call_primitive(env, c.op, t, fd->get(), serial);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code, c.err);
  EXPECT_TRUE(call_primitive(env, c.op, t, fd->get(), serial).ok());
  // The failed call counts too, so three calls add three.
  EXPECT_EQ(env.calls(c.op), before + 3);

  // With times at -1 the failures do not run out; only clear() ends them.
  env.inject(c.op, c.err, 0, /*times=*/-1);
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(call_primitive(env, c.op, t, fd->get(), serial).ok());
  env.clear();
  EXPECT_TRUE(call_primitive(env, c.op, t, fd->get(), serial).ok());
}

// The last argument turns each name into the test's suffix, such as "/open". gtest wants these
// unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Primitives, FaultPrimitive,
    ::testing::Values(PrimitiveCase{"open", Op::Open, EACCES}, PrimitiveCase{"write", Op::Write, ENOSPC},
                      PrimitiveCase{"fsync", Op::Fsync, EIO}, PrimitiveCase{"rename", Op::Rename, EIO},
                      PrimitiveCase{"link", Op::Link, EEXIST}, PrimitiveCase{"mkdir", Op::Mkdir, EACCES},
                      PrimitiveCase{"unlink", Op::Unlink, EIO}, PrimitiveCase{"stat", Op::Stat, EACCES},
                      PrimitiveCase{"read", Op::Read, EIO}, PrimitiveCase{"lock", Op::Lock, EWOULDBLOCK},
                      PrimitiveCase{"watch", Op::Watch, EMFILE}),
    [](const auto& info) { return std::string(info.param.name); });

// A watched folder reports each change of its entries by name, and its own
// removal; nothing is pending when nothing changed; FaultEnv passes it through.
TEST(FolderWatch, ReportsEntryChangesAndTheFolderGoing) {
  TempFolder t;
  ::mkdir((t / "w").c_str(), 0755);
  ::mkdir((t / "elsewhere").c_str(), 0755);
  // Created before the watch is added, so its creation must not show up among the events.
  put(t / "w/old", "o");
  FaultEnv env(default_env());
  auto queue = env.watch_open();
  ASSERT_TRUE(queue.ok());
  OpenFlags dir;
  dir.directory = true;
  auto folder = env.open(kCwd, t / "w", dir);
  ASSERT_TRUE(folder.ok());
  auto wd = env.watch_add(queue->get(), folder->get());
  ASSERT_TRUE(wd.ok());
  // Watching the same folder twice on one queue gives the same watch number, not a second watch
  // that would report each change twice.
  auto again = env.watch_add(queue->get(), folder->get());
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, *wd);
  // Reading an idle queue returns an empty list at once instead of waiting for a change.
  auto none = env.watch_read(queue->get());
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());

  ::close(::open((t / "w/new").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644));
  // The other folder is not watched, so each of the two moves gives one event: out under the old
  // name, then in under the new one.
  ASSERT_EQ(::rename((t / "w/old").c_str(), (t / "elsewhere/old").c_str()), 0);
  ASSERT_EQ(::rename((t / "elsewhere/old").c_str(), (t / "w/back").c_str()), 0);
  ASSERT_EQ(::unlink((t / "w/new").c_str()), 0);
  auto events = env.watch_read(queue->get());
  ASSERT_TRUE(events.ok());
  std::vector<std::pair<uint32_t, std::string>> seen;
  for (const auto& e : *events) {
    EXPECT_EQ(e.watch, *wd);
    seen.emplace_back(e.kinds, e.name);
  }
  // The order of the changes is kept, and opening or closing the new file adds no event of its
  // own.
  const std::vector<std::pair<uint32_t, std::string>> expect = {
      {WatchEvent::kAdded, "new"}, {WatchEvent::kMovedOut, "old"}, {WatchEvent::kMovedIn, "back"},
      {WatchEvent::kRemoved, "new"}};
  EXPECT_EQ(seen, expect);

  ASSERT_EQ(::unlink((t / "w/back").c_str()), 0);
  folder->reset();  // the folder goes once nothing holds it open
  ASSERT_EQ(::rmdir((t / "w").c_str()), 0);
  events = env.watch_read(queue->get());
  ASSERT_TRUE(events.ok());
  // The kinds are merged because only their presence matters here, not how many events carry them
  // or in which order; the removal of "back" is among them too.
  uint32_t all = 0;
  for (const auto& e : *events) all |= e.kinds;
  EXPECT_TRUE(all & WatchEvent::kFolderGone);
  EXPECT_TRUE(all & WatchEvent::kUnwatched);

  // The fault is limited to the folder "elsewhere", which watch_add receives only as a descriptor.
  env.inject_path(Op::Watch, ENOSPC, "elsewhere");
  auto other = env.open(kCwd, t / "elsewhere", dir);
  ASSERT_TRUE(other.ok());
  auto refused = env.watch_add(queue->get(), other->get());
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().code, ENOSPC);
  // One watch_open, three watch_add and three watch_read calls, the refused one included.
  EXPECT_EQ(env.calls(Op::Watch), 7);
}

TEST(FaultEnv, PathFilterMatchesDescriptorCallsByTheirOpenedPath) {
  TempFolder t;
  FaultEnv env(default_env());
  // Set before the files are opened and without a limit on failures, so the success for "other" is
  // due to the path filter and not to a used-up rule.
  env.inject_path(Op::Fsync, EIO, "victim", 0, -1);
  OpenFlags w;
  w.mode = OpenMode::WriteOnly;
  w.create = true;
  auto victim = env.open(kCwd, t / "victim", w);
  auto other = env.open(kCwd, t / "other", w);
  ASSERT_TRUE(victim.ok() && other.ok());
  EXPECT_TRUE(env.fsync(other->get()).ok());
  auto r = env.fsync(victim->get());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code, EIO);
  // fsync receives just a descriptor, yet the error must name the path it was opened by.
  EXPECT_EQ(r.error().path, t / "victim");
}

TEST(FaultEnv, HooksSeeTheCallAndOnlyAfterSuccess) {
  TempFolder t;
  FaultEnv env(default_env());
  std::vector<std::string> before, after;
  env.set_hook(Op::Mkdir, HookPoint::Before, [&](const std::string& p) { before.push_back(p); });
  env.set_hook(Op::Mkdir, HookPoint::After, [&](const std::string& p) { after.push_back(p); });
  // Lets the first mkdir through and fails the second.
  env.inject(Op::Mkdir, ENOSPC, 1);
  ASSERT_TRUE(env.mkdir(kCwd, t / "a").ok());
  ASSERT_FALSE(env.mkdir(kCwd, t / "b").ok());
  // The Before hook runs even for the call that is about to fail; the After hook sees only the one
  // that succeeded.
  EXPECT_EQ(before, (std::vector<std::string>{t / "a", t / "b"}));
  EXPECT_EQ(after, (std::vector<std::string>{t / "a"}));
  // The injected failure stands in for the real call, so no folder "b" appears on disk.
  EXPECT_EQ(names_in(t.path()), (std::vector<std::string>{"a"}));
}

// Eight threads make 200 calls each, 1600 in all, against a rule good for 100 failures. A lost
// update to the call count or to the remaining failures would show as a wrong total.
TEST(FaultEnv, CountsAndRulesHoldUnderConcurrentCallers) {
  TempFolder t;
  put(t / "f", "x");
  FaultEnv env(default_env());
  env.inject(Op::Stat, EIO, 0, 100);
  constexpr int kThreads = 8, kEach = 200;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      for (int j = 0; j < kEach; ++j) {
        if (!env.stat(kCwd, t / "f").ok()) failures.fetch_add(1);
      }
    });
  }
  // All threads must be done before the totals are read and before env and failures go out of
  // scope.
  for (auto& th : threads) th.join();
  EXPECT_EQ(env.calls(Op::Stat), kThreads * kEach);
  EXPECT_EQ(failures.load(), 100);
}

TEST(FaultEnv, PointHooksSeeEveryStepBoundaryAndKillAtEndsTheProcessThere) {
  FaultEnv outer(default_env());
  FaultEnv inner_seen(default_env());
  std::vector<std::string> seen;
  outer.set_point_hook([&](std::string_view p) { seen.emplace_back(p); });
  outer.fault_point("staged_created");
  outer.fault_point("renamed");
  default_env().fault_point("renamed");  // the operating system ignores points
  EXPECT_EQ(seen, (std::vector<std::string>{"staged_created", "renamed"}));
  // clear() drops the point hook as well, so the next point leaves the list at two entries.
  outer.clear();
  outer.fault_point("renamed");
  EXPECT_EQ(seen.size(), 2u);

  // A FaultEnv over a FaultEnv passes points down.
  std::vector<std::string> below;
  inner_seen.set_point_hook([&](std::string_view p) { below.emplace_back(p); });
  // The cast selects the constructor that wraps an Env; passing the FaultEnv as its own type would
  // ask for a copy instead.
  FaultEnv wrapped(static_cast<Env&>(inner_seen));
  wrapped.fault_point("mid_write");
  EXPECT_EQ(below, (std::vector<std::string>{"mid_write"}));

  // The kill is tried in a child process, because SIGKILL cannot be caught and would end the test
  // run itself.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    FaultEnv crash(default_env());
    crash.kill_at("renamed");
    // A point with another name must pass, so the child dies at the next line and not here.
    crash.fault_point("staged_synced");
    crash.fault_point("renamed");
    ::_exit(3);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // If kill_at had no effect, the child would leave through _exit(3) and count as exited, not
  // signaled. _exit also keeps it from running the parent's exit handlers.
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGKILL);
}

}  // namespace
}  // namespace sv::platform
