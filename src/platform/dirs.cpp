/*
 * Works out the data, cache and resource folders from environment variables, reading them afresh
 * on each call, with the executable's own location as the last resort for resources.
 */
#include "platform/dirs.hpp"

#include <cstdlib>

#include "platform/env.hpp"
#include "platform/fs.hpp"

namespace sv::platform {

namespace {
// Unset, empty and relative values all come back as null, so callers need a single test.
const char* absolute_var(const char* name) {
  const char* v = std::getenv(name);
  return (v != nullptr && v[0] == '/') ? v : nullptr;
}

Result<std::string, std::string> xdg_dir(const char* var, const char* home_suffix) {
  if (const char* v = absolute_var(var)) return std::string(v);
  if (const char* home = absolute_var("HOME")) return join_path(home, home_suffix);
  return fail(std::string(var) + " and HOME are unset or not absolute paths");
}
}  // namespace

const std::string& app_identifier() {
  static const std::string id = "io.sarvoketra.app";
  return id;
}

Result<std::string, std::string> app_data_dir() {
  auto base = xdg_dir("XDG_DATA_HOME", ".local/share");
  if (!base) return base;
  return join_path(*base, app_identifier());
}

// Unlike app_data_dir, this does not append the application identifier; the answer is the shared
// base.
Result<std::string, std::string> local_data_dir() { return xdg_dir("XDG_CACHE_HOME", ".cache"); }

Result<std::string, std::string> resource_dir() {
  // A relative value is accepted here, unlike for the XDG variables.
  if (const char* v = std::getenv("SV_RESOURCE_DIR"); v != nullptr && v[0] != '\0') return std::string(v);
  // Read before any Env exists: the program's own location, from the kernel.
  char* exe = ::realpath("/proc/self/exe", nullptr);
  if (exe == nullptr) return fail("executable path: " + SysError{errno, "realpath", "/proc/self/exe"}.describe());
  std::string path(exe);
  // realpath allocated this buffer because it was given null; the string above already holds a
  // copy.
  std::free(exe);
  return parent_path(path);
}

}  // namespace sv::platform
