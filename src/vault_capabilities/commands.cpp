#include "vault_capabilities/commands.hpp"

#include "cfp/sanctum/sanctum_state.hpp"
#include "facet_foundation/paths.hpp"
#include "platform/env.hpp"
#include "vault_capabilities/capabilities.hpp"
#include "vault_capabilities/entry_frame.hpp"
#include "vault_capabilities/mutations.hpp"
#include "vault_capabilities/tree_commands.hpp"

namespace sv::vault_capabilities {

using namespace sv::dispatch;

namespace {

using vault_capabilities::ResidentRootsContext;

// A capability that reads or writes under the resident private-folder roots.
template <class Request, auto Capability>
Reply with_roots_body(Invocation& inv) {
  return run_with_roots<Request>(inv, Capability);
}

// Markdown names are unique across private folders too: no roots are needed.
Reply vault_markdown_name_body(Invocation& inv) {
  VaultMarkdownNameRequest request = inv.args().get<VaultMarkdownNameRequest>("request");
  std::string vault_path = inv.args().str("vaultPath");
  auto done = inv.blocking([&env = inv.env(), request = std::move(request), vault_path = std::move(vault_path)] {
    return vault_capabilities::resolve_markdown_name(env, request, vault_path);
  });
  if (!done) return std::move(done).error();
  if (!done->ok()) return Reply::error(done->error());
  return Reply::of(done->value());
}

}  // namespace

void register_vault_capabilities_commands(Bodies& b) {
  b.add("vault_list_for_ai", with_roots_body<VaultListRequest, &vault_capabilities::vault_list>);
  b.add("vault_read_for_ai", with_roots_body<VaultReadRequest, &vault_capabilities::vault_read>);
  b.add("vault_ref_inspect_for_ui", with_roots_body<VaultRefInspectRequest, &vault_capabilities::inspect_vault_evidence>);
  b.add("vault_resolve_markdown_name_for_ui", vault_markdown_name_body);
  b.add("vault_write_for_ai", with_roots_body<VaultWriteRequest, &vault_capabilities::vault_write>);
  b.add("vault_append_for_ai", with_roots_body<VaultAppendRequest, &vault_capabilities::vault_append>);
  b.add("vault_patch_for_ai", with_roots_body<VaultPatchRequest, &vault_capabilities::vault_patch>);
  register_tree_mutation_commands(b);
}

}  // namespace sv::vault_capabilities
