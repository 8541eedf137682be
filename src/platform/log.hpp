// Plain-text log lines with a bracketed component tag: "[Tag] message". Each line
// reaches standard error in one write, under one process-wide mutex, so lines
// from several threads never interleave. A sink installed for tests takes the
// lines instead.
#pragma once

#include <functional>
#include <string_view>

namespace sv::platform {

void log_line(std::string_view tag, std::string_view message);
// Sends every later line ("[Tag] message", without the newline) to `sink`; an
// empty function restores standard error. The sink runs under the log mutex.
void set_log_sink(std::function<void(std::string_view)> sink);

}  // namespace sv::platform
