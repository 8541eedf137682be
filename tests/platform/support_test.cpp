// Poisonable mutexes, log lines and the application folders.
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <thread>

#include "fixture.hpp"
#include "platform/dirs.hpp"
#include "platform/log.hpp"
#include "platform/mutex.hpp"

namespace sv::platform {
namespace {

using testing_support::contents;
using testing_support::TempFolder;

// Each guard has its own block, because it must release the mutex before the next lock.
TEST(PoisonableMutex, ThrowWhileHoldingPoisonsUntilCleared) {
  PoisonableMutex mu;
  {
    auto g = mu.lock();
    EXPECT_FALSE(g.was_poisoned());
  }
  EXPECT_FALSE(mu.is_poisoned());

  try {
    auto g = mu.lock();
    // The guard is destroyed by the unwinding, and that is how it learns that the work was cut
    // short.
    throw std::runtime_error("half-done");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(mu.is_poisoned());
  {
    // A poisoned mutex can still be locked. The guard merely tells the new holder that the data
    // may be half changed.
    auto g = mu.lock();
    EXPECT_TRUE(g.was_poisoned());
  }
  {
    auto g = mu.lock();
    EXPECT_TRUE(g.was_poisoned());  // still poisoned: nobody took over
    // Clearing happens while the lock is held, and the normal release that follows must not poison
    // it again.
    mu.clear_poison();
  }
  auto g = mu.lock();
  EXPECT_FALSE(g.was_poisoned());
}

// A lock taken and released inside a destructor that runs during unwinding did
// not see the exception start while it was held: no poison.
struct LocksInDestructor {
  PoisonableMutex& mu;
  // An exception is already in flight when this lock is taken, and the number in flight is the
  // same at release. Testing merely for an exception in flight would poison the mutex here.
  ~LocksInDestructor() {
    auto g = mu.lock();
  }
};

TEST(PoisonableMutex, GuardMadeDuringUnwindingReleasesCleanly) {
  PoisonableMutex mu;
  try {
    LocksInDestructor l{mu};
    throw std::runtime_error("unwind");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(mu.is_poisoned());
}

TEST(PoisonableMutex, MovedGuardPoisonsOnce) {
  PoisonableMutex mu;
  try {
    std::optional<PoisonableMutex::Guard> held;
    // The guard returned by lock() is moved into the optional, and the emptied temporary dies at
    // the end of this line. It must not unlock then; only the moved guard releases, during
    // unwinding.
    held.emplace(mu.lock());
    throw std::runtime_error("x");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(mu.is_poisoned());
}

TEST(PoisonableSharedMutex, OnlyWritersPoisonAndReadersSeeIt) {
  PoisonableSharedMutex mu;
  try {
    auto r = mu.lock_shared();
    // A reader changes nothing, so its exception leaves no half-done data and no poison.
    throw std::runtime_error("reader");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(mu.is_poisoned());
  {
    auto a = mu.lock_shared();
    auto b = mu.lock_shared();  // readers share
    EXPECT_FALSE(a.was_poisoned());
  }
  try {
    auto w = mu.lock();
    throw std::runtime_error("writer");
  } catch (const std::runtime_error&) {
  }
  // Each temporary guard is released at the end of its statement, so the next lock does not block.
  EXPECT_TRUE(mu.lock_shared().was_poisoned());
  EXPECT_TRUE(mu.lock().was_poisoned());
  mu.clear_poison();
  EXPECT_FALSE(mu.lock().was_poisoned());
}

TEST(Log, LineGoesToSinkAndToStandardErrorInOneWrite) {
  std::vector<std::string> lines;
  set_log_sink([&](std::string_view l) { lines.emplace_back(l); });
  log_line("CrystalIndex", "corrupted db discarded, rebuilding (free): x");
  // The sink refers to the local vector, so it is removed before the test goes on.
  set_log_sink({});
  EXPECT_EQ(lines, std::vector<std::string>{"[CrystalIndex] corrupted db discarded, rebuilding (free): x"});

  TempFolder t;
  auto fd = create_exclusive(default_env(), t / "err");
  ASSERT_TRUE(fd.ok());
  // Keeps the real standard error so that it can be put back once the threads are done.
  int saved = ::dup(STDERR_FILENO);
  ASSERT_GE(saved, 0);
  ASSERT_GE(::dup2(fd->get(), STDERR_FILENO), 0);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([] {
      // Four threads write 50 identical lines each, so their order does not matter, but a line
      // split by another would break the comparison below.
      for (int j = 0; j < 50; ++j) log_line("Tag", std::string(100, 'm'));
    });
  }
  for (auto& th : threads) th.join();
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  std::string want;
  // The sink gets the line without a line break, while standard error gets one after each line.
  for (int i = 0; i < 200; ++i) want += "[Tag] " + std::string(100, 'm') + "\n";
  EXPECT_EQ(contents(t / "err"), want);
}

// Environment variables belong to the whole process, so each test starts with these four unset and
// restores them afterwards.
class EnvVars : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* n : {"XDG_DATA_HOME", "XDG_CACHE_HOME", "HOME", "SV_RESOURCE_DIR"}) {
      const char* v = std::getenv(n);
      // The value is copied before the variable is removed, and nullopt keeps "was not set" apart
      // from "was empty".
      saved_.emplace_back(n, v ? std::optional<std::string>(v) : std::nullopt);
      ::unsetenv(n);
    }
  }
  void TearDown() override {
    for (auto& [n, v] : saved_) {
      if (v) ::setenv(n.c_str(), v->c_str(), 1);
      else ::unsetenv(n.c_str());
    }
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(EnvVars, AppFoldersFollowXdgThenHome) {
  EXPECT_EQ(app_identifier(), "io.sarvoketra.app");
  // With neither variable nor HOME set there is no folder to fall back on, so both calls fail with
  // a message.
  EXPECT_FALSE(app_data_dir().ok());
  EXPECT_FALSE(local_data_dir().ok());
  EXPECT_FALSE(app_data_dir().error().empty());

  ::setenv("HOME", "/home/u", 1);
  EXPECT_EQ(*app_data_dir(), "/home/u/.local/share/io.sarvoketra.app");
  EXPECT_EQ(*local_data_dir(), "/home/u/.cache");

  ::setenv("XDG_DATA_HOME", "relative/data", 1);
  ::setenv("XDG_CACHE_HOME", "", 1);
  // A relative or empty XDG value is ignored and the HOME default applies. Only the data folder
  // gets the application's name appended.
  EXPECT_EQ(*app_data_dir(), "/home/u/.local/share/io.sarvoketra.app");
  EXPECT_EQ(*local_data_dir(), "/home/u/.cache");

  ::setenv("XDG_DATA_HOME", "/xdg/data", 1);
  ::setenv("XDG_CACHE_HOME", "/xdg/cache", 1);
  EXPECT_EQ(*app_data_dir(), "/xdg/data/io.sarvoketra.app");
  EXPECT_EQ(*local_data_dir(), "/xdg/cache");

  ::setenv("HOME", "not-absolute", 1);
  ::unsetenv("XDG_DATA_HOME");
  // HOME must be absolute too, and after it there is no further fallback.
  EXPECT_FALSE(app_data_dir().ok());
}

TEST_F(EnvVars, ResourceDirIsOverrideOrExecutableFolder) {
  auto exe = resource_dir();
  ASSERT_TRUE(exe.ok()) << exe.error();
  ASSERT_FALSE(exe->empty());
  EXPECT_EQ(exe->front(), '/');
  auto self = default_env().realpath("/proc/self/exe");
  ASSERT_TRUE(self.ok());
  // The expected folder comes from the resolved path of the running program, so the test works
  // wherever it was built.
  EXPECT_EQ(*exe, parent_path(*self));
  ::setenv("SV_RESOURCE_DIR", "/opt/sv/resources", 1);
  // The override takes effect although resource_dir was called before it was set, so the earlier
  // answer is not kept.
  EXPECT_EQ(*resource_dir(), "/opt/sv/resources");
}

}  // namespace
}  // namespace sv::platform
