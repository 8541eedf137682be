// DocTerms: one document's terms exactly as FTS5 indexed them (per-field term
// frequencies and field lengths), taken from the tokenizer calls of the FTS5
// insert or delete itself so the postings store never tokenizes a note twice.
// A TokenCapture makes the tokenizer fill a DocTerms while it lives; it is bound
// to the thread that creates it, and FTS5 tokenizes inside that thread's step.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace sv::search {

struct TermHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
template <class V>
using TermMap = std::unordered_map<std::string, V, TermHash, std::equal_to<>>;

struct DocTerms {
  TermMap<std::array<uint32_t, 4>> tf;
  std::array<int, 4> dl{0, 0, 0, 0};
  int columns = 0;  // tokenizer calls seen: one per field when complete

  void clear() {
    tf.clear();
    dl = {0, 0, 0, 0};
    columns = 0;
  }
  void add(int column, std::string_view token) {
    if (column < 0 || column >= 4) return;
    auto it = tf.find(std::string_view(token));
    if (it == tf.end()) it = tf.emplace(std::string(token), std::array<uint32_t, 4>{0, 0, 0, 0}).first;
    ++it->second[static_cast<size_t>(column)];
    ++dl[static_cast<size_t>(column)];
  }
};

// The capture of the calling thread, or null.
DocTerms* active_capture();

class TokenCapture {
 public:
  explicit TokenCapture(DocTerms& into);
  ~TokenCapture();
  TokenCapture(const TokenCapture&) = delete;
  TokenCapture& operator=(const TokenCapture&) = delete;

 private:
  DocTerms* previous_;
};

}  // namespace sv::search
