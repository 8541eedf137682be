/*
 * Encodes and decodes postings, posting lists and log terms, and decodes FTS5's averages and size
 * records. Reader is the bounds-checked cursor under the decoders, which treat their input as
 * possibly damaged and answer false or nullopt instead of reading past the end. A list first goes
 * through parse_posting_list, which checks its header and block table; decode_block then reads a
 * block whole, and BlockReader reads one in steps. Rowids are stored as differences, so each block
 * starts from the last rowid of the block before it.
 */
#include "search/postings_format.hpp"

#include <cmath>
#include <cstring>

namespace sv::search {

namespace {

struct Reader {
  std::string_view s;
  size_t pos = 0;

  // Seven bits a byte, lowest group first, the high bit set on all but the last byte. After a
  // failure pos may stand inside the number.
  bool varint(uint64_t& v) {
    if (pos < s.size() && static_cast<unsigned char>(s[pos]) < 0x80) {  // most deltas and frequencies
      v = static_cast<unsigned char>(s[pos++]);
      return true;
    }
    v = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      if (pos >= s.size()) return false;
      const auto b = static_cast<unsigned char>(s[pos++]);
      // The tenth byte has room for bit 63 alone; a higher bit would be shifted out unnoticed.
      if (shift == 63 && (b & 0x7E) != 0) return false;
      v |= static_cast<uint64_t>(b & 0x7F) << shift;
      // A zero last byte after others adds nothing: 80 00 would be a second spelling of 0 and is
      // refused.
      if ((b & 0x80) == 0) return b != 0 || shift == 0;  // the shortest form only
    }
    return false;
  }
  bool u8(unsigned char& v) {
    if (pos >= s.size()) return false;
    v = static_cast<unsigned char>(s[pos++]);
    return true;
  }
  template <class T>
  bool fixed(T& v) {
    if (s.size() - pos < sizeof(T)) return false;
    std::memcpy(&v, s.data() + pos, sizeof(T));  // the machine is little endian, as the writer
    pos += sizeof(T);
    return true;
  }
  bool sqlite_varint(uint64_t& v) { return read_sqlite_varint(s, pos, v); }
};

// One posting after `prev`; false on damaged bytes or a rowid that does not rise.
// Inlined into each of its loops: it is the whole of their work.
[[gnu::always_inline]] inline bool read_posting(Reader& r, int64_t prev, bool first, Posting& p) {
  uint64_t delta = 0;
  unsigned char mask = 0;
  if (!r.varint(delta) || !r.u8(mask)) return false;
  // After rowid 10 a delta of 0 would repeat it. A list's first posting may have delta 0, as prev
  // is 0 there and rowid 0 is valid. The second test keeps the sum within INT64_MAX.
  if ((delta == 0 && !first) || delta > static_cast<uint64_t>(INT64_MAX - prev)) return false;
  if (mask == 0 || mask > 15) return false;
  p.rowid = prev + static_cast<int64_t>(delta);
  if (mask == 2) {  // the body alone: most postings
    uint64_t tf = 0;
    if (!r.varint(tf) || tf == 0 || tf > UINT32_MAX) return false;
    p.tf = {0, static_cast<uint32_t>(tf), 0, 0};
    return true;
  }
  for (int c = 0; c < 4; ++c) {
    p.tf[static_cast<size_t>(c)] = 0;
    if ((mask & (1u << c)) == 0) continue;
    uint64_t tf = 0;
    if (!r.varint(tf) || tf == 0 || tf > UINT32_MAX) return false;
    p.tf[static_cast<size_t>(c)] = static_cast<uint32_t>(tf);
  }
  return true;
}

}  // namespace

// SQLite's own varint, highest group first, unlike put_varint: 81 00 is 1 * 128 + 0 = 128. A ninth
// byte gives all its eight bits, so 8 * 7 + 8 = 64 bits fit.
bool read_sqlite_varint(std::string_view b, size_t& pos, uint64_t& v) {
  v = 0;
  for (int i = 0; i < 9; ++i) {
    if (pos >= b.size()) return false;
    const auto c = static_cast<unsigned char>(b[pos++]);
    if (i == 8) {
      v = (v << 8) | c;
      return true;
    }
    v = (v << 7) | (c & 0x7F);
    if ((c & 0x80) == 0) return true;
  }
  return false;
}

