// What the opener may hand to the system's default handler: http, https, mailto
// and tel URLs, and existing files or folders inside an authorized Vault root
// (never an executable, never a ".desktop" launcher). Stateless; any thread.
#pragma once

#include <string>

#include "dispatch/dispatch.hpp"
#include "platform/env.hpp"

namespace sv::app {

// The URI to launch, or the refusal text.
Result<std::string, std::string> opener_target(const dispatch::App& app, platform::Env& env, const std::string& target);

}  // namespace sv::app
