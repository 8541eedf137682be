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

// The interface's Vault file rows (vault_files.hpp): vault_file_read_text,
// vault_file_read_bytes, vault_file_write, vault_file_create_new,
// vault_file_append, vault_file_mkdir, vault_file_remove, vault_file_rename,
// vault_file_copy, vault_file_stat, vault_file_exists, vault_file_read_dir.
void register_vault_file_commands(dispatch::Bodies& b);

}  // namespace sv::vault_capabilities
