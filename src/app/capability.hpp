// Which windows may call which plug-in commands: the one capability of the
// application, for windows labelled "main", "audio-*", "editor-*" and "prism-*".
// Also the content-security policy of every page. Fixed at build time; no
// state; any thread may call.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace sv::app {

// True when a window of this label is governed by the capability at all.
bool window_has_capability(std::string_view label);
// True when `command` ("plugin:<plug-in>|<command>") is granted to `label`.
bool plugin_command_allowed(std::string_view label, std::string_view command);

// The content-security policy sent with every page of the interface.
std::string_view content_security_policy();
// The same with the outside services' origins (validated "https://host[:port]") added
// to the frames the page may show; an empty list gives the plain policy.
std::string content_security_policy(const std::vector<std::string>& service_origins);

}  // namespace sv::app
