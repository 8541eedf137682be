/*
 * Classifies files by extension and extracts tags and a title from a note's text in forward scans.
 * Both extractors share one front-matter search and one walk over its trimmed lines, and blanks
 * are recognised by character, so multi-byte ones separate words too. Nothing is kept between
 * calls.
 */
#include "search/documents.hpp"

#include <unicode/uchar.h>

#include <array>

#include "platform/unicode.hpp"
#include "search/tokenizer.hpp"

namespace sv::search {

namespace {

constexpr std::array<std::string_view, 6> kText = {"md", "txt", "yml", "yaml", "csv", "json"};
constexpr std::array<std::string_view, 17> kMedia = {"png", "jpg",  "jpeg", "webp", "heic", "heif",
                                                     "pdf", "mp3",  "m4a",  "wav",  "aac",  "flac",
                                                     "ogg", "mp4",  "mov",  "webm", "avi"};

// ASCII is settled by range without asking ICU. Beyond it, letters and the three number categories
// count, and U+FFFD, the replacement character, does not.
bool is_tag_char(char32_t c) {
  if (c < 0x80) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  }
  if (c == 0xFFFD) return false;
  const auto u = static_cast<UChar32>(c);
  if (u_hasBinaryProperty(u, UCHAR_ALPHABETIC)) return true;
  const int8_t t = u_charType(u);
  return t == U_DECIMAL_DIGIT_NUMBER || t == U_LETTER_NUMBER || t == U_OTHER_NUMBER;
}

// The block between the opening "---" and the next "---", when the text opens one.
bool front_matter_block(std::string_view text, std::string_view& block) {
  // The dashes must be the very first bytes of the text. For "---\ntitle: A\n---" the block is
  // "\ntitle: A\n", so its first and last lines are empty.
  if (text.size() < 3 || text.substr(0, 3) != "---") return false;
  const size_t close = text.find("---", 3);
  if (close == std::string_view::npos) return false;
  block = text.substr(3, close - 3);
  return true;
}

// Calls `f` for each line until it answers false. A block ending in a newline yields one more,
// empty line: "a\n" gives "a" and "", because `start` may equal the size.
template <class F>
void for_each_trimmed_line(std::string_view block, F&& f) {
  size_t start = 0;
  while (start <= block.size()) {
    size_t nl = block.find('\n', start);
    const bool last = nl == std::string_view::npos;
    std::string_view line = block.substr(start, (last ? block.size() : nl) - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!f(trim_white_space(line))) return;
    if (last) return;
    start = nl + 1;
  }
}

void append_tag(std::string& out, std::string_view tag) {
  if (!out.empty()) out.push_back(' ');
  out += tag;
}

}  // namespace

bool is_text_extension(std::string_view ext) {
  for (auto e : kText) {
    if (e == ext) return true;
  }
  return false;
}

bool is_media_extension(std::string_view ext) {
  for (auto e : kMedia) {
    if (e == ext) return true;
  }
  return false;
}

bool is_indexable_extension(std::string_view ext) { return is_text_extension(ext) || is_media_extension(ext); }

std::string_view extension_of_name(std::string_view name) {
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {};
  // The last dot of ".." is at index 1, so the test for a leading dot lets it through.
  if (name == "..") return {};
  return name.substr(dot + 1);
}

// Reads the character at `pos` (advancing past it) and tells whether it has the
// White_Space property; ASCII is decided without a look-up.
static bool next_is_white_space(std::string_view text, size_t& pos) {
  const auto b = static_cast<unsigned char>(text[pos]);
  if (b < 0x80) {
    ++pos;
    return b == ' ' || (b >= 0x09 && b <= 0x0D);
  }
  const char32_t c = detail::decode_fast(text, pos);
  // The bound comes first so that characters above U+3000, most CJK ideographs among them, need no
  // property look-up.
  return c <= kLastWhiteSpace && c != 0xFFFD && platform::is_white_space(c);
}

// One forward pass notes where the first non-blank character starts and where the last one ends.
// For " a b " these are 1 and 4, which gives the three bytes "a b".
std::string_view trim_white_space(std::string_view text) {
  size_t pos = 0;
  size_t first = std::string_view::npos;
  size_t end = 0;
  while (pos < text.size()) {
    const size_t at = pos;
    const bool ws = next_is_white_space(text, pos);
    if (!ws) {
      if (first == std::string_view::npos) first = at;
      end = pos;
    }
  }
  if (first == std::string_view::npos) return text.substr(0, 0);
  return text.substr(first, end - first);
}

std::string extract_search_tags(std::string_view text) {
  std::string out;
  // Inline tags: whitespace-separated words that start with "#".
  size_t pos = 0;
  size_t word_start = 0;
  bool in_word = false;
  // Strips the leading hashes and the trailing punctuation but keeps what lies between: "##work,"
  // gives "work" and "#a/b!" gives "a/b". A lone "#", as before a Markdown heading, leaves nothing
  // and adds no tag.
  auto take_word = [&](std::string_view word) {
    if (word.empty() || word[0] != '#') return;
    size_t k = 0;
    while (k < word.size() && word[k] == '#') ++k;
    word.remove_prefix(k);
    // Drop trailing characters that are not tag characters.
    size_t p = 0;
    // The offset just past the last tag character seen; 0 when the word has none.
    size_t keep = 0;
    while (p < word.size()) {
      const char32_t c = platform::next_code_point(word, p);
      if (is_tag_char(c)) keep = p;
    }
    word = word.substr(0, keep);
    if (!word.empty()) append_tag(out, word);
  };
  while (pos < text.size()) {
    const size_t at = pos;
    const bool ws = next_is_white_space(text, pos);
    if (ws) {
      if (in_word) take_word(text.substr(word_start, at - word_start));
      in_word = false;
    } else if (!in_word) {
      in_word = true;
      word_start = at;
    }
  }
  // A word that runs to the end of the text meets no blank, so it is taken here.
  if (in_word) take_word(text.substr(word_start));

  std::string_view block;
  if (front_matter_block(text, block)) {
    for_each_trimmed_line(block, [&](std::string_view line) {
      if (line.size() >= 2 && line.substr(0, 2) == "- ") {
        // An item with a blank inside is skipped, since the tags are joined by blanks and it would
        // read as several.
        std::string_view item = trim_white_space(line.substr(2));
        if (!item.empty() && item.find(' ') == std::string_view::npos) append_tag(out, item);
      }
      return true;
    });
  }
  return out;
}

std::string extract_front_matter_title(std::string_view text) {
  std::string_view block;
  if (!front_matter_block(text, block)) return {};
  std::string title;
  for_each_trimmed_line(block, [&](std::string_view line) {
    // The key must be in lower case at the start of the trimmed line. The first such line ends the
    // walk, even when its value is empty.
    if (line.substr(0, 6) != "title:") return true;
    std::string_view v = trim_white_space(line.substr(6));
    while (!v.empty() && v.front() == '"') v.remove_prefix(1);
    while (!v.empty() && v.back() == '"') v.remove_suffix(1);
    while (!v.empty() && v.front() == '\'') v.remove_prefix(1);
    while (!v.empty() && v.back() == '\'') v.remove_suffix(1);
    // Double quotes were stripped before single ones, so a title wrapped as "'A'" comes out as A.
    title = std::string(v);
    return false;
  });
  return title;
}

}  // namespace sv::search
