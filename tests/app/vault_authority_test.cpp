/*
 * Checks how a folder becomes a Vault and what the app may reach afterwards. authorize_vault_root
 * resolves the path, asks the policy if one is given, tries the folder with a probe file and then
 * grants the app scope for it. VaultRootPolicy decides from the folders chosen through its FsScope
 * and from a remembered list in a file, so a second policy on the same file plays the part of a
 * later run. make_vault_in_location makes or opens one named folder in a picked location. Refusals
 * are checked twice: by their error text and by the scope they must not leave behind.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>

#include "app/vault_authority.hpp"
#include "platform/fs.hpp"
#include "platform/fault_env.hpp"
#include "platform/fixture.hpp"

namespace sv::app {
namespace {

using platform::testing_support::TempFolder;

// Looks for a name that starts with the probe prefix, since the rest of the name is not fixed. A
// folder that cannot be opened or listed also gives false.
bool has_probe_left(const std::string& dir) {
  auto& env = platform::default_env();
  platform::OpenFlags df;
  df.directory = true;
  auto fd = env.open(platform::kCwd, dir, df);
  if (!fd) return false;
  auto list = env.list_dir(fd->get());
  if (!list) return false;
  for (const auto& e : *list) {
    if (e.name.rfind(".sarvoketra-authority-probe-", 0) == 0) return true;
  }
  return false;
}

TEST(VaultAuthority, AuthorizesTheResolvedFolderAndLeavesNoProbe) {
  TempFolder tmp;
  const std::string vault = tmp / "vault";
  ASSERT_TRUE(platform::mkdirs(platform::default_env(), vault));
  ASSERT_EQ(::symlink(vault.c_str(), (tmp / "link").c_str()), 0);
  dispatch::App a;
  auto r = authorize_vault_root(a, platform::default_env(), tmp / "link");
  ASSERT_TRUE(r) << r.error();
  // The call was given the link, but the result and the scope must use the resolved path. It is
  // computed here because the temporary folder may itself lie behind a link.
  auto real = platform::default_env().realpath(vault);
  EXPECT_EQ(*r, *real);
  EXPECT_TRUE(a.scope_allows(*real + "/notes/a.md"));
  EXPECT_FALSE(has_probe_left(vault));
}

TEST(VaultAuthority, RefusesWhatIsNotAFolder) {
  TempFolder tmp;
  platform::testing_support::put(tmp / "file.md", "x");
  dispatch::App a;
  struct Case {
    std::string path;
    std::string error_prefix;
  };
  const Case cases[] = {
      {tmp / "file.md", "WINDOWS_VAULT_AUTHORITY_INVALID_ROOT: selected Vault is not a directory"},
      {tmp / "missing", "WINDOWS_VAULT_AUTHORITY_INVALID_ROOT: No such file or directory"},
      {"/", "WINDOWS_VAULT_AUTHORITY_INVALID_ROOT: the file-system root cannot be a Vault"},
  };
  for (const auto& c : cases) {
    auto r = authorize_vault_root(a, platform::default_env(), c.path);
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(r.error().rfind(c.error_prefix, 0), 0u) << r.error();
  }
  // One app served all the cases, so a grant left by any of them would show here. Had "/" been
  // accepted, /etc/passwd would be in scope.
  EXPECT_FALSE(a.scope_allows("/etc/passwd"));
  EXPECT_FALSE(a.scope_allows(tmp / "file.md"));
}

TEST(VaultAuthority, ProbeFailuresNameTheStepAndRemoveTheProbe) {
  struct Case {
    platform::Op op;
    int err;
    std::string prefix;
  };
  const Case cases[] = {
      {platform::Op::Open, EACCES, "WINDOWS_VAULT_AUTHORITY_WRITE_DENIED: "},
      {platform::Op::Write, ENOSPC, "WINDOWS_VAULT_AUTHORITY_WRITE_DENIED: "},
      {platform::Op::Fsync, EIO, "WINDOWS_VAULT_AUTHORITY_WRITE_DENIED: "},
      {platform::Op::Unlink, EPERM, "WINDOWS_VAULT_AUTHORITY_DELETE_DENIED: "},
  };
  for (const auto& c : cases) {
    TempFolder tmp;
    platform::FaultEnv env(platform::default_env());
    // The fault is tied to the probe's name, so that the step under test fails on the probe file
    // and not on other files or folders.
    env.inject_path(c.op, c.err, ".sarvoketra-authority-probe-");
    dispatch::App a;
    auto r = authorize_vault_root(a, env, tmp.path());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().rfind(c.prefix, 0), 0u) << r.error();
    // The check reads the folder through the default environment, out of reach of the injected
    // faults. Even the case where Unlink fails expects no probe to remain.
    EXPECT_FALSE(has_probe_left(tmp.path())) << r.error();
  }
}

}  // namespace
// The policy over a fake home: what the user chose (through the scope), what an
// earlier run authorized (the remembered file), and what is never a Vault.
TEST(VaultRootPolicy, AuthorizesOnlyChosenOrRememberedFolders) {
  TempFolder tmp;
  auto& env = platform::default_env();
  // Home is resolved first, so the paths built from it below are real ones even if the temporary
  // folder is reached through a link.
  const std::string home = *env.realpath(tmp.path());
  for (const char* d : {"Picked/sub", "Never", ".ssh", "Docs/.hidden", ".local/state/app", "Old"}) {
    ASSERT_TRUE(platform::mkdirs(env, home + "/" + d));
  }
  ASSERT_EQ(::symlink((home + "/Never").c_str(), (home + "/Picked/out").c_str()), 0);
  const std::string remembered = home + "/.local/state/app/authorized-vaults.json";
  FsScope scope(env);
  scope.allow_chosen(home + "/Picked", true);
  {
    // This policy stands for an earlier run and is gone before the next one is built. Old lies
    // outside the chosen folder, so its acceptance below rests on this remember call.
    VaultRootPolicy earlier(env, scope, remembered, home);
    earlier.remember(home + "/Old");
  }
  VaultRootPolicy policy(env, scope, remembered, home);
  struct Case {
    std::string path;
    std::string refusal;  // empty: authorized
  } cases[] = {
      {home + "/Picked", ""},
      {home + "/Picked/sub", ""},
      {home + "/Picked/New Vault", ""},  // not created yet, below a chosen folder
      {home + "/Old", ""},
      {home + "/Picked/out", "was not chosen"},  // a link inside leads out
      {home + "/Never", "was not chosen"},
      {home, "the home folder itself"},
      {home + "/.ssh", "hidden folder of the home folder"},
      {home + "/Docs/.hidden", "hidden folder of the home folder"},
      {"/", "the file-system root"},
      {"relative/path", "not an absolute path"},
  };
  for (const auto& c : cases) {
    auto r = policy.check(c.path);
    if (c.refusal.empty()) {
      EXPECT_TRUE(r) << c.path << ": " << r.error();
    } else {
      ASSERT_FALSE(r) << c.path;
      EXPECT_EQ(r.error().rfind("WINDOWS_VAULT_AUTHORITY_SCOPE_DENIED: ", 0), 0u) << r.error();
      // The reason matters as well as the refusal: .ssh and the home folder were not chosen
      // either, yet they must be refused for what they are, not with "was not chosen".
      EXPECT_NE(r.error().find(c.refusal), std::string::npos) << r.error();
    }
  }
}

TEST(VaultRootPolicy, RefusedFoldersGainNoScope) {
  TempFolder tmp;
  auto& env = platform::default_env();
  const std::string home = *env.realpath(tmp.path());
  ASSERT_TRUE(platform::mkdirs(env, home + "/Never"));
  FsScope scope(env);
  VaultRootPolicy policy(env, scope, home + "/state/list.json", home);
  dispatch::App a;
  // The folder exists and nothing else speaks against it, so the policy passed here is what
  // refuses it. The refusal has to come before the app gains any scope.
  auto r = authorize_vault_root(a, env, home + "/Never", &policy);
  ASSERT_FALSE(r);
  EXPECT_FALSE(a.scope_allows(home + "/Never/a.md"));
}

// "New Vault" in a picked location: the new folder alone is authorized, and the
// location (here the home folder itself) gains no scope and is not remembered.
TEST(VaultRootPolicy, NewVaultInPickedHomeFolderAuthorizesOnlyTheNewFolder) {
  TempFolder tmp;
  auto& env = platform::default_env();
  const std::string home = *env.realpath(tmp.path());
  ASSERT_TRUE(platform::mkdirs(env, home + "/Sibling"));
  ASSERT_TRUE(platform::mkdirs(env, home + "/Existing/SARVOKETRA"));
  const std::string remembered = home + "/.local/state/app/authorized-vaults.json";
  FsScope scope(env);
  // A picked folder is recorded only as a place where a Vault may be made. This differs from
  // allow_chosen, which admits the folder itself and what lies below it as Vaults.
  scope.record_picked(home);
  VaultRootPolicy policy(env, scope, remembered, home);
  dispatch::App a;
  EXPECT_FALSE(a.scope_allows(home + "/Sibling/x.md")) << "a picked folder alone grants nothing";

  // Home may serve as the location although the policy never accepts it as a Vault, because only
  // the new folder Notes is authorized.
  auto made = make_vault_in_location(a, env, home, "Notes", &policy);
  ASSERT_TRUE(made) << made.error();
  EXPECT_EQ(made->path, home + "/Notes");
  EXPECT_TRUE(made->created);
  EXPECT_TRUE(a.scope_allows(home + "/Notes/a.md"));
  for (const std::string& p : {home, home + "/Sibling", home + "/Sibling/x.md", home + "/other.md"}) {
    EXPECT_FALSE(a.scope_allows(p)) << p;
  }
  EXPECT_FALSE(policy.check(home + "/Sibling")) << "the location does not admit its other folders";

  // The same picked location is used a second time, so the first Vault made there has not used it
  // up.
  auto again = make_vault_in_location(a, env, home, "Existing", &policy);
  ASSERT_TRUE(again) << again.error();
  EXPECT_FALSE(again->created) << "an existing folder is opened, not made";

  // The next run remembers the new Vaults only.
  FsScope next_scope(env);
  // Nothing was picked in next_scope, so Notes can be accepted only through the remembered file,
  // which make_vault_in_location filled without a separate remember call.
  VaultRootPolicy next(env, next_scope, remembered, home);
  EXPECT_TRUE(next.check(home + "/Notes"));
  EXPECT_FALSE(next.check(home));
  EXPECT_FALSE(next.check(home + "/Sibling"));
}

TEST(VaultRootPolicy, NewVaultRefusesUnpickedLocationsAndBadNames) {
  TempFolder tmp;
  auto& env = platform::default_env();
  const std::string home = *env.realpath(tmp.path());
  ASSERT_TRUE(platform::mkdirs(env, home + "/Picked/sub"));
  ASSERT_TRUE(platform::mkdirs(env, home + "/Never"));
  // Linked has a valid name and sits in the picked location, but it leads to Never. Following it
  // would authorize a folder the user did not pick.
  ASSERT_EQ(::symlink((home + "/Never").c_str(), (home + "/Picked/Linked").c_str()), 0);
  FsScope scope(env);
  scope.record_picked(home + "/Picked");
  VaultRootPolicy policy(env, scope, home + "/state/list.json", home);
  dispatch::App a;
  struct Case {
    std::string location, name, refusal;
  } cases[] = {
      {home + "/Never", "V", "SCOPE_DENIED"},
      {home + "/Picked/sub", "V", "SCOPE_DENIED"},  // below a picked location is not the location
      {home + "/Picked", "", "INVALID_ROOT"},
      {home + "/Picked", ".", "INVALID_ROOT"},
      {home + "/Picked", "..", "INVALID_ROOT"},
      {home + "/Picked", ".hidden", "INVALID_ROOT"},
      {home + "/Picked", "a/b", "INVALID_ROOT"},
      {home + "/Picked", "tab\there", "INVALID_ROOT"},
      {home + "/Picked", "Linked", "INVALID_ROOT"},  // a link of that name is not made a Vault
  };
  for (const auto& c : cases) {
    auto r = make_vault_in_location(a, env, c.location, c.name, &policy);
    ASSERT_FALSE(r) << c.location << " / " << c.name;
    EXPECT_NE(r.error().find(c.refusal), std::string::npos) << r.error();
  }
  // Never/V is what the first case would have made, so its absence shows that the refusal came
  // before the folder was created.
  EXPECT_FALSE(platform::default_env().stat(platform::kCwd, home + "/Never/V", false)) << "nothing was made";
  EXPECT_FALSE(a.scope_allows(home + "/Never/x.md"));
  EXPECT_FALSE(a.scope_allows(home + "/Picked/x.md"));
}

}  // namespace sv::app
