/*
 * Computes SHA-256 through one OpenSSL context per hasher: the constructor starts the digest,
 * update feeds it, and the first finish closes it and stores the result that later calls return.
 * An OpenSSL failure aborts the process, while file errors and cancellation come back from
 * sha256_file as values. That function streams a file through the same hasher, so its memory use
 * depends on the chunk and not on the file's size.
 */
#include "platform/sha256.hpp"

#include <openssl/evp.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "platform/fs.hpp"

namespace sv::platform {

namespace {
EVP_MD_CTX* as_ctx(void* p) { return static_cast<EVP_MD_CTX*>(p); }

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "[Platform] OpenSSL %s failed\n", what);
  std::abort();
}

bool cancelled(const std::atomic<bool>* c) { return c != nullptr && c->load(std::memory_order_relaxed); }
}  // namespace

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  if (ctx_ == nullptr) die("EVP_MD_CTX_new");
  if (EVP_DigestInit_ex(as_ctx(ctx_), EVP_sha256(), nullptr) != 1) die("EVP_DigestInit_ex");
}

Sha256::~Sha256() {
  if (ctx_ != nullptr) EVP_MD_CTX_free(as_ctx(ctx_));
}

// Ownership of the context moves, and the null left in `o` keeps its destructor from freeing it a
// second time.
Sha256::Sha256(Sha256&& o) noexcept : ctx_(o.ctx_), done_(o.done_), digest_(o.digest_) { o.ctx_ = nullptr; }

Sha256& Sha256::operator=(Sha256&& o) noexcept {
  // Without this test a self-move would free the context and then go on holding it.
  if (this != &o) {
    if (ctx_ != nullptr) EVP_MD_CTX_free(as_ctx(ctx_));
    ctx_ = o.ctx_;
    done_ = o.done_;
    digest_ = o.digest_;
    o.ctx_ = nullptr;
  }
  return *this;
}

void Sha256::update(const void* data, size_t len) {
  // Finalizing closes the context to more data, so a late update stops here. An empty input
  // returns before its pointer, which may be null, reaches OpenSSL.
  if (done_ || ctx_ == nullptr || len == 0) return;
  if (EVP_DigestUpdate(as_ctx(ctx_), data, len) != 1) die("EVP_DigestUpdate");
}

const std::array<uint8_t, 32>& Sha256::finish() {
  if (!done_ && ctx_ != nullptr) {
    unsigned int n = 0;
    if (EVP_DigestFinal_ex(as_ctx(ctx_), digest_.data(), &n) != 1 || n != digest_.size()) {
      die("EVP_DigestFinal_ex");
    }
    // Set only after success; it keeps a second finish, or hex after finish, from finalizing the
    // context again.
    done_ = true;
  }
  return digest_;
}

std::string Sha256::hex() {
  const auto& d = finish();
  return to_hex(d.data(), d.size());
}

std::string to_hex(const uint8_t* data, size_t len) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (size_t i = 0; i < len; ++i) {
    out.push_back(kHex[data[i] >> 4]);
    out.push_back(kHex[data[i] & 0x0f]);
  }
  return out;
}

std::string sha256_hex(std::string_view bytes) {
  Sha256 h;
  h.update(bytes);
  return h.hex();
}

SysResult<FileDigest> sha256_file(Env& env, int dir, const std::string& path, const std::atomic<bool>* cancel,
                                  size_t chunk) {
  if (cancelled(cancel)) return fail(SysError{ECANCELED, "read", path});
  auto fd = open_regular(env, dir, path);
  if (!fd) return fail(std::move(fd).error());
  // A zero chunk would make a read of no bytes look like the end of the file, so it selects the
  // default.
  std::vector<char> buf(chunk == 0 ? kHashChunk : chunk);
  Sha256 h;
  uint64_t total = 0;
  for (;;) {
    if (cancelled(cancel)) return fail(SysError{ECANCELED, "read", path});
    auto n = env.read(fd->get(), buf.data(), buf.size());
    if (!n) {
      SysError e = std::move(n).error();
      // The error is reported under the caller's path, whatever path the descriptor read had put
      // in it.
      e.path = path;
      return fail(std::move(e));
    }
    if (*n == 0) break;
    h.update(buf.data(), *n);
    // Counts the bytes hashed, so length and digest describe the same data even if the file grows
    // meanwhile.
    total += *n;
  }
  if (cancelled(cancel)) return fail(SysError{ECANCELED, "read", path});
  return FileDigest{h.hex(), total};
}

}  // namespace sv::platform
