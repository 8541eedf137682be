#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>


#include "search/tokenizer.hpp"

namespace sv::search {
namespace {

std::string render(const std::vector<CjkToken>& tokens) {
  std::string out;
  for (const auto& t : tokens) {
    if (!out.empty()) out += "; ";
    out += t.text + " " + std::to_string(t.offset_from) + "-" + std::to_string(t.offset_to);
  }
  return out;
}

struct Case {
  const char* input;
  const char* tokens;
};

TEST(CjkBigramTokens, MatchesTheTokenTable) {
  const Case cases[] = {
      {"Hello, World_2", "hello 0-5; world_2 7-14"},
      {"中文字", "中 0-3; 中文 0-6; 文 3-6; 文字 3-9; 字 6-9"},
      {"AI中文", "ai 0-2; 中 2-5; 中文 2-8; 文 5-8"},
      {"한국어 OK", "한 0-3; 한국 0-6; 국 3-6; 국어 3-9; 어 6-9; ok 10-12"},
      {"東京。", "東 0-3; 東京 0-6; 京 3-6; 京。 3-9; 。 6-9"},
      {"", ""},
      {"  ?! ,. 😀 ", ""},
      {"中", "中 0-3"},
      {"中文", "中 0-3; 中文 0-6; 文 3-6"},
      {"中a", "中 0-3; a 3-4"},
      {"snake_case", "snake_case 0-10"},
      {"e-mail a.b", "e 0-1; mail 2-6; a 7-8; b 9-10"},
      {"v2beta", "v2beta 0-6"},
      // A combining acute accent (no Alphabetic property) separates.
      {"e\xCC\x81t", "e 0-1; t 3-4"},
      // Superscript two and Roman numeral four are word characters.
      {"x\xC2\xB2 \xE2\x85\xA3", "x\xC2\xB2 0-3; \xE2\x85\xB3 4-7"},
      // Full-width Latin and CJK Extension B form words, not CJK tokens.
      {"ＡＢ", "ａｂ 0-6"},
      {"\xF0\xA0\x80\x80\xF0\xA0\x80\x81", "\xF0\xA0\x80\x80\xF0\xA0\x80\x81 0-8"},
      // Half-width katakana is outside the CJK ranges.
      {"\xEF\xBD\xB1", "\xEF\xBD\xB1 0-3"},
      // Full lower-casing: final sigma, dotted capital I.
      {"ΟΔΟΣ", "οδος 0-8"},
      {"İx", "i\xCC\x87x 0-3"},
      {"Straße ÉTÉ", "straße 0-7; été 8-13"},
      // Ill-formed bytes separate.
      {"ab\xFF" "cd", "ab 0-2; cd 3-5"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(render(cjk_bigram_tokens(c.input)), c.tokens) << "input: " << c.input;
  }
}

// The token rules applied one decoded code point at a time, to hold the
// tokenizer's in-line decoding and look-ahead to the same tokens.
std::vector<CjkToken> reference_tokens(std::string_view text) {
  std::vector<CjkToken> out;
  size_t word_start = 0;
  bool in_word = false;
  auto flush = [&](size_t end) {
    if (!in_word) return;
    std::string lowered;
    detail::lower_word(text.substr(word_start, end - word_start), lowered);
    out.push_back({lowered, word_start, end});
    in_word = false;
  };
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t o = pos;
    const char32_t c = detail::decode_at(text, pos);
    if (is_cjk_char(c)) {
      flush(o);
      out.push_back({std::string(text.substr(o, pos - o)), o, pos});
      size_t next = pos;
      if (next < text.size() && is_cjk_char(detail::decode_at(text, next)))
        out.push_back({std::string(text.substr(o, next - o)), o, next});
    } else if (is_word_char(c)) {
      if (!in_word) word_start = o;
      in_word = true;
    } else {
      flush(o);
    }
  }
  flush(text.size());
  return out;
}

TEST(CjkBigramTokens, AgreesWithTheRulesOnRandomMixedAndIllFormedText) {
  // Pieces that meet at every kind of boundary: ASCII, Latin with accents, CJK,
  // kana, Hangul, symbols, and truncated, overlong and surrogate sequences.
  const std::vector<std::string> pieces = {
      "a", "Z", "_", "7", " ", ".", "\xC3\xA9", "\xC3\x89", "\xCE\xA3", "\xCC\x81", "\xE4\xB8\xAD", "\xE6\x96\x87",
      "\xE3\x80\x82", "\xE3\x81\x82", "\xE3\x82\xA2", "\xEA\xB0\x80", "\xED\x9E\xA3", "\xEF\xBD\xB1",
      "\xEF\xBC\xA1", "\xF0\x9F\x98\x80", "\xF0\xA0\x80\x80", "\xE2\x85\xA3", "\xC2\xB2", "\xFF", "\x80",
      "\xC3", "\xE4\xB8", "\xE0\x80\x80", "\xE0\x81\x81", "\xED\xA0\x80", "\xC0\xAF", "\xF4\x90\x80\x80", "\xE0\xA0\x80"};
  std::mt19937 rng(8);
  for (int round = 0; round < 3000; ++round) {
    std::string text;
    const int n = 1 + static_cast<int>(rng() % 12);
    for (int i = 0; i < n; ++i) text += pieces[rng() % pieces.size()];
    EXPECT_EQ(render(cjk_bigram_tokens(text)), render(reference_tokens(text))) << "input: " << text;
  }
}

TEST(CjkBigramTokens, CountsEveryTokenAsAPosition) {
  auto tokens = cjk_bigram_tokens("中文 ab");
  ASSERT_EQ(tokens.size(), 4u);
  EXPECT_EQ(tokens[3].text, "ab");  // position 3
}

TEST(CjkBigramTokens, RunOfNCharactersGivesNSinglesAndNMinusOnePairs) {
  std::string run;
  for (int i = 0; i < 7; ++i) run += "字";
  auto tokens = cjk_bigram_tokens(run);
  size_t singles = 0, pairs = 0;
  for (const auto& t : tokens) (t.text.size() == 3 ? singles : pairs)++;
  EXPECT_EQ(singles, 7u);
  EXPECT_EQ(pairs, 6u);
}

TEST(CjkRanges, BoundsAreIncludedAndNeighboursExcluded) {
  const char32_t inside[] = {0x4E00, 0x9FFF, 0x3400, 0x4DBF, 0xF900, 0xFAFF, 0x3040,
                             0x309F, 0x30A0, 0x30FF, 0x3000, 0x303F, 0xAC00, 0xD7AF};
  const char32_t outside[] = {0x4DFF, 0xA000, 0x33FF, 0xFB00, 0x2FFF, 0x3100, 0xABFF, 0xD7B0, 0x20000, 0x1100, 0xFF71};
  for (char32_t c : inside) EXPECT_TRUE(is_cjk_char(c)) << std::hex << static_cast<uint32_t>(c);
  for (char32_t c : outside) EXPECT_FALSE(is_cjk_char(c)) << std::hex << static_cast<uint32_t>(c);
}

}  // namespace
}  // namespace sv::search
