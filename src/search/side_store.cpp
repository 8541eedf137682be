/*
 * Keeps ready-made posting lists and per-field note counts beside the FTS5 index for terms that
 * many notes hold, while terms held by few are answered from FTS5 itself. A write goes through
 * SideWriter, which records a note's stored terms in post_log and masks removed notes in
 * post_dead; once enough notes have gathered, merge_lists folds both into post_lists and post_df
 * and empties them. SideCache hands out a term's list with the tail replayed from the log, and
 * keeps the masked rowids. It has to be told of a write through wrote or forget, and refresh has
 * to run before term is asked again.
 */
#include "search/side_store.hpp"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <unistd.h>
#include <deque>
#include <mutex>
#include <thread>

#include "search/bm25.hpp"

namespace sv::search {

using sqlite_util::Db;

namespace {

// post_df and post_lists stand as the last merge left them; post_log holds the changes since, in
// order of seq, and post_dead the notes whose postings in the lists no longer count. A reader has
// to combine all four to get the present state.
const char* kSideSchema =
    "CREATE TABLE IF NOT EXISTS post_df(term TEXT PRIMARY KEY, n INTEGER NOT NULL, d0 INTEGER NOT NULL,"
    " d1 INTEGER NOT NULL, d2 INTEGER NOT NULL, d3 INTEGER NOT NULL) WITHOUT ROWID;"
    "CREATE TABLE IF NOT EXISTS post_lists(term TEXT PRIMARY KEY, data BLOB NOT NULL) WITHOUT ROWID;"
    "CREATE TABLE IF NOT EXISTS post_log(seq INTEGER PRIMARY KEY, rowid INTEGER NOT NULL, added INTEGER NOT NULL,"
    " body BLOB NOT NULL);"
    "CREATE TABLE IF NOT EXISTS post_dead(rowid INTEGER PRIMARY KEY);"
    ;

Result<sqlite_util::Stmt, std::string> stmt(Db& db, std::string_view sql) { return db.cached(sql); }


// Runs a cached statement with the given bindings to its end.
template <class... V>
Result<void, std::string> run(Db& db, std::string_view sql, const V&... values) {
  auto st = stmt(db, sql);
  if (!st) return fail(std::move(st).error());
  auto b = st->bind_all(values...);
  if (b) b = st->run();
  // The statement is shared through the connection's cache, so it is reset after a failed bind or
  // run as well, or the next user would find it half run with old bindings.
  st->reset_and_clear();
  return b;
}

// The postings of an accumulated run (written by put_posting from a rowid of 0).
void decode_run(std::string_view bytes, std::vector<Posting>& out) {
  // Each posting is a varint distance from the previous rowid, a byte with one bit per field
  // present, then a varint count for each set bit. The bytes 05 03 02 01 03 01 01 give rowid 5
  // with counts 2 and 1 in fields 0 and 1, then rowid 8 with count 1 in field 0.
  size_t pos = 0;
  int64_t prev = 0;
  auto varint = [&]() {
    uint64_t v = 0;
    for (int shift = 0; pos < bytes.size(); shift += 7) {
      const auto b = static_cast<unsigned char>(bytes[pos++]);
      // The low seven bits come first: AC 02 is 44 + (2 << 7) = 300.
      v |= static_cast<uint64_t>(b & 0x7F) << shift;
      if ((b & 0x80) == 0) break;
    }
    return v;
  };
  while (pos < bytes.size()) {
    Posting p;
    p.rowid = prev + static_cast<int64_t>(varint());
    const auto mask = pos < bytes.size() ? static_cast<unsigned char>(bytes[pos++]) : 0;
    for (size_t c = 0; c < 4; ++c) {
      if (mask & (1u << c)) p.tf[c] = static_cast<uint32_t>(varint());
    }
    prev = p.rowid;
    out.push_back(p);
  }
}

// Appends to `out` without clearing it, in the order of the blocks, leaving out the rowids in
// `dead` when that is given. False means the term has no list, which callers treat as an empty
// one; damaged bytes are an error.
Result<bool, std::string> read_list(Db& db, const std::string& term, std::vector<Posting>& out,
                                    const std::unordered_set<int64_t>* dead) {
  auto st = stmt(db, "SELECT data FROM post_lists WHERE term = ?1");
  if (!st) return fail(std::move(st).error());
  st->bind_text_static(1, term);
  const int rc = st->step();
  if (rc == SQLITE_DONE) {
    st->reset_and_clear();
    return false;
  }
  if (rc != SQLITE_ROW) {
    st->reset_and_clear();
    return fail(db.errmsg());
  }
  // The blob belongs to the statement and goes away at its reset, so it is copied first.
  std::string bytes(static_cast<const char*>(st->blob(0)), st->bytes(0));
  st->reset_and_clear();
  auto list = parse_posting_list(std::move(bytes));
  if (!list) return fail("postings of '" + term + "' are damaged");
  std::vector<Posting> block;
  for (size_t i = 0; i < list->blocks.size(); ++i) {
    if (!decode_block(*list, i, block)) return fail("postings of '" + term + "' are damaged");
    for (const auto& p : block) {
      if (!dead || dead->count(p.rowid) == 0) out.push_back(p);
    }
  }
  return true;
}

// Replaces the whole list of `term`; with no postings left its row is deleted instead. The encoder
// asks the callback for each posting's weight per field, worked out from the note's field sizes
// and the averages given here, so the stored figures belong to the averages of the time of
// writing.
Result<void, std::string> write_list(Db& db, const std::string& term, const std::vector<Posting>& postings,
                                     const SizeTable& sizes, const std::array<double, 4>& avg) {
  if (postings.empty()) return run(db, "DELETE FROM post_lists WHERE term = ?1", term);
  const std::string data = encode_posting_list(postings, avg, [&](const Posting& p) {
    std::array<double, 4> t{0, 0, 0, 0};
    const std::array<int, 4>* dl = sizes.find(p.rowid);
    for (size_t c = 0; c < 4; ++c) {
      if (p.tf[c] == 0) continue;
      // A row without sizes is scored with norm 0 by FTS5's own rules; bound it by 1.
      t[c] = dl ? bm25_tfn(p.tf[c], (*dl)[c], avg[c]) : 1.0;
    }
    return t;
  });
  auto st = stmt(db, "INSERT OR REPLACE INTO post_lists(term, data) VALUES(?1, ?2)");
  if (!st) return fail(std::move(st).error());
  // Both values are bound without a copy: `term` and `data` have to live until the reset below
  // drops the pointers.
  st->bind_text_static(1, term);
  st->bind_blob_static(2, data.data(), data.size());
  auto r = st->run();
  st->reset_and_clear();
  return r;
}

// A key that is absent reads as 0, so a counter needs no row before its first use.
Result<int64_t, std::string> meta_int(Db& db, const char* key) {
  auto st = stmt(db, "SELECT value FROM meta WHERE key = ?1");
  if (!st) return fail(std::move(st).error());
  st->bind_text_static(1, key);
  int64_t v = 0;
  if (st->step() == SQLITE_ROW) v = std::atoll(st->text(0).c_str());
  st->reset_and_clear();
  return v;
}

Result<void, std::string> set_meta(Db& db, const char* key, const std::string& value) {
  return run(db, "INSERT OR REPLACE INTO meta(key, value) VALUES(?1, ?2)", key, value);
}

// These numbers are the positions in Posting::tf and, shifted by one, in the frequency arrays,
// where place 0 holds the number of notes. Another column gives -1, which add_instance ignores.
int column_index(std::string_view name) {
  if (name == "filename") return 0;
  if (name == "content") return 1;
  if (name == "tags") return 2;
  if (name == "title") return 3;
  return -1;
}

// An 'instance' table of fts5vocab yields one row per occurrence of a term, with its note and
// column. It lives in the temp schema, so creating it leaves the main database's schema unchanged.
Result<void, std::string> ensure_vocab(Db& db) {
  return db.exec("CREATE VIRTUAL TABLE IF NOT EXISTS temp.sv_vocab USING fts5vocab(main, 'fts', 'instance')");
}

// Folds one instance row into the postings being collected (rows come ordered by doc, then column).
void add_instance(std::vector<Posting>& postings, int64_t doc, int col) {
  // Looks just at the last posting, so rows of one note have to arrive together. The rows (7,
  // content), (7, content), (7, title) become one posting of rowid 7 with counts {0, 2, 0, 1}.
  if (col < 0) return;
  if (postings.empty() || postings.back().rowid != doc) {
    postings.push_back(Posting{doc, {0, 0, 0, 0}});
  }
  ++postings.back().tf[static_cast<size_t>(col)];
}

// Place 0 is the number of notes, places 1 to 4 the notes that hold the term in each field,
// however often. Counts {2, 0, 0, 1} and {0, 3, 0, 0} give {2, 1, 1, 0, 1}.
std::array<int64_t, 5> frequencies_of(const std::vector<Posting>& postings) {
  std::array<int64_t, 5> f{static_cast<int64_t>(postings.size()), 0, 0, 0, 0};
  for (const auto& p : postings) {
    for (size_t c = 0; c < 4; ++c) f[c + 1] += p.tf[c] ? 1 : 0;
  }
  return f;
}

// The store's df and live postings of `term`, with the log replayed in `log`.
Result<void, std::string> stored_term(Db& db, const std::string& term, const std::unordered_set<int64_t>& dead,
                                      const LogState& log, std::array<int64_t, 5>& df,
                                      std::vector<Posting>& postings) {
  df = {0, 0, 0, 0, 0};
  auto st = stmt(db, "SELECT n, d0, d1, d2, d3 FROM post_df WHERE term = ?1");
  if (!st) return fail(std::move(st).error());
  st->bind_text_static(1, term);
  if (st->step() == SQLITE_ROW) {
    for (int i = 0; i < 5; ++i) df[static_cast<size_t>(i)] = st->int64(i);
  }
  st->reset_and_clear();
  // The row dates from the last merge; the log's delta brings it up to date. Without a row the
  // delta is added to zeros.
  if (auto d = log.delta.find(std::string_view(term)); d != log.delta.end()) {
    for (size_t i = 0; i < 5; ++i) df[i] += d->second[i];
  }
  std::vector<Posting> listed;
  auto l = read_list(db, term, listed, &dead);
  if (!l) return fail(std::move(l).error());
  postings.clear();
  static const std::vector<Posting> kNone;
  auto t = log.tail.find(std::string_view(term));
  const std::vector<Posting>& tail = t == log.tail.end() ? kNone : t->second;
  // Both inputs are sorted by rowid. A note removed and added again is masked in `listed` and
  // stands in the tail with its new counts, so it appears once.
  std::merge(listed.begin(), listed.end(), tail.begin(), tail.end(), std::back_inserter(postings),
             [](const Posting& a, const Posting& b) { return a.rowid < b.rowid; });
  return {};
}

Result<std::unordered_set<int64_t>, std::string> read_dead(Db& db) {
  std::unordered_set<int64_t> dead;
  auto st = stmt(db, "SELECT rowid FROM post_dead");
  if (!st) return fail(std::move(st).error());
  int rc;
  while ((rc = st->step()) == SQLITE_ROW) dead.insert(st->int64(0));
  st->reset_and_clear();
  // The loop ends on an error as it does at the end of the rows; the last code tells a full read
  // from a broken one.
  if (rc != SQLITE_DONE) return fail(db.errmsg());
  return dead;
}

}  // namespace

Result<void, std::string> create_side_tables(Db& db) { return db.exec(kSideSchema); }

// ---- SizeTable ---------------------------------------------------------------

void SizeTable::put(int64_t rowid, const std::array<int, 4>& s) {
  // The rowid is the index into the table, so negative ones cannot be kept and are ignored. An
  // earlier entry is dropped first, or a replaced note would count twice in the totals and in
  // count_.
  if (rowid < 0) return;
  drop(rowid);
  const auto i = static_cast<size_t>(rowid);
  if (i >= rows_.size()) {
    // Rowids skipped by the growth are marked absent. The table's length follows the largest
    // rowid, not the number of notes.
    rows_.resize(i + 1, {0, 0, 0, 0});
    present_.resize(i + 1, false);
  }
  rows_[i] = s;
  present_[i] = true;
  for (size_t c = 0; c < 4; ++c) totals_[c] += s[c];
  ++count_;
}

void SizeTable::drop(int64_t rowid) {
  // An unknown or already dropped rowid changes nothing, so put and reload may call this without
  // asking first.
  if (rowid < 0 || static_cast<uint64_t>(rowid) >= rows_.size() || !present_[static_cast<size_t>(rowid)]) return;
  const auto i = static_cast<size_t>(rowid);
  for (size_t c = 0; c < 4; ++c) totals_[c] -= rows_[i][c];
  // The sizes stay in rows_ and only the flag hides them; a later put overwrites them.
  present_[i] = false;
  --count_;
}

std::array<double, 4> SizeTable::averages() const {
  std::array<double, 4> a{0, 0, 0, 0};
  // With no rows the averages are 0 instead of a division by zero.
  for (size_t c = 0; c < 4; ++c)
    a[c] = count_ > 0 ? static_cast<double>(totals_[c]) / static_cast<double>(count_) : 0.0;
  return a;
}

Result<void, std::string> SizeTable::load_all(Db& db) {
  // Starts from nothing, so it can be called again on a filled table. After a failure the table is
  // partly filled; SideCache::refresh sets sizes_loaded only on success and thus loads afresh the
  // next time.
  rows_.clear();
  present_.clear();
  totals_ = {0, 0, 0, 0};
  count_ = 0;
  auto st = db.prepare("SELECT id, sz FROM fts_docsize");
  if (!st) return fail(std::move(st).error());
  int rc;
  while ((rc = st->step()) == SQLITE_ROW) {
    std::array<int, 4> s{0, 0, 0, 0};
    if (!decode_fts_sizes(std::string_view(static_cast<const char*>(st->blob(1)), st->bytes(1)), s))
      return fail(std::string("a row's field sizes are damaged"));
    put(st->int64(0), s);
  }
  if (rc != SQLITE_DONE) return fail(db.errmsg());
  return {};
}

Result<void, std::string> SizeTable::reload(Db& db, const std::vector<int64_t>& rowids) {
  auto st = stmt(db, "SELECT sz FROM fts_docsize WHERE id = ?1");
  if (!st) return fail(std::move(st).error());
  for (int64_t id : rowids) {
    // Dropping before the lookup handles deleted notes: their id finds no row and simply stays
    // out. An id listed twice is read twice with the same result.
    drop(id);
    st->bind_int64(1, id);
    const int rc = st->step();
    if (rc == SQLITE_ROW) {
      std::array<int, 4> s{0, 0, 0, 0};
      if (!decode_fts_sizes(std::string_view(static_cast<const char*>(st->blob(0)), st->bytes(0)), s)) {
        st->reset_and_clear();
        return fail(std::string("a row's field sizes are damaged"));
      }
      put(id, s);
    } else if (rc != SQLITE_DONE) {
      st->reset_and_clear();
      return fail(db.errmsg());
    }
    st->reset_and_clear();
  }
  return {};
}

// ---- SideWriter --------------------------------------------------------------

namespace {

// Notes a term must be seen in by one build before its postings are captured;
// those before are read back from FTS5 if it turns out to need a list.
constexpr uint8_t kCandidateAfter = 8;
// A power of two, so that a hash is cut to a slot with a mask; the table is 4 MiB of one-byte
// counters.
constexpr size_t kSeenSlots = size_t{1} << 22;

// FTS5's postings of `term` (all notes, or those below rowid `below`).
Result<void, std::string> fts_postings(Db& db, const std::string& term, int64_t below, std::vector<Posting>& out) {
  // Puts the term in double quotes and doubles those inside it, so that FTS5 takes it as a string
  // and not as query syntax: a"b becomes "a""b".
  std::string expr = "\"";
  for (char c : term) {
    if (c == '"') expr.push_back('"');
    expr.push_back(c);
  }
  expr.push_back('"');
  auto st = stmt(db, "SELECT rowid, sv_field_counts(fts) FROM fts WHERE fts MATCH ?1 AND rowid < ?2 ORDER BY rowid");
  if (!st) return fail(std::move(st).error());
  st->bind_text_static(1, expr);
  st->bind_int64(2, below);
  int rc;
  while ((rc = st->step()) == SQLITE_ROW) {
    Posting p;
    p.rowid = st->int64(0);
    // The counts arrive as a blob of four 32-bit numbers, 16 bytes, copied as they lie in memory.
    // Another length cannot be copied into tf and ends the read.
    if (st->bytes(1) != sizeof p.tf) {
      st->reset_and_clear();
      return fail(std::string("field counts of a row are missing"));
    }
    std::memcpy(p.tf.data(), st->blob(1), sizeof p.tf);
    // A row with no count in any of the four fields gets no posting, so it does not raise the
    // number of notes either.
    if (p.tf != std::array<uint32_t, 4>{0, 0, 0, 0}) out.push_back(p);
  }
  st->reset_and_clear();
  if (rc != SQLITE_DONE) return fail(db.errmsg());
  return {};
}

Result<void, std::string> insert_df(Db& db, const std::string& term, const std::array<int64_t, 5>& f) {
  return run(db, "INSERT OR REPLACE INTO post_df(term, n, d0, d1, d2, d3) VALUES(?1, ?2, ?3, ?4, ?5, ?6)", term, f[0],
             f[1], f[2], f[3], f[4]);
}

}  // namespace

// Adds to `terms` every term whose list still holds a posting of a removed note.
static Result<void, std::string> lists_with_dead(Db& db, const std::unordered_set<int64_t>& dead, TermSet& terms) {
  if (dead.empty()) return {};
  // Sorted rowids let a block be ruled out by its first and last rowid, without decoding it.
  std::vector<int64_t> sorted(dead.begin(), dead.end());
  std::sort(sorted.begin(), sorted.end());
  auto st = db.prepare("SELECT term, data FROM post_lists");
  if (!st) return fail(std::move(st).error());
  std::vector<Posting> block;
  int rc;
  while ((rc = st->step()) == SQLITE_ROW) {
    auto list = parse_posting_list(std::string(static_cast<const char*>(st->blob(1)), st->bytes(1)));
    if (!list) return fail("postings of '" + st->text(0) + "' are damaged");
    bool hit = false;
    for (size_t i = 0; i < list->blocks.size() && !hit; ++i) {
      const BlockInfo& b = list->blocks[i];
      // Finds the first removed rowid not below the block's start. With 5 and 90 removed, a block
      // of 10 to 80 finds 90, which lies past its end, and is skipped.
      auto it = std::lower_bound(sorted.begin(), sorted.end(), b.first);
      if (it == sorted.end() || *it > b.last) continue;
      if (!decode_block(*list, i, block)) return fail("postings of '" + st->text(0) + "' are damaged");
      for (const Posting& p : block) hit = hit || dead.count(p.rowid) != 0;
    }
    if (hit) terms.insert(st->text(0));
  }
  if (rc != SQLITE_DONE) return fail(db.errmsg());
  return {};
}

Result<TermSet, std::string> load_stored_terms(Db& db) {
  // A term counts as stored when post_df has a row for it, whether or not it has a list.
  TermSet terms;
  auto st = db.prepare("SELECT term FROM post_df");
  if (!st) return fail(std::move(st).error());
  int rc;
  while ((rc = st->step()) == SQLITE_ROW) terms.insert(st->text(0));
  if (rc != SQLITE_DONE) return fail(db.errmsg());
  return terms;
}

// An open hash table with linear probing. A slot holds the index in acc_ plus one, so 0 marks a
// free slot and ends the search; add_acc keeps at least half of the slots free, so there is one to
// meet.
SideWriter::Acc* SideWriter::find_acc(std::string_view term, size_t hash) {
  if (acc_slots_.empty()) return nullptr;
  const size_t mask = acc_slots_.size() - 1;
  for (size_t at = hash & mask; acc_slots_[at] != 0; at = (at + 1) & mask) {
    Acc& a = acc_[acc_slots_[at] - 1];
    if (a.hash == hash && term_of(a) == term) return &a;
  }
  return nullptr;
}

// Expects a term that find_acc did not find; it does not look for a duplicate. The reference is
// good until the next call, which may move acc_.
SideWriter::Acc& SideWriter::add_acc(std::string_view term, size_t hash) {
  // Doubles the table before it would be more than half full: with 4096 slots the 2049th term
  // makes it 8192. The entries keep their hashes, so their terms need not be hashed again.
  if ((acc_.size() + 1) * 2 > acc_slots_.size()) {
    std::vector<uint32_t> next(acc_slots_.empty() ? 4096 : acc_slots_.size() * 2, 0);
    const size_t mask = next.size() - 1;
    for (size_t i = 0; i < acc_.size(); ++i) {
      size_t at = acc_[i].hash & mask;
      while (next[at] != 0) at = (at + 1) & mask;
      next[at] = static_cast<uint32_t>(i + 1);
    }
    acc_slots_.swap(next);
  }
  const size_t mask = acc_slots_.size() - 1;
  size_t at = hash & mask;
  while (acc_slots_[at] != 0) at = (at + 1) & mask;
  Acc a;
  a.hash = hash;
  a.term_size = static_cast<uint32_t>(term.size());
  if (term.size() <= Acc::kInline) {
    std::memcpy(a.term.bytes, term.data(), term.size());
  } else {
    // A long term is kept as an offset and not as a pointer, because terms_ may move when it
    // grows.
    a.term.at = static_cast<uint32_t>(terms_.size());
    terms_.append(term);
  }
  a.head = a.tail = new_chunk();
  acc_.push_back(a);
  acc_slots_[at] = static_cast<uint32_t>(acc_.size());
  return acc_.back();
}

uint32_t SideWriter::new_chunk() {
  // Chunks are numbered in sequence over slabs of kSlabChunks each. After a spill the count starts
  // at 0 again and the slabs already there are filled anew before another is allocated.
  if (chunks_ / kSlabChunks >= slabs_.size()) slabs_.push_back(std::make_unique<char[]>(size_t{kSlabChunks} * kChunk));
  return chunks_++;
}

void SideWriter::append(Acc& a, const char* bytes, size_t size) {
  // The last four bytes of a chunk hold the number of the next one. That link is written when a
  // chunk is left for another, so in the tail it has no meaning and `fill` tells how much of it is
  // used.
  constexpr uint32_t room = kChunk - sizeof(uint32_t);
  // True after a spill, which moved this term's bytes to the file; its chain starts anew.
  if (a.tail == kNoChunk) {
    a.head = a.tail = new_chunk();
    a.fill = 0;
  }
  while (size > 0) {
    if (a.fill == room) {
      const uint32_t next = new_chunk();
      std::memcpy(chunk(a.tail) + room, &next, sizeof next);
      a.tail = next;
      a.fill = 0;
    }
    // A posting may be split over two chunks. That does no harm, since gather joins the bytes
    // before they are decoded.
    const size_t take = std::min<size_t>(size, room - a.fill);
    std::memcpy(chunk(a.tail) + a.fill, bytes, take);
    a.fill = static_cast<uint8_t>(a.fill + take);
    bytes += take;
    size -= take;
  }
}

// Puts a term's bytes together in the order they were appended: the segments in the file first,
// then the chunks in memory. Each rowid is a distance from the one before, so another order would
// decode to wrong rowids.
bool SideWriter::gather(const Acc& a, std::string& out) {
  constexpr uint32_t room = kChunk - sizeof(uint32_t);
  out.clear();
  if (a.spilled != 0) {
    // pread reads past the stream's own buffer, so what fwrite still holds there has to reach the
    // file first.
    if (spill_failed_ || std::fflush(spill_) != 0) return false;
    for (uint32_t s = a.spilled; s != 0; s = segments_[s - 1].next) {
      const Segment& seg = segments_[s - 1];
      const size_t from = out.size();
      out.resize(from + seg.size);
      // Reads at an offset without moving the position at which the next spill writes. A short
      // read counts as a failure.
      if (::pread(::fileno(spill_), out.data() + from, seg.size, static_cast<off_t>(seg.at)) !=
          static_cast<ssize_t>(seg.size))
        return false;
    }
  }
  if (a.tail == kNoChunk) return true;
  for (uint32_t c = a.head;;) {
    const char* p = chunk(c);
    if (c == a.tail) {
      out.append(p, a.fill);
      return true;
    }
    out.append(p, room);
    // Every chunk before the tail is full; its last bytes name the one to read next.
    std::memcpy(&c, p + room, sizeof c);
  }
}

// Empties the pool into a temporary file, one segment per term that has bytes in memory, and links
// each term's segments in order of writing. It runs between notes, when no term is being appended
// to.
void SideWriter::spill() {
  if (!spill_) spill_ = std::tmpfile();
  if (!spill_) {
    spill_failed_ = true;
    return;
  }
  // Terms added since the last spill have no segment yet and get 0. Segment numbers start at 1 for
  // the same reason.
  last_segment_.resize(acc_.size(), 0);
  std::string bytes;
  for (size_t i = 0; i < acc_.size(); ++i) {
    Acc& a = acc_[i];
    if (a.tail == kNoChunk) continue;
    const uint32_t keep = a.spilled;
    a.spilled = 0;  // gather the pool's bytes alone
    (void)gather(a, bytes);
    a.spilled = keep;
    a.head = a.tail = kNoChunk;
    a.fill = 0;
    if (bytes.empty()) continue;
    if (std::fwrite(bytes.data(), 1, bytes.size(), spill_) != bytes.size()) {
      // Nothing is returned from here. The flag stays set, take_added stops spilling, and
      // promote_candidates turns it into an error.
      spill_failed_ = true;
      return;
    }
    segments_.push_back(Segment{spill_size_, static_cast<uint32_t>(bytes.size()), 0});
    spill_size_ += bytes.size();
    const auto seg = static_cast<uint32_t>(segments_.size());
    if (a.spilled == 0) {
      a.spilled = seg;
    } else {
      // Linking from the last segment saves walking the term's whole chain at each spill.
      segments_[last_segment_[i] - 1].next = seg;
    }
    last_segment_[i] = seg;
  }
  chunks_ = 0;  // the slabs stay for the bytes to come
}

// Notes handed from the caller's thread to the writer's, in order.
struct SideWriter::Pipe {
  struct Job {
    int64_t rowid = 0;
    bool added = true;
    DocTerms terms;
  };
  // Counts the jobs queued and the one in work. At 16 push blocks, which bounds the memory held
  // when the caller is faster than the thread.
  static constexpr size_t kDepth = 16;
  std::mutex m;
  // `work` wakes the thread; `room` wakes both a push waiting for space and wait_idle.
  std::condition_variable work, room;
  // Finished jobs go to `spare`, so that their term tables are used again.
  std::deque<std::unique_ptr<Job>> queue, spare;
  size_t busy = 0;  // jobs taken by the thread and not yet done
  bool closing = false;
  std::thread thread;

