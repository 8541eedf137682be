/*
 * Refuses paths holding a NUL byte, then leaves the actual move or link to the platform functions
 * of the same names. System calls read a path only up to its first NUL, so such a path would act
 * on a different, shorter name.
 */
#include "filesystem_durability/durable_rename.hpp"

#include <cerrno>

#include "platform/fs.hpp"

namespace sv::filesystem_durability {

namespace {

bool has_nul(const std::string& s) { return s.find('\0') != std::string::npos; }

// The reported path stops before the NUL.
platform::SysError nul_error(const std::string& path) {
  return platform::SysError{EINVAL, "publication path contains NUL", path.substr(0, path.find('\0'))};
}

}  // namespace

platform::SysResult<void> durable_rename(platform::Env& env, const std::string& from, const std::string& to,
                                         bool replace) {
  if (has_nul(from)) return fail(nul_error(from));
  if (has_nul(to)) return fail(nul_error(to));
  return platform::durable_rename(env, from, to, replace);
}

platform::SysResult<void> publish_once(platform::Env& env, const std::string& temp_path,
                                       const std::string& target_path) {
  if (has_nul(temp_path)) return fail(nul_error(temp_path));
  if (has_nul(target_path)) return fail(nul_error(target_path));
  return platform::publish_once(env, temp_path, target_path);
}

}  // namespace sv::filesystem_durability
