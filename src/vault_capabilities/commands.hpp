// Command bodies of the Vault capabilities: the reading vault_list_for_ai,
// vault_read_for_ai, vault_ref_inspect_for_ui and
// vault_resolve_markdown_name_for_ui, and the changing vault_write_for_ai,
// vault_append_for_ai and vault_patch_for_ai. Each copies the resident
// private-folder roots of the named Vault (all but the Markdown name
// resolution), then runs its capability once on the blocking pool.
#pragma once

#include "dispatch/dispatch.hpp"

namespace sv::vault_capabilities {

void register_vault_capabilities_commands(dispatch::Bodies& b);

}  // namespace sv::vault_capabilities
