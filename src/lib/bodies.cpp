/*
 * Builds one registry by passing it through three registration functions in turn, then returns it
 * by value.
 */
#include "lib/bodies.hpp"

#include "lib/app_commands.hpp"
#include "lib/privacy_index_status.hpp"

namespace sv::lib {

dispatch::Bodies all_bodies() {
  dispatch::Bodies b;
  register_app_commands(b);
  register_privacy_index_status_command(b);
  register_module_commands(b);
  return b;
}

}  // namespace sv::lib
