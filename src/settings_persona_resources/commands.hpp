// The seven asynchronous persona and legacy-claim command bodies. Each checks its
// persona name (when it has one) in the command's task, then does all file work
// on a blocking worker: first that the Vault root lies in the shell's allowed
// scope, then the persona or claim operation.
#pragma once

#include "dispatch/dispatch.hpp"

namespace sv::settings_persona_resources {

void register_settings_persona_resources_commands(dispatch::Bodies& b);

}  // namespace sv::settings_persona_resources
