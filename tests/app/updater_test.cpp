/*
 * Checks the decisions an update passes through before it is installed: which version is newer,
 * what the feed offers for a target, whether keys, signatures and the signed comment are well
 * formed, and whether the bytes are a program for this machine. The functions under test are
 * called directly on literals, with no download. Refusals are matched by a part of their error
 * text, so a case cannot pass by failing for another reason.
 */
#include <gtest/gtest.h>

#include <fstream>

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
  // One feed serves both outcomes: the x86_64 entry has an https address and is accepted, the
  // aarch64 entry has an http one and is refused.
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
  // The last text has the four lines of a signature file, but each AAAA decodes to only three
  // bytes, too few for a signature.
  for (const char* sig : {"", "not base64 !!", "untrusted comment: x\nAAAA\ntrusted comment: y\nAAAA\n"}) {
    auto r = parse_minisign_signature(sig);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find("signature"), std::string::npos) << r.error();
  }
}

TEST(Updater, ReadsTheReleaseNamedByTheTrustedComment) {
  auto c = parse_release_claim("timestamp:1700000000\tfile:sarvoketra-1.2.0 version:1.2.0 target:linux-x86_64");
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c->version, "1.2.0");
  EXPECT_EQ(c->target, "linux-x86_64");
  EXPECT_EQ(c->file, "sarvoketra-1.2.0");
  // minisign's default comment names no version or target; a field named twice is ambiguous.
  for (const char* bad : {"timestamp:1700000000\tfile:sarvoketra-1.2.0\thashed",
                          "file:a version:1.2.0 version:9.9.9 target:linux-x86_64", ""}) {
    auto r = parse_release_claim(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_NE(r.error().find("invalid update"), std::string::npos);
  }
}

TEST(Updater, KnowsAProgramOfThisMachine) {
  std::string elf(64, '\0');
  // The literal is split because E is a hex digit: written in one piece, the escape would run on
  // into the letters.
  elf.replace(0, 7, "\x7f" "ELF\x02\x01\x01");
  auto with = [&](uint8_t type, uint16_t machine) {
    std::string b = elf;
    b[16] = char(type);
    b[18] = char(machine & 0xff);
    b[19] = char(machine >> 8);
    return b;
  };
  EXPECT_TRUE(is_program_for(with(3, 62), "x86_64"));
  EXPECT_TRUE(is_program_for(with(2, 62), "x86_64"));
  EXPECT_TRUE(is_program_for(with(3, 183), "aarch64"));
  EXPECT_FALSE(is_program_for(with(3, 183), "x86_64"));
  EXPECT_FALSE(is_program_for(with(1, 62), "x86_64"));  // a relocatable object
  std::string bits32 = with(3, 62);
  bits32[4] = 1;
  EXPECT_FALSE(is_program_for(bits32, "x86_64"));
  EXPECT_FALSE(is_program_for("#!/bin/sh\necho hello\n" + std::string(64, ' '), "x86_64"));
  // Twenty bytes still hold the type and machine fields set above, so this refusal is about the
  // cut header and not about their values.
  EXPECT_FALSE(is_program_for(with(3, 62).substr(0, 20), "x86_64"));
  // The feed is asked for, and a release checked against, the machine this build runs on.
  std::ifstream self("/proc/self/exe", std::ios::binary);
  std::string head(64, '\0');
  self.read(head.data(), 64);
  EXPECT_TRUE(is_program_for(head, updater_config("/tmp").arch)) << updater_config("/tmp").arch;
}

}  // namespace
}  // namespace sv::app
