// Durable publication: the move into place that ends every Vault, audio, catalogue
// and thumbnail publication. Stateless, lock-free; any thread may call. Every step
// goes through the Env, so FaultEnv reaches it. Its own namespace keeps calls
// unambiguous beside platform::durable_rename, which it guards.
#pragma once

#include <string>

#include "platform/env.hpp"

namespace sv::filesystem_durability {

// Moves `from` onto `to` (files or folders on one file system) so the move is on
// disk when this returns: the source is synced, the rename replaces only when
// `replace` (EEXIST otherwise, both entries untouched), the folders are synced.
// Never copies across file systems (EXDEV). A path holding NUL fails with EINVAL
// ("publication path contains NUL") before any system call; a relative path is
// taken against the working directory.
platform::SysResult<void> durable_rename(platform::Env& env, const std::string& from, const std::string& to,
                                         bool replace);

// Publishes the caller's synced `temp_path` at `target_path` exactly once (hard
// link; EEXIST when the target exists), removes the temporary name and syncs the
// folder. A failed link leaves `temp_path` in place for the caller.
platform::SysResult<void> publish_once(platform::Env& env, const std::string& temp_path,
                                       const std::string& target_path);

}  // namespace sv::filesystem_durability
