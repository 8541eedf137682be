// Vault-root authorization: resolves the chosen folder, widens the application's
// file-system scope to it recursively, checks that the scope now covers it and
// proves by a real create, write, sync and delete that files can live there.
// VaultRootPolicy decides which folders may be authorized at all: only one the
// user chose (a dialog pick or a drop in this run, recorded by the scope) or a
// Vault authorized before (kept in a list of the shell's own, outside every folder
// the page can write), never the home folder, "/", a folder hidden in the home
// folder, or one holding the shell's own list. Its mutex guards the remembered
// list; any thread may call.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "app/scope.hpp"
#include "dispatch/dispatch.hpp"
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

 private:
  std::string resolve(const std::string& path) const;

  platform::Env& env_;
  const FsScope& scope_;
  const std::string file_;
  std::string home_;
  mutable std::mutex mu_;
  std::vector<std::string> remembered_;
};

// The authorized root's path, or one of the "WINDOWS_VAULT_AUTHORITY_*: ..." texts.
// Without a policy (the headless host) every folder may be authorized.
Result<std::string, std::string> authorize_vault_root(dispatch::App& app, platform::Env& env, const std::string& path,
                                                      VaultRootPolicy* policy = nullptr);

}  // namespace sv::app
