// The file layer of personas and the legacy memory-persona claim: opens that never
// follow a final link and take regular files only, a four-value file identity to
// notice a file that was replaced or changed between two looks, synced temporary
// files and publication by rename (replacing or not) followed by a sync of the
// folder, and read-back checks. Files are named relative to the descriptor of a
// folder that ensure_resource_dir checked, so a folder swapped for a link after
// its check is never followed. Every failure is one kebab-case code text.
// No state, no locks; any thread may call (blocking work: workers only).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/env.hpp"
#include "platform/result.hpp"

namespace sv::settings_persona_resources {

template <class T>
using CodeResult = Result<T, std::string>;

// Codes of this layer.
inline constexpr std::string_view kSymlinkForbidden = "resource-symlink-forbidden";
inline constexpr std::string_view kNonRegular = "resource-non-regular";
inline constexpr std::string_view kIoFailed = "resource-io-failed";
inline constexpr std::string_view kReadFailed = "resource-read-failed";
inline constexpr std::string_view kChanged = "resource-changed";
inline constexpr std::string_view kRootInvalid = "resource-root-invalid";
inline constexpr std::string_view kWriteFailed = "resource-write-failed";
inline constexpr std::string_view kRemoveFailed = "resource-remove-failed";
inline constexpr std::string_view kPersonaMissing = "persona-missing";
inline constexpr std::string_view kPermissionDenied = "permission-denied";
inline constexpr std::string_view kNameCollision = "persona-name-collision";
inline constexpr std::string_view kVaultContextStale = "vault-context-stale";
inline constexpr std::string_view kInvalidName = "invalid-persona-name";

// Reads stop here: a larger file answers kReadFailed instead of exhausting memory.
inline constexpr uint64_t kMaxResourceBytes = 16u << 20;

// One file on one device at one moment, from statx on the open descriptor.
// Compared field by field in declaration order.
struct ResourceFileIdentity {
  uint64_t device = 0;
  uint64_t inode = 0;
  uint64_t size = 0;
  int64_t mtime_ns = 0;
  bool operator==(const ResourceFileIdentity&) const = default;
};

// Not found (ENOENT, ENOTDIR) gives "persona-missing", EACCES/EPERM
// "permission-denied", EEXIST "persona-name-collision"; anything else `fallback`.
std::string map_resource_io_error(int err, std::string_view fallback);
std::string persona_read_failed_error(int err);
// Drops the code it is given.
std::string resource_changed_error(std::string_view code);

// ".persona." + a random version-4 UUID + ".tmp" (49 characters).
std::string resource_temp_name();

// Opens `name` in the folder `dir_fd` for reading: a regular file reached without
// a link. A FIFO, socket or device is refused before any open (and, should one
// appear meanwhile, the O_NONBLOCK open never waits and the descriptor is refused).
CodeResult<platform::Fd> open_resource_no_follow(platform::Env& env, int dir_fd, const std::string& name);
CodeResult<ResourceFileIdentity> resource_handle_identity(platform::Env& env, int fd);
// open_resource_no_follow, then the identity; the descriptor is closed again.
CodeResult<ResourceFileIdentity> open_resource_identity(platform::Env& env, int dir_fd, const std::string& name);
CodeResult<void> ensure_resource_unchanged(const ResourceFileIdentity& a, const ResourceFileIdentity& b);
// The whole file, read between two equal identities and checked against a third
// look afterwards; at most kMaxResourceBytes.
CodeResult<std::string> read_resource_stable(platform::Env& env, int dir_fd, const std::string& name);

// Checks that `name` in `parent_fd` (kCwd with an absolute path for a root) is a
// real folder, creating that one level first when `create`, and answers its
// descriptor, opened without following a link.
CodeResult<platform::Fd> ensure_resource_dir(platform::Env& env, int parent_fd, const std::string& name,
                                             bool create);

// A new synced temporary file holding `bytes` in `dir_fd`; answers its name. A
// failure removes it again.
CodeResult<std::string> write_persona_temp_file(platform::Env& env, int dir_fd, std::string_view bytes);
// Rename of `temp` onto `target` in `dir_fd` (replacing, or refusing an existing
// target with "persona-name-collision"), then a sync of the folder. Neither
// removes the temporary file on failure.
CodeResult<void> replace_resource_file(platform::Env& env, int dir_fd, const std::string& temp,
                                       const std::string& target);
CodeResult<void> publish_resource_no_replace(platform::Env& env, int dir_fd, const std::string& temp,
                                             const std::string& target);
// The published `target` still has `expected` as identity and holds `bytes`.
// Changes nothing on disk.
CodeResult<void> verify_published_resource(platform::Env& env, int dir_fd, const std::string& target,
                                           const ResourceFileIdentity& expected, std::string_view bytes);
// Best-effort removal of an abandoned temporary file.
void remove_resource_quietly(platform::Env& env, int dir_fd, const std::string& name);

// The Vault at `vault_root` carries exactly `expected_vault_id` (byte for byte);
// otherwise, or when its identity cannot be resolved, "vault-context-stale".
CodeResult<void> check_expected_vault_id(platform::Env& env, const std::string& vault_root,
                                         const std::string& expected_vault_id, const std::string& app_data_dir);

}  // namespace sv::settings_persona_resources
