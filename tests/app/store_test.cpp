/*
 * Checks a JSON document kept in one file: handles on one path share it, bytes that are not a JSON
 * object are moved aside instead of lost, and a save cut off by SIGKILL leaves a whole document
 * behind. Some tests go through StoreRegistry::open, others build a StoreDoc and call reload
 * themselves to control when the file is read. Edits go through set and then save before the path
 * is looked at. The kill tests save in a forked child, and the parent waits for its end before it
 * reads the file.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "app/store.hpp"
#include "platform/fault_env.hpp"
#include "platform/fixture.hpp"

namespace sv::app {
namespace {

using platform::testing_support::TempFolder;

TEST(Store, TwoHandlesOnOnePathShareOneDocument) {
  TempFolder tmp;
  const std::string path = tmp / "sarvoketra-config.json";
  StoreRegistry reg(platform::default_env());
  auto a = reg.open(path);
  auto b = reg.open(path);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->get(), b->get());
  (*a)->set("sarvoketra.theme", json::Value::string("dark"));
  ASSERT_TRUE((*b)->get("sarvoketra.theme"));
  EXPECT_EQ((*b)->get("sarvoketra.theme")->as_string(), "dark");
  ASSERT_TRUE((*b)->save());

  StoreRegistry fresh(platform::default_env());
  auto c = fresh.open(path);
  ASSERT_TRUE(c);
  ASSERT_TRUE((*c)->get("sarvoketra.theme"));
  EXPECT_EQ((*c)->get("sarvoketra.theme")->as_string(), "dark");
  EXPECT_EQ((*c)->length(), 1u);
}

// A store file that cannot be read as one is kept aside under a timestamped name,
// the document starts empty, and a save then writes a fresh file beside the copy.
TEST(Store, KeepsAnUnreadableFileAsideAndStartsEmpty) {
  struct Case {
    const char* name;
    std::string bytes;
  };
  // The explicit length 3 keeps the binary case whole: built from the pointer alone, the string
  // would end at its first byte, a zero, and be empty.
  for (const Case& c : {Case{"not an object", "[1,2]"}, Case{"truncated", "{\"theme\": \"li"}, Case{"binary", std::string("\0\xff{", 3)}}) {
    TempFolder tmp;
    const std::string path = tmp / "sarvoketra-config.json";
    platform::testing_support::put(path, c.bytes);
    StoreRegistry reg(platform::default_env());
    auto doc = reg.open(path);
    ASSERT_TRUE(doc) << c.name;
    EXPECT_EQ((*doc)->length(), 0u) << c.name;
    auto aside = (*doc)->set_aside();
    ASSERT_TRUE(aside) << c.name;
    EXPECT_EQ(aside->rfind(path + ".corrupt-", 0), 0u) << *aside;
    EXPECT_EQ(platform::testing_support::contents(*aside), c.bytes) << c.name;
    EXPECT_FALSE(platform::testing_support::contents(path)) << c.name;
    (*doc)->set("theme", json::Value::string("light"));
    ASSERT_TRUE((*doc)->save());
    EXPECT_EQ(platform::testing_support::contents(path), std::string(R"({"theme":"light"})"));
    EXPECT_EQ(platform::testing_support::contents(*aside), c.bytes) << "the kept copy is never touched again";
  }
}

TEST(Store, TwoBadFilesInOneSecondKeepBothCopies) {
  TempFolder tmp;
  const std::string path = tmp / "s.json";
  StoreDoc doc(platform::default_env(), path);
  platform::testing_support::put(path, "first");
  ASSERT_TRUE(doc.reload());
  auto first = doc.set_aside();
  // The first reload moved its file away, so put creates the path anew. The second copy must not
  // take the first one's name, or it would replace that copy.
  platform::testing_support::put(path, "second");
  ASSERT_TRUE(doc.reload());
  auto second = doc.set_aside();
  ASSERT_TRUE(first && second);
  EXPECT_NE(*first, *second);
  EXPECT_EQ(platform::testing_support::contents(*first), std::string("first"));
  EXPECT_EQ(platform::testing_support::contents(*second), std::string("second"));
}

TEST(Store, AFileThatCannotBeMovedStaysAndTheStoreIsRefused) {
  TempFolder tmp;
  const std::string dir = tmp / "locked";
  ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
  const std::string path = dir + "/s.json";
  platform::testing_support::put(path, "[1]");
  // A rename needs write permission on the folder, not on the file, so mode 0555 blocks the move
  // while s.json can still be read.
  ASSERT_EQ(::chmod(dir.c_str(), 0555), 0);
  if (::access(dir.c_str(), W_OK) == 0) {
    ::chmod(dir.c_str(), 0755);
    GTEST_SKIP() << "running with rights that ignore folder permissions";
  }
  StoreRegistry reg(platform::default_env());
  auto r = reg.open(path);
  ::chmod(dir.c_str(), 0755);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("not an object"), std::string::npos) << r.error();
  EXPECT_EQ(platform::testing_support::contents(path), std::string("[1]"));
}

TEST(Store, KillDuringSaveLeavesTheOldOrTheNewFile) {
  TempFolder tmp;
  const std::string path = tmp / "sarvoketra-config.json";
  const std::string big_a(200000, 'a'), big_b(200000, 'b');
  {
    StoreDoc doc(platform::default_env(), path);
    doc.set("k", json::Value::string(big_a));
    ASSERT_TRUE(doc.save());
  }
  for (int round = 0; round < 8; ++round) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      StoreDoc doc(platform::default_env(), path);
      for (int i = 0;; ++i) {
        doc.set("k", json::Value::string(i % 2 ? big_a : big_b));
        (void)doc.save();
      }
    }
    // The wait grows from 2000 to 2000 + 7 * 1500 = 12500 microseconds, so the kills land at
    // different points of the child's endless save loop.
    usleep(static_cast<useconds_t>(2000 + round * 1500));
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    StoreDoc after(platform::default_env(), path);
    ASSERT_TRUE(after.reload()) << "round " << round;
    auto v = after.get("k");
    // A successful reload is not enough here, since it also succeeds on bad bytes by setting them
    // aside and starting empty. Finding k is what shows that the file was whole.
    ASSERT_TRUE(v);
    EXPECT_TRUE(v->as_string() == big_a || v->as_string() == big_b);
  }
}


// The process is killed at every step of a save in turn (each call of each file
// operation, before and after it): the file is then the old document or the new
// one, whole, and the store opens again.
TEST(Store, KilledAtEveryStepOfASaveLeavesTheOldOrTheNewDocument) {
  TempFolder tmp;
  const std::string path = tmp / "sarvoketra-config.json";
  const std::string old_text = R"({"theme":"dark"})";
  int kills = 0;
  for (platform::Op op : {platform::Op::Open, platform::Op::Write, platform::Op::Fsync, platform::Op::Rename}) {
    for (platform::HookPoint when : {platform::HookPoint::Before, platform::HookPoint::After}) {
      // The step number rises until the child gets through its save alive. If a save makes two
      // Write calls, steps 1 and 2 kill it, and step 3 is never reached, so the child exits with 0
      // and the loop breaks.
      for (int step = 1;; ++step) {
        platform::testing_support::put(path, old_text);
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
          platform::FaultEnv env(platform::default_env());
          StoreDoc doc(env, path);
          // Loading comes before the hook is set, so its own file calls are not counted as steps
          // of the save.
          if (!doc.reload()) _exit(3);
          int seen = 0;
          env.set_hook(op, when, [&](const std::string&) {
            if (++seen == step) kill(getpid(), SIGKILL);
          });
          doc.set("theme", json::Value::string("light"));
          doc.set("editorFontSize", json::Value::integer(21));
          // _exit ends the child without destroying its copies of the parent's objects, tmp among
          // them.
          _exit(doc.save() ? 0 : 4);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        auto text = platform::testing_support::contents(path);
        ASSERT_TRUE(text);
        EXPECT_TRUE(*text == old_text || *text == R"({"editorFontSize":21,"theme":"light"})") << *text;
        StoreDoc after(platform::default_env(), path);
        ASSERT_TRUE(after.reload());
        EXPECT_FALSE(after.set_aside()) << "a save cut short never leaves a file that must be set aside";
        if (!WIFSIGNALED(status)) {
          EXPECT_EQ(WEXITSTATUS(status), 0);
          break;
        }
        ++kills;
      }
    }
  }
  // Guards against hooks that never fire, where every loop would break at step 1 and the test
  // would prove nothing. One call of each operation already gives 4 * 2 = 8 kills.
  EXPECT_GT(kills, 4);
}

}  // namespace
}  // namespace sv::app
