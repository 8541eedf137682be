// The strict Base64 decoder against OpenSSL's encoder: any bytes, encoded, decode
// back to themselves; any text that decodes is exactly the canonical encoding of
// what it decodes to (so padding, trailing bits and alphabet are all strict).
#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "audio_local/payload.hpp"

namespace {

std::string encode(const std::string& bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string input(reinterpret_cast<const char*>(data), size);
  if (!input.empty()) {
    auto back = sv::audio_local::decode_base64_strict(encode(input));
    if (!back || *back != input) std::abort();
  }
  auto decoded = sv::audio_local::decode_base64_strict(input);
  if (decoded && encode(*decoded) != input) std::abort();
  return 0;
}
