// Command bodies of the tree mutations: vault_create_folder_for_ai,
// vault_rename_for_ai, vault_move_for_ai and vault_copy_for_ai. Each copies the
// resident private-folder roots of the named Vault, then runs its operation
// once on the blocking pool.
#pragma once

#include "dispatch/dispatch.hpp"

namespace sv::vault_capabilities {

void register_tree_mutation_commands(dispatch::Bodies& b);

}  // namespace sv::vault_capabilities
