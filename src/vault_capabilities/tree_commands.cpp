#include "vault_capabilities/tree_commands.hpp"

#include "vault_capabilities/entry_frame.hpp"
#include "vault_capabilities/tree_mutations.hpp"

namespace sv::vault_capabilities {

using namespace sv::dispatch;

namespace {

Reply vault_create_folder_body(Invocation& inv) {
  return run_with_roots<VaultCreateFolderRequest>(
      inv, [](auto& env, const auto& req, const auto& path, const auto& ctx) {
        return vault_capabilities::vault_create_folder(env, req, path, ctx);
      });
}

Reply vault_rename_body(Invocation& inv) {
  return run_with_roots<VaultRenameRequest>(inv, [](auto& env, const auto& req, const auto& path, const auto& ctx) {
    return vault_capabilities::vault_rename(env, req, path, ctx);
  });
}

Reply vault_move_body(Invocation& inv) {
  return run_with_roots<VaultMoveRequest>(inv, [](auto& env, const auto& req, const auto& path, const auto& ctx) {
    return vault_capabilities::vault_move(env, req, path, ctx);
  });
}

Reply vault_copy_body(Invocation& inv) {
  return run_with_roots<VaultCopyRequest>(inv, [](auto& env, const auto& req, const auto& path, const auto& ctx) {
    return vault_capabilities::vault_copy(env, req, path, ctx);
  });
}

}  // namespace

void register_tree_mutation_commands(Bodies& b) {
  b.add("vault_create_folder_for_ai", vault_create_folder_body);
  b.add("vault_rename_for_ai", vault_rename_body);
  b.add("vault_move_for_ai", vault_move_body);
  b.add("vault_copy_for_ai", vault_copy_body);
}

}  // namespace sv::vault_capabilities
