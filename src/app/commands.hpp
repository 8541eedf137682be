// The shell's own command bodies: Vault-root authorization and the welcome bundle.
// set_vault_root_policy (any thread) puts the desktop shell's policy of which
// folders may become Vaults behind both; without one every folder may.
#pragma once

#include "dispatch/dispatch.hpp"

namespace sv::app {

class VaultRootPolicy;

void register_shell_commands(dispatch::Bodies& b);
void set_vault_root_policy(VaultRootPolicy* policy);

}  // namespace sv::app
