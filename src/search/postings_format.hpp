// The bytes of the postings store and of the FTS5 records it reads, encoded and
// parsed. A posting list is one blob per term:
//   u8 version (1), varint count, varint blocks
//   blocks > 0: 4 x f64 build averages of the field lengths, then per block
//               varint (first - previous last), varint (last - first),
//               varint payload bytes, 4 x f32 bounds
//   payload:    per posting varint rowid delta (from the previous posting, the
//               first from the previous block's last or 0), u8 field mask (1..15),
//               varint term frequency of each field in the mask
// Lists of at most kShortList postings carry no block data: their one block has
// bounds of 1 and is always scored in full. Varints are LEB128; numbers little
// endian. FTS5's own records (the averages record, a row's sizes) use SQLite's
// big-endian varints. Parsing never trusts the bytes: every length, count and
// order is checked. Pure functions, any thread.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sv::search {

inline constexpr uint32_t kBlockSize = 128;
inline constexpr uint32_t kShortList = kBlockSize;

struct Posting {
  int64_t rowid = 0;
  std::array<uint32_t, 4> tf{0, 0, 0, 0};
  bool operator==(const Posting&) const = default;
};

struct BlockInfo {
  int64_t first = 0, last = 0;
  uint32_t count = 0;
  size_t offset = 0, bytes = 0;  // of its payload within the list's bytes
  std::array<float, 4> bound{1, 1, 1, 1};
};

struct PostingList {
  uint32_t count = 0;
  bool bounded = false;                  // false: one block, no bounds stored
  std::array<double, 4> build_avg{0, 0, 0, 0};
  std::vector<BlockInfo> blocks;
  std::string bytes;
};

// Encodes `postings` (rowids strictly ascending, each with some tf). `tfn_bound`
// gives a posting's per-field length-normalised tf at the averages `avg`.
template <class TfnOf>
std::string encode_posting_list(const std::vector<Posting>& postings, const std::array<double, 4>& avg,
                                TfnOf&& tfn_of);

// The smallest float not below `v`.
float round_up_to_float(double v);

std::optional<PostingList> parse_posting_list(std::string bytes);
// The postings of block `i`; false when its bytes are damaged.
bool decode_block(const PostingList& list, size_t i, std::vector<Posting>& out);

// Decodes block i of a list one posting at a time, so a lookup in it stops at
// the rowid it wants. A list is read forward only; start() again to go back.
class BlockReader {
 public:
  void start(const PostingList& list, size_t i);
  // The next posting into `p`; false at the block's end or on damaged bytes
  // (then damaged() is true).
  bool next(Posting& p);
  // Appends the next postings to `out` up to the first whose rowid is r or
  // more (or to the block's end); false on damaged bytes.
  bool read_until(int64_t r, std::vector<Posting>& out);
  bool damaged() const { return damaged_; }

 private:
  const PostingList* list_ = nullptr;
  size_t block_ = 0, pos_ = 0, end_ = 0;
  uint32_t left_ = 0;
  int64_t prev_ = 0;
  bool first_ = false, damaged_ = false;
};

// A change-log row's body: per term varint length, the term's bytes, u8 field
// mask (1..15), varint term frequency of each field in the mask.
void put_log_term(std::string& out, std::string_view term, const std::array<uint32_t, 4>& tf);
// Calls visit(term, tf) for each term; false when the bytes are damaged.
template <class Visit>
bool parse_log_body(std::string_view body, Visit&& visit);

// FTS5's averages record: the row count, then each column's token total.
bool decode_fts_averages(std::string_view blob, int64_t& rows, std::array<int64_t, 4>& totals);
// FTS5's per-row sizes record: each column's token count.
bool decode_fts_sizes(std::string_view blob, std::array<int, 4>& sizes);

// ---- helpers of the templates ------------------------------------------------------
bool read_log_term(std::string_view body, size_t& pos, std::string_view& term, std::array<uint32_t, 4>& tf);
// SQLite's varint at `pos` (big-endian groups of seven bits, the ninth byte whole),
// as FTS5's records write it; false when the bytes end first.
bool read_sqlite_varint(std::string_view b, size_t& pos, uint64_t& v);
void put_varint(std::string& out, uint64_t v);
void put_f32(std::string& out, float v);
void put_f64(std::string& out, double v);
void put_posting(std::string& out, int64_t prev, const Posting& p);
// The same into `out`, which has room for kMaxPostingBytes; answers the bytes written.
inline constexpr size_t kMaxPostingBytes = 10 + 1 + 4 * 5;
size_t encode_posting(char* out, int64_t prev, const Posting& p);

template <class TfnOf>
std::string encode_posting_list(const std::vector<Posting>& postings, const std::array<double, 4>& avg,
                                TfnOf&& tfn_of) {
  std::string head;
  head.push_back(1);
  put_varint(head, postings.size());
  if (postings.size() <= kShortList) {
    put_varint(head, 0);
    int64_t prev = 0;
    for (const auto& p : postings) {
      put_posting(head, prev, p);
      prev = p.rowid;
    }
    return head;
  }
  const size_t blocks = (postings.size() + kBlockSize - 1) / kBlockSize;
  put_varint(head, blocks);
  for (double a : avg) put_f64(head, a);
  std::string payload;
  int64_t prev = 0;
  for (size_t b = 0; b < blocks; ++b) {
    const size_t from = b * kBlockSize;
    const size_t to = std::min(postings.size(), from + kBlockSize);
    std::array<double, 4> bound{0, 0, 0, 0};
    const size_t start = payload.size();
    const int64_t block_prev = prev;
    for (size_t i = from; i < to; ++i) {
      const std::array<double, 4> t = tfn_of(postings[i]);
      for (size_t c = 0; c < 4; ++c) bound[c] = std::max(bound[c], t[c]);
      put_posting(payload, prev, postings[i]);
      prev = postings[i].rowid;
    }
    put_varint(head, static_cast<uint64_t>(postings[from].rowid - block_prev));
    put_varint(head, static_cast<uint64_t>(postings[to - 1].rowid - postings[from].rowid));
    put_varint(head, payload.size() - start);
    for (double v : bound) put_f32(head, round_up_to_float(v));
  }
  return head + payload;
}

template <class Visit>
bool parse_log_body(std::string_view body, Visit&& visit) {
  size_t pos = 0;
  std::string_view term;
  std::array<uint32_t, 4> tf{};
  while (pos < body.size()) {
    if (!read_log_term(body, pos, term, tf)) return false;
    visit(term, tf);
  }
  return true;
}

}  // namespace sv::search
