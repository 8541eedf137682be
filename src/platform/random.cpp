/*
 * Draws bytes from getrandom, turns them into text, and checks the text forms of UUIDs. The
 * generators all get their bytes through fill_random, which returns only once the whole buffer is
 * filled, so their callers have no error to handle. The two checks look at length, separators and
 * digits alone, not at the version bits.
 */
#include "platform/random.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace sv::platform {

namespace {
constexpr char kHex[] = "0123456789abcdef";

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
}  // namespace

void fill_random(void* data, size_t len) {
  auto* p = static_cast<unsigned char*>(data);
  while (len > 0) {
    ssize_t n = ::getrandom(p, len, 0);
    if (n < 0) {
      // An interrupting signal is no failure; the same request is made again.
      if (errno == EINTR) continue;
      std::fprintf(stderr, "[Platform] getrandom failed: %s\n", std::strerror(errno));
      std::abort();
    }
    // getrandom may give fewer bytes than asked, so the next turn continues where this one
    // stopped.
    p += n;
    len -= static_cast<size_t>(n);
  }
}

std::vector<uint8_t> random_bytes(size_t n) {
  std::vector<uint8_t> out(n);
  if (n > 0) fill_random(out.data(), n);
  return out;
}

std::string random_hex(size_t digits) {
  // Rounds up for an odd count: 3 digits take 2 bytes, and the low half of the second goes unused.
  std::vector<uint8_t> b = random_bytes((digits + 1) / 2);
  std::string out;
  out.reserve(digits);
  for (size_t i = 0; i < digits; ++i) {
    uint8_t byte = b[i / 2];
    out.push_back(kHex[(i % 2 == 0) ? (byte >> 4) : (byte & 0x0f)]);
  }
  return out;
}

std::string uuid_v4() {
  uint8_t b[16];
  fill_random(b, sizeof b);
  // The high half becomes the version: 0xab turns into 0x4b.
  b[6] = static_cast<uint8_t>((b[6] & 0x0f) | 0x40);
  // The top two bits become 10: 0xff turns into 0xbf.
  b[8] = static_cast<uint8_t>((b[8] & 0x3f) | 0x80);
  std::string out;
  out.reserve(36);
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[b[i] >> 4]);
    out.push_back(kHex[b[i] & 0x0f]);
  }
  return out;
}

bool is_uuid_text(std::string_view s) {
  if (s.size() != 36) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    bool hyphen_at = (i == 8 || i == 13 || i == 18 || i == 23);
    if (hyphen_at ? s[i] != '-' : !is_hex(s[i])) return false;
  }
  return true;
}

bool is_uuid_text_any_form(std::string_view s) {
  // Length picks the form: 32 bare, 38 in braces, 45 with the prefix; the rest must pass as the
  // 36-character form. The prefix matches in lowercase only.
  if (s.size() == 32) {
    for (char c : s) {
      if (!is_hex(c)) return false;
    }
    return true;
  }
  if (s.size() == 38 && s.front() == '{' && s.back() == '}') return is_uuid_text(s.substr(1, 36));
  constexpr std::string_view urn = "urn:uuid:";
  if (s.size() == urn.size() + 36 && s.substr(0, urn.size()) == urn) return is_uuid_text(s.substr(urn.size()));
  return is_uuid_text(s);
}

}  // namespace sv::platform
