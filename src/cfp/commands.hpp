// Command bodies of the cfp module: the private-folder binding of the active Vault
// (rebind and refresh of the resident roots) and recall (cfp_recall,
// cfp_recall_for_ai, cfp_write_profile). Registered once at start-up.
#pragma once

#include "dispatch/dispatch.hpp"

namespace sv::cfp {

void register_cfp_commands(dispatch::Bodies& b);
// The three recall bodies; register_cfp_commands adds them.
void register_recall_commands(dispatch::Bodies& b);

}  // namespace sv::cfp
