// The table of the interface's 144 commands, in table order: name, mode,
// parameters in reading order and the answer for lost blocking work. Built once,
// on first use; any thread may read it.
#pragma once

#include "dispatch/dispatch.hpp"

namespace sv::lib {

const dispatch::CommandTable& command_table();

}  // namespace sv::lib
