// Whole-file SHA-256 of Vault files (plain and cancellable) and the metadata
// observation of a file. Stateless; each call opens, reads in 1 MiB chunks through
// one reused buffer, and closes. FIFOs, sockets and devices are refused without
// blocking; a final link is refused. Any thread may call.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "facet_foundation/args.hpp"
#include "platform/env.hpp"
#include "platform/result.hpp"

namespace sv {

struct FileHash {
  std::string sha256;  // 64 lowercase hexadecimal digits
  uint64_t byte_length = 0;
};

inline constexpr size_t kFacetHashChunk = 1 << 20;

// Errors: "open {path}: {error}", "read {path}: {error}", "byte length overflow".
Result<FileHash, std::string> sha256_file(platform::Env& env, const std::string& path);

// Hashes an open descriptor from its current offset. `cancel` may be null.
// Errors: "read", "cancelled" or "overflow" with the read's SysError.
enum class HashFailure { Read, Cancelled, Overflow };
struct HashError {
  HashFailure failure = HashFailure::Read;
  platform::SysError error;
};
Result<FileHash, HashError> sha256_fd(platform::Env& env, int fd, const std::atomic<bool>* cancel);

// Errors: "FACET_MEDIA_CANCELLED", "FACET_MEDIA_IO_FAILED", "FACET_MEDIA_SIZE_OVERFLOW".
Result<FileHash, std::string> sha256_file_cancellable(platform::Env& env, const std::string& path,
                                                      const std::atomic<bool>& cancel);

// Length and modification time (links followed); "FACET_MEDIA_IO_FAILED" or
// "FACET_MEDIA_NOT_FILE" (a folder or any other non-regular file).
Result<FacetFileObservation, std::string> observe_file_metadata(platform::Env& env, const std::string& path);

}  // namespace sv
