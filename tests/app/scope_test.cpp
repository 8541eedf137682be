#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>

#include "app/capability.hpp"
#include "app/scope.hpp"
#include "platform/fixture.hpp"

namespace sv::app {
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

TEST(UriList, KeepsOnlyLocalFileUris) {
  struct Case {
    const char* uri;
    const char* path;  // empty: skipped
  };
  const Case cases[] = {
      {"file:///home/u/a.md", "/home/u/a.md"},
      {"file://localhost/home/u/a.md", "/home/u/a.md"},
      {"FILE://LocalHost/x", "/x"},
      {"file:///home/u/My%20Notes/%C3%A9t%C3%A9%25.md", "/home/u/My Notes/\xC3\xA9t\xC3\xA9%.md"},
      {"file:///home/u/./notes//../a.md", "/home/u/a.md"},
      {"file:///home/u/", "/home/u"},
      {"https://example.com/a.md", ""},
      {"sftp://host/home/u/a.md", ""},
      {"file://server/share/a.md", ""},
      {"file:/home/u/a.md", ""},
      {"file://", ""},
      {"file:///a%2Fb", ""},
      {"file:///a%2fb", ""},
      {"file:///a%00b", ""},
      {"file:///a%zzb", ""},
      {"file:///a%2", ""},
      {"file:///a?x=1", ""},
      {"file:///a#top", ""},
      {"file:///..", ""},
      {"# file:///commented", ""},
  };
  for (const auto& c : cases) {
    auto got = local_paths_of_uri_list(c.uri);
    if (*c.path) {
      EXPECT_EQ(got, std::vector<std::string>{c.path}) << c.uri;
    } else {
      EXPECT_TRUE(got.empty()) << c.uri << " gave " << (got.empty() ? "" : got[0]);
    }
  }
  // Lines end in CRLF (or a bare LF); GTK may hand over a trailing NUL.
  const char raw[] = "# from the file manager\r\nfile:///a\r\n\r\nhttps://x/y\r\n  file:///b  \nfile:///c\r\n\0";
  const std::string list(raw, sizeof raw - 1);
  EXPECT_EQ(local_paths_of_uri_list(list), (std::vector<std::string>{"/a", "/b", "/c"}));
}

// "file://" + the path with every byte outside [A-Za-z0-9/._-] escaped, as a file manager sends it.
std::string file_uri(const std::string& path) {
  std::string out = "file://";
  for (unsigned char c : path) {
    if (std::isalnum(c) || c == '/' || c == '.' || c == '_' || c == '-') {
      out += char(c);
    } else {
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", c);
      out += buf;
    }
  }
  return out;
}

// The two ways a user chooses a path in this run; both must grant the same.
struct ChooseWay {
  const char* name;
  void (*choose)(FsScope&, const std::string& path, bool directory);
};
const ChooseWay kChooseWays[] = {
    {"picked", [](FsScope& s, const std::string& p, bool dir) { s.allow_chosen(p, dir); }},
    {"dropped", [](FsScope& s, const std::string& p, bool) { s.allow_dropped(file_uri(p) + "\r\n"); }},
};

TEST(FsScope, DroppedPathsJoinLikePickedOnes) {
  TempFolder tmp;
  auto& env = platform::default_env();
  const std::string named = tmp / "My Notes/\xC3\xA9t\xC3\xA9 #1.md";
  const std::string folder = tmp / "inbox";
  ASSERT_TRUE(platform::mkdirs(env, tmp / "My Notes"));
  ASSERT_TRUE(platform::mkdirs(env, folder + "/sub"));
  platform::testing_support::put(named, "n");
  platform::testing_support::put(tmp / "My Notes/sibling.md", "s");
  for (const auto& way : kChooseWays) {
    SCOPED_TRACE(way.name);
    FsScope scope(env);
    way.choose(scope, named, false);
    way.choose(scope, folder, true);
    EXPECT_TRUE(scope.allows(named));
    EXPECT_FALSE(scope.allows(tmp / "My Notes/sibling.md"));
    EXPECT_FALSE(scope.allows(tmp / "My Notes"));
    EXPECT_TRUE(scope.allows(folder));
    EXPECT_TRUE(scope.allows(folder + "/sub/new.md"));
    EXPECT_TRUE(scope.allows(folder + "/.sarvoketra/vault.json"));
    EXPECT_FALSE(scope.allows(folder + "/.git/config"));
    EXPECT_FALSE(scope.allows(tmp / "inbox2/a.md"));
  }
}

TEST(FsScope, DropsOfOtherUrisOrMissingPathsAllowNothing) {
  TempFolder tmp;
  platform::testing_support::put(tmp / "a.md", "a");
  FsScope scope(platform::default_env());
  const std::string list = "https://example.com" + tmp.path() + "/a.md\r\n" + "file://elsewhere" + tmp.path() +
                           "/a.md\r\n" + file_uri(tmp / "gone.md") + "\r\n" + file_uri(tmp.path()) + "%2Fa.md\r\n";
  EXPECT_TRUE(scope.allow_dropped(list).empty());
  EXPECT_FALSE(scope.allows(tmp / "a.md"));
  EXPECT_FALSE(scope.allows(tmp / "gone.md"));
  EXPECT_EQ(scope.allow_dropped(list + file_uri(tmp / "a.md")), std::vector<std::string>{tmp / "a.md"});
  EXPECT_TRUE(scope.allows(tmp / "a.md"));
}

TEST(FsScope, ADropThroughALinkAnswersWhereItReallyLies) {
  TempFolder tmp;
  auto& env = platform::default_env();
  ASSERT_TRUE(platform::mkdirs(env, tmp / "Vault/Private"));
  platform::testing_support::put(tmp / "Vault/Private/secret.md", "s");
  ASSERT_EQ(::symlink((tmp / "Vault").c_str(), (tmp / "VaultLink").c_str()), 0);
  ASSERT_EQ(::symlink((tmp / "Vault/Private/secret.md").c_str(), (tmp / "note-link.md").c_str()), 0);
  FsScope scope(env);
  EXPECT_EQ(scope.allow_dropped(file_uri(tmp / "VaultLink/Private/secret.md") + "\r\n" + file_uri(tmp / "note-link.md")),
            (std::vector<std::string>{tmp / "Vault/Private/secret.md", tmp / "Vault/Private/secret.md"}));
}

TEST(FsScope, ChosenLinksGrantWhereTheyLeadAndNoFurther) {
  TempFolder tmp;
  auto& env = platform::default_env();
  const std::string outside = tmp / "outside";
  const std::string desk = tmp / "desk";
  ASSERT_TRUE(platform::mkdirs(env, outside + "/dir"));
  ASSERT_TRUE(platform::mkdirs(env, desk + "/inbox"));
  platform::testing_support::put(outside + "/secret.txt", "s");
  platform::testing_support::put(outside + "/other.txt", "o");
  ASSERT_EQ(::symlink((outside + "/secret.txt").c_str(), (desk + "/file-link").c_str()), 0);
  ASSERT_EQ(::symlink((outside + "/dir").c_str(), (desk + "/dir-link").c_str()), 0);
  ASSERT_EQ(::symlink(outside.c_str(), (desk + "/inbox/escape").c_str()), 0);
  for (const auto& way : kChooseWays) {
    SCOPED_TRACE(way.name);
    FsScope scope(env);
    way.choose(scope, desk + "/file-link", false);
    way.choose(scope, desk + "/dir-link", true);
    way.choose(scope, desk + "/inbox", true);
    // The chosen link and the file it leads to, by either name; nothing beside it.
    EXPECT_TRUE(scope.allows(desk + "/file-link"));
    EXPECT_TRUE(scope.allows(outside + "/secret.txt"));
    EXPECT_FALSE(scope.allows(outside + "/other.txt"));
    EXPECT_TRUE(scope.allows(desk + "/dir-link/new.md"));
    EXPECT_TRUE(scope.allows(outside + "/dir/new.md"));
    // A link inside a chosen folder that leads outside it stays refused.
    EXPECT_FALSE(scope.allows(desk + "/inbox/escape/other.txt"));
    EXPECT_FALSE(scope.allows(desk + "/inbox/escape"));
  }
  // A chosen link pointed elsewhere afterwards reaches nothing new.
  FsScope scope(env);
  scope.allow_dropped(file_uri(desk + "/file-link"));
  ASSERT_EQ(::unlink((desk + "/file-link").c_str()), 0);
  ASSERT_EQ(::symlink((outside + "/other.txt").c_str(), (desk + "/file-link").c_str()), 0);
  EXPECT_FALSE(scope.allows(desk + "/file-link"));
  EXPECT_FALSE(scope.allows(outside + "/other.txt"));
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
  // The framed services' origins join the frames and nothing else.
  std::string with = content_security_policy(std::vector<std::string>{"https://gamma.app", "https://www.youtube-nocookie.com"});
  EXPECT_NE(with.find("frame-src artifact: https://gamma.app https://www.youtube-nocookie.com;"), std::string::npos);
  EXPECT_EQ(with.size(), csp.size() + std::string(" https://gamma.app https://www.youtube-nocookie.com").size());
  EXPECT_EQ(content_security_policy(std::vector<std::string>{}), csp);
}

}  // namespace
}  // namespace sv::app