  void push(int64_t rowid, bool added, DocTerms& terms, bool counted = false) {
    std::unique_lock<std::mutex> lock(m);
    room.wait(lock, [&] { return queue.size() + busy < kDepth; });
    std::unique_ptr<Job> job;
    if (spare.empty()) {
      job = std::make_unique<Job>();
    } else {
      job = std::move(spare.back());
      spare.pop_back();
    }
    job->rowid = rowid;
    job->added = added;
    if (counted) {
      job->terms.swap(terms);  // the caller gets a spare table back
    } else {
      job->terms.assign_deferred(terms);
    }
    queue.push_back(std::move(job));
    work.notify_one();
  }
  void run(SideWriter& w) {
    std::unique_lock<std::mutex> lock(m);
    for (;;) {
      work.wait(lock, [&] { return closing || !queue.empty(); });
      // The queue is looked at first and `closing` ends the loop only once it is empty, so notes
      // queued before close are still taken.
      if (queue.empty()) return;
      std::unique_ptr<Job> job = std::move(queue.front());
      queue.pop_front();
      // Without this count wait_idle would see an empty queue while the last note is still being
      // worked on.
      ++busy;
      // The work runs without the lock, so the caller can go on queueing. That there is one thread
      // keeps the notes in order.
      lock.unlock();
      job->terms.settle();
      if (job->added) {
        w.take_added(job->rowid, job->terms);
      } else {
        w.take_removed(job->rowid, job->terms);
      }
      lock.lock();
      --busy;
      spare.push_back(std::move(job));
      // Pushers and wait_idle wait here for different conditions; waking just one might pick the
      // one that cannot go on yet.
      room.notify_all();
    }
  }
  void wait_idle() {
    std::unique_lock<std::mutex> lock(m);
    // After this returns the caller may read what the thread wrote to the writer, as finish does,
    // until it queues another note.
    room.wait(lock, [&] { return queue.empty() && busy == 0; });
  }
  void close() {
    {
      std::lock_guard<std::mutex> lock(m);
      closing = true;
    }
    work.notify_one();
    if (thread.joinable()) thread.join();
  }
};

SideWriter::SideWriter(Db& db, const TermSet& stored, bool promote, size_t memory)
    : db_(db), stored_(stored), promote_(promote), memory_(memory) {
  // The thread exists only for a writer that also looks for new terms to store; otherwise notes
  // are handled in the caller's thread and drain has nothing to wait for.
  if (promote_) {
    pipe_ = std::make_unique<Pipe>();
    pipe_->thread = std::thread([this] { pipe_->run(*this); });
  }
}

SideWriter::~SideWriter() {
  // The thread may still spill while it works off its queue, so it is joined before the file is
  // closed.
  if (pipe_) pipe_->close();
  if (spill_) std::fclose(spill_);
}

void SideWriter::drain() {
  if (pipe_) pipe_->wait_idle();
}

void SideWriter::added(int64_t rowid, DocTerms& terms) {
  if (pipe_) {
    pipe_->push(rowid, true, terms);
  } else {
    terms.settle();
    take_added(rowid, terms);
  }
}

void SideWriter::added_counted(int64_t rowid, DocTerms& terms) {
  if (pipe_) {
    // The table is swapped away, not copied: afterwards `terms` holds whatever a spare job left in
    // it. Without a thread it is used as it stands, so it has to be settled already, unlike the
    // one given to added.
    pipe_->push(rowid, true, terms, true);
  } else {
    take_added(rowid, terms);
  }
}

void SideWriter::removed(int64_t rowid, DocTerms& terms) {
  if (pipe_) {
    pipe_->push(rowid, false, terms);
  } else {
    terms.settle();
    take_removed(rowid, terms);
  }
}

void SideWriter::take_added(int64_t rowid, const DocTerms& terms) {
  // Takes every note, also one without stored terms: finish counts these toward the next merge.
  touched_.push_back(rowid);
  std::string body;
  // Stored terms go to the log with their counts. The other terms need nothing here, since FTS5
  // answers for them; the rest of the method captures those that may come to need a list.
  if (!stored_.empty()) {
    for (const auto& e : terms.entries()) {
      const std::string_view term = terms.text(e);
      if (stored_.count(term) != 0) put_log_term(body, term, e.tf);
    }
  }
  if (!body.empty()) log_.push_back(LogRow{rowid, true, std::move(body)});
  if (!promote_) return;
  // Checked before the note's postings go in, so the pool can pass the limit by what one note
  // adds. After a failed spill it is not tried again.
  if (size_t{chunks_} * kChunk > memory_ && !spill_failed_) spill();
  if (seen_.empty()) seen_.assign(kSeenSlots, 0);
  const auto& entries = terms.entries();
  auto slot1 = [](size_t h) { return h & (kSeenSlots - 1); };
  // A second slot from other bits of the hash: terms that share one slot seldom share both, and
  // the lower counter is the one that counts.
  auto slot2 = [](size_t h) { return ((h * 0x9E3779B97F4A7C15ull) >> 32) & (kSeenSlots - 1); };
  // The table slots and counters lie all over memory: ask for them in bulk,
  // the captured terms' entries first, the counters of the others after.
  if (!acc_slots_.empty()) {
    const size_t mask = acc_slots_.size() - 1;
    for (const auto& e : entries) __builtin_prefetch(&acc_slots_[e.hash & mask]);
    for (const auto& e : entries) {
      // Looks at the term's first slot alone, without probing. A wrong guess costs a useless
      // prefetch and does not change the result.
      const uint32_t at = acc_slots_[e.hash & mask];
      if (at != 0) {
        __builtin_prefetch(&acc_[at - 1]);
      } else {
        __builtin_prefetch(&seen_[slot1(e.hash)], 1);
        __builtin_prefetch(&seen_[slot2(e.hash)], 1);
      }
    }
  }
  for (const auto& e : entries) {
    const std::string_view term = terms.text(e);
    Acc* a = find_acc(term, e.hash);
    if (!a) {
      // A stored term is already in the log body above; capturing it too would have
      // promote_candidates write its list a second time.
      if (!stored_.empty() && stored_.count(term) != 0) continue;
      uint8_t& s1 = seen_[slot1(e.hash)];
      uint8_t& s2 = seen_[slot2(e.hash)];
      // Only the lower of the two rises (both when equal): each stays at or
      // above the count of every term hashed to it (up to the mark), with fewer
      // terms counted high.
      const uint8_t low = std::min(s1, s2);
      // A term alone in its slots raises them from 0 to 7 in its first seven notes, which are
      // passed over; the eighth finds 7, makes it 8 and starts the capture. Terms that share slots
      // can only start sooner.
      if (low < kCandidateAfter) {
        if (s1 == low) ++s1;
        // When both hashes pick the same slot, the line above has already raised it, so this test
        // fails and the note counts once.
        if (s2 == low) ++s2;
        if (low + 1 < kCandidateAfter) continue;
      }
      a = &add_acc(term, e.hash);
      // Marks where the capture starts; promote_candidates asks FTS5 for the postings below this
      // rowid.
      a->first = rowid;
    }
    ++a->n;
    char buf[kMaxPostingBytes];
    // The rowid is stored as the distance from the term's last one. Notes have to be added by
    // rising rowid, because the captured run is later used as a sorted list without being sorted.
    const size_t size = encode_posting(buf, a->last, Posting{rowid, e.tf});
    append(*a, buf, size);
    a->last = rowid;
  }
}

void SideWriter::take_removed(int64_t rowid, const DocTerms& terms) {
  touched_.push_back(rowid);
  std::string body;
  for (const auto& e : terms.entries()) {
    const std::string_view term = terms.text(e);
    if (stored_.count(term) != 0) put_log_term(body, term, e.tf);
  }
  // A log row is written only when the note held a stored term, while removed_ takes every removed
  // note, whose rowid goes to post_dead.
  if (!body.empty()) log_.push_back(LogRow{rowid, false, std::move(body)});
  removed_.push_back(rowid);
}

Result<void, std::string> SideWriter::finish(bool merge) {
  // The thread fills log_ and touched_; reading them before it is idle would miss notes and race
  // with it.
  drain();
  // A removed note's postings in the lists stay until a merge, masked.
  for (int64_t rowid : removed_) SV_TRY(run(db_, "INSERT OR IGNORE INTO post_dead(rowid) VALUES(?1)", rowid));
  for (const auto& row : log_) {
    // seq is left to SQLite, which numbers the rows as they come. The order matters: a note
    // removed and then added again has to be replayed that way round.
    auto st = stmt(db_, "INSERT INTO post_log(rowid, added, body) VALUES(?1, ?2, ?3)");
    if (!st) return fail(std::move(st).error());
    st->bind_int64(1, row.rowid);
    st->bind_int64(2, row.added ? 1 : 0);
    st->bind_blob_static(3, row.body.data(), row.body.size());
    auto r = st->run();
    st->reset_and_clear();
    if (!r) return r;
  }
  if (!merge) {
    // Counts touches since the last merge, not distinct notes: a note replaced by a removal and an
    // addition counts as 2. Below kMergeAfterNotes the changes stay in the log and are replayed by
    // readers.
    auto pending = meta_int(db_, "postings_pending");
    if (!pending) return fail(std::move(pending).error());
    const int64_t now = *pending + static_cast<int64_t>(touched_.size());
    if (now < kMergeAfterNotes) return set_meta(db_, "postings_pending", std::to_string(now));
  }
  return merge_lists();
}

Result<void, std::string> SideWriter::promote_candidates(const SizeTable& sizes, const std::array<double, 4>& avg) {
  if (spill_failed_) return fail(std::string("the build's temporary postings file failed"));
  std::vector<const Acc*> order;
  for (const auto& a : acc_) {
    // A quick test without reading anything: at most seven notes of this writer passed before the
    // capture began, so a term that fails it cannot have more than kShortList of them. The exact
    // count is tested below.
    if (a.n + kCandidateAfter > kShortList) order.push_back(&a);
  }
  // Both tables are keyed by term, so sorted terms are inserted in key order.
  std::sort(order.begin(), order.end(), [&](const Acc* a, const Acc* b) { return term_of(*a) < term_of(*b); });
  std::vector<Posting> postings, captured;
  std::string term, bytes;
  for (const Acc* a : order) {
    postings.clear();
    captured.clear();
    term.assign(term_of(*a));
    // FTS5 gives the notes below the first captured one and the run gives the rest: with `first`
    // at 40, rowids up to 39 come from here and 40 onward from the run. The two neither overlap
    // nor need sorting.
    SV_TRY(fts_postings(db_, term, a->first, postings));
    if (!gather(*a, bytes)) return fail(std::string("the build's temporary postings file failed"));
    decode_run(bytes, captured);
    postings.insert(postings.end(), captured.begin(), captured.end());
    // Few enough notes: the term gets no row and is still answered from FTS5.
    if (postings.size() <= kShortList) continue;
    SV_TRY(insert_df(db_, term, frequencies_of(postings)));
    SV_TRY(write_list(db_, term, postings, sizes, avg));
  }
  return {};
}

Result<void, std::string> SideWriter::merge_lists() {
  merged_ = true;
  SizeTable& sizes = sizes_;
  // Lists are written with the averages as they are now, so the sizes are read again in full.
  SV_TRY(sizes.load_all(db_));
  const std::array<double, 4> avg = sizes.averages();
  auto d = read_dead(db_);
  if (!d) return fail(std::move(d).error());
  const std::unordered_set<int64_t> dead = std::move(d).value();
  LogState log;
  SV_TRY(replay_log(db_, log));
  std::vector<std::string> terms;
  {
    TermSet more;
    for (const auto& [term, t] : log.tail) more.insert(term);
    for (const auto& [term, t] : log.delta) more.insert(term);
    // post_dead is emptied at the end, so each list that still holds a removed note has to be
    // rewritten now; otherwise the note would come back once its mask is gone.
    SV_TRY(lists_with_dead(db_, dead, more));
    terms.assign(more.begin(), more.end());
  }
  std::sort(terms.begin(), terms.end());
  std::vector<Posting> old, merged;
  static const std::vector<Posting> kNone;
  for (const auto& term : terms) {
    old.clear();
    merged.clear();
    auto l = read_list(db_, term, old, &dead);
    if (!l) return fail(std::move(l).error());
    auto t = log.tail.find(std::string_view(term));
    const std::vector<Posting>& tail = t == log.tail.end() ? kNone : t->second;
    std::merge(old.begin(), old.end(), tail.begin(), tail.end(), std::back_inserter(merged),
               [](const Posting& a, const Posting& b) { return a.rowid < b.rowid; });
    SV_TRY(write_list(db_, term, merged, sizes, avg));
    // A term that no note holds any more loses its row and is no longer stored. One with a few
    // notes left keeps its row and its list.
    if (merged.empty()) {
      SV_TRY(run(db_, "DELETE FROM post_df WHERE term = ?1", term));
    } else {
      // Counted afresh from the merged postings instead of adding the log's delta to the old row.
      SV_TRY(insert_df(db_, term, frequencies_of(merged)));
    }
  }
  // Only after every list and frequency row is rewritten: from here on the changes are found
  // nowhere else.
  SV_TRY(db_.exec("DELETE FROM post_log; DELETE FROM post_dead;"));
  if (promote_) SV_TRY(promote_candidates(sizes, avg));
  return set_meta(db_, "postings_pending", "0");
}

Result<void, std::string> replay_log(Db& db, LogState& state) {
  auto st = stmt(db, "SELECT seq, rowid, added, body FROM post_log WHERE seq > ?1 ORDER BY seq");
  if (!st) return fail(std::move(st).error());
  // Starts after the last row this state has seen, so a kept state takes in just the new ones; an
  // empty state replays the whole log.
  st->bind_int64(1, state.seq);
  int rc;
  bool damaged = false;
  while ((rc = st->step()) == SQLITE_ROW) {
    state.seq = st->int64(0);
    const int64_t rowid = st->int64(1);
    const bool added = st->int64(2) != 0;
    const std::string_view body(static_cast<const char*>(st->blob(3)), st->bytes(3));
    const bool ok = parse_log_body(body, [&](std::string_view term, const std::array<uint32_t, 4>& tf) {
      auto& delta = state.delta[std::string(term)];
      const int64_t sign = added ? 1 : -1;
      // The delta is the change in frequencies against post_df. Removing a note with counts {0, 2,
      // 0, 1} adds {-1, 0, -1, 0, -1}.
      delta[0] += sign;
      for (size_t c = 0; c < 4; ++c) delta[c + 1] += tf[c] ? sign : 0;
      auto& tail = state.tail[std::string(term)];
      // The tail stays sorted by rowid and holds a note once, whatever the order of the writes;
      // the merges with the lists depend on that.
      auto at = std::lower_bound(tail.begin(), tail.end(), rowid,
                                 [](const Posting& p, int64_t r) { return p.rowid < r; });
      // A removed note that is not in the tail has its posting in the stored list, where post_dead
      // masks it, so there is nothing to erase here.
      const bool there = at != tail.end() && at->rowid == rowid;
      if (added) {
        if (there) {
          at->tf = tf;
        } else {
          tail.insert(at, Posting{rowid, tf});
        }
      } else if (there) {
        tail.erase(at);
      }
    });
    if (!ok) {
      damaged = true;
      break;
    }
  }
  st->reset_and_clear();
  if (damaged) return fail(std::string("the postings log is damaged"));
  if (rc != SQLITE_DONE) return fail(db.errmsg());
  return {};
}

// ---- verification and rebuild ----------------------------------------------------

Result<bool, std::string> verify_side_store(Db& db, size_t sample, std::mt19937_64& rng) {
  // With a `sample` of 0 all stored terms are compared with FTS5, otherwise up to that many drawn
  // at random. False means the two disagree; an error means the comparison could not be made.
  SV_TRY(ensure_vocab(db));
  auto d = read_dead(db);
  if (!d) return fail(std::move(d).error());
  const auto dead = std::move(d).value();
  LogState log;
  SV_TRY(replay_log(db, log));
  std::array<int64_t, 5> df;
  std::vector<Posting> stored;
  auto matches = [&](const std::string& term, const std::vector<Posting>& fts) -> Result<bool, std::string> {
    SV_TRY(stored_term(db, term, dead, log, df, stored));
    return df == frequencies_of(fts) && stored == fts;
  };
  if (sample == 0) {
    auto terms = load_stored_terms(db);
    if (!terms) return fail(std::move(terms).error());
    auto st = db.prepare("SELECT term, doc, col FROM temp.sv_vocab");
    if (!st) return fail(std::move(st).error());
    std::string term;
    std::vector<Posting> fts;
    size_t seen = 0;
    auto check = [&]() -> Result<bool, std::string> {
      // The first change of term comes before any posting was collected and passes. So does a term
      // without a row in post_df, since the store makes no claim about it.
      if (fts.empty() || terms->count(std::string_view(term)) == 0) return true;
      ++seen;
      return matches(term, fts);
    };
    int rc;
    while ((rc = st->step()) == SQLITE_ROW) {
      const std::string_view t = st->text_view(0);
      if (t != term) {
        auto m = check();
        if (!m) return fail(std::move(m).error());
        if (!*m) return false;
        term.assign(t);
        fts.clear();
      }
      add_instance(fts, st->int64(1), column_index(st->text_view(2)));
    }
    if (rc != SQLITE_DONE) return fail(db.errmsg());
    // A term is checked when the next one begins, and the last has no next.
    auto m = check();
    if (!m) return fail(std::move(m).error());
    if (!*m) return false;
    // Every stored term FTS5 no longer holds must be empty.
    auto rows = db.prepare("SELECT term, n FROM post_df");
    if (!rows) return fail(std::move(rows).error());
    size_t live = 0;
    while ((rc = rows->step()) == SQLITE_ROW) {
      int64_t n = rows->int64(1);
      if (auto dl = log.delta.find(rows->text_view(0)); dl != log.delta.end()) n += dl->second[0];
      // Counts the stored terms that should still have notes. Those met in FTS5 were counted in
      // `seen`, so a difference means the store has notes for a term that the index lacks. A row
      // with n = 3 and a delta of -3 is not live.
      live += n > 0 ? 1 : 0;
    }
    if (rc != SQLITE_DONE) return fail(db.errmsg());
    return live == seen;
  }
  auto pick = db.prepare("SELECT term FROM post_df WHERE term >= ?1 ORDER BY term LIMIT 1");
  if (!pick) return fail(std::move(pick).error());
  std::vector<Posting> fts;
  for (size_t i = 0; i < sample; ++i) {
    std::string probe;
    // Three probes in four are one to three characters from '0' to 'z'; the fourth begins like a
    // three-byte UTF-8 character, so that terms beyond ASCII are drawn too.
    if (i % 4 == 3) {
      probe = std::string("\xe4") + static_cast<char>(0x80 + rng() % 64);
    } else {
      const size_t len = 1 + rng() % 3;
      for (size_t k = 0; k < len; ++k) probe.push_back(static_cast<char>('0' + rng() % 75));
    }
    pick->bind_text(1, probe);
    // The probe lies past the last stored term, so this round checks nothing; fewer than `sample`
    // terms may be compared.
    if (pick->step() != SQLITE_ROW) {
      pick->reset_and_clear();
      continue;
    }
    const std::string term = pick->text(0);
    pick->reset_and_clear();
    fts.clear();
    SV_TRY(fts_postings(db, term, INT64_MAX, fts));
    auto m = matches(term, fts);
    if (!m) return fail(std::move(m).error());
    if (!*m) return false;
  }
  return true;
}

Result<void, std::string> rebuild_side_store(Db& db) {
  SV_TRY(create_side_tables(db));
  SV_TRY(db.exec("DELETE FROM post_df; DELETE FROM post_lists; DELETE FROM post_log; DELETE FROM post_dead;"));
  SV_TRY(ensure_vocab(db));
  SizeTable sizes;
  SV_TRY(sizes.load_all(db));
  const std::array<double, 4> avg = sizes.averages();
  auto st = db.prepare("SELECT term, doc, col FROM temp.sv_vocab");
  if (!st) return fail(std::move(st).error());
  std::string term;
  std::vector<Posting> postings;
  auto flush = [&]() -> Result<void, std::string> {
    // Terms of few notes are left to FTS5. This also passes over the empty collection before the
    // first term.
    if (postings.size() <= kShortList) return {};
    SV_TRY(insert_df(db, term, frequencies_of(postings)));
    return write_list(db, term, postings, sizes, avg);
  };
  int rc;
  while ((rc = st->step()) == SQLITE_ROW) {
    const std::string_view t = st->text_view(0);
    if (t != term) {
      SV_TRY(flush());
      term.assign(t);
      postings.clear();
    }
    add_instance(postings, st->int64(1), column_index(st->text_view(2)));
  }
  if (rc != SQLITE_DONE) return fail(db.errmsg());
  // The loop writes a term when the next begins, so the last one is written here.
  SV_TRY(flush());
  SV_TRY(set_meta(db, "postings_pending", "0"));
  // The format mark comes last, so it is not set when a step before it failed.
  return set_meta(db, "postings", kPostingsFormat);
}

// ---- SideCache ---------------------------------------------------------------------

Result<void, std::string> read_fts_averages(Db& db, int64_t& rows, std::array<double, 4>& avg) {
  // Row 1 of FTS5's data table holds the number of rows and the total size of each column. Without
  // it, as with no rows, the averages are 0.
  auto st = stmt(db, "SELECT block FROM fts_data WHERE id = 1");
  if (!st) return fail(std::move(st).error());
  std::array<int64_t, 4> totals{0, 0, 0, 0};
  rows = 0;
  const int rc = st->step();
  bool ok = true;
  if (rc == SQLITE_ROW) {
    ok = decode_fts_averages(std::string_view(static_cast<const char*>(st->blob(0)), st->bytes(0)), rows, totals);
  }
  st->reset_and_clear();
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) return fail(db.errmsg());
  if (!ok) return fail(std::string("the index's averages record is damaged"));
  for (size_t c = 0; c < 4; ++c)
    avg[c] = rows > 0 ? static_cast<double>(totals[c]) / static_cast<double>(rows) : 0.0;
  return {};
}

