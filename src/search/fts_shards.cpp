/*
 * Spreads the FTS5 indexing of a fresh build over several threads and joins the results without
 * cutting the text again. start() opens a database and a thread per shard, add() queues each row
 * for the shard its rowid selects, and finish() drains the queues and has the threads commit.
 * import_into() then copies the shards' raw FTS5 records into the main table, and remove_files()
 * deletes the databases; the calls belong in that order. A queue and its flags are shared under
 * the shard's mutex, while the connection is its thread's until that thread is joined.
 */
#include "search/fts_shards.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string_view>
#include <utility>

#include "platform/fs.hpp"
#include "search/index_db.hpp"
#include "search/index_writer.hpp"
#include "search/postings_format.hpp"

namespace sv::search {

using sqlite_util::Db;

namespace {

// A shard's queue holds at most this many rows, or this many bytes of text.
constexpr size_t kQueueRows = 256;
constexpr size_t kQueueBytes = size_t{16} << 20;

// FTS5's record layout (fts5_index.c of SQLite 3.40): the averages record,
// the structure record, and segment pages whose rowid carries the segment id
// above 37 bits (a doclist-index flag, 5 bits of height and 31 of page number
// below it).
constexpr int64_t kAveragesRowid = 1;
constexpr int64_t kStructureRowid = 10;
constexpr int kSegmentShift = 37;
// Mask for the part of a page's rowid below the segment id. Segment 1 starts at rowid 2^37 =
// 137438953472, so no page of a segment is at or below this value.
constexpr int64_t kBelowSegment = (int64_t{1} << kSegmentShift) - 1;
constexpr int kColumns = 4;
constexpr int64_t kFtsVersion = 4;
// Bounds both the number of segments and their ids when a structure record is read.
constexpr uint32_t kMaxSegments = 2000;

// Writes a SQLite variable-length integer, as FTS5 does (read_sqlite_varint reads it).
void put_sqlite_varint(std::string& out, uint64_t v) {
  // A value that uses its top byte takes nine bytes: eight carry 7 bits each and the last a full
  // 8, together 64. Smaller values fit in at most eight bytes of 7 bits.
  if ((v & (uint64_t{0xff000000} << 32)) != 0) {
    char p[9];
    p[8] = static_cast<char>(v & 0xff);
    v >>= 8;
    for (int i = 7; i >= 0; --i) {
      p[i] = static_cast<char>((v & 0x7f) | 0x80);
      v >>= 7;
    }
    out.append(p, 9);
    return;
  }
  char buf[10];
  int n = 0;
  do {
    buf[n++] = static_cast<char>((v & 0x7f) | 0x80);
    v >>= 7;
  } while (v != 0);
  // The groups were collected lowest first, so buf[0] is written last and is the one byte without
  // the continuation bit. 300 = 2 * 128 + 44 becomes 0x82 0x2c.
  buf[0] = static_cast<char>(buf[0] & 0x7f);
  while (n > 0) out.push_back(buf[--n]);
}

// One FTS5 segment: the level it stands on, its id, and its first and last leaf page, both
// inclusive.
struct Segment {
  uint32_t level = 0, id = 0, first = 0, last = 0;
};

struct Structure {
  std::string cookie;  // 4 bytes, the table's configuration cookie
  uint64_t writes = 0;
  uint32_t levels = 0;
  std::vector<Segment> segments;
};

// The structure record as SQLite 3.40 writes it: cookie, levels, segments,
// write counter, then per level the segments being merged, the level's
// segments, and each segment's id, first and last leaf page. Anything that
// does not read exactly so is refused.
std::optional<Structure> parse_structure(std::string_view b) {
  if (b.size() < 4) return std::nullopt;
  Structure s;
  s.cookie = std::string(b.substr(0, 4));
  size_t at = 4;
  uint64_t levels = 0, count = 0;
  if (!read_sqlite_varint(b, at, levels) || !read_sqlite_varint(b, at, count) || !read_sqlite_varint(b, at, s.writes))
    return std::nullopt;
  // Checked before the casts and the loop, so that a damaged record cannot ask for a huge amount
  // of work.
  if (levels > 64 || count > kMaxSegments) return std::nullopt;
  s.levels = static_cast<uint32_t>(levels);
  for (uint32_t l = 0; l < s.levels; ++l) {
    uint64_t merging = 0, n = 0;
    if (!read_sqlite_varint(b, at, merging) || !read_sqlite_varint(b, at, n)) return std::nullopt;
    // The segments read so far never exceed count, so the subtraction cannot wrap. A level with a
    // merge under way is refused, since write_structure can only express levels without one.
    if (merging != 0 || n > count - s.segments.size()) return std::nullopt;
    for (uint64_t i = 0; i < n; ++i) {
      uint64_t id = 0, first = 0, last = 0;
      if (!read_sqlite_varint(b, at, id) || !read_sqlite_varint(b, at, first) || !read_sqlite_varint(b, at, last))
        return std::nullopt;
      if (id == 0 || id > kMaxSegments || first == 0 || last < first || last > (uint64_t{1} << 31) - 1)
        return std::nullopt;
      s.segments.push_back({l, static_cast<uint32_t>(id), static_cast<uint32_t>(first), static_cast<uint32_t>(last)});
    }
  }
  // Bytes left over, or fewer segments than announced, also mean an unknown form.
  if (at != b.size() || s.segments.size() != count) return std::nullopt;
  return s;
}

// Inverse of parse_structure. Two segments on level 0 give the cookie, 1, 2, the write counter,
// then 0 and 2 for the level, and id, first and last page of each segment.
std::string write_structure(const Structure& s) {
  std::string out = s.cookie;
  put_sqlite_varint(out, s.levels);
  put_sqlite_varint(out, s.segments.size());
  put_sqlite_varint(out, s.writes);
  for (uint32_t l = 0; l < s.levels; ++l) {
    size_t n = 0;
    for (const auto& g : s.segments) n += g.level == l ? 1 : 0;
    put_sqlite_varint(out, 0);
    put_sqlite_varint(out, n);
    for (const auto& g : s.segments) {
      if (g.level != l) continue;
      put_sqlite_varint(out, g.id);
      put_sqlite_varint(out, g.first);
      put_sqlite_varint(out, g.last);
    }
  }
  return out;
}

// The averages record: the row count, then each column's token total. An empty
// record is a table that never held a row.
std::optional<std::array<uint64_t, kColumns + 1>> parse_averages(std::string_view b) {
  std::array<uint64_t, kColumns + 1> v{};
  if (b.empty()) return v;
  size_t at = 0;
  for (auto& x : v) {
    if (!read_sqlite_varint(b, at, x)) return std::nullopt;
  }
  if (at != b.size()) return std::nullopt;
  return v;
}

// Keeps three outcomes apart: an error when the read fails, an empty optional when there is no
// such row, and otherwise the bytes, which may be an empty string.
Result<std::optional<std::string>, std::string> record(Db& db, int64_t rowid) {
  auto st = db.prepare("SELECT block FROM fts_data WHERE id = ?1");
  if (!st) return fail(std::move(st).error());
  st->bind_int64(1, rowid);
  const int rc = st->step();
  if (rc == SQLITE_DONE) return std::optional<std::string>();
  if (rc != SQLITE_ROW) return fail(db.errmsg());
  const auto* p = static_cast<const char*>(st->blob(0));
  return std::optional<std::string>(std::string(p ? p : "", st->bytes(0)));
}

// For queries that yield a single integer; a query without a row is an error here.
Result<int64_t, std::string> scalar(Db& db, const char* sql) {
  auto st = db.prepare(sql);
  if (!st) return fail(std::move(st).error());
  if (st->step() != SQLITE_ROW) return fail(db.errmsg());
  return st->int64(0);
}

// What the import takes from one FTS5 table, once found of the known form.
struct Found {
  Structure structure;
  std::array<uint64_t, kColumns + 1> averages{};
};

// Reads and checks a table's version, structure and averages; none when any
// is not of the known form (`why` says which).
Result<std::optional<Found>, std::string> inspect(Db& db, std::string& why) {
  auto st = db.prepare("SELECT v FROM fts_config WHERE k = 'version'");
  if (!st) return fail(std::move(st).error());
  if (st->step() != SQLITE_ROW || st->type(0) != SQLITE_INTEGER || st->int64(0) != kFtsVersion) {
    why = "FTS5 version";
    return std::optional<Found>();
  }
  auto s = record(db, kStructureRowid);
  if (!s) return fail(std::move(s).error());
  auto a = record(db, kAveragesRowid);
  if (!a) return fail(std::move(a).error());
  // A missing record is treated like one that does not parse.
  std::optional<Structure> structure = *s ? parse_structure(**s) : std::nullopt;
  if (!structure) {
    why = "structure record";
    return std::optional<Found>();
  }
  auto averages = *a ? parse_averages(**a) : std::nullopt;
  if (!averages) {
    why = "averages record";
    return std::optional<Found>();
  }
  return std::optional<Found>(Found{std::move(*structure), *averages});
}

// Defensive mode keeps ordinary statements off FTS5's own tables; the import
// writes them, and turns it back on however it ends.
class ShadowWrites {
 public:
  explicit ShadowWrites(Db& db) : db_(db) { sqlite3_db_config(db_.raw(), SQLITE_DBCONFIG_DEFENSIVE, 0, nullptr); }
  ~ShadowWrites() { sqlite3_db_config(db_.raw(), SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr); }
  ShadowWrites(const ShadowWrites&) = delete;
  ShadowWrites& operator=(const ShadowWrites&) = delete;

