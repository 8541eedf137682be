#include "lib/core.hpp"

#include <cstdio>
#include <cstdlib>

#include "lib/bodies.hpp"
#include "lib/command_table.hpp"
#include "lib/states.hpp"

namespace sv::lib {

using namespace sv::dispatch;

Result<std::unique_ptr<Core>, std::string> start_core(App& app) { return start_core(app, nullptr); }

Result<std::unique_ptr<Core>, std::string> start_core(App& app, void (*add_bodies)(Bodies&)) {
  auto core = std::make_unique<Core>();
  SV_TRY(register_shared_states(core->states));
  Bodies bodies = all_bodies();
  if (add_bodies) add_bodies(bodies);
  SV_TRY(bodies.check(command_table()));
  core->dispatcher = std::make_unique<Dispatcher>(command_table(), core->states, app, core->runtime, std::move(bodies));
  return core;
}

void fatal_startup(const std::string& message) {
  std::string line = "sarvoketra: start-up failed: " + message + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  std::_Exit(101);
}

}  // namespace sv::lib
