// Percent-decoding of URI parts for the shell's scheme handlers and opener.
// Malformed escapes stay as they are. Stateless; any thread.
#pragma once

#include <string>
#include <string_view>

namespace sv::app {

// With `plus_as_space` (query values of a form), '+' reads as a space.
std::string percent_decode(std::string_view s, bool plus_as_space = false);

}  // namespace sv::app
