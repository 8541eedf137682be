// Invariants of the cjk_bigram tokenizer on any input: offsets move forward and
// fall on character boundaries; a CJK token is one or two CJK characters spanning
// exactly its offsets; a word token is non-empty and holds no CJK character.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/unicode.hpp"
#include "search/tokenizer.hpp"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

// A boundary of the decoder's walk (an ill-formed subpart counts as a character).
bool on_boundary(std::string_view s, uint64_t off) {
  if (off > s.size()) return false;
  size_t pos = 0;
  while (pos < off) sv::platform::next_code_point(s, pos);
  return pos == off;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto tokens = sv::search::cjk_bigram_tokens(text);
  uint64_t last_from = 0;
  for (const auto& t : tokens) {
    check(t.offset_from < t.offset_to && t.offset_to <= text.size());
    check(t.offset_from >= last_from);
    last_from = t.offset_from;
    check(on_boundary(text, t.offset_from) && on_boundary(text, t.offset_to));
    const std::string_view span = text.substr(t.offset_from, t.offset_to - t.offset_from);
    size_t pos = 0, chars = 0, cjk = 0;
    while (pos < span.size()) {
      cjk += sv::search::is_cjk_char(sv::platform::next_code_point(span, pos)) ? 1 : 0;
      ++chars;
    }
    if (cjk > 0) {
      // A single or a pair: exactly its characters, all CJK.
      check(cjk == chars && (chars == 1 || chars == 2));
      check(t.text == span);
    } else {
      check(!t.text.empty());
    }
  }
  return 0;
}
