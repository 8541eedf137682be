#include <gtest/gtest.h>

#include "app/updater.hpp"

namespace sv::app {
namespace {

TEST(Updater, OrdersVersions) {
  struct Case {
    const char* a;
    const char* b;
    std::optional<int> want;
  } cases[] = {
      {"1.2.0", "1.0.1", 1},   {"1.0.1", "1.0.1", 0},       {"v1.0.0", "1.0.1", -1},
      {"1.10.0", "1.9.9", 1},  {"1.0.1-beta.1", "1.0.1", -1}, {"1.0.1", "1.0.1-rc.1", 1},
      {"1.0.1+build.7", "1.0.1", 0}, {"1.0", "1.0.0", std::nullopt}, {"1.0.x", "1.0.0", std::nullopt},
      {"", "1.0.0", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(compare_versions(c.a, c.b), c.want) << c.a << " vs " << c.b;
}

TEST(Updater, ReadsTheFeedForOneTargetOverHttpsOnly) {
  const char* feed = R"({"version":"1.2.0","notes":"n","pub_date":"d","platforms":{
    "linux-x86_64":{"signature":"c2ln","url":"https://h/a"},
    "linux-aarch64":{"signature":"c2ln","url":"http://h/b"}}})";
  auto m = parse_update_manifest(feed, "linux-x86_64");
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(m->version, "1.2.0");
  EXPECT_EQ(m->url, "https://h/a");
  struct Case {
    const char* json;
    const char* target;
    const char* error;
  } refused[] = {
      {feed, "linux-aarch64", "non-https"},
      {feed, "windows-x86_64", "no release for windows-x86_64"},
      {R"({"version":"soon","platforms":{}})", "linux-x86_64", "bad version"},
      {R"({"version":"1.2.0","platforms":{"linux-x86_64":{"url":"https://h/a"}}})", "linux-x86_64", "no signature"},
      {"[1]", "linux-x86_64", "not a JSON object"},
  };
  for (const auto& c : refused) {
    auto r = parse_update_manifest(c.json, c.target);
    ASSERT_FALSE(r) << c.json;
    EXPECT_NE(r.error().find(c.error), std::string::npos) << r.error();
  }
}

TEST(Updater, RefusesMalformedKeysAndSignatures) {
  EXPECT_FALSE(parse_minisign_public_key(""));
  EXPECT_FALSE(parse_minisign_public_key("RWQ="));
  for (const char* sig : {"", "not base64 !!", "untrusted comment: x\nAAAA\ntrusted comment: y\nAAAA\n"}) {
    auto r = parse_minisign_signature(sig);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find("signature"), std::string::npos) << r.error();
  }
}

}  // namespace
}  // namespace sv::app
