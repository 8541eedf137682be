/*
 * Turns full-text search hits into recall candidates, adding to each the place in its file where
 * the query is found. The shared worker runs the search and passes its hits back to the builder
 * here, which reads each file and looks for the query as typed, then for its separate words.
 * Matching works on UTF-8 bytes, and the result is converted to UTF-16 offsets at the end. A file
 * that cannot be used costs a hit its locator, not its place in the list.
 */
#include "cfp/adapters/bm25_adapter.hpp"

#include <algorithm>

#include "platform/fs.hpp"
#include "platform/unicode.hpp"

namespace sv::cfp {

namespace {

// Answers a view into `s`, so the caller's text must outlive it. Text made only of white space
// gives an empty view.
std::string_view trim_white(std::string_view s) {
  size_t b = 0;
  while (b < s.size()) {
    size_t p = b;
    char32_t c = platform::next_code_point(s, p);
    if (!platform::is_white_space(c)) break;
    b = p;
  }
  size_t e = s.size();
  // Walks backwards by stepping over continuation bytes (10xxxxxx) to the start of the last
  // character. In "a" followed by U+3000, bytes 61 E3 80 80, `start` goes 3, 2, 1, and `e` becomes
  // 1.
  while (e > b) {
    size_t start = e - 1;
    while (start > b && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    size_t p = start;
    char32_t c = platform::next_code_point(s, p);
    if (!platform::is_white_space(c)) break;
    e = start;
  }
  return s.substr(b, e - b);
}

// `start` is npos between words, so runs of white space yield no empty pieces. The pieces are
// views into `s`.
std::vector<std::string_view> split_white(std::string_view s) {
  std::vector<std::string_view> out;
  size_t pos = 0;
  size_t start = std::string_view::npos;
  while (pos < s.size()) {
    size_t at = pos;
    char32_t c = platform::next_code_point(s, pos);
    if (platform::is_white_space(c)) {
      if (start != std::string_view::npos) out.push_back(s.substr(start, at - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = at;
    }
  }
  if (start != std::string_view::npos) out.push_back(s.substr(start));
  return out;
}

// Tells whether byte `i` begins a character; both ends of the text count as boundaries.
bool is_boundary(std::string_view s, size_t i) {
  return i == 0 || i >= s.size() || (static_cast<unsigned char>(s[i]) & 0xC0) != 0x80;
}

// Characters from U+10000 up take a surrogate pair. An "é" and an emoji of four bytes, 6 bytes in
// all, make 1 + 2 = 3 units.
int64_t utf16_units(std::string_view s, size_t end) {
  int64_t units = 0;
  size_t pos = 0;
  while (pos < end && pos < s.size()) {
    char32_t c = platform::next_code_point(s, pos);
    units += c >= 0x10000 ? 2 : 1;
  }
  return units;
}

}  // namespace

std::optional<RecallHitLocator> text_locator_in(std::string_view text, std::string_view query) {
  const std::string_view q = trim_white(query);
  if (q.empty()) return std::nullopt;
  std::vector<std::string_view> terms{q};
  std::vector<std::string_view> pieces = split_white(q);
  // Longer words come first, since they say more about the place; the stable sort keeps words of
  // equal byte length in query order.
  std::stable_sort(pieces.begin(), pieces.end(),
                   [](std::string_view a, std::string_view b) { return a.size() > b.size(); });
  for (auto p : pieces) {
    // Avoids searching twice for a query that is a single word.
    if (p != q) terms.push_back(p);
  }
  const std::string lower = platform::to_lower_full(text);
  // Offsets found in `lower` are applied to `text`, which makes sense only if lowercasing kept the
  // byte length. Otherwise only exact matches count.
  const bool fold = lower.size() == text.size();
  for (auto term : terms) {
    size_t start = std::string_view::npos;
    size_t end = 0;
    size_t at = text.find(term);
    if (at != std::string_view::npos) {
      start = at;
      end = at + term.size();
    } else if (fold) {
      const std::string lt = platform::to_lower_full(term);
      size_t l = lt.empty() ? std::string::npos : lower.find(lt);
      // Equal total length does not prove that each character kept its own length, so a match that
      // would cut a character of `text` is dropped.
      if (l != std::string::npos && is_boundary(text, l) && is_boundary(text, l + lt.size())) {
        start = l;
        end = l + lt.size();
      }
    }
    // The first term found decides, so a match of the whole query wins over an earlier occurrence
    // of one word.
    if (start == std::string_view::npos) continue;
    const int64_t s16 = utf16_units(text, start);
    const int64_t e16 = utf16_units(text, end);
    if (s16 < e16) return RecallHitLocator::text(static_cast<int32_t>(s16), static_cast<int32_t>(e16));
    return std::nullopt;
  }
  return std::nullopt;
}

std::optional<RecallHitLocator> bm25_text_locator(platform::Env& env, const std::string& path,
                                                  std::string_view query) {
  // Tested before the open, so a blank query reads no files.
  if (trim_white(query).empty()) return std::nullopt;
  auto fd = platform::open_regular(env, platform::kCwd, path);
  if (!fd) return std::nullopt;
  auto st = env.fstat(fd->get());
  // A file with a second name (a hard link) may be content from anywhere: no locator from it.
  if (!st || st->type != platform::FileType::Regular || st->nlink > 1 || st->size > kMaxLocatorFileBytes) {
    return std::nullopt;
  }
  std::string text;
  text.resize(static_cast<size_t>(st->size));
  size_t got = 0;
  // Reads may come back short. If the file shrank after fstat, the loop ends at its new end and
  // the buffer is cut to what arrived.
  while (got < text.size()) {
    auto n = env.read(fd->get(), text.data() + got, text.size() - got);
    if (!n) return std::nullopt;
    if (*n == 0) break;
    got += *n;
  }
  text.resize(got);
  if (!platform::is_valid_utf8(text)) return std::nullopt;
  return text_locator_in(text, query);
}

RecallCandidates search_hits_to_candidates(platform::Env& env, std::vector<SearchHit>&& hits,
                                           const std::string& query) {
  RecallCandidates out;
  out.reserve(hits.size());
  for (auto& h : hits) {
    RecallCandidate c;
    // Must stay before the move of `h.path`, which leaves the hit without a usable path.
    c.locator = bm25_text_locator(env, h.path, query);
    c.path = std::move(h.path);
    c.snippet = std::move(h.snippet);
    c.score = h.score;
    out.push_back(std::move(c));
  }
  return out;
}

void keep_allowed_extensions(RecallCandidates& candidates, const std::vector<std::string>& extensions) {
  // Removes in place and keeps the ranking order of the rest.
  candidates.erase(std::remove_if(candidates.begin(), candidates.end(),
                                  [&](const RecallCandidate& c) {
                                    return !search::extension_in_list(c.path, extensions);
                                  }),
                   candidates.end());
}

Result<RecallCandidates, std::string> bm25_recall_worker(platform::Env& env, const search::Bm25RecallRequest& request) {
  // The lambda carries `env` to the builder, which the worker's callback does not pass.
  return search::bm25_recall_worker<RecallCandidate>(
      request, [&env](std::vector<SearchHit>&& hits, const std::string& query) {
        return search_hits_to_candidates(env, std::move(hits), query);
      });
}

}  // namespace sv::cfp
