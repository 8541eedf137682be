// DocTerms: one document's terms exactly as FTS5 indexed them (per-field term
// frequencies and field lengths), taken from the tokenizer calls of the FTS5
// insert or delete itself so the postings store never tokenizes a note twice.
// A TokenCapture makes the tokenizer fill a DocTerms while it lives; it is bound
// to the thread that creates it, and FTS5 tokenizes inside that thread's step.
// PreCut: a document's tokens cut beforehand (on another thread, say); while a
// TokenReplay lives, the tokenizer hands FTS5 those tokens instead of cutting
// the fields again.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace sv::search {

// A term's hash for the in-memory tables (never stored): eight bytes at a time,
// in line, since every token of a build passes through it.
struct TermHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const {
    uint64_t h = 0x9E3779B97F4A7C15ull ^ (s.size() * 0xC2B2AE3D27D4EB4Full);
    size_t i = 0;
    for (; i + 8 <= s.size(); i += 8) {
      uint64_t w;
      std::memcpy(&w, s.data() + i, 8);
      h = (h ^ w) * 0xBF58476D1CE4E5B9ull;
      h ^= h >> 31;
    }
    if (i < s.size()) {
      uint64_t w = 0;
      std::memcpy(&w, s.data() + i, s.size() - i);
      h = (h ^ w) * 0xBF58476D1CE4E5B9ull;
    }
    h ^= h >> 29;
    h *= 0x94D049BB133111EBull;
    return static_cast<size_t>(h ^ (h >> 32));
  }
};
template <class V>
using TermMap = std::unordered_map<std::string, V, TermHash, std::equal_to<>>;

// A flat table reused from note to note: the terms' bytes in one arena, open
// addressing over their hashes, emptied without freeing.
class DocTerms {
 public:
  struct Entry {
    size_t hash;
    uint32_t offset, size;
    std::array<uint32_t, 4> tf;
  };
  std::array<int, 4> dl{0, 0, 0, 0};
  int columns = 0;  // tokenizer calls seen: one per field when complete
  // Deferred: add() only keeps the tokens in order, and settle() counts them
  // (on another thread, say).
  bool deferred = false;

  void clear();
  void swap(DocTerms& other) noexcept;
  void add(int column, std::string_view token);
  void settle();
  // Takes the tokens kept by a deferred `other`, to settle here.
  void assign_deferred(const DocTerms& other);
  const std::vector<Entry>& entries() const { return entries_; }
  std::string_view text(const Entry& e) const { return std::string_view(arena_).substr(e.offset, e.size); }

 private:
  void grow();
  void count(size_t column, std::string_view token);
  std::string raw_;  // deferred tokens: u8 column, u32 size, bytes
  std::string arena_;
  std::vector<Entry> entries_;
  std::vector<uint32_t> slots_;  // entry index + 1; 0 when free
};

// The tokens of the four fields of one document, cut once. Each field's text is
// kept (as a view: it must outlive the PreCut's use) so that a tokenizer call
// is answered only for the very text the tokens were cut from.
class PreCut {
 public:
  struct Token {
    uint32_t at, size;  // in the arena
    int from, to;       // byte offsets in the field
  };
  // Cuts `fields` (filename, content, tags, title); counts the terms into
  // `terms` too when given (it is cleared first and left complete).
  void cut(const std::array<std::string_view, 4>& fields, DocTerms* terms);
  void clear();
  // The tokens of the next field, from the one after the last answered, whose
  // text equals `text`; false (and nothing) when none does.
  bool take(std::string_view text, const Token*& begin, const Token*& end);
  std::string_view text(const Token& t) const { return std::string_view(arena_).substr(t.at, t.size); }
  bool empty() const { return tokens_.empty(); }

 private:
  std::array<std::string_view, 4> fields_{};
  std::array<uint32_t, 5> start_{0, 0, 0, 0, 0};
  int next_ = 0;
  std::string arena_;
  std::vector<Token> tokens_;
};

// The pre-cut tokens the calling thread's tokenizer replays, or null.
PreCut* active_replay();

class TokenReplay {
 public:
  explicit TokenReplay(PreCut& from);
  ~TokenReplay();
  TokenReplay(const TokenReplay&) = delete;
  TokenReplay& operator=(const TokenReplay&) = delete;

 private:
  PreCut* previous_;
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
