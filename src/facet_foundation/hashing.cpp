/*
 * Computes SHA-256 digests and lengths of files and reads their metadata. Both path-based hash
 * functions open the file and pass the descriptor to sha256_fd, then turn its failure kinds into
 * their own error texts: detailed ones with the path, or fixed codes for cancellable requests.
 */
#include "facet_foundation/hashing.hpp"

#include <vector>

#include "platform/fs.hpp"
#include "platform/sha256.hpp"

namespace sv {

Result<FileHash, HashError> sha256_fd(platform::Env& env, int fd, const std::atomic<bool>* cancel) {
  std::vector<char> buffer(kFacetHashChunk, 0);
  platform::Sha256 hasher;
  uint64_t total = 0;
  for (;;) {
    // Tested before each chunk, so a cancellation waits for at most one read and hash update.
    if (cancel != nullptr && cancel->load()) return fail(HashError{HashFailure::Cancelled, {}});
    auto n = env.read(fd, buffer.data(), buffer.size());
    if (!n) return fail(HashError{HashFailure::Read, std::move(n).error()});
    if (*n == 0) break;
    // Compared by subtraction because the sum itself would wrap: with total at UINT64_MAX - 10, a
    // read of 11 bytes is refused.
    if (total > UINT64_MAX - *n) return fail(HashError{HashFailure::Overflow, {}});
    total += *n;
    hasher.update(buffer.data(), *n);
  }
  // Catches a flag set during the last read, so a cancelled request does not return a digest.
  if (cancel != nullptr && cancel->load()) return fail(HashError{HashFailure::Cancelled, {}});
  return FileHash{hasher.hex(), total};
}

Result<FileHash, std::string> sha256_file(platform::Env& env, const std::string& path) {
  auto fd = platform::open_regular(env, platform::kCwd, path);
  if (!fd) return fail("open " + path + ": " + fd.error().message());
  auto h = sha256_fd(env, fd->get(), nullptr);
  if (!h) {
    if (h.error().failure == HashFailure::Overflow) return fail(std::string("byte length overflow"));
    return fail("read " + path + ": " + h.error().error.message());
  }
  return std::move(h).value();
}

Result<FileHash, std::string> sha256_file_cancellable(platform::Env& env, const std::string& path,
                                                      const std::atomic<bool>& cancel) {
  // Checked before the open, so a request already cancelled reports that even when the file cannot
  // be opened.
  if (cancel.load()) return fail(std::string("FACET_MEDIA_CANCELLED"));
  auto fd = platform::open_regular(env, platform::kCwd, path);
  if (!fd) return fail(std::string("FACET_MEDIA_IO_FAILED"));
  auto h = sha256_fd(env, fd->get(), &cancel);
  if (!h) {
    switch (h.error().failure) {
      case HashFailure::Cancelled: return fail(std::string("FACET_MEDIA_CANCELLED"));
      case HashFailure::Overflow: return fail(std::string("FACET_MEDIA_SIZE_OVERFLOW"));
      case HashFailure::Read: break;
    }
    return fail(std::string("FACET_MEDIA_IO_FAILED"));
  }
  return std::move(h).value();
}

Result<FacetFileObservation, std::string> observe_file_metadata(platform::Env& env, const std::string& path) {
  auto st = env.stat(platform::kCwd, path, true);
  if (!st) return fail(std::string("FACET_MEDIA_IO_FAILED"));
  if (st->type != platform::FileType::Regular) return fail(std::string("FACET_MEDIA_NOT_FILE"));
  FacetFileObservation o;
  o.byte_length = st->size;
  // A time before 1970 is negative and leaves modified_ns at its default; others are given as
  // decimal text in nanoseconds.
  if (st->mtime_ns >= 0) o.modified_ns = std::to_string(st->mtime_ns);
  return o;
}

}  // namespace sv
