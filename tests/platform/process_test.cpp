// The platform's thread, restart and file-watch services over real files.
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "fixture.hpp"
#include "platform/process.hpp"
#include "platform/watcher.hpp"

namespace sv::platform {
namespace {

using testing_support::put;
using testing_support::TempFolder;

TEST(Process, WorkRunsOnAThreadWithTheAskedStack) {
  size_t stack = 0;
  bool other_thread = false;
  const pthread_t caller = ::pthread_self();
  auto r = run_on_thread_with_stack(8u << 20, [&] {
    pthread_attr_t attr;
    ASSERT_EQ(::pthread_getattr_np(::pthread_self(), &attr), 0);
    ASSERT_EQ(::pthread_attr_getstacksize(&attr, &stack), 0);
    ::pthread_attr_destroy(&attr);
    other_thread = !::pthread_equal(caller, ::pthread_self());
  });
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_TRUE(other_thread);
  EXPECT_GE(stack, size_t{8} << 20);
}

TEST(Process, RestartStartsTheSameProgramAfresh) {
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The fresh start is this test binary, asked to list no test: it exits 0.
    (void)restart_self({"test_platform", "--gtest_list_tests", "--gtest_filter=None.None"});
    ::_exit(7);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// Batches of one watcher, waited for with a generous limit.
struct Batches {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<WatchBatch> got;
  Watcher::Callback sink() {
    return [this](const WatchBatch& b) {
      std::lock_guard<std::mutex> lk(mu);
      got.push_back(b);
      cv.notify_all();
    };
  }
  // True once some batch holds `path`.
  bool wait_for(const std::string& path) {
    std::unique_lock<std::mutex> lk(mu);
    return cv.wait_for(lk, std::chrono::seconds(10), [&] {
      for (const auto& b : got) {
        for (const auto& p : b.paths) {
          if (p == path) return true;
        }
      }
      return false;
    });
  }
};

TEST(Watcher, ChangesBelowTheWatchedFolderArriveDebouncedAndNewFoldersAreWatched) {
  TempFolder t;
  ASSERT_TRUE(mkdirs(default_env(), t / "sub").ok());
  Batches b;
  auto w = Watcher::start(default_env(), {t.path()}, true, std::chrono::milliseconds(30), b.sink());
  ASSERT_TRUE(w.ok()) << w.error();
  put(t / "sub/a.md", "x");
  EXPECT_TRUE(b.wait_for(t / "sub/a.md"));
  ASSERT_TRUE(default_env().mkdir(kCwd, t / "new").ok());
  EXPECT_TRUE(b.wait_for(t / "new"));
  // The folder made after the start is watched too.
  put(t / "new/b.md", "y");
  EXPECT_TRUE(b.wait_for(t / "new/b.md"));
  std::lock_guard<std::mutex> lk(b.mu);
  for (const auto& batch : b.got) {
    EXPECT_FALSE(batch.rescan);
    std::vector<std::string> once = batch.paths;
    std::sort(once.begin(), once.end());
    EXPECT_EQ(std::adjacent_find(once.begin(), once.end()), once.end()) << "a path twice in one batch";
  }
}

TEST(Watcher, EveryFolderOfANestedTreeIsWatchedWhetherOrNotItHasSubfolders) {
  TempFolder t;
  // Folders with and without subfolders, at several depths, beside files.
  for (const char* d : {"leaf", "a/b/c", "a/b2", "wide/x", "wide/y"}) ASSERT_TRUE(mkdirs(default_env(), t / d).ok());
  put(t / "leaf/n.md", "1");
  put(t / "a/b/m.md", "2");
  Batches b;
  auto w = Watcher::start(default_env(), {t.path()}, true, std::chrono::milliseconds(30), b.sink());
  ASSERT_TRUE(w.ok()) << w.error();
  for (const char* f : {"leaf/n2.md", "a/b/c/deep.md", "a/b2/side.md", "wide/y/last.md", "a/b/m.md"}) {
    put(t / f, "x");
    EXPECT_TRUE(b.wait_for(t / f)) << f;
  }
  // A subfolder made in a folder that had none is watched from then on.
  ASSERT_TRUE(default_env().mkdir(kCwd, t / "leaf/sub").ok());
  EXPECT_TRUE(b.wait_for(t / "leaf/sub"));
  put(t / "leaf/sub/z.md", "z");
  EXPECT_TRUE(b.wait_for(t / "leaf/sub/z.md"));
}

TEST(Watcher, AMissingPathIsRefusedAtTheStart) {
  TempFolder t;
  Batches b;
  auto w = Watcher::start(default_env(), {t / "none"}, false, std::chrono::milliseconds(30), b.sink());
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.error().rfind("watch " + (t / "none") + ": ", 0), 0u) << w.error();
}

}  // namespace
}  // namespace sv::platform
