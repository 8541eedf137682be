/*
 * Decides which code points belong to a word and how a word is lower-cased, while the header's
 * for_each_cjk_token scans the text and calls back for each token.
 */
#include "search/tokenizer.hpp"

#include <unicode/uchar.h>

#include "platform/unicode.hpp"

namespace sv::search {

bool is_word_char(char32_t c) {
  if (c < 0x80) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  }
  if (c == 0xFFFD) return false;
  const auto u = static_cast<UChar32>(c);
  if (u_hasBinaryProperty(u, UCHAR_ALPHABETIC)) return true;
  const int8_t t = u_charType(u);
  return t == U_DECIMAL_DIGIT_NUMBER || t == U_LETTER_NUMBER || t == U_OTHER_NUMBER;
}

namespace detail {

char32_t decode_at(std::string_view s, size_t& pos) { return platform::next_code_point(s, pos); }

void lower_word(std::string_view word, std::string& out) {
  bool ascii = true;
  for (char ch : word) {
    if (static_cast<unsigned char>(ch) >= 0x80) { ascii = false; break; }
  }
  if (ascii) {
    out.reserve(out.size() + word.size());
    for (char ch : word) out.push_back((ch >= 'A' && ch <= 'Z') ? static_cast<char>(ch - 'A' + 'a') : ch);
    return;
  }
  // Full lower-casing can change the byte length (U+0130 grows from two bytes to three), so token
  // offsets are taken from the source text and not from this output.
  out += platform::to_lower_full(word);
}

}  // namespace detail

std::vector<CjkToken> cjk_bigram_tokens(std::string_view text) {
  std::vector<CjkToken> out;
  for_each_cjk_token(text, [&](std::string_view t, uint64_t from, uint64_t to) {
    // A word's view points into a buffer the scanner reuses for the next word, hence the copy.
    out.push_back(CjkToken{std::string(t), from, to});
  });
  return out;
}

}  // namespace sv::search
