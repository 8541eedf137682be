/*
 * Replaces the process image through execv and runs a callable on a separate thread; both report
 * failure as the system's text, and neither keeps state between calls.
 */
#include "platform/process.hpp"

#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace sv::platform {

std::string restart_self(const std::vector<std::string>& argv, const std::string& program) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  if (!program.empty()) ::execv(program.c_str(), args.data());
  ::execv("/proc/self/exe", args.data());
  // Reached only when every execv tried has failed, so errno comes from the /proc/self/exe
  // attempt, the last one.
  return std::strerror(errno);
}

Result<void, std::string> run_on_thread_with_stack(size_t stack_bytes, std::function<void()> work) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, stack_bytes);
  pthread_t th;
  // `work` is passed by address, which holds because the join below ends the thread before the
  // parameter goes away.
  int rc = ::pthread_create(
      &th, &attr,
      [](void* p) -> void* {
        (*static_cast<std::function<void()>*>(p))();
        return nullptr;
      },
      &work);
  pthread_attr_destroy(&attr);
  if (rc != 0) return fail(std::string(std::strerror(rc)));
  ::pthread_join(th, nullptr);
  return {};
}

}  // namespace sv::platform