// Only notes what has become outdated; refresh does the reading. The set of stored terms changes
// in a merge alone, so after a plain write it is kept.
void SideCache::wrote(const std::vector<int64_t>& rowids, bool merged) {
  stale = true;
  fields.clear();
  lists_stale = lists_stale || merged;
  stored_loaded = stored_loaded && !merged;
  // Rowids of several writes add up until refresh reads their sizes again.
  touched.insert(touched.end(), rowids.begin(), rowids.end());
}

void SideCache::forget() {
  stale = true;
  fields.clear();
  lists_stale = true;
  sizes_loaded = false;
  stored_loaded = false;
  // The sizes are to be loaded whole, which covers these rowids.
  touched.clear();
  log.clear();
}

Result<void, std::string> SideCache::refresh(Db& db) {
  // Each flag is cleared only after its part was done, so a refresh that fails is taken up again
  // by the next call.
  if (!stale && !lists_stale && sizes_loaded) return {};
  if (!sizes_loaded) {
    SV_TRY(sizes.load_all(db));
    sizes_loaded = true;
    touched.clear();
  } else if (!touched.empty()) {
    SV_TRY(sizes.reload(db, touched));
    touched.clear();
  }
  if (lists_stale) {
    lists.clear();
    list_bytes = 0;
    // SQLite numbers the rows of the emptied post_log from 1 again, so a kept seq would skip the
    // new ones. wrote and forget set `stale` together with `lists_stale`, so the cleared log is
    // replayed below.
    log.clear();  // a merge emptied the log
    lists_stale = false;
  }
  if (stale) {
    SV_TRY(read_fts_averages(db, rows, avg));
    auto d = read_dead(db);
    if (!d) return fail(std::move(d).error());
    dead = std::move(d).value();
    SV_TRY(replay_log(db, log));  // only the rows written since the last refresh
    // FTS5's answers for terms that are not stored may have changed with any write, so they go,
    // together with the frequencies read from it.
    shorts.clear();
    df.clear();
    stale = false;
  }
  return {};
}

