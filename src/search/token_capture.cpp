/*
 * Counts a document's tokens per term and field in an open-addressing table, and hands tokens cut
 * in advance back field by field. Two thread-local pointers name the table being filled and the
 * cut being replayed. The scoped guards at the end set them and restore the earlier value, so
 * guards on one thread must end in reverse order of creation. Tokens are counted at once or, when
 * deferred, wait as raw bytes until settle() counts them.
 */
#include "search/token_capture.hpp"

#include <algorithm>
#include <cstring>

#include "search/tokenizer.hpp"

namespace sv::search {

namespace {
thread_local DocTerms* g_capture = nullptr;
thread_local PreCut* g_replay = nullptr;
}  // namespace

DocTerms* active_capture() { return g_capture; }
PreCut* active_replay() { return g_replay; }

void DocTerms::swap(DocTerms& other) noexcept {
  std::swap(dl, other.dl);
  std::swap(columns, other.columns);
  std::swap(deferred, other.deferred);
  raw_.swap(other.raw_);
  arena_.swap(other.arena_);
  entries_.swap(other.entries_);
  slots_.swap(other.slots_);
}

void DocTerms::clear() {
  dl = {0, 0, 0, 0};
  columns = 0;
  // With 8192 slots, a note of 1000 terms shrinks the table (8192 > 8000), while one of 1024 keeps
  // it.
  if (slots_.size() > 4096 && slots_.size() > 8 * entries_.size()) {
    slots_.assign(1024, 0);  // one huge note does not slow every later one
  } else if (!entries_.empty()) {
    // Without entries every slot is already 0, so the fill is skipped.
    std::fill(slots_.begin(), slots_.end(), 0);
  }
  entries_.clear();
  arena_.clear();
  raw_.clear();
}

// `dl` and the table stay empty until settle() runs here; `deferred` keeps its value.
void DocTerms::assign_deferred(const DocTerms& other) {
  clear();
  columns = other.columns;
  raw_ = other.raw_;
}

void DocTerms::settle() {
  size_t pos = 0;
  while (pos + 5 <= raw_.size()) {
    const auto column = static_cast<unsigned char>(raw_[pos]);
    uint32_t size = 0;
    // Copied out because the size sits unaligned after the column byte; a 3-byte token takes 8
    // bytes in all.
    std::memcpy(&size, raw_.data() + pos + 1, sizeof size);
    pos += 5;
    count(column, std::string_view(raw_).substr(pos, size));
    pos += size;
  }
  raw_.clear();
}

void DocTerms::grow() {
  std::vector<uint32_t> next(slots_.empty() ? 1024 : slots_.size() * 2, 0);
  // Sizes start at 1024 and double, so they stay powers of two and the mask can replace a modulo.
  const size_t mask = next.size() - 1;
  for (size_t i = 0; i < entries_.size(); ++i) {
    size_t at = entries_[i].hash & mask;
    while (next[at] != 0) at = (at + 1) & mask;
    next[at] = static_cast<uint32_t>(i + 1);
  }
  slots_.swap(next);
}

void DocTerms::add(int column, std::string_view token) {
  if (column < 0 || column >= 4) return;
  if (deferred) {
    raw_.push_back(static_cast<char>(column));
    const auto size = static_cast<uint32_t>(token.size());
    raw_.append(reinterpret_cast<const char*>(&size), sizeof size);
    raw_.append(token);
    return;
  }
  count(static_cast<size_t>(column), token);
}

void DocTerms::count(size_t c, std::string_view token) {
  ++dl[c];
  // Keeps at least half the slots free, so the probe below always ends. It must run before the
  // mask is taken: with 512 terms in 1024 slots, the next token doubles the table.
  if ((entries_.size() + 1) * 2 > slots_.size()) grow();
  const size_t h = TermHash{}(token);
  const size_t mask = slots_.size() - 1;
  size_t at = h & mask;
  while (slots_[at] != 0) {
    Entry& e = entries_[slots_[at] - 1];
    if (e.hash == h && text(e) == token) {
      ++e.tf[c];
      return;
    }
    at = (at + 1) & mask;
  }
  Entry e{h, static_cast<uint32_t>(arena_.size()), static_cast<uint32_t>(token.size()), {0, 0, 0, 0}};
  e.tf[c] = 1;
  arena_.append(token);
  entries_.push_back(e);
  slots_[at] = static_cast<uint32_t>(entries_.size());
}

void PreCut::clear() {
  fields_ = {};
  start_ = {0, 0, 0, 0, 0};
  next_ = 0;
  arena_.clear();
  tokens_.clear();
}

void PreCut::cut(const std::array<std::string_view, 4>& fields, DocTerms* terms) {
  clear();
  fields_ = fields;
  if (terms) {
    terms->clear();
    terms->deferred = false;
  }
  for (size_t c = 0; c < 4; ++c) {
    start_[c] = static_cast<uint32_t>(tokens_.size());
    for_each_cjk_token(fields[c], [&](std::string_view tok, uint64_t from, uint64_t to) {
      tokens_.push_back(Token{static_cast<uint32_t>(arena_.size()), static_cast<uint32_t>(tok.size()),
                              static_cast<int>(from), static_cast<int>(to)});
      arena_.append(tok);
      if (terms) terms->add(static_cast<int>(c), tok);
    });
  }
  // Closes the last field's range, so field c is always start_[c] to start_[c + 1], empty when
  // equal.
  start_[4] = static_cast<uint32_t>(tokens_.size());
  if (terms) terms->columns = 4;
}

bool PreCut::take(std::string_view text, const Token*& begin, const Token*& end) {
  // Fields passed over by a match are not offered again, and a failed call leaves `next_` alone.
  // If fields 0 and 3 hold the same text, two calls answer 0, then 3.
  for (int c = next_; c < 4; ++c) {
    const std::string_view f = fields_[static_cast<size_t>(c)];
    if (f.size() != text.size() || std::memcmp(f.data(), text.data(), f.size()) != 0) continue;
    next_ = c + 1;
    begin = tokens_.data() + start_[static_cast<size_t>(c)];
    end = tokens_.data() + start_[static_cast<size_t>(c) + 1];
    return true;
  }
  return false;
}

TokenReplay::TokenReplay(PreCut& from) : previous_(g_replay) { g_replay = &from; }

TokenReplay::~TokenReplay() { g_replay = previous_; }

TokenCapture::TokenCapture(DocTerms& into) : previous_(g_capture) { g_capture = &into; }

TokenCapture::~TokenCapture() { g_capture = previous_; }

}  // namespace sv::search
