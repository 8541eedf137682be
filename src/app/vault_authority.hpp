// Vault-root authorization: resolves the chosen folder, widens the application's
// file-system scope to it recursively, checks that the scope now covers it and
// proves by a real create, write, sync and delete that files can live there.
// VaultRootPolicy decides which folders may be authorized at all: a folder the
// user picked in a folder dialog in this run (that folder exactly), one inside a
// folder dropped onto the window, a new Vault made inside a picked folder, or a
// Vault authorized before (kept in a list of the shell's own, outside every
// folder the page can write), never the home folder, "/", a folder hidden in the
// home folder, or one holding the shell's own list. A folder picked as the place
// of a new Vault is itself neither opened nor remembered. Its mutex guards the
// remembered and made lists; any thread may call.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "app/scope.hpp"
#include "dispatch/dispatch.hpp"
#include "lib/app_args.hpp"
#include "platform/env.hpp"

namespace sv::app {

class VaultRootPolicy {
 public:
  // `remembered_file`: the list of Vaults authorized before (read now, written on
  // each new one); `home`: the user's home folder.
  VaultRootPolicy(platform::Env& env, const FsScope& scope, std::string remembered_file, std::string home);

  // Empty when `path` (resolved; for a path that does not exist yet, its deepest
  // existing ancestor resolved and the rest as written) may be a Vault root, else
  // the "WINDOWS_VAULT_AUTHORITY_SCOPE_DENIED: ..." text.
  Result<void, std::string> check(const std::string& path) const;
  // Remembers an authorized root for later runs (a failure to save is logged).
  void remember(const std::string& real_root);
  // True when `real_path` is exactly a folder picked in a folder dialog this run.
  bool picked(const std::string& real_path) const;
  // Admits the new Vault `real_root` made inside a picked folder for this run.
  void admit_made(const std::string& real_root);

 private:
  std::string resolve(const std::string& path) const;

  platform::Env& env_;
  const FsScope& scope_;
  const std::string file_;
  std::string home_;
  mutable std::mutex mu_;
  std::vector<std::string> remembered_;
  std::vector<std::string> made_;
};

// The authorized root's path, or one of the "WINDOWS_VAULT_AUTHORITY_*: ..." texts.
// Without a policy (the headless host) every folder may be authorized.
Result<std::string, std::string> authorize_vault_root(dispatch::App& app, platform::Env& env, const std::string& path,
                                                      VaultRootPolicy* policy = nullptr);

using sv::MadeVault;

// "New Vault": the folder `name` inside `location`, which must be a folder
// picked in a folder dialog in this run; made when missing, then authorized
// alone (the location gains no scope and is not remembered). Answers the root
// and whether it was made now, or one of the "WINDOWS_VAULT_AUTHORITY_*: ..."
// texts. Without a policy (the headless host) any folder may be the location.
Result<MadeVault, std::string> make_vault_in_location(dispatch::App& app, platform::Env& env, const std::string& location,
                                                      const std::string& name, VaultRootPolicy* policy = nullptr);

}  // namespace sv::app
