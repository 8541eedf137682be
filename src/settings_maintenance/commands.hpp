// The four synchronous settings-maintenance command bodies: acquire, read,
// commit and release of the installation's receipt store, for the web view
// labelled "main" only. Answers are handed to the interface unchanged.
#pragma once

#include "dispatch/dispatch.hpp"

namespace sv::settings_maintenance {

void register_settings_maintenance_commands(dispatch::Bodies& b);

}  // namespace sv::settings_maintenance
