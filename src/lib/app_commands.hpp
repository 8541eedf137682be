// The application-level commands that touch no Vault and no index: greeting,
// IPC ping, interface locale, deck-language state, clipboard refusal, the
// opener, and the six commands of the mobile build (fixed answers here).
#pragma once

#include "lib/dispatch.hpp"

namespace sv::app {

void register_app_commands(Bodies& b);

}  // namespace sv::app
