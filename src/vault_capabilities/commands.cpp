/*
 * Binds the Vault command names to the code that answers them. The list, read, inspect, write,
 * append and patch capabilities are registered through add_capability, while the Markdown name
 * command has its own body. That body gathers the resident roots, hands the lookup to a blocking
 * worker and replies from the completion callback.
 */
#include "vault_capabilities/commands.hpp"

#include "sanctum/sanctum_state.hpp"
#include "facet_foundation/paths.hpp"
#include "platform/env.hpp"
#include "vault_capabilities/capabilities.hpp"
#include "vault_capabilities/entry_frame.hpp"
#include "vault_capabilities/mutations.hpp"
#include "vault_capabilities/tree_commands.hpp"

namespace sv::vault_capabilities {

using namespace sv::dispatch;

namespace {

// The answer leaves out the private folders: by their markers always, and by the
// resident roots when they are bound to this Vault.
Reply vault_markdown_name_body(Invocation& inv, const VaultMarkdownNameRequest& request, const VaultRoot& vault) {
  // Stays empty without the state or its roots; the lookup then receives a null pointer and goes
  // by markers alone.
  std::optional<std::vector<std::string>> resident;
  if (auto sanctum = inv.state<CfpSanctumState>()) {
    if (auto roots = resident_sanctum_roots(*sanctum, vault.path)) resident = std::move(roots).value();
  }
  auto resume = inv.resumer();
  inv.runtime().run_blocking_and(
      [env = &inv.env(), request, vault_path = vault.path, resident = std::move(resident)] {
        return resolve_markdown_name(*env, request, vault_path, resident ? &*resident : nullptr);
      },
      [resume](runtime::Joined<CapResult<VaultMarkdownNameResult>> done) {
        resume.answer([&]() -> Reply {
          // Tests the worker's own failure first, since done holds no result to inspect in that
          // case.
          if (!done) return resume.worker_failed(done.error());
          if (!done->ok()) return Reply::error(done->error());
          return Reply::of(done->value());
        });
      });
  return Reply::later();
}

}  // namespace

void register_vault_capabilities_commands(Bodies& b) {
  add_capability(b, "vault_list_for_ai", &vault_list);
  add_capability(b, "vault_read_for_ai", &vault_read);
  add_capability(b, "vault_ref_inspect_for_ui", &inspect_vault_evidence);
  b.add("vault_resolve_markdown_name_for_ui", vault_markdown_name_body);
  add_capability(b, "vault_write_for_ai", &vault_write);
  add_capability(b, "vault_append_for_ai", &vault_append);
  add_capability(b, "vault_patch_for_ai", &vault_patch);
  register_tree_mutation_commands(b);
  register_vault_file_commands(b);
}

}  // namespace sv::vault_capabilities