// The form Reader::varint reads: 300 is written as AC 02, that is 44 + 2 * 128.
void put_varint(std::string& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>(0x80 | (v & 0x7F)));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

void put_f32(std::string& out, float v) {
  char b[sizeof v];
  std::memcpy(b, &v, sizeof v);
  out.append(b, sizeof v);
}

void put_f64(std::string& out, double v) {
  char b[sizeof v];
  std::memcpy(b, &v, sizeof v);
  out.append(b, sizeof v);
}

// Writes without a bounds check, so out needs room for the longest posting: 10 bytes of delta, 1
// of mask and 4 * 5 of frequencies. After rowid 10, rowid 15 with frequencies {0, 3, 0, 1} becomes
// 05 0A 03 01. The rowid must exceed prev, except that a list's first may be 0.
size_t encode_posting(char* out, int64_t prev, const Posting& p) {
  size_t n = 0;
  auto varint = [&](uint64_t v) {
    while (v >= 0x80) {
      out[n++] = static_cast<char>(0x80 | (v & 0x7F));
      v >>= 7;
    }
    out[n++] = static_cast<char>(v);
  };
  varint(static_cast<uint64_t>(p.rowid - prev));
  unsigned char mask = 0;
  for (int c = 0; c < 4; ++c) mask |= p.tf[static_cast<size_t>(c)] ? static_cast<unsigned char>(1u << c) : 0;
  out[n++] = static_cast<char>(mask);
  for (uint32_t tf : p.tf) {
    if (tf) varint(tf);
  }
  return n;
}

void put_posting(std::string& out, int64_t prev, const Posting& p) {
  char buf[kMaxPostingBytes];
  out.append(buf, encode_posting(buf, prev, p));
}

float round_up_to_float(double v) {
  float f = static_cast<float>(v);
  if (static_cast<double>(f) < v) f = std::nextafter(f, INFINITY);
  return f;
}

std::optional<PostingList> parse_posting_list(std::string bytes) {
  PostingList list;
  list.bytes = std::move(bytes);
  Reader r{list.bytes};
  unsigned char version = 0;
  uint64_t count = 0, blocks = 0;
  if (!r.u8(version) || version != 1 || !r.varint(count) || !r.varint(blocks)) return std::nullopt;
  if (count == 0 || count > UINT32_MAX) return std::nullopt;
  list.count = static_cast<uint32_t>(count);
  // The short form has no block table. One block is made up over the remaining bytes and decoded
  // at once, both to check it and to learn its first and last rowid.
  if (blocks == 0) {
    if (count > kShortList) return std::nullopt;
    BlockInfo b;
    b.count = list.count;
    b.offset = r.pos;
    b.bytes = list.bytes.size() - r.pos;
    list.blocks.push_back(b);
    std::vector<Posting> check;
    if (!decode_block(list, 0, check)) return std::nullopt;
    list.blocks[0].first = check.front().rowid;
    list.blocks[0].last = check.back().rowid;
    return list;
  }
  // Rounds up: two full blocks and one more posting make three.
  if (blocks != (count + kBlockSize - 1) / kBlockSize) return std::nullopt;
  list.bounded = true;
  for (double& a : list.build_avg) {
    // Written as !(a >= 0) so that a NaN is refused too; a < 0 would let it through.
    if (!r.fixed(a) || !(a >= 0) || !std::isfinite(a)) return std::nullopt;
  }
  size_t offset = 0;
  int64_t prev = 0;
  list.blocks.reserve(static_cast<size_t>(blocks));
  for (uint64_t i = 0; i < blocks; ++i) {
    BlockInfo b;
    uint64_t gap = 0, span = 0, bytes_n = 0;
    if (!r.varint(gap) || !r.varint(span) || !r.varint(bytes_n)) return std::nullopt;
    if ((gap == 0 && i > 0) || gap > static_cast<uint64_t>(INT64_MAX - prev)) return std::nullopt;
    b.first = prev + static_cast<int64_t>(gap);
    if (span > static_cast<uint64_t>(INT64_MAX - b.first)) return std::nullopt;
    b.last = b.first + static_cast<int64_t>(span);
    b.count = i + 1 < blocks ? kBlockSize : static_cast<uint32_t>(count - kBlockSize * (blocks - 1));
    // Three postings need a span of at least 2, as in rowids 5, 6, 7.
    if (span + 1 < b.count) return std::nullopt;  // rowids rise strictly
    for (float& f : b.bound) {
      if (!r.fixed(f) || !(f >= 0) || !std::isfinite(f)) return std::nullopt;
    }
    b.offset = offset;
    b.bytes = static_cast<size_t>(bytes_n);
    // The size is tested first so that the subtraction after it cannot wrap around.
    if (bytes_n > list.bytes.size() || offset > list.bytes.size() - bytes_n) return std::nullopt;
    offset += b.bytes;
    prev = b.last;
    list.blocks.push_back(b);
  }
  if (list.bytes.size() - r.pos != offset) return std::nullopt;
  // Offsets were counted from the end of the block table, whose length is known only now; from
  // here on they count from the start of the bytes.
  for (auto& b : list.blocks) b.offset += r.pos;
  return list;
}

