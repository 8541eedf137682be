// The application-level commands that touch no Vault and no index: greeting,
// IPC ping, interface locale, deck-language state, clipboard refusal, the
// opener, and the six commands of the mobile build (fixed answers here).
#pragma once

#include "dispatch/dispatch.hpp"

namespace sv::lib {

void register_app_commands(dispatch::Bodies& b);

}  // namespace sv::lib
