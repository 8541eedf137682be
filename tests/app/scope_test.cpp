#include <gtest/gtest.h>
#include <unistd.h>

#include "app/capability.hpp"
#include "app/scope.hpp"
#include "platform/fixture.hpp"

namespace sv::shell {
namespace {

using platform::testing_support::TempFolder;

TEST(GlobMatch, FollowsTheLeadingDotRule) {
  struct Case {
    const char* pattern;
    const char* path;
    bool match;
  };
  const Case cases[] = {
      {"/home/u/**", "/home/u/notes/a.md", true},
      {"/home/u/**", "/home/u", true},
      {"/home/u/**", "/home/u/.ssh/id_rsa", false},
      {"/home/u/**", "/home/u/notes/.git/config", false},
      {"/home/u/*", "/home/u/a.md", true},
      {"/home/u/*", "/home/u/notes/a.md", false},
      {"/home/u/*", "/home/u/.bashrc", false},
      {"/home/u/.*", "/home/u/.bashrc", true},
      {"/**/.sarvoketra/**", "/v/.sarvoketra/vault.json", true},
      {"/**/.sarvoketra/**", "/v/.other/.sarvoketra/x", false},
      {"/**/.sarvoketra/**", "/v/.sarvoketra/.hidden", false},
      {"/v/*.md", "/v/note.md", true},
      {"/v/*.md", "/v/note.txt", false},
      {"/v/n?te.md", "/v/note.md", true},
      {"/v/\\*", "/v/*", true},
      {"/v/\\*", "/v/a", false},
      {"/**", "/", true},
      {"/**", "/etc/passwd", true},
      {"/home/u/**", "/home/uu/a", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(glob_match(c.pattern, c.path), c.match) << c.pattern << " vs " << c.path;
  }
}

TEST(NormalizeAbsolute, RefusesRelativeAndClimbingPaths) {
  EXPECT_EQ(normalize_absolute("/a/./b//c/../d"), "/a/b/d");
  EXPECT_EQ(normalize_absolute("/"), "/");
  EXPECT_EQ(normalize_absolute("a/b"), "");
  EXPECT_EQ(normalize_absolute("/.."), "");
}

TEST(FsScope, AllowsAVaultRecursivelyButNotItsSiblings) {
  TempFolder tmp;
  const std::string vault = tmp / "vault";
  ASSERT_TRUE(platform::mkdirs(platform::default_env(), vault + "/notes"));
  FsScope scope(platform::default_env());
  scope.allow_directory(vault, true);
  EXPECT_TRUE(scope.allows(vault));
  EXPECT_TRUE(scope.allows(vault + "/notes/new.md"));
  EXPECT_TRUE(scope.allows(vault + "/.sarvoketra/vault.json"));
  EXPECT_TRUE(scope.allows(vault + "/deep/.sarvoketra_sys/x"));
  EXPECT_FALSE(scope.allows(vault + "/.git/config"));
  EXPECT_FALSE(scope.allows(tmp / "vault2/a.md"));
  EXPECT_FALSE(scope.allows(vault + "/../secret"));
  EXPECT_FALSE(scope.allows("relative/path"));
}

TEST(FsScope, RefusesLinksThatLeadOutside) {
  TempFolder tmp;
  auto& env = platform::default_env();
  const std::string vault = tmp / "vault";
  const std::string outside = tmp / "outside";
  ASSERT_TRUE(platform::mkdirs(env, vault + "/inner"));
  ASSERT_TRUE(platform::mkdirs(env, outside));
  platform::testing_support::put(outside + "/secret.txt", "s");
  ASSERT_EQ(::symlink(outside.c_str(), (vault + "/escape").c_str()), 0);
  ASSERT_EQ(::symlink((outside + "/secret.txt").c_str(), (vault + "/secret-link").c_str()), 0);
  ASSERT_EQ(::symlink((vault + "/inner").c_str(), (vault + "/inside-link").c_str()), 0);
  FsScope scope(env);
  scope.allow_directory(vault, true);
  EXPECT_FALSE(scope.allows(vault + "/escape/secret.txt"));
  EXPECT_FALSE(scope.allows(vault + "/escape/not-yet-created.md"));
  EXPECT_FALSE(scope.allows(vault + "/secret-link"));
  EXPECT_TRUE(scope.allows(vault + "/inside-link/new.md"));
}

TEST(FsScope, DenyPatternsWin) {
  TempFolder tmp;
  FsScope scope(platform::default_env());
  scope.allow_directory(tmp.path(), true);
  scope.deny(glob_escape(tmp.path()) + "/private/**");
  EXPECT_TRUE(scope.allows(tmp / "a.md"));
  EXPECT_FALSE(scope.allows(tmp / "private/a.md"));
}

TEST(FsScope, PicksOfOneFileAllowOnlyThatFile) {
  TempFolder tmp;
  FsScope scope(platform::default_env());
  scope.allow_file(tmp / "picked*.md");
  EXPECT_TRUE(scope.allows(tmp / "picked*.md"));
  EXPECT_FALSE(scope.allows(tmp / "picked-other.md"));
}

TEST(Capability, GrantsPluginCommandsByWindowLabel) {
  struct Case {
    const char* label;
    const char* command;
    bool allowed;
  };
  const Case cases[] = {
      {"main", "plugin:fs|read_text_file", true},
      {"editor-1", "plugin:store|get", true},
      {"prism-deck", "plugin:fs|watch", true},
      {"audio-x", "plugin:process|restart", true},
      {"main", "plugin:process|exit", false},
      {"main", "plugin:window|set_size", false},
      {"main", "plugin:shell|execute", false},
      {"other", "plugin:fs|read_text_file", false},
      {"mainx", "plugin:fs|read_text_file", false},
      {"main", "fs|read_text_file", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(plugin_command_allowed(c.label, c.command), c.allowed) << c.label << " " << c.command;
  }
}

TEST(Capability, PolicyKeepsScriptsToTheApplication) {
  std::string_view csp = content_security_policy();
  EXPECT_NE(csp.find("script-src 'self';"), std::string_view::npos);
  EXPECT_EQ(csp.find("script-src 'self' 'unsafe"), std::string_view::npos);
}

}  // namespace
}  // namespace sv::shell