// On failure out is left empty. The block must come from a parsed list, whose offsets are known to
// lie within the bytes.
bool decode_block(const PostingList& list, size_t i, std::vector<Posting>& out) {
  out.clear();
  if (i >= list.blocks.size()) return false;
  const BlockInfo& b = list.blocks[i];
  Reader r{std::string_view(list.bytes).substr(b.offset, b.bytes)};
  int64_t prev = i == 0 ? 0 : list.blocks[i - 1].last;
  out.resize(b.count);
  for (uint32_t k = 0; k < b.count; ++k) {
    if (!read_posting(r, prev, i == 0 && k == 0, out[k])) {
      out.clear();
      return false;
    }
    prev = out[k].rowid;
  }
  if (r.pos != r.s.size()) return false;
  if (list.bounded && (out.front().rowid != b.first || out.back().rowid != b.last)) return false;
  return true;
}

// Keeps a pointer to the list, which must outlive the reading. When damaged_ is set here the other
// fields may be stale, so both readers test it first.
void BlockReader::start(const PostingList& list, size_t i) {
  list_ = &list;
  block_ = i;
  damaged_ = i >= list.blocks.size();
  if (damaged_) return;
  const BlockInfo& b = list.blocks[i];
  damaged_ = b.offset > list.bytes.size() || b.bytes > list.bytes.size() - b.offset;
  pos_ = b.offset;
  end_ = b.offset + b.bytes;
  left_ = b.count;
  prev_ = i == 0 ? 0 : list.blocks[i - 1].last;
  first_ = i == 0;
}

// False means either the end of the block or damage; damaged_ tells them apart.
bool BlockReader::next(Posting& p) {
  if (damaged_ || left_ == 0) return false;
  const BlockInfo& b = list_->blocks[block_];
  // The view ends at the block's end, so a damaged posting cannot run on into the next block.
  Reader r{std::string_view(list_->bytes).substr(0, end_), pos_};
  const bool opening = left_ == b.count;
  if (!read_posting(r, prev_, first_, p) ||
      (list_->bounded && (p.rowid < b.first || p.rowid > b.last || (opening && p.rowid != b.first)))) {
    damaged_ = true;
    return false;
  }
  pos_ = r.pos;
  prev_ = p.rowid;
  first_ = false;
  --left_;
  // The block's last posting ends its bytes exactly, at its stated last rowid.
  if (left_ == 0 && (pos_ != end_ || (list_->bounded && p.rowid != b.last))) {
    damaged_ = true;
    return false;
  }
  return true;
}

