/*
 * Validates, decodes and encodes UTF-8 with its own code, and hands normalization, case mapping
 * and character properties to ICU. The validating and decoding functions all step through
 * sequence_at, so they agree on where an ill-formed part ends. The ICU operations convert to
 * UTF-16 and back, which turns ill-formed input into U+FFFD on the way. No ICU failure reaches the
 * caller: the tests answer false and the normalizers return the converted text unchanged.
 */
#include "platform/unicode.hpp"

#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

namespace sv::platform {

namespace {

bool is_cont(unsigned char b) { return (b & 0xC0) == 0x80; }

// Length of the well-formed sequence at `pos`, or of the maximal ill-formed
// subpart (at least 1) with `ok` false.
size_t sequence_at(std::string_view s, size_t pos, char32_t& cp, bool& ok) {
  // Reads s[pos] unchecked, so `pos` must lie inside `s`. `cp` stays U+FFFD on each early return
  // below; a well-formed U+FFFD in the text gives the same value, and only `ok` tells the two
  // apart.
  auto b0 = static_cast<unsigned char>(s[pos]);
  ok = false;
  cp = 0xFFFD;
  if (b0 < 0x80) {
    ok = true;
    cp = b0;
    return 1;
  }
  size_t need;
  // Bounds for the second byte alone; some lead bytes narrow them below.
  unsigned char lo = 0x80, hi = 0xBF;
  char32_t v;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    v = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    v = b0 & 0x0F;
    // A lower second byte would be an overlong form of a code point that fits in two bytes.
    if (b0 == 0xE0) lo = 0xA0;
    // ED A0 and above would encode the surrogates, U+D800 to U+DFFF.
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    v = b0 & 0x07;
    // Below 0x90 the value would fit in three bytes.
    if (b0 == 0xF0) lo = 0x90;
    // Above 0x8F the value would pass U+10FFFF.
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    // A stray continuation byte, C0 or C1 (overlong by nature), or F5 and above: each is an
    // ill-formed part of one byte.
    return 1;
  }
  size_t i = 1;
  for (; i <= need; ++i) {
    if (pos + i >= s.size()) return i;
    auto b = static_cast<unsigned char>(s[pos + i]);
    // The offending byte is left out of the length, as it may start a character itself: E2 82 41
    // gives 2 here, then decodes "A".
    if (i == 1 ? (b < lo || b > hi) : !is_cont(b)) return i;
    // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
    v = (v << 6) | (b & 0x3F);
  }
  ok = true;
  cp = v;
  return need + 1;
}

icu::UnicodeString to_icu(std::string_view s) {
  return icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
}

std::string from_icu(const icu::UnicodeString& u) {
  std::string out;
  u.toUTF8String(out);
  return out;
}

// The instance belongs to ICU and must not be deleted; null means that its data could not be
// loaded.
const icu::Normalizer2* nfc() {
  UErrorCode st = U_ZERO_ERROR;
  const icu::Normalizer2* n = icu::Normalizer2::getNFCInstance(st);
  return U_SUCCESS(st) ? n : nullptr;
}

const icu::Normalizer2* nfd() {
  UErrorCode st = U_ZERO_ERROR;
  const icu::Normalizer2* n = icu::Normalizer2::getNFDInstance(st);
  return U_SUCCESS(st) ? n : nullptr;
}

bool is_normalized(const icu::Normalizer2* n, std::string_view s) {
  // Validity is tested first because the conversion would replace ill-formed bytes with U+FFFD,
  // which could then pass as normalized.
  if (n == nullptr || !is_valid_utf8(s)) return false;
  UErrorCode st = U_ZERO_ERROR;
  UBool yes = n->isNormalized(to_icu(s), st);
  return U_SUCCESS(st) && yes;
}

std::string normalize(const icu::Normalizer2* n, std::string_view s) {
  icu::UnicodeString in = to_icu(s);
  if (n == nullptr) return from_icu(in);
  UErrorCode st = U_ZERO_ERROR;
  icu::UnicodeString out = n->normalize(in, st);
  return U_SUCCESS(st) ? from_icu(out) : from_icu(in);
}

}  // namespace

bool is_valid_utf8(std::string_view s) {
  size_t pos = 0;
  while (pos < s.size()) {
    char32_t cp;
    bool ok;
    pos += sequence_at(s, pos, cp, ok);
    if (!ok) return false;
  }
  return true;
}

char32_t next_code_point(std::string_view s, size_t& pos) {
  char32_t cp;
  bool ok;
  pos += sequence_at(s, pos, cp, ok);
  return cp;
}

std::u32string decode_utf8(std::string_view s) {
  std::u32string out;
  // Enough for any input, since each code point uses up at least one byte.
  out.reserve(s.size());
  size_t pos = 0;
  while (pos < s.size()) out.push_back(next_code_point(s, pos));
  return out;
}

void append_utf8(std::string& out, char32_t c) {
  // Surrogates and values past U+10FFFF have no UTF-8 form; replacing them keeps the output valid.
  if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    // Four, six and six bits: 0x20AC becomes E2 82 AC.
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

std::string encode_utf8(std::u32string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char32_t c : s) append_utf8(out, c);
  return out;
}

bool is_nfc(std::string_view s) { return is_normalized(nfc(), s); }
bool is_nfd(std::string_view s) { return is_normalized(nfd(), s); }
std::string to_nfc(std::string_view s) { return normalize(nfc(), s); }
std::string to_nfd(std::string_view s) { return normalize(nfd(), s); }

std::string to_lower_full(std::string_view s) {
  icu::UnicodeString u = to_icu(s);
  // The root locale keeps the result independent of the user's language; Turkish rules, for one,
  // would map "I" to a dotless i.
  u.toLower(icu::Locale::getRoot());
  return from_icu(u);
}

std::string to_upper_full(std::string_view s) {
  icu::UnicodeString u = to_icu(s);
  u.toUpper(icu::Locale::getRoot());
  return from_icu(u);
}

bool is_white_space(char32_t c) { return u_isUWhiteSpace(static_cast<UChar32>(c)) != 0; }
bool is_alphabetic(char32_t c) { return u_isUAlphabetic(static_cast<UChar32>(c)) != 0; }

}  // namespace sv::platform
