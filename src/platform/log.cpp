/*
 * Builds the whole line before taking the mutex, then passes it to the installed sink or writes it
 * to standard error, resuming after short writes and giving up silently on errors.
 */
#include "platform/log.hpp"

#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <string>

namespace sv::platform {

namespace {
std::mutex& log_mutex() {
  static std::mutex mu;
  return mu;
}
std::function<void(std::string_view)>& log_sink() {
  static std::function<void(std::string_view)> sink;
  return sink;
}
}  // namespace

void log_line(std::string_view tag, std::string_view message) {
  std::string line;
  line.reserve(tag.size() + message.size() + 4);
  line += '[';
  line += tag;
  line += "] ";
  line += message;
  std::lock_guard<std::mutex> g(log_mutex());
  // The sink runs with the mutex held, so it must not call log_line or set_log_sink itself.
  if (auto& sink = log_sink()) {
    sink(line);
    return;
  }
  line += '\n';
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    p += n;
    left -= static_cast<size_t>(n);
  }
}

void set_log_sink(std::function<void(std::string_view)> sink) {
  std::lock_guard<std::mutex> g(log_mutex());
  log_sink() = std::move(sink);
}

}  // namespace sv::platform
