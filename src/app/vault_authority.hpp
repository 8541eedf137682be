// Vault-root authorization: resolves the chosen folder, widens the application's
// file-system scope to it recursively, checks that the scope now covers it and
// proves by a real create, write, sync and delete that files can live there.
// Stateless; any thread may call (the scope has its own lock).
#pragma once

#include <string>

#include "dispatch/dispatch.hpp"
#include "platform/env.hpp"

namespace sv::app {

// The authorized root's path, or one of the "WINDOWS_VAULT_AUTHORITY_*: ..." texts.
Result<std::string, std::string> authorize_vault_root(dispatch::App& app, platform::Env& env, const std::string& path);

}  // namespace sv::app
