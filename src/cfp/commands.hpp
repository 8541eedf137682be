// Command bodies of the cfp module: the private-folder binding of the active Vault
// (rebind and refresh of the resident roots). Registered once at start-up.
#pragma once

#include "lib/dispatch.hpp"

namespace sv::app {

void register_cfp_commands(Bodies& b);

}  // namespace sv::app
