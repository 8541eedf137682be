// The stored bytes the full-text postings store reads back: a posting list
// (first byte of the input 'L'), a change-log row's body ('G'), FTS5's averages
// record ('A'), a row's sizes record ('S') or FTS5's structure record ('T'). A list that parses decodes block by block into postings that rise
// strictly within each block's bounds, and encodes back to the same bytes when
// it carries no block data; nothing crashes or reads out of bounds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "search/postings_format.hpp"
#include "search/segment_merge.hpp"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] == 'A') {
    int64_t rows = 0;
    std::array<int64_t, 4> totals{};
    if (sv::search::decode_fts_averages(body, rows, totals)) check(rows >= 0);
    return 0;
  }
  if (data[0] == 'G') {
    std::string again;
    const bool ok = sv::search::parse_log_body(body, [&](std::string_view term, const std::array<uint32_t, 4>& tf) {
      check(!term.empty());
      sv::search::put_log_term(again, term, tf);
    });
    if (ok) check(again == std::string(body));
    return 0;
  }
  if (data[0] == 'T') {
    // Every segment takes at least three bytes (id, first and last page).
    if (auto levels = sv::search::parse_fts_structure(body)) {
      check(levels->size() <= 64);
      size_t segments = 0;
      for (const auto& l : *levels) segments += l.segments.size();
      check(segments * 3 <= body.size());
    }
    return 0;
  }
  if (data[0] == 'S') {
    std::array<int, 4> sizes{};
    if (sv::search::decode_fts_sizes(body, sizes)) {
      for (int s : sizes) check(s >= 0);
    }
    return 0;
  }
  auto list = sv::search::parse_posting_list(std::string(body));
  if (!list) return 0;
  std::vector<sv::search::Posting> block, all;
  uint64_t seen = 0;
  for (size_t i = 0; i < list->blocks.size(); ++i) {
    if (!sv::search::decode_block(*list, i, block)) continue;
    const auto& info = list->blocks[i];
    check(block.size() == info.count);
    for (size_t k = 0; k < block.size(); ++k) {
      check(block[k].rowid >= info.first && block[k].rowid <= info.last);
      if (k > 0) check(block[k].rowid > block[k - 1].rowid);
      bool any = false;
      for (uint32_t tf : block[k].tf) any = any || tf > 0;
      check(any);
    }
    seen += block.size();
    all.insert(all.end(), block.begin(), block.end());
  }
  check(seen <= list->count);
  if (!list->bounded && seen == list->count) {
    const std::string again = sv::search::encode_posting_list(
        all, {0, 0, 0, 0}, [](const sv::search::Posting&) { return std::array<double, 4>{0, 0, 0, 0}; });
    check(again == std::string(body));
  }
  return 0;
}