// Appends to out up to and including the first posting at or past r, and reads at least one if one
// is left. With rowids 3, 7, 12 and r = 7 it appends 3 and 7; a second call with 7 appends 12. On
// damage the postings already appended stay in out.
bool BlockReader::read_until(int64_t r, std::vector<Posting>& out) {
  if (damaged_) return false;
  if (left_ == 0) return true;
  const BlockInfo& b = list_->blocks[block_];
  Reader rd{std::string_view(list_->bytes).substr(0, end_), pos_};
  int64_t prev = prev_;
  bool first = first_;
  uint32_t left = left_;
  bool opening = left == b.count;
  Posting p;
  do {
    if (!read_posting(rd, prev, first, p) ||
        (list_->bounded && (p.rowid < b.first || p.rowid > b.last || (opening && p.rowid != b.first)))) {
      damaged_ = true;
      return false;
    }
    out.push_back(p);
    prev = p.rowid;
    first = opening = false;
    --left;
  } while (left > 0 && p.rowid < r);
  pos_ = rd.pos;
  prev_ = prev;
  first_ = first;
  left_ = left;
  if (left_ == 0 && (pos_ != end_ || (list_->bounded && p.rowid != b.last))) {
    damaged_ = true;
    return false;
  }
  return true;
}

// The term "ab" found once in the first field becomes 02 61 62 01 01. An empty term or four zero
// frequencies would be written but refused by read_log_term.
void put_log_term(std::string& out, std::string_view term, const std::array<uint32_t, 4>& tf) {
  put_varint(out, term.size());
  out.append(term);
  unsigned char mask = 0;
  for (int k = 0; k < 4; ++k) mask |= tf[static_cast<size_t>(k)] ? static_cast<unsigned char>(1u << k) : 0;
  out.push_back(static_cast<char>(mask));
  for (uint32_t t : tf) {
    if (t) put_varint(out, t);
  }
}

// pos moves on only when the whole entry is valid; term and tf may be partly filled after a
// failure. term points into body and lives no longer than it.
bool read_log_term(std::string_view body, size_t& pos, std::string_view& term, std::array<uint32_t, 4>& tf) {
  Reader r{body, pos};
  uint64_t len = 0;
  unsigned char mask = 0;
  if (!r.varint(len) || len == 0 || len > body.size() - r.pos) return false;
  term = body.substr(r.pos, static_cast<size_t>(len));
  r.pos += static_cast<size_t>(len);
  if (!r.u8(mask) || mask == 0 || mask > 15) return false;
  for (size_t k = 0; k < 4; ++k) {
    tf[k] = 0;
    if ((mask & (1u << k)) == 0) continue;
    uint64_t v = 0;
    if (!r.varint(v) || v == 0 || v > UINT32_MAX) return false;
    tf[k] = static_cast<uint32_t>(v);
  }
  pos = r.pos;
  return true;
}

bool decode_fts_averages(std::string_view blob, int64_t& rows, std::array<int64_t, 4>& totals) {
  Reader r{blob};
  uint64_t v = 0;
  totals = {0, 0, 0, 0};
  if (blob.empty()) {
    rows = 0;
    return true;
  }
  if (!r.sqlite_varint(v) || v > static_cast<uint64_t>(INT64_MAX)) return false;
  rows = static_cast<int64_t>(v);
  for (auto& t : totals) {
    // A record that ends early leaves the remaining totals at 0; decode_fts_sizes, in contrast,
    // demands all four values.
    if (r.pos >= blob.size()) break;
    if (!r.sqlite_varint(v) || v > static_cast<uint64_t>(INT64_MAX)) return false;
    t = static_cast<int64_t>(v);
  }
  return true;
}

// The bytes 02 81 00 00 01 give the sizes 2, 128, 0 and 1. Bytes after the fourth value are not
// looked at.
bool decode_fts_sizes(std::string_view blob, std::array<int, 4>& sizes) {
  Reader r{blob};
  sizes = {0, 0, 0, 0};
  for (auto& s : sizes) {
    uint64_t v = 0;
    if (!r.sqlite_varint(v) || v > static_cast<uint64_t>(INT32_MAX)) return false;
    s = static_cast<int>(v);
  }
  return true;
}

}  // namespace sv::search
