#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "app/store.hpp"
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

TEST(Store, RefusesAFileThatIsNotAnObject) {
  TempFolder tmp;
  platform::testing_support::put(tmp / "s.json", "[1,2]");
  StoreRegistry reg(platform::default_env());
  auto r = reg.open(tmp / "s.json");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("not an object"), std::string::npos);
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
    usleep(static_cast<useconds_t>(2000 + round * 1500));
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    StoreDoc after(platform::default_env(), path);
    ASSERT_TRUE(after.reload()) << "round " << round;
    auto v = after.get("k");
    ASSERT_TRUE(v);
    EXPECT_TRUE(v->as_string() == big_a || v->as_string() == big_b);
  }
}

}  // namespace
}  // namespace sv::app
