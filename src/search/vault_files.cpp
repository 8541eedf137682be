/*
 * Loads one file as size-limited, checked UTF-8 text, together with the stat values by which a
 * later change to it is noticed.
 */
#include "search/vault_files.hpp"

#include <algorithm>
#include <cstring>

#include "search/engine.hpp"

namespace sv::search {

namespace {

// The length of the leading run of ASCII bytes.
size_t ascii_prefix(std::string_view s) {
  size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    // A set top bit in one of the eight bytes means non-ASCII; the byte loop then finds which one,
    // so byte order does not matter.
    if ((w & 0x8080808080808080ull) != 0) break;
  }
  while (i < s.size() && static_cast<unsigned char>(s[i]) < 0x80) ++i;
  return i;
}

}  // namespace

platform::OpenFlags dir_flags() {
  platform::OpenFlags f;
  f.directory = true;
  f.nofollow = true;
  f.nonblock = true;
  return f;
}

std::optional<std::string> read_text(platform::Env& env, int dir, const std::string& name, FileIdentity& id) {
  auto fd = platform::open_regular(env, dir, name);
  if (!fd) return std::nullopt;
  auto st = env.fstat(fd->get());
  if (!st || st->type != platform::FileType::Regular) return std::nullopt;
  id = identity_of(*st);
  std::string buf;
  const uint64_t want = std::min<uint64_t>(st->size, kMaxIndexedTextBytes);
  // The extra byte lets the closing zero-length read happen without growing the buffer, and at the
  // limit it shows that the file is longer than allowed.
  buf.resize(static_cast<size_t>(want) + 1);
  size_t got = 0;
  for (;;) {
    if (got == buf.size()) {
      if (buf.size() > kMaxIndexedTextBytes) break;
      buf.resize(std::min<size_t>(buf.size() * 2, kMaxIndexedTextBytes + 1));
    }
    auto r = env.read(fd->get(), buf.data() + got, buf.size() - got);
    if (!r) return std::nullopt;
    if (*r == 0) break;
    got += *r;
  }
  buf.resize(got);
  if (buf.size() > kMaxIndexedTextBytes) {
    size_t cut = kMaxIndexedTextBytes;
    // Back off from a cut inside a multi-byte character.
    size_t back = 0;
    // buf[cut] is the first byte dropped. If it continues a character, that character began
    // earlier and goes too; UTF-8 has at most three continuation bytes, so three steps suffice.
    while (back < 3 && cut > 0 && (static_cast<unsigned char>(buf[cut]) & 0xC0) == 0x80) {
      --cut;
      ++back;
    }
    buf.resize(cut);
  }
  if (!platform::is_valid_utf8(std::string_view(buf).substr(ascii_prefix(buf)))) return std::nullopt;
  return buf;
}

std::string make_filename(std::string_view path) {
  std::string name = platform::file_name(path);
  return platform::is_valid_utf8(name) ? name : std::string();
}

}  // namespace sv::search
