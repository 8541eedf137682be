// The shell's own command bodies: Vault-root authorization and the welcome bundle.
#pragma once

#include "lib/dispatch.hpp"

namespace sv::shell {

void register_shell_commands(app::Bodies& b);

}  // namespace sv::shell
