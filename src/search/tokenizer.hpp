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
bool is_cjk_char(char32_t c);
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
// Appends the full lower-case form of `word` (ASCII in place, others through ICU).
void lower_word(std::string_view word, std::string& out);
}  // namespace detail

template <class Emit>
void for_each_cjk_token(std::string_view text, Emit&& emit) {
  std::string lowered;
  size_t word_start = 0;
  bool word_pending = false;
  auto flush = [&](size_t end) {
    if (!word_pending) return;
    lowered.clear();
    detail::lower_word(text.substr(word_start, end - word_start), lowered);
    emit(std::string_view(lowered), static_cast<uint64_t>(word_start), static_cast<uint64_t>(end));
    word_pending = false;
  };
  size_t pos = 0;
  const size_t n = text.size();
  while (pos < n) {
    const size_t o = pos;
    const unsigned char b = static_cast<unsigned char>(text[pos]);
    if (b < 0x80) {
      ++pos;
      const bool word = (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') || b == '_';
      if (word) {
        if (!word_pending) { word_pending = true; word_start = o; }
      } else {
        flush(o);
      }
      continue;
    }
    const char32_t c = detail::decode_at(text, pos);
    if (is_cjk_char(c)) {
      flush(o);
      const size_t e = pos;
      emit(text.substr(o, e - o), static_cast<uint64_t>(o), static_cast<uint64_t>(e));
      if (e < n) {
        size_t next = e;
        const char32_t c2 = detail::decode_at(text, next);
        if (is_cjk_char(c2)) emit(text.substr(o, next - o), static_cast<uint64_t>(o), static_cast<uint64_t>(next));
      }
    } else if (is_word_char(c)) {
      if (!word_pending) { word_pending = true; word_start = o; }
    } else {
      flush(o);
    }
  }
  flush(n);
}

}  // namespace sv::search