 private:
  Db& db_;
};

}  // namespace

size_t default_fts_shards() {
  const unsigned cores = std::thread::hardware_concurrency();
  // The writer and its preparing worker keep two cores busy beside the shards.
  if (cores < 4) return 1;
  // 4 cores give 2 shards, 5 give 3, and 6 or more give 4. An unknown core count is reported as 0
  // and has already returned 1 above.
  return std::min<size_t>(4, cores - 2);
}

bool fts_shards_supported() {
  // Asks the library in use at run time, not the header compiled against, because it is the
  // library that writes the records this code parses. Versions from 3.40.0 up to but not including
  // 3.43.0 pass.
  const int v = sqlite3_libversion_number();
  return v >= 3040000 && v < 3043000;
}

// The threads are joined before the connections they use are closed.
ShardedFts::~ShardedFts() {
  stop();
  for (auto& s : shards_) s->db.close();
}

const std::string& ShardedFts::shard_path(size_t k) const { return shards_[k]->path; }

Result<std::unique_ptr<ShardedFts>, std::string> ShardedFts::start(platform::Env& env, const std::string& index_dir,
                                                                   size_t k) {
  // Owns the shards from the outset, so a return on failure closes those already opened.
  std::unique_ptr<ShardedFts> out(new ShardedFts(env));
  for (size_t i = 0; i < k; ++i) {
    auto s = std::make_unique<Shard>();
    s->path = platform::join_path(index_dir, "shard-" + std::to_string(i) + ".db");
    auto db = open_index_db(env, s->path, true);
    if (!db) return fail(std::move(db).error());
    s->db = std::move(db).value();
    // A shard is rebuilt rather than recovered: no journal, no syncs.
    auto r = s->db.exec("PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF; PRAGMA cache_size=-16384;");
    if (r.ok()) r = s->db.exec(kFtsSchema);
    if (r.ok()) r = s->db.exec("BEGIN");
    if (!r) return fail(std::move(r).error());
    out->shards_.push_back(std::move(s));
  }
  // Threads start only once every shard is open and shards_ no longer grows; a failure above
  // therefore leaves no thread running. Each thread works on a Shard held by unique_ptr, whose
  // address stays fixed.
  for (auto& s : out->shards_) {
    Shard* p = s.get();
    p->thread = std::thread([self = out.get(), p] { self->run(*p); });
  }
  return out;
}

// Body of a shard's thread. It inserts queued rows in one open transaction until the shard is
// closing and its queue is empty, then optimizes and commits. The local error is written without
// the lock and is copied to s.error, which add() reads, only while the mutex is held.
void ShardedFts::run(Shard& s) {
  std::string error;
  auto ins = s.db.prepare("INSERT INTO fts(rowid, filename, content, tags, title) VALUES(?1, ?2, ?3, ?4, ?5)");
  if (!ins) error = ins.error();
  for (;;) {
    Row row;
    {
      std::unique_lock<std::mutex> g(s.m);
      // Published before a row is taken, so an add() that is woken by the room made below already
      // sees the failure.
      if (!error.empty() && s.error.empty()) s.error = error;
      s.wake.wait(g, [&] { return s.closing || !s.queue.empty(); });
      // Closing alone does not end the loop: rows queued before stop() are still taken.
      if (s.queue.empty()) break;
      row = std::move(s.queue.front());
      s.queue.pop_front();
      s.queued_bytes -= row.content.size();
    }
    s.room.notify_one();
    if (!error.empty()) continue;  // the rows left are dropped; add() answers the failure
    // The texts are bound without a copy, so row has to live until reset_and_clear below.
    ins->bind_int64(1, row.rowid);
    ins->bind_text_static(2, row.filename);
    ins->bind_text_static(3, row.content);
    ins->bind_text_static(4, row.tags);
    ins->bind_text_static(5, row.title);
    const int rc = ins->step();
    ins->reset_and_clear();
    if (rc != SQLITE_DONE) error = s.db.errmsg();
  }
  bool dropped;
  {
    std::lock_guard<std::mutex> g(s.m);
    // A shard that failed or was abandoned will not be imported, so it is spared the optimize and
    // the commit.
    dropped = !s.error.empty() || !error.empty() || s.abandoned;
  }
  if (ins) *ins = sqlite_util::Stmt();
  if (!dropped) {
    // One segment per shard: the import lists each as it stands.
    auto r = s.db.exec("INSERT INTO fts(fts) VALUES('optimize')");
    if (r.ok()) r = s.db.exec("COMMIT");
    if (!r) error = r.error();
  }
  std::lock_guard<std::mutex> g(s.m);
  // The first failure is kept, as later ones may only follow from it.
  if (!error.empty() && s.error.empty()) s.error = error;
}

// Spreads rows by rowid: with 4 shards, rowid 10 goes to shard 2. There has to be at least one
// shard. Success only means that the row is queued; a failed insert shows up in a later add() to
// the same shard or in finish().
Result<void, std::string> ShardedFts::add(int64_t rowid, const Document& d) {
  Shard& s = *shards_[static_cast<size_t>(rowid) % shards_.size()];
  {
    std::unique_lock<std::mutex> g(s.m);
    // Blocks the caller while the shard is behind, which bounds memory. An empty queue takes a
    // text of any size: one of 20 MiB is over the 16 MiB limit by itself and would otherwise wait
    // forever.
    s.room.wait(g, [&] {
      return !s.error.empty() || s.queue.empty() ||
             (s.queue.size() < kQueueRows && s.queued_bytes + d.content.size() <= kQueueBytes);
    });
    if (!s.error.empty()) return fail(s.error);
    s.queue.push_back(Row{rowid, d.filename, d.content, d.tags, d.title});
    // Only the content is counted, and run() subtracts the same amount when it takes the row.
    s.queued_bytes += d.content.size();
  }
  s.wake.notify_one();
  return {};
}

// All shards are told to close before the first is joined, so they finish side by side. Calling it
// again is harmless, as a joined thread is no longer joinable.
void ShardedFts::stop() {
  for (auto& s : shards_) {
    {
      std::lock_guard<std::mutex> g(s->m);
      // Without finish() before it, this is a build being given up, and the threads skip their
      // final work.
      if (!finished_) s->abandoned = true;
      s->closing = true;
    }
    s->wake.notify_one();
  }
  for (auto& s : shards_) {
    if (s->thread.joinable()) s->thread.join();
  }
}

Result<void, std::string> ShardedFts::finish() {
  // Set before stop(), which would otherwise mark the shards abandoned and keep them from
  // committing. No add() may follow, since no thread is left to take the row.
  finished_ = true;
  stop();
  for (auto& s : shards_) {
    // Read without the lock, because the threads have been joined.
    if (!s->error.empty()) return fail(s->error);
  }
  return {};
}

// Needs a successful finish(). A form it cannot handle is reported as success with `refused` set,
// so the caller has to look at both. It opens no transaction of its own, and a refusal or an error
// may come after records were written, so the caller has to be able to roll them back.
Result<void, std::string> ShardedFts::import_into(Db& db, std::string& refused) {
  refused.clear();
  std::string why;
  auto refuse = [&](const std::string& what) -> Result<void, std::string> {
    refused = what;
    return {};
  };
  auto main = inspect(db, why);
  if (!main) return fail(std::move(main).error());
  if (!*main) return refuse(why);
  if (!(*main)->structure.segments.empty() || (*main)->averages[0] != 0) return refuse("index not empty");
  // The records alone are not relied on: the tables behind them must be empty too, apart from the
  // averages (1) and the structure (10), or the copied keys could collide.
  for (const char* sql : {"SELECT count(*) FROM fts_data WHERE id NOT IN (1, 10)", "SELECT count(*) FROM fts_idx",
                          "SELECT count(*) FROM fts_docsize"}) {
    auto n = scalar(db, sql);
    if (!n) return fail(std::move(n).error());
    if (*n != 0) return refuse("index not empty");
  }
  std::vector<Found> found;
  for (auto& s : shards_) {
    auto f = inspect(s->db, why);
    if (!f) return fail(std::move(f).error());
    if (!*f) return refuse(why);
    // The merged structure carries a single cookie, so all the tables have to agree on it.
    if ((*f)->structure.cookie != (*main)->structure.cookie) return refuse("configuration cookie");
    if ((*f)->structure.segments.size() > 1) return refuse("shard of several segments");
    // A shard that got no rows has no segment, which is fine; rows without one would be missing
    // from the index.
    if ((*f)->structure.segments.empty() && (*f)->averages[0] != 0) return refuse("rows without a segment");
    found.push_back(std::move(**f));
  }

  // Has to precede the statements below, because in defensive mode SQLite already refuses to
  // prepare a write to these tables.
  ShadowWrites shadow(db);
  auto put_data = db.prepare("INSERT INTO fts_data(id, block) VALUES(?1, ?2)");
  if (!put_data) return fail(std::move(put_data).error());
  auto put_idx = db.prepare("INSERT INTO fts_idx(segid, term, pgno) VALUES(?1, ?2, ?3)");
  if (!put_idx) return fail(std::move(put_idx).error());
  Structure merged;
  merged.cookie = (*main)->structure.cookie;
  std::array<uint64_t, kColumns + 1> totals{};
  for (size_t k = 0; k < shards_.size(); ++k) {
    const Found& f = found[k];
    for (size_t c = 0; c < totals.size(); ++c) totals[c] += f.averages[c];
    merged.writes += f.structure.writes;
    // An empty shard takes no segment id, so the ids stay consecutive: if only shards 0 and 2 hold
    // rows, they become segments 1 and 2.
    if (f.structure.segments.empty()) continue;
    const Segment& from = f.structure.segments.front();
    Segment to = from;
    to.id = static_cast<uint32_t>(merged.segments.size() + 1);
    merged.segments.push_back(to);
    // levels is a count, so a segment on level 0 needs 1.
    merged.levels = std::max(merged.levels, from.level + 1);
    Db& src = shards_[k]->db;
    // Every page of the shard's one segment, under its new id; a page of any
    // other segment means the shard is not as its structure says.
    auto pages = src.prepare("SELECT id, block FROM fts_data WHERE id > ?1 ORDER BY id");
    if (!pages) return fail(std::move(pages).error());
    pages->bind_int64(1, kBelowSegment);
    int rc;
    while ((rc = pages->step()) == SQLITE_ROW) {
      const int64_t id = pages->int64(0);
      if ((id >> kSegmentShift) != from.id) return refuse("pages of another segment");
      // Only the segment id changes. Page 5 of segment 3, at (3 << 37) + 5, moves to (1 << 37) + 5
      // when the new id is 1. The page numbers stay, so first and last in the structure remain
      // right.
      put_data->bind_int64(1, (static_cast<int64_t>(to.id) << kSegmentShift) | (id & kBelowSegment));
      put_data->bind_blob_static(2, pages->blob(1), pages->bytes(1));
      const int w = put_data->step();
      // Lets go of the block before the next pages->step(), which ends the life of the memory it
      // points to.
      put_data->reset_and_clear();
      if (w != SQLITE_DONE) return fail(db.errmsg());
    }
    if (rc != SQLITE_DONE) return fail(src.errmsg());
    auto other = scalar(src, "SELECT count(*) FROM fts_data WHERE id < (1 << 37) AND id NOT IN (1, 10)");
    if (!other) return fail(std::move(other).error());
    if (*other != 0) return refuse("records of another kind");
    auto terms = src.prepare("SELECT segid, term, pgno FROM fts_idx ORDER BY segid, term");
    if (!terms) return fail(std::move(terms).error());
    while ((rc = terms->step()) == SQLITE_ROW) {
      if (terms->int64(0) != from.id) return refuse("terms of another segment");
      put_idx->bind_int64(1, to.id);
      // The stored type is kept, because SQLite never treats a text and a blob as equal, even with
      // the same bytes.
      if (terms->type(1) == SQLITE_BLOB) {
        put_idx->bind_blob_static(2, terms->blob(1), terms->bytes(1));
      } else {
        put_idx->bind_text_static(2, terms->text_view(1));
      }
      // Copied as it is, since the pages kept their numbers.
      put_idx->bind_int64(3, terms->int64(2));
      const int w = put_idx->step();
      put_idx->reset_and_clear();
      if (w != SQLITE_DONE) return fail(db.errmsg());
    }
    if (rc != SQLITE_DONE) return fail(src.errmsg());
  }

  // The rows' sizes, merged in rowid order across the shards.
  auto put_size = db.prepare("INSERT INTO fts_docsize(id, sz) VALUES(?1, ?2)");
  if (!put_size) return fail(std::move(put_size).error());
  std::vector<sqlite_util::Stmt> sizes;
  std::vector<bool> live;
  for (auto& s : shards_) {
    auto st = s->db.prepare("SELECT id, sz FROM fts_docsize ORDER BY id");
    if (!st) return fail(std::move(st).error());
    const int rc = st->step();
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) return fail(s->db.errmsg());
    // Each statement stands on its shard's lowest row not yet copied; live is false once a shard
    // has no more.
    live.push_back(rc == SQLITE_ROW);
    sizes.push_back(std::move(st).value());
  }
  uint64_t rows = 0;
  for (;;) {
    size_t best = sizes.size();
    for (size_t k = 0; k < sizes.size(); ++k) {
      // sizes.size() stands for no choice yet. With shards holding rows 2, 4 and 1, 3, the picks
      // are 1, 2, 3, 4, so each insert goes to the end of the table.
      if (live[k] && (best == sizes.size() || sizes[k].int64(0) < sizes[best].int64(0))) best = k;
    }
    if (best == sizes.size()) break;
    auto& st = sizes[best];
    put_size->bind_int64(1, st.int64(0));
    put_size->bind_blob_static(2, st.blob(1), st.bytes(1));
    const int w = put_size->step();
    put_size->reset_and_clear();
    if (w != SQLITE_DONE) return fail(db.errmsg());
    ++rows;
    // Advanced only after the insert was reset, because the bound size blob belongs to this
    // statement's current row.
    const int rc = st.step();
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) return fail(shards_[best]->db.errmsg());
    live[best] = rc == SQLITE_ROW;
  }
  // The sizes copied must match the sum of the shards' own row counts, or the averages written
  // below would not describe the table.
  if (rows != totals[0]) return refuse("row count");
  // The K segments side by side on the highest level any shard's optimize left
  // its own on: the index's later small segments merge below them.
  for (auto& g : merged.segments) g.level = merged.levels - 1;

  std::string averages;
  for (uint64_t v : totals) put_sqlite_varint(averages, v);
  auto put_record = db.prepare("INSERT OR REPLACE INTO fts_data(id, block) VALUES(?1, ?2)");
  if (!put_record) return fail(std::move(put_record).error());
  const std::string structure = write_structure(merged);
  // Both records already exist in the main table, hence the replace. They come last, when all the
  // pages and terms they describe are in place.
  for (auto [rowid, bytes] : {std::pair<int64_t, const std::string*>{kAveragesRowid, &averages},
                              std::pair<int64_t, const std::string*>{kStructureRowid, &structure}}) {
    put_record->bind_int64(1, rowid);
    put_record->bind_blob_static(2, bytes->data(), bytes->size());
    const int w = put_record->step();
    put_record->reset_and_clear();
    if (w != SQLITE_DONE) return fail(db.errmsg());
  }
  return {};
}

// Stops the threads and closes each database before its file is unlinked. If finish() was not
// called, this abandons the build.
Result<void, std::string> ShardedFts::remove_files() {
  stop();
  for (auto& s : shards_) {
    s->db.close();
    for (const std::string& p : {s->path, s->path + "-journal"}) {
      auto r = env_.unlink(platform::kCwd, p);
      // A file that is not there counts as removed; with journaling off, a shard normally has no
      // journal file.
      if (!r && r.error().code != ENOENT) return fail(r.error().message());
    }
  }
  return {};
}

}  // namespace sv::search
