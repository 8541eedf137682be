// The process itself: replacing its image with a fresh start of the same
// program, and running work on a thread of a chosen stack size.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "platform/result.hpp"

namespace sv::platform {

// Replaces the process with a new start of its own executable, with `argv`
// (argv[0] first); `program`, when given, is the executable's path on disk (after
// an update replaced the file, /proc/self/exe is the old one). Returns only when
// that fails, with the system's message.
std::string restart_self(const std::vector<std::string>& argv, const std::string& program = {});

// Runs `work` on a new thread whose stack is `stack_bytes` and waits for it to
// end. Fails, without running `work`, with the system's message when no such
// thread can be created.
Result<void, std::string> run_on_thread_with_stack(size_t stack_bytes, std::function<void()> work);

}  // namespace sv::platform
