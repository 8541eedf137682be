// The cjk_bigram tokenizer of the full-text index: lower-cased words, every CJK
// character as a token of its own plus one token per adjacent CJK pair. Pure
// functions without state; any thread may call. The same tokens feed the index,
// the query builder and recall's term extraction.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace sv::search {

struct CjkToken {
  std::string text;
  uint64_t offset_from = 0;  // byte offset of the token's first character
  uint64_t offset_to = 0;    // byte offset just past its last character

  bool operator==(const CjkToken&) const = default;
};

// The seven CJK ranges (ideographs, extension A, compatibility ideographs,
// hiragana, katakana, CJK symbols and punctuation, Hangul syllables).
constexpr bool is_cjk_char(char32_t c) {
  return (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF) || (c >= 0xF900 && c <= 0xFAFF) ||
         (c >= 0x3000 && c <= 0x30FF) || (c >= 0xAC00 && c <= 0xD7AF);
}
// ASCII letters and digits, Alphabetic, numeric general categories, and "_".
bool is_word_char(char32_t c);

// All tokens of `text` in emission order (a token's position is its index).
// Ill-formed UTF-8 reads as U+FFFD, which separates. Never fails.
std::vector<CjkToken> cjk_bigram_tokens(std::string_view text);

// Calls `emit(text, from, to)` for each token in order without building the list.
template <class Emit>
void for_each_cjk_token(std::string_view text, Emit&& emit);

namespace detail {
// Decodes one code point at `pos` (U+FFFD for an ill-formed sequence) and advances.
char32_t decode_at(std::string_view s, size_t& pos);
// decode_at with the well-formed two- and three-byte sequences decoded in line.
inline char32_t decode_fast(std::string_view s, size_t& pos) {
  const size_t n = s.size();
  const auto b0 = static_cast<unsigned char>(s[pos]);
  if (b0 >= 0xE0 && b0 <= 0xEF && pos + 2 < n) {
    const auto b1 = static_cast<unsigned char>(s[pos + 1]);
    const auto b2 = static_cast<unsigned char>(s[pos + 2]);
    const unsigned char lo = b0 == 0xE0 ? 0xA0 : 0x80;
    const unsigned char hi = b0 == 0xED ? 0x9F : 0xBF;
    if (b1 >= lo && b1 <= hi && (b2 & 0xC0) == 0x80) {
      pos += 3;
      return (static_cast<char32_t>(b0 & 0x0F) << 12) | (static_cast<char32_t>(b1 & 0x3F) << 6) | (b2 & 0x3F);
    }
  } else if (b0 >= 0xC2 && b0 <= 0xDF && pos + 1 < n) {
    const auto b1 = static_cast<unsigned char>(s[pos + 1]);
    if ((b1 & 0xC0) == 0x80) {
      pos += 2;
      return (static_cast<char32_t>(b0 & 0x1F) << 6) | (b1 & 0x3F);
    }
  }
  return decode_at(s, pos);
}
// Appends the full lower-case form of `word` (ASCII in place, others through ICU).
void lower_word(std::string_view word, std::string& out);
inline bool is_ascii_word_byte(unsigned char b) {
  return (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') || b == '_';
}
}  // namespace detail

template <class Emit>
void for_each_cjk_token(std::string_view text, Emit&& emit) {
  std::string lowered;
  size_t word_start = 0;
  bool word_pending = false;
  bool word_ascii = true;
  auto flush = [&](size_t end) {
    if (!word_pending) return;
    lowered.clear();
    const std::string_view word = text.substr(word_start, end - word_start);
    if (word_ascii) {
      lowered.resize(word.size());
      for (size_t i = 0; i < word.size(); ++i) {
        const char ch = word[i];
        lowered[i] = (ch >= 'A' && ch <= 'Z') ? static_cast<char>(ch - 'A' + 'a') : ch;
      }
    } else {
      detail::lower_word(word, lowered);
    }
    emit(std::string_view(lowered), static_cast<uint64_t>(word_start), static_cast<uint64_t>(end));
    word_pending = false;
  };
  size_t pos = 0;
  const size_t n = text.size();
  // A code point decoded ahead (the second of a CJK pair), and where it ends.
  bool have_next = false;
  char32_t next_c = 0;
  size_t next_end = 0;
  while (pos < n) {
    const size_t o = pos;
    const unsigned char b = static_cast<unsigned char>(text[pos]);
    if (b < 0x80) {
      have_next = false;
      ++pos;
      if (detail::is_ascii_word_byte(b)) {
        if (!word_pending) {
          word_pending = true;
          word_ascii = true;
          word_start = o;
        }
      } else {
        flush(o);
      }
      continue;
    }
    char32_t c;
    if (have_next) {
      c = next_c;
      pos = next_end;
      have_next = false;
    } else {
      c = detail::decode_fast(text, pos);
    }
    if (is_cjk_char(c)) {
      flush(o);
      const size_t e = pos;
      emit(text.substr(o, e - o), static_cast<uint64_t>(o), static_cast<uint64_t>(e));
      if (e < n && static_cast<unsigned char>(text[e]) >= 0x80) {
        size_t next = e;
        const char32_t c2 = detail::decode_fast(text, next);
        have_next = true;
        next_c = c2;
        next_end = next;
        if (is_cjk_char(c2)) emit(text.substr(o, next - o), static_cast<uint64_t>(o), static_cast<uint64_t>(next));
      }
    } else if (is_word_char(c)) {
      if (!word_pending) {
        word_pending = true;
        word_start = o;
      }
      word_ascii = false;
    } else {
      flush(o);
    }
  }
  flush(n);
}

}  // namespace sv::search
