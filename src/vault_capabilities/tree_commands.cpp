/*
 * Binds the four tree mutations to their command names in the given Bodies table. The functions
 * are passed by address, so registering them runs no mutation.
 */
#include "vault_capabilities/tree_commands.hpp"

#include "vault_capabilities/entry_frame.hpp"
#include "vault_capabilities/tree_mutations.hpp"

namespace sv::vault_capabilities {

using namespace sv::dispatch;

void register_tree_mutation_commands(Bodies& b) {
  add_capability(b, "vault_create_folder_for_ai", &vault_create_folder);
  add_capability(b, "vault_rename_for_ai", &vault_rename);
  add_capability(b, "vault_move_for_ai", &vault_move);
  add_capability(b, "vault_copy_for_ai", &vault_copy);
}

}  // namespace sv::vault_capabilities
