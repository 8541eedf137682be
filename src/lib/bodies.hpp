// Every command body of the program: the application-level ones and those of each
// subsystem in the module list of src/CMakeLists.txt. A row whose module is not
// listed answers "Command {} is not available in this build".
#pragma once

#include "dispatch/dispatch.hpp"

namespace sv::lib {

dispatch::Bodies all_bodies();

// The bodies of the listed subsystems (generated from the module list).
void register_module_commands(dispatch::Bodies& b);

}  // namespace sv::lib
