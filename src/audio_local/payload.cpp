/*
 * Works on bytes and titles held in memory: Base64 text becomes bytes, bytes are recognised as MP3
 * or WAV or wrapped in a WAV header, and a title becomes a file stem. The public functions do not
 * call one another, so the caller sets their order, and each reports refusal through its return
 * value. They share only a lookup table built at compile time and small helpers. The little-endian
 * readers check no bounds; their callers must do so first.
 */
#include "audio_local/payload.hpp"

#include <array>

#include "platform/unicode.hpp"

namespace sv::audio_local {

namespace {

constexpr std::array<int8_t, 256> make_table() {
  std::array<int8_t, 256> t{};
  // -1 marks bytes outside the alphabet; 0 cannot, because it is the value of 'A'.
  for (auto& v : t) v = -1;
  const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(alphabet[i])] = static_cast<int8_t>(i);
  return t;
}
constexpr auto kTable = make_table();

// Needs off + 4 <= d.size(). Each byte goes through unsigned char first, or a byte of 0x80 and up
// could sign-extend over the others.
uint32_t le32(std::string_view d, size_t off) {
  return static_cast<uint32_t>(static_cast<unsigned char>(d[off])) |
         static_cast<uint32_t>(static_cast<unsigned char>(d[off + 1])) << 8 |
         static_cast<uint32_t>(static_cast<unsigned char>(d[off + 2])) << 16 |
         static_cast<uint32_t>(static_cast<unsigned char>(d[off + 3])) << 24;
}
uint16_t le16(std::string_view d, size_t off) {
  return static_cast<uint16_t>(static_cast<unsigned char>(d[off]) | static_cast<unsigned char>(d[off + 1]) << 8);
}
void put32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
}
void put16(std::string& out, uint16_t v) {
  out += static_cast<char>(v & 0xff);
  out += static_cast<char>(v >> 8);
}

bool is_separator(char32_t c) {
  if (c <= 0x1f || (c >= 0x7f && c <= 0x9f)) return true;
  switch (c) {
    case ' ': case '"': case '*': case '/': case ':': case '<': case '>': case '?': case '\\': case '|':
      return true;
    default:
      return platform::is_white_space(c);
  }
}

bool is_reserved_device(std::string_view stem) {
  std::string up(stem);
  for (char& c : up) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  }
  if (up == "CON" || up == "PRN" || up == "AUX" || up == "NUL") return true;
  return up.size() == 4 && (up.compare(0, 3, "COM") == 0 || up.compare(0, 3, "LPT") == 0) && up[3] >= '1' &&
         up[3] <= '9';
}

}  // namespace

std::optional<std::string> decode_base64_strict(std::string_view text) {
  if (text.empty() || text.size() % 4 != 0) return std::nullopt;
  size_t pad = 0;
  // Reading the last two characters is in range, as the length is at least 4 here. A "=" elsewhere
  // stays in the body and fails the table lookup.
  if (text.back() == '=') pad = text[text.size() - 2] == '=' ? 2 : 1;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  const size_t body = text.size() - pad;
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < body; ++i) {
    int8_t v = kTable[static_cast<unsigned char>(text[i])];
    if (v < 0) return std::nullopt;
    // Old bits shift out at the top harmlessly, as only the low `bits` bits are still wanted.
    // "QUI=" gives 16, 20, 8: 18 bits, out as "AB" with two zero bits left over.
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xff);
    }
  }
  // Left-over bits must be zero: "QQ==" decodes, "QR==" does not.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

bool looks_like_mp3(std::string_view d) {
  if (d.size() < 4) return false;
  size_t start = 0;
  if (d.substr(0, 3) == "ID3") {
    if (d.size() < 10) return false;
    uint32_t size = 0;
    for (size_t i = 6; i < 10; ++i) {
      auto b = static_cast<unsigned char>(d[i]);
      // The tag size holds seven bits a byte, so a set high bit is refused. Bytes 0, 0, 2, 1 give
      // 257, and the search starts at 267 after the 10-byte tag header.
      if (b & 0x80) return false;
      size = (size << 7) | b;
    }
    uint64_t tag = static_cast<uint64_t>(size) + 10;
    // A tag that fills the data leaves no room for a frame.
    if (tag >= d.size()) return false;
    start = static_cast<size_t>(tag);
  }
  size_t end = std::min(d.size(), start + 4096);
  for (size_t i = start; i + 4 <= end; ++i) {
    auto b0 = static_cast<unsigned char>(d[i]);
    auto b1 = static_cast<unsigned char>(d[i + 1]);
    auto b2 = static_cast<unsigned char>(d[i + 2]);
    // Eleven set sync bits are required, and the reserved version and layer values are skipped. FF
    // FB 90 passes here and below, with bitrate index 9 and sample-rate index 0.
    if (b0 != 0xff || b1 < 0xe0 || (b1 & 0x18) == 0x08 || (b1 & 0x06) == 0) continue;
    unsigned bitrate = b2 >> 4;
    if (bitrate == 0 || bitrate == 15 || ((b2 & 0x0c) >> 2) == 3) continue;
    return true;
  }
  return false;
}

