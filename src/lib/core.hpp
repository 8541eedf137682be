// The native core without the window: the shared states in their registry, the
// runtime and the dispatcher with every body of this build. The desktop shell
// and the headless command host both start it with start_core().
#pragma once

#include <memory>
#include <string>

#include "dispatch/dispatch.hpp"
#include "dispatch/state_registry.hpp"
#include "runtime/runtime.hpp"

namespace sv::lib {

struct Core {
  dispatch::StateRegistry states;
  runtime::Runtime runtime;
  std::unique_ptr<dispatch::Dispatcher> dispatcher;
};

// Registers the thirteen states and installs the dispatcher. Fails with the
// start-up message (a state registered twice).
Result<std::unique_ptr<Core>, std::string> start_core(dispatch::App& app);
// The same, with the host's own bodies added to those of the build (the desktop shell's commands).
Result<std::unique_ptr<Core>, std::string> start_core(dispatch::App& app, void (*add_bodies)(dispatch::Bodies&));

// Ends the process after a start-up failure: one message on standard error,
// exit status 101.
[[noreturn]] void fatal_startup(const std::string& message);

}  // namespace sv::lib
