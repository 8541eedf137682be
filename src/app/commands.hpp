// The shell's own command bodies: Vault-root authorization and the welcome bundle.
#pragma once

#include "dispatch/dispatch.hpp"

namespace sv::app {

void register_shell_commands(dispatch::Bodies& b);

}  // namespace sv::app
