// The user's API key in the operating system's credential store (the Secret
// Service, through libsecret). The key is never written anywhere else: without a
// Secret Service every call fails and nothing is stored. Blocking D-Bus calls;
// call from a worker thread, never from the window's event loop.
#pragma once

#include <optional>
#include <string>

#include "platform/result.hpp"

namespace sv::app {

Result<void, std::string> store_api_key(const std::string& key);
// nullopt when no key is stored.
Result<std::optional<std::string>, std::string> load_api_key();
Result<void, std::string> delete_api_key();

}  // namespace sv::app