bool is_valid_wav(std::string_view d) {
  if (d.size() < 44 || d.substr(0, 4) != "RIFF" || d.substr(8, 4) != "WAVE") return false;
  if (static_cast<uint64_t>(le32(d, 4)) + 8 > d.size()) return false;
  bool fmt_ok = false;
  bool data_ok = false;
  uint64_t off = 12;
  while (off + 8 <= d.size()) {
    std::string_view id = d.substr(static_cast<size_t>(off), 4);
    uint64_t size = le32(d, static_cast<size_t>(off) + 4);
    uint64_t body = off + 8;
    // The sum is 64-bit, so a chunk size near 4 GiB cannot wrap round and pass.
    if (body + size > d.size()) return false;
    if (id == "fmt ") {
      // Sixteen bytes cover the furthest read below, the block alignment at b + 12.
      if (size < 16) return false;
      auto b = static_cast<size_t>(body);
      uint16_t tag = le16(d, b);
      fmt_ok = (tag == 1 || tag == 3) && le16(d, b + 2) != 0 && le32(d, b + 4) != 0 && le16(d, b + 12) != 0;
    } else if (id == "data") {
      data_ok = size != 0;
    }
    // Chunks are padded to even length: a body at 44 with size 5 puts the next header at 50.
    off = body + size + (size & 1);
  }
  return fmt_ok && data_ok;
}

Result<std::string, std::string> pcm_to_wav(std::string_view samples, uint32_t sample_rate, uint16_t channels) {
  uint64_t count = samples.size();
  if (count >= (uint64_t{1} << 32)) return fail(std::string("PCM payload is too large for a WAV container."));
  // 4294967259 is UINT32_MAX - 36, the largest count whose RIFF size, count + 36, still fits 32
  // bits.
  if (count > 4294967259u) return fail(std::string("WAV container size overflow."));
  // Computed in 64 bits so that the check sees the true product; 48000 Hz with 2 channels gives
  // 192000.
  uint64_t byte_rate = uint64_t{sample_rate} * channels * 2;
  if (byte_rate > UINT32_MAX) return fail(std::string("PCM byte rate overflow."));
  uint32_t align = uint32_t{channels} * 2;
  if (align > UINT16_MAX) return fail(std::string("PCM block alignment overflow."));
  std::string out;
  out.reserve(44 + samples.size());
  out += "RIFF";
  put32(out, static_cast<uint32_t>(count + 36));
  out += "WAVEfmt ";
  put32(out, 16);
  put16(out, 1);
  put16(out, channels);
  put32(out, sample_rate);
  put32(out, static_cast<uint32_t>(byte_rate));
  put16(out, static_cast<uint16_t>(align));
  put16(out, 16);
  out += "data";
  put32(out, static_cast<uint32_t>(count));
  out.append(samples);
  return out;
}

Result<std::string, std::string> audio_file_stem_from_title(std::string_view title) {
  // Composing first makes a letter and its combining accent count as one character where a
  // composed form exists; the limits below count code points, not bytes.
  std::u32string chars = platform::decode_utf8(platform::to_nfc(title));
  size_t b = 0, e = chars.size();
  while (b < e && platform::is_white_space(chars[b])) ++b;
  while (e > b && platform::is_white_space(chars[e - 1])) --e;
  if (e == b || e - b > kMaxTitleChars) {
    return fail(std::string("display_title must contain 1 to 120 visible characters."));
  }
  std::u32string stem;
  bool pending = false;
  for (size_t i = b; i < e; ++i) {
    char32_t c = chars[i];
    if (is_separator(c)) {
      // A dash is only noted here and written before the next kept character, so leading and
      // trailing separators leave none: "Rain: take 2" becomes "Rain-take-2".
      pending = !stem.empty();
      continue;
    }
    if (pending && stem.back() != U'-') stem += U'-';
    pending = false;
    stem += c;
    // Checked after the append, so a dash and a character added at 95 can leave 97.
    if (stem.size() >= kStemStop) break;
  }
  while (!stem.empty() && (stem.back() == U' ' || stem.back() == U'-' || stem.back() == U'.')) stem.pop_back();
  size_t lead = 0;
  while (lead < stem.size() && stem[lead] == U'.') ++lead;
  stem.erase(0, lead);
  if (stem.empty()) return fail(std::string("display_title cannot produce a safe filename."));
  std::string out = platform::encode_utf8(stem);
  if (is_reserved_device(out)) out = "_" + out;
  return out;
}

}  // namespace sv::audio_local
