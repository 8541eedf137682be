// Where the application keeps its files on this machine, from the XDG variables
// and HOME of the environment. Nothing here creates a folder. Any thread may call;
// the answers follow the environment at the moment of the call.
#pragma once

#include <string>

#include "platform/result.hpp"

namespace sv::platform {

// "io.sarvoketra.app"
const std::string& app_identifier();
// $XDG_DATA_HOME/<id>, else $HOME/.local/share/<id>. Relative values are ignored,
// as the XDG rules ask. Error text when neither is usable.
Result<std::string, std::string> app_data_dir();
// $XDG_CACHE_HOME, else $HOME/.cache: the base of the machine-local caches.
Result<std::string, std::string> local_data_dir();
// $SV_RESOURCE_DIR when set, else the folder of the running executable.
Result<std::string, std::string> resource_dir();

}  // namespace sv::platform
