// Revision markers of the Vault capabilities: "sha256:" over file bytes,
// "entry:" over one entry's path, kind, size and last-write time, and the
// listing snapshot digest behind "tree:"; plus the UTC time text of results.
// No state, no lock; any thread may call.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/env.hpp"
#include "vault_capabilities/path_contract.hpp"

namespace sv::vault_capabilities {

// "sha256:" + 64 lowercase hex digits of `bytes`.
std::string format_sha256_revision(std::string_view bytes);

// Streams the open file `fd` from its current offset in 65536-byte blocks.
// Errors: AdapterError "Vault target cannot be hashed.".
CapResult<std::string> hash_open_file(platform::Env& env, int fd);
// Opens `name` in the folder `dir_fd` as a trusted regular file (no link, no
// FIFO) and hashes it. Errors: AdapterError "Vault target cannot be read." when
// it cannot be opened, then those of hash_open_file.
CapResult<std::string> read_and_hash_file(platform::Env& env, int dir_fd, const std::string& name);

// Reads the open file `fd` into `out` until its end or until `limit` + 1 bytes
// are held, so a file that grew past the limit is noticed without reading it all.
// Errors: the failed read.
platform::SysResult<void> read_bounded(platform::Env& env, int fd, uint64_t limit, uint64_t size_hint,
                                       std::string& out);

// The size and last-write time that an entry revision covers.
struct EntryMetadata {
  uint64_t size = 0;
  int64_t mtime_ns = 0;  // nanoseconds since 1970; negative before it
};

// "entry:" + SHA-256 of path NUL kind NUL size NUL modified-ns (0 before 1970).
std::string entry_revision(std::string_view path, EntryKind kind, const EntryMetadata& meta);

// 64 hex digits over every (path, entry revision) in order: path NUL revision NUL.
std::string listing_snapshot_digest(const std::vector<std::pair<std::string, std::string>>& entries);

// UTC RFC 3339 with three fractional digits and "Z" (1969-12-31T23:59:59.999Z).
std::string format_utc_millis(int64_t ns_since_epoch);

}  // namespace sv::vault_capabilities
