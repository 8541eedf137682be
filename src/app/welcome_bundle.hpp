// The welcome bundle: the starter files a new Vault receives. The bundle (an
// archive, or an unpacked folder) is first written into a hidden temporary
// sibling inside the Vault root, with every file created exclusively and no link
// followed; only a complete copy is published, `SARVOKETRA/` first, by renames
// that never replace an existing entry. A failed install leaves the Vault as it
// was. Stateless; any thread may call.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/env.hpp"
#include "platform/result.hpp"

namespace sv::app {

// The candidate sources below `resource_dir`, in the order they are tried.
std::vector<std::string> welcome_bundle_candidates(const std::string& resource_dir);

// The entry name's path relative to the target ("" for the top itself), or
// nullopt when it is unsafe (NUL, a root or drive prefix, ".." above the top).
// "\" counts as a separator.
std::optional<std::string> safe_entry_path(std::string_view name);

// Installs `source` (an archive when it is a regular file, else a folder) into
// `vault_root`. True when installed; false when `SARVOKETRA` already exists
// (checked again at publication). Errors are the command's error texts.
Result<bool, std::string> install_welcome_bundle(platform::Env& env, const std::string& source,
                                                 const std::string& vault_root);

// The whole command: presence check, source lookup, install, log lines.
Result<bool, std::string> copy_welcome_bundle(platform::Env& env, const std::string& vault_root,
                                              const Result<std::string, std::string>& resource_dir);

}  // namespace sv::app