// Points at the cache's own set, which the first call after a merge replaces.
Result<const TermSet*, std::string> SideCache::stored_terms(Db& db) {
  if (!stored_loaded) {
    auto t = load_stored_terms(db);
    if (!t) return fail(std::move(t).error());
    stored = std::move(t).value();
    stored_loaded = true;
  }
  return &stored;
}

Result<TermPostings, std::string> SideCache::term(Db& db, const std::string& term) {
  TermPostings out;
  // Reads the log as the last refresh left it, so refresh has to come first after a write.
  auto known = df.find(std::string_view(term));
  if (known == df.end()) {
    auto st = stmt(db, "SELECT n, d0, d1, d2, d3 FROM post_df WHERE term = ?1");
    if (!st) return fail(std::move(st).error());
    st->bind_text_static(1, term);
    std::array<int64_t, 5> f{-1, 0, 0, 0, 0};  // -1: not stored
    const int rc = st->step();
    if (rc == SQLITE_ROW) {
      for (int i = 0; i < 5; ++i) f[static_cast<size_t>(i)] = st->int64(i);
    }
    st->reset_and_clear();
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) return fail(db.errmsg());
    if (f[0] < 0) {
      // Few notes hold it: FTS5's postings, whole.
      std::vector<Posting> all;
      SV_TRY(fts_postings(db, term, INT64_MAX, all));
      f = frequencies_of(all);
      // One array serves both kinds of term: a negative first place means not stored. Three notes
      // are kept as -4 and read back as -1 - (-4) = 3; no notes at all are kept as -1.
      f[0] = -1 - f[0];
      shorts.insert_or_assign(term, std::move(all));
    }
    known = df.emplace(term, f).first;
  }
  std::array<int64_t, 5> f = known->second;
  const bool stored_term = f[0] >= 0;
  if (!stored_term) f[0] = -1 - f[0];
  if (stored_term) {
    // Added to the copy, not to the cached entry, or each call would add the delta again.
    if (auto d = log.delta.find(std::string_view(term)); d != log.delta.end()) {
      for (size_t i = 0; i < 5; ++i) f[i] += d->second[i];
    }
  }
  out.df = f;
  if (stored_term) {
    auto it = lists.find(std::string_view(term));
    if (it == lists.end()) {
      auto st = stmt(db, "SELECT data FROM post_lists WHERE term = ?1");
      if (!st) return fail(std::move(st).error());
      st->bind_text_static(1, term);
      const int rc = st->step();
      std::shared_ptr<const PostingList> parsed;
      if (rc == SQLITE_ROW) {
        auto l = parse_posting_list(std::string(static_cast<const char*>(st->blob(0)), st->bytes(0)));
        st->reset_and_clear();
        if (!l) return fail("postings of '" + term + "' are damaged");
        parsed = std::make_shared<const PostingList>(std::move(*l));
      } else {
        st->reset_and_clear();
        if (rc != SQLITE_DONE) return fail(db.errmsg());
      }
      if (list_bytes > (64u << 20)) {
        lists.clear();
        list_bytes = 0;
      }
      // A stored term without a list is cached as a null entry, which spares the next lookup a
      // query; it counts 64 bytes.
      list_bytes += parsed ? parsed->bytes.size() + 64 : 64;
      it = lists.emplace(term, std::move(parsed)).first;
    }
    out.list = it->second.get();
  }
  static const std::vector<Posting> kNone;
  if (stored_term) {
    auto t = log.tail.find(std::string_view(term));
    // Postings written since the last merge, not yet in the list. An empty static vector stands in
    // when there are none, so `tail` is never null.
    out.tail = t == log.tail.end() ? &kNone : &t->second;
    return out;
  }
  // For a term that is not stored the tail carries all of its postings and `list` is left as it
  // was made.
  auto t = shorts.find(std::string_view(term));
  if (t == shorts.end()) {
    std::vector<Posting> all;
    SV_TRY(fts_postings(db, term, INT64_MAX, all));
    t = shorts.emplace(term, std::move(all)).first;
  }
  out.tail = &t->second;
  return out;
}

}  // namespace sv::search
