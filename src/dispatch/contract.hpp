// The interface's command contract: a TypeScript module generated from the
// command table (web/src/platform/ipc/commands.ts). It names every command with
// its mode, the arguments the page sends, keyed as the dispatch reads them, and
// the type of its answer; filled parameters (states, the application handle,
// the calling window) are not sent and do not appear.
#pragma once

#include <string>
#include <vector>

#include "dispatch/dispatch.hpp"

namespace sv::dispatch {

// The module's text, commands in the order given.
std::string command_contract(const std::vector<const CommandDescriptor*>& commands);

}  // namespace sv::dispatch
