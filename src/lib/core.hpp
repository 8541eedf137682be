// The native core without the window: the shared states in their registry, the
// runtime and the dispatcher with every body of this build. The desktop shell
// and the headless command host both start it with start_core().
#pragma once

#include <memory>
#include <string>

#include "dispatch/dispatch.hpp"
#include "dispatch/state_registry.hpp"
#include "platform/env.hpp"
#include "runtime/runtime.hpp"

namespace sv::lib {

struct Core {
  explicit Core(platform::Env& e) : env(e) {}
  platform::Env& env;  // the operating system every body and handler reaches
  dispatch::StateRegistry states;
  runtime::Runtime runtime;
  std::unique_ptr<dispatch::Dispatcher> dispatcher;
};

// Registers the thirteen states, runs the modules' start-up steps and installs
// the dispatcher, whose bodies reach the operating system through `env` (the
// process's entry chooses it). `add_bodies` adds the host's own bodies to those
// of the build (the desktop shell's commands). Fails with the start-up message
// (a state registered twice, a failed start-up step, a body that does not match
// its row). With SV_CHECK_REPLIES set (tests), every answer is held against its
// row's reply type.
Result<std::unique_ptr<Core>, std::string> start_core(dispatch::App& app, platform::Env& env,
                                                      void (*add_bodies)(dispatch::Bodies&) = nullptr);

// Ends the process after a start-up failure: one message on standard error,
// exit status 101.
[[noreturn]] void fatal_startup(const std::string& message);

}  // namespace sv::lib
