// SHA-256 over OpenSSL's EVP interface: a streaming hasher, a one-shot helper and
// a cancellable whole-file digest read through an Env. A Sha256 belongs to one
// thread at a time; the free functions hold no state.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/env.hpp"

namespace sv::platform {

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&& o) noexcept;
  Sha256& operator=(Sha256&& o) noexcept;
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(const void* data, size_t len);
  void update(std::string_view bytes) { update(bytes.data(), bytes.size()); }
  // The digest; later calls return the same value and further updates are ignored.
  const std::array<uint8_t, 32>& finish();
  // finish() as 64 lowercase hexadecimal digits.
  std::string hex();

 private:
  void* ctx_;  // EVP_MD_CTX
  bool done_ = false;
  std::array<uint8_t, 32> digest_{};
};

std::string sha256_hex(std::string_view bytes);
std::string to_hex(const uint8_t* data, size_t len);

struct FileDigest {
  std::string sha256;      // 64 lowercase hexadecimal digits
  uint64_t byte_length = 0;
};

inline constexpr size_t kHashChunk = 1 << 20;

// Hashes the regular file `path` (relative to `dir`; links and FIFOs refused as by
// open_regular) in `chunk`-byte reads. `cancel`, when given, is polled before the
// open, before every read and before the result: once set the call fails with
// ECANCELED (op "read").
SysResult<FileDigest> sha256_file(Env& env, int dir, const std::string& path,
                                  const std::atomic<bool>* cancel = nullptr, size_t chunk = kHashChunk);

}  // namespace sv::platform
