/*
 * Builds the core in order of need: the states are registered first, the start-up steps then run
 * against that registry, and the dispatcher comes last because it takes the states, the runtime
 * and the finished bodies.
 */
#include "lib/core.hpp"

#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "lib/bodies.hpp"
#include "lib/command_table.hpp"
#include "lib/states.hpp"

namespace sv::lib {

using namespace sv::dispatch;

Result<std::unique_ptr<Core>, std::string> start_core(App& app, platform::Env& env, void (*add_bodies)(Bodies&)) {
  auto core = std::make_unique<Core>(env);
  SV_TRY(register_shared_states(core->states));
  Bodies bodies = all_bodies();
  if (add_bodies) add_bodies(bodies);
  // Checked after add_bodies, so the host's own bodies are held against the table too.
  SV_TRY(bodies.check(command_table()));
  for (const StartStep& step : bodies.start_steps()) SV_TRY(step(core->states));
  // The bodies are moved away here, so their start-up steps must have run before.
  core->dispatcher =
      std::make_unique<Dispatcher>(command_table(), core->states, app, core->runtime, env, std::move(bodies));
  // Tests and tools hold every answer against its row's reply type.
  if (const char* check = std::getenv("SV_CHECK_REPLIES"); check && *check && std::string_view(check) != "0") {
    core->dispatcher->check_replies(true);
  }
  return core;
}

void fatal_startup(const std::string& message) {
  std::string line = "sarvoketra: start-up failed: " + message + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  std::_Exit(101);
}

}  // namespace sv::lib
