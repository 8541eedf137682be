// Runs twice under CTest: once with a test Secret Service (gnome-keyring in its
// own D-Bus session, SV_TEST_SECRET_SERVICE=1) and once with no bus at all.
#include <gtest/gtest.h>

#include <cstdlib>

#include "app/credentials.hpp"
#include "platform/fixture.hpp"

namespace sv::app {
namespace {

const std::string kKey = "sk-test-3f9a2c71e5b84d06a1c2";

bool secret_service_expected() { return std::getenv("SV_TEST_SECRET_SERVICE") != nullptr; }

// True when any file below `dir` holds `needle`.
bool found_below(const std::string& dir, const std::string& needle) {
  auto& env = platform::default_env();
  platform::OpenFlags df;
  df.directory = true;
  auto fd = env.open(platform::kCwd, dir, df);
  if (!fd) return false;
  auto list = env.list_dir(fd->get());
  if (!list) return false;
  for (const auto& e : *list) {
    std::string p = platform::join_path(dir, e.name);
    if (e.type == platform::FileType::Directory && found_below(p, needle)) return true;
    if (e.type == platform::FileType::Regular) {
      auto bytes = platform::read_file(env, p, 64 << 20);
      if (bytes && bytes->find(needle) != std::string::npos) return true;
    }
  }
  return false;
}

TEST(Credentials, StoresLoadsAndDeletesThroughTheSecretService) {
  if (!secret_service_expected()) GTEST_SKIP() << "no test Secret Service in this run";
  ASSERT_TRUE(store_api_key(kKey));
  auto loaded = load_api_key();
  ASSERT_TRUE(loaded) << loaded.error();
  ASSERT_TRUE(loaded->has_value());
  EXPECT_EQ(**loaded, kKey);
  ASSERT_TRUE(delete_api_key());
  auto gone = load_api_key();
  ASSERT_TRUE(gone);
  EXPECT_FALSE(gone->has_value());
}

TEST(Credentials, WithoutASecretServiceTheKeyIsStoredNowhere) {
  if (secret_service_expected()) GTEST_SKIP() << "a Secret Service is running in this run";
  const char* home = std::getenv("HOME");
  ASSERT_NE(home, nullptr);
  auto stored = store_api_key(kKey);
  ASSERT_FALSE(stored);
  EXPECT_EQ(stored.error().rfind("credential store unavailable: ", 0), 0u);
  EXPECT_FALSE(load_api_key());
  EXPECT_FALSE(found_below(home, kKey));
  EXPECT_FALSE(found_below(::testing::TempDir(), kKey));
}

}  // namespace
}  // namespace sv::app
