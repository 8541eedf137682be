/*
 * Keeps the rows of vector_records in memory and ranks them against a query by cosine score. load
 * reads the table in rowid order and passes each row to append, which interns its texts, files it
 * under a namespace and media partition, and copies its floats into a group of equal dimension. A
 * row's position in rows_ is its identity throughout: groups, bad-length maps and file lists refer
 * to it, and ties are broken by it. remove_file marks rows dead, while invalidate empties
 * everything, so callers need fresh to return true before they search, or must load again.
 */
#include "embedding_local/vector_cache.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>

#include "embedding_local/kernels.hpp"
#include "embedding_local/parallel.hpp"

namespace sv::embedding_local {

static_assert(std::endian::native == std::endian::little, "vector blobs are decoded as native little-endian floats");

// Ids are handed out densely from 0 and index texts_, so other code can size plain arrays by the
// number of ids. A text keeps its id after its rows are removed, until the interner is cleared.
uint32_t Interner::intern(std::string_view s) {
  auto it = ids_.find(std::string(s));
  if (it != ids_.end()) return it->second;
  uint32_t id = static_cast<uint32_t>(texts_.size());
  texts_.emplace_back(s);
  ids_.emplace(texts_.back(), id);
  return id;
}

// An unknown text yields the largest uint32_t, the same value as kNone, which is how callers in
// this file test for it.
uint32_t Interner::find(std::string_view s) const {
  auto it = ids_.find(std::string(s));
  return it == ids_.end() ? std::numeric_limits<uint32_t>::max() : it->second;
}

namespace {

// Marks "no group", "no id" and "no rank". append refuses rows before a position could reach this
// value.
constexpr uint32_t kNone = std::numeric_limits<uint32_t>::max();
constexpr size_t kSlabBytes = size_t{4} << 20;
constexpr size_t kHugePage = size_t{2} << 20;

// Owns one zeroed block of float storage aligned to 2 MiB. Groups keep raw pointers into it, so
// the memory must stay put for as long as the group lives.
struct Slab {
  float* data = nullptr;
  explicit Slab(size_t bytes) {
    // aligned_alloc wants a size that is a multiple of the alignment, so 5 MiB becomes 6 MiB.
    size_t rounded = (bytes + kHugePage - 1) / kHugePage * kHugePage;
    data = static_cast<float*>(std::aligned_alloc(kHugePage, rounded));
    if (!data) throw std::bad_alloc();
    ::madvise(data, rounded, MADV_HUGEPAGE);
    // The kernel reads whole blocks, including lanes that have no vector yet; zeroing makes those
    // reads defined. It comes after madvise so that the first touch of the pages can already use
    // huge ones.
    std::memset(data, 0, rounded);
  }
  // Lets a vector of slabs grow: ownership moves but the address does not, so pointers already
  // stored in Group::blocks stay valid. The emptied source then frees null, which does nothing.
  Slab(Slab&& o) noexcept : data(o.data) { o.data = nullptr; }
  Slab& operator=(Slab&&) = delete;
  ~Slab() { std::free(data); }
};

// Higher score first; equal scores in row order. Scores are never NaN.
bool ranks_before(const Candidate& a, const Candidate& b) {
  // Positions are unique, so this is a total order and the result does not depend on which thread
  // scored a row first.
  return a.score > b.score || (a.score == b.score && a.pos < b.pos);
}

std::string bad_length_text(int64_t len) {
  return "Invalid BLOB length " + std::to_string(len) + ": must be multiple of 4 (f32 size)";
}

}  // namespace

// One table row without its floats. group stays kNone for a row with a bad blob length, and slot
// has meaning only when group is set. Dead rows stay in place so that later positions do not
// shift.
struct VectorCache::Row {
  int64_t rowid = 0;
  uint32_t file = 0, model = 0, part = 0, group = kNone, slot = 0;
  bool alive = true;
  ChunkLocator loc;
};

// Vectors of one dimension within one partition. Blocks hold kLanes vectors interleaved by
// component, so the kernel can score a whole block at once. vv, row_of_slot and live run parallel
// by slot, and slots are never reused. Dimension 0 has no blocks but still fills these three
// arrays.
struct VectorCache::Group {
  uint32_t part = 0;
  size_t dim = 0;
  size_t count = 0;
  size_t blocks_per_slab = 1;
  std::vector<Slab> slabs;
  std::vector<const float*> blocks;
  std::vector<float> vv;
  std::vector<uint32_t> row_of_slot;
  std::vector<uint8_t> live;  // by slot: the row has not been removed

  void add(const float* v, uint32_t row) {
    size_t slot = count;
    if (dim > 0) {
      size_t block = slot / kLanes;
      if (block == blocks.size()) {
        size_t block_floats = dim * kLanes;
        // A new slab is needed when the block number is a multiple of blocks_per_slab. With 4
        // blocks per slab, block 5 is the second block of the second slab.
        size_t nth = block % blocks_per_slab;
        if (nth == 0) slabs.emplace_back(blocks_per_slab * block_floats * sizeof(float));
        blocks.push_back(slabs.back().data + nth * block_floats);
      }
      float* p = const_cast<float*>(blocks[block]);
      size_t lane = slot % kLanes;
      // Component d of all lanes lies side by side: slot kLanes + 2 goes to block 1, and its
      // component 3 to index 3 * kLanes + 2.
      for (size_t d = 0; d < dim; ++d) p[d * kLanes + lane] = v[d];
    }
    vv.push_back(sum_squares(v, dim));
    row_of_slot.push_back(row);
    live.push_back(1);
    ++count;
  }
};

// Rows sharing a namespace and a media type, so a search can pick whole partitions instead of
// testing rows. The map is ordered, so its first entry is the earliest bad row.
struct VectorCache::Partition {
  uint32_t ns = 0, media = 0;
  std::vector<uint32_t> groups;
  std::map<uint32_t, int64_t> bad;  // position -> the row's stored blob length
};

VectorCache::VectorCache() = default;
size_t VectorCache::live_rows() const { return rows_.size() - dead_; }
VectorCache::~VectorCache() = default;

void VectorCache::invalidate() {
  valid_ = false;
  dead_ = 0;
  rows_.clear();
  rows_.shrink_to_fit();
  groups_.clear();
  parts_.clear();
  part_index_.clear();
  file_rows_.clear();
  files_.clear();
  models_.clear();
  namespaces_.clear();
  media_.clear();
}

uint32_t VectorCache::partition_of(uint32_t ns, uint32_t media) {
  // The two 32-bit ids share one key without collisions: namespace 1 and media 2 give 4294967298.
  uint64_t key = (uint64_t{ns} << 32) | media;
  auto it = part_index_.find(key);
  if (it != part_index_.end()) return it->second;
  uint32_t id = static_cast<uint32_t>(parts_.size());
  parts_.push_back(Partition{ns, media, {}, {}});
  part_index_.emplace(key, id);
  return id;
}

// Finds the partition's group of this dimension or creates it. Groups are held by pointer, so the
// returned reference survives growth of groups_.
VectorCache::Group& VectorCache::group_of(uint32_t part, uint32_t dim) {
  for (uint32_t g : parts_[part].groups) {
    if (groups_[g]->dim == dim) return *groups_[g];
  }
  auto g = std::make_unique<Group>();
  g->part = part;
  g->dim = dim;
  size_t block_bytes = size_t{dim} * kLanes * sizeof(float);
  // Fills a slab of about 4 MiB: blocks of 1 MiB go four to a slab, and a block above 4 MiB gets a
  // slab of its own. Dimension 0 has empty blocks and must not reach the division.
  g->blocks_per_slab = block_bytes == 0 ? 1 : std::max<size_t>(1, kSlabBytes / block_bytes);
  parts_[part].groups.push_back(static_cast<uint32_t>(groups_.size()));
  groups_.push_back(std::move(g));
  return *groups_.back();
}

// Adds one row at the end, copying its texts and floats. An invalid cache ignores the call, since
// the next load reads the row from the database anyway.
void VectorCache::append(const RowInput& in) {
  if (!valid_) return;
  // Position order must equal rowid order, because ties are decided by position. After rowid 12, a
  // row 12 or 9 cannot be placed at the end, so the whole cache is dropped rather than left wrong.
  if ((!rows_.empty() && in.rowid <= rows_.back().rowid) || rows_.size() >= kNone - 1 ||
      in.dim > std::numeric_limits<uint32_t>::max()) {
    invalidate();
    return;
  }
  uint32_t pos = static_cast<uint32_t>(rows_.size());
  Row r;
  r.rowid = in.rowid;
  r.file = files_.intern(in.file_path);
  r.model = models_.intern(in.model_id);
  r.part = partition_of(namespaces_.intern(in.vault_namespace), media_.intern(in.media_type));
  r.loc = in.loc;
  if (in.bad_blob_len >= 0) {
    // The row is kept without a vector, so that a search touching its partition can report the
    // stored length.
    parts_[r.part].bad.emplace(pos, in.bad_blob_len);
  } else {
    Group& g = group_of(r.part, static_cast<uint32_t>(in.dim));
    // Must be read before add, which raises the count.
    r.slot = static_cast<uint32_t>(g.count);
    for (uint32_t i = 0; i < parts_[r.part].groups.size(); ++i) {
      if (groups_[parts_[r.part].groups[i]].get() == &g) r.group = parts_[r.part].groups[i];
    }
    g.add(in.vector, pos);
  }
  rows_.push_back(r);
  if (file_rows_.size() <= r.file) file_rows_.resize(r.file + 1);
  file_rows_[r.file].push_back(pos);
}

// Marks the file's rows dead without moving anything. Their vectors are still scanned, but the
// live flags keep them out of results, and erasing their bad entries stops them from failing later
// searches.
void VectorCache::remove_file(std::string_view file_path) {
  if (!valid_) return;
  uint32_t f = files_.find(file_path);
  if (f == kNone || f >= file_rows_.size()) return;
  for (uint32_t pos : file_rows_[f]) {
    Row& r = rows_[pos];
    if (!r.alive) continue;
    r.alive = false;
    if (r.group != kNone) groups_[r.group]->live[r.slot] = 0;
    ++dead_;
    parts_[r.part].bad.erase(pos);
  }
  file_rows_[f].clear();
  // Dead rows cost memory and scan time, so the cache is dropped for a reload once they exceed
  // both 4096 and half of all rows. Of 10000 rows, 5000 dead are tolerated and 5001 are not.
  if (dead_ > 4096 && dead_ * 2 > rows_.size()) invalidate();
}

Result<bool, std::string> VectorCache::fresh(Db& db) {
  if (!valid_) return false;
  auto st = db.cached("PRAGMA data_version");
  if (!st) return fail("Prepare failed: " + st.error());
  if (st->step() != SQLITE_ROW) return fail("Query failed: " + db.errmsg());
  return st->int64(0) == data_version_;
}

Result<void, std::string> VectorCache::load(Db& db) {
  invalidate();
  // One transaction makes the rows and the data version describe the same snapshot. A transaction
  // the caller already opened is used as it is and left open.
  bool own_tx = !db.in_transaction();
  if (own_tx) {
    auto b = db.exec("BEGIN");
    if (!b) return fail("Query failed: " + b.error());
  }
  auto finish = [&](bool ok) {
    if (own_tx) (void)db.exec(ok ? "COMMIT" : "ROLLBACK");
  };
  auto st = db.prepare(
      "SELECT rowid, file_path, vector_blob, model_id, vault_namespace, media_type, chunk_start_ms, chunk_end_ms, "
      "chunk_page, chunk_frame FROM vector_records ORDER BY rowid");
  if (!st) {
    finish(false);
    return fail("Prepare failed: " + st.error());
  }
  valid_ = true;  // append() only fills a valid cache
  std::vector<float> buf;
  try {
    for (;;) {
      int rc = st->step();
      if (rc == SQLITE_DONE) break;
      if (rc != SQLITE_ROW) {
        // The message is taken before the rollback, which could replace the connection's error
        // text.
        std::string msg = "Row decode failed: " + db.errmsg();
        invalidate();
        finish(false);
        return fail(std::move(msg));
      }
      std::string file = st->text(1), model = st->text(3), ns = st->text(4), media = st->text(5);
      RowInput in;
      in.rowid = st->int64(0);
      in.file_path = file;
      in.model_id = model;
      in.vault_namespace = ns;
      in.media_type = media;
      size_t len = st->bytes(2);
      if (len % 4 != 0) {
        in.bad_blob_len = static_cast<int64_t>(len);
      } else {
        buf.resize(len / 4);
        // Copied because a blob pointer need not be aligned for floats. An empty blob is valid and
        // becomes a vector of dimension 0. buf is reused for the next row, which is fine since
        // append copies it.
        if (len) std::memcpy(buf.data(), st->blob(2), len);
        in.vector = buf.data();
        in.dim = len / 4;
      }
      std::optional<int64_t>* locs[4] = {&in.loc.start_ms, &in.loc.end_ms, &in.loc.page, &in.loc.frame};
      for (int c = 0; c < 4; ++c) {
        if (!st->is_null(6 + c)) *locs[c] = st->int64(6 + c);
      }
      append(in);
      if (!valid_) {
        finish(false);
        return fail(std::string("Row decode failed: rows are not in rowid order"));
      }
    }
  } catch (const std::bad_alloc&) {
    invalidate();
    finish(false);
    return fail(std::string("Row decode failed: out of memory"));
  }
  auto dv = db.cached("PRAGMA data_version");
  if (!dv || dv->step() != SQLITE_ROW) {
    invalidate();
    finish(false);
    return fail("Query failed: " + db.errmsg());
  }
  // Stored last, after all rows are in, as the value that fresh compares with.
  data_version_ = dv->int64(0);
  finish(true);
  return {};
}

// Returns up to limit files, each by its best row. An unknown namespace or media type gives an
// empty list. Rows whose dimension differs from the query's still take part, with score 0.
Result<std::vector<EmbeddingSearchHit>, std::string> VectorCache::search(const std::vector<float>& q,
                                                                         std::string_view ns,
                                                                         std::optional<std::string_view> media,
                                                                         uint64_t limit) const {
  std::vector<EmbeddingSearchHit> none;
  uint32_t ns_id = namespaces_.find(ns);
  if (ns_id == kNone) return none;
  uint32_t media_id = kNone;
  if (media) {
    media_id = media_.find(*media);
    if (media_id == kNone) return none;
  }
  std::vector<uint32_t> parts;
  for (uint32_t p = 0; p < parts_.size(); ++p) {
    if (parts_[p].ns == ns_id && (!media || parts_[p].media == media_id)) parts.push_back(p);
  }
  const int64_t* first_bad = nullptr;
  uint32_t first_bad_pos = kNone;
  for (uint32_t p : parts) {
    // Of the matching partitions, the bad row with the lowest position decides the error, as a
    // scan in rowid order would meet it first. This precedes the limit test, so a limit of 0 still
    // reports it.
    if (!parts_[p].bad.empty() && parts_[p].bad.begin()->first < first_bad_pos) {
      first_bad_pos = parts_[p].bad.begin()->first;
      first_bad = &parts_[p].bad.begin()->second;
    }
  }
  if (first_bad) return fail(bad_length_text(*first_bad));
  if (limit == 0) return none;

  const size_t dim = q.size();
  const float qq = sum_squares(q.data(), dim);
  struct Task {
    const Group* g;
    size_t b0, b1;
  };
  std::vector<const Group*> groups;
  for (uint32_t p : parts) {
    for (uint32_t gi : parts_[p].groups) groups.push_back(groups_[gi].get());
  }
  // Buffers the scan fills whole before anyone reads them: left uninitialised.
  std::vector<std::unique_ptr<float[]>> scores(groups.size());
  std::vector<Task> tasks;
  size_t total_bytes = 0;
  for (size_t i = 0; i < groups.size(); ++i) {
    const Group* g = groups[i];
    if (g->dim != dim || dim == 0) continue;
    size_t nblocks = g->blocks.size();
    scores[i].reset(new float[nblocks * kLanes]);
    size_t block_bytes = dim * kLanes * sizeof(float);
    // About 512 KiB per task, but at least 4 blocks: 16 KiB blocks go 32 to a task, while 256 KiB
    // blocks would give 2 and are raised to 4.
    size_t per_task = std::max<size_t>(4, (size_t{512} << 10) / block_bytes);
    for (size_t b = 0; b < nblocks; b += per_task) tasks.push_back({g, b, std::min(nblocks, b + per_task)});
    total_bytes += nblocks * block_bytes;
  }
  std::vector<float*> task_out(tasks.size());
  {
    size_t t = 0;
    for (size_t i = 0; i < groups.size(); ++i) {
      // Tasks were pushed in group order, so one pass over t matches them all. Their output ranges
      // are disjoint, so threads can write scores without a lock.
      for (; t < tasks.size() && tasks[t].g == groups[i]; ++t) task_out[t] = scores[i].get() + tasks[t].b0 * kLanes;
    }
  }

  // Each thread keeps the `keep` best live rows of the tasks it ran. Every row
  // of the answer is among the first `keep` of the threads' lists merged (each
  // of those is among its own thread's best), so when they hold `limit`
  // distinct files the answer is read from them; otherwise (many chunks of one
  // file, or a large limit) every scored row is ranked.
  const size_t keep = limit <= kMergedLimit ? static_cast<size_t>(2 * limit) : 0;
  const size_t slots = parallel_width();
  std::unique_ptr<Candidate[]> kept(new Candidate[slots * keep]);
  std::vector<uint32_t> kept_n(slots, 0);
  // Set once a live row was left out of that slot's list. It decides later whether a short answer
  // can be taken as complete.
  std::vector<uint8_t> dropped(slots, 0);

  DotBlocksFn kernel = best_dot_blocks();
  auto run = [&](size_t t, size_t slot) {
    const Task& task = tasks[t];
    float* o = task_out[t];
    kernel(q.data(), dim, task.g->blocks.data() + task.b0, task.b1 - task.b0, o);
    // The last block may be partly filled, so the end is cut at count; the unused lanes after it
    // are never read as scores.
    const size_t s0 = task.b0 * kLanes, s1 = std::min(task.g->count, task.b1 * kLanes);
    finish_cosines(o, task.g->vv.data() + s0, s1 - s0, qq);
    if (keep == 0) return;
    Candidate* list = kept.get() + slot * keep;
    size_t n = kept_n[slot];
    bool lost = dropped[slot];
    const uint8_t* live = task.g->live.data();
    for (size_t s = s0; s < s1; ++s) {
      if (n == keep) {
        // Rows below the list's last are passed over; a live one among them is lost.
        const size_t below = count_below(o + (s - s0), s1 - s, list[n - 1].score);
        if (!lost && std::find(live + s, live + s + below, uint8_t{1}) != live + s + below) lost = true;
        s += below;
        if (s == s1) break;
      }
      if (!live[s]) continue;
      Candidate c{o[s - s0], task.g->row_of_slot[s]};
      if (n == keep) {
        lost = true;
        // An equal score can still win here, because tasks need not run in row order and the lower
        // position ranks first.
        if (!ranks_before(c, list[n - 1])) continue;
        --n;
      }
      size_t i = n;
      // Insertion keeps the list sorted. With keep 3 and scores 0.9, 0.7, 0.5, a new 0.6 drops 0.5
      // and lands after 0.7.
      for (; i > 0 && ranks_before(c, list[i - 1]); --i) list[i] = list[i - 1];
      list[i] = c;
      ++n;
    }
    // Written back because one slot may run several tasks, and the next continues the same list.
    kept_n[slot] = static_cast<uint32_t>(n);
    dropped[slot] = lost;
  };
  // Below 4 MiB of vectors the calling thread does all the work in slot 0.
  if (total_bytes < (size_t{4} << 20)) {
    for (size_t t = 0; t < tasks.size(); ++t) run(t, 0);
  } else {
    parallel_for_slots(tasks.size(), run);
  }

  if (keep > 0) {
    std::vector<Candidate> merged;
    bool lost = false;
    for (size_t t = 0; t < slots; ++t) {
      merged.insert(merged.end(), kept.get() + t * keep, kept.get() + t * keep + kept_n[t]);
      lost = lost || dropped[t];
    }
    // Rows of another dimension score 0; their best are their first live rows.
    for (const Group* g : groups) {
      if (g->dim == dim && dim != 0) continue;
      size_t n = 0;
      // Slots follow row order and all scores here are equal, so the first live rows are the best
      // ones.
      for (size_t s = 0; s < g->count; ++s) {
        if (!g->live[s]) continue;
        if (n == keep) {
          lost = true;
          break;
        }
        merged.push_back({0.0f, g->row_of_slot[s]});
        ++n;
      }
    }
    // Only the first `keep` are put in order (thousands of rows are merged,
    // and sorting them all cost more than the rest of the answer); the others
    // rank after them and are sorted only when nothing was dropped and the
    // first `keep` do not hold `limit` files.
    const size_t head = std::min(keep, merged.size());
    std::partial_sort(merged.begin(), merged.begin() + static_cast<std::ptrdiff_t>(head), merged.end(), ranks_before);
    std::vector<uint32_t> files;
    std::vector<EmbeddingSearchHit> out;
    auto take = [&](size_t from, size_t to) {
      for (size_t i = from; i < to && out.size() < limit; ++i) {
        uint32_t f = rows_[merged[i].pos].file;
        if (std::find(files.begin(), files.end(), f) != files.end()) continue;
        files.push_back(f);
        out.push_back(hit_of(merged[i]));
      }
    };
    take(0, head);
    if (out.size() < limit && !lost && head < merged.size()) {
      std::sort(merged.begin() + static_cast<std::ptrdiff_t>(head), merged.end(), ranks_before);
      take(head, merged.size());
    }
    // A full answer is final, and so is a short one when no live row was dropped. If the 20 kept
    // rows cover just 3 of 10 wanted files and others were dropped, the search goes on to rank all
    // rows.
    if (out.size() == limit || !lost) return out;
  }

  std::vector<Candidate> cands;
  for (size_t i = 0; i < groups.size(); ++i) {
    const Group* g = groups[i];
    bool scored = scores[i] != nullptr;
    for (size_t s = 0; s < g->count; ++s) {
      if (!g->live[s]) continue;
      // The score buffers are still complete from the scan, so nothing is computed again.
      cands.push_back({scored ? scores[i][s] : 0.0f, g->row_of_slot[s]});
    }
  }
  return rank(std::move(cands), limit);
}

// Scores the live rows of the given files in one namespace and returns them by rank, then
// position, not by score. The caller does the ranking. The error value is the stored length of the
// first bad row in that order.
Result<std::vector<RankedCandidate>, int64_t> VectorCache::score_files(
    const std::vector<float>& q, std::string_view ns,
    const std::vector<std::pair<std::string_view, uint32_t>>& files) const {
  std::vector<RankedCandidate> out;
  const uint32_t ns_id = namespaces_.find(ns);
  if (ns_id == kNone) return out;
  std::vector<uint32_t> rank_of(files_.size(), kNone);
  for (const auto& [path, rank] : files) {
    const uint32_t f = files_.find(path);
    // A path listed twice keeps the rank of its first mention, and its rows are added once.
    if (f == kNone || rank_of[f] != kNone) continue;
    rank_of[f] = rank;
    if (f >= file_rows_.size()) continue;
    for (uint32_t pos : file_rows_[f]) {
      const Row& r = rows_[pos];
      if (r.alive && parts_[r.part].ns == ns_id) out.push_back({0.0f, pos, rank});
    }
  }
  std::sort(out.begin(), out.end(), [](const RankedCandidate& a, const RankedCandidate& b) {
    return a.rank < b.rank || (a.rank == b.rank && a.pos < b.pos);
  });
  const size_t dim = q.size();
  const float qq = sum_squares(q.data(), dim);
  for (auto& c : out) {
    const Row& r = rows_[c.pos];
    // at() finds an entry because remove_file erases it only when the row dies, and dead rows were
    // left out above.
    if (r.group == kNone) return fail(parts_[r.part].bad.at(c.pos));
    const Group& g = *groups_[r.group];
    // The candidate stays in the list with the score 0 it was given above.
    if (g.dim != dim || dim == 0) continue;
    // One lane of the row's block, accumulated in index order like the kernels.
    const float* block = g.blocks[r.slot / kLanes];
    const size_t lane = r.slot % kLanes;
    float dot = 0.0f;
    for (size_t d = 0; d < dim; ++d) dot += q[d] * block[d * kLanes + lane];
    c.score = finish_cosine(dot, qq, g.vv[r.slot]);
  }
  return out;
}

// Positions passed here and to media_of and hit_of are not checked, and they lose their meaning
// when the cache is invalidated.
uint32_t VectorCache::file_of(uint32_t pos) const { return rows_[pos].file; }

const std::string& VectorCache::media_of(uint32_t pos) const { return media_.text(parts_[rows_[pos].part].media); }

EmbeddingSearchHit VectorCache::hit_of(const Candidate& c) const {
  const Row& r = rows_[c.pos];
  EmbeddingSearchHit h;
  h.file_path = files_.text(r.file);
  h.score = c.score;
  h.model_id = models_.text(r.model);
  h.vault_namespace = namespaces_.text(parts_[r.part].ns);
  h.media_type = media_.text(parts_[r.part].media);
  h.chunk_start_ms = r.loc.start_ms;
  h.chunk_end_ms = r.loc.end_ms;
  h.chunk_page = r.loc.page;
  h.chunk_frame = r.loc.frame;
  return h;
}

// Sorts just a growing front part of the candidates until it holds enough distinct files. With
// limit 2 and rows A 0.9, A 0.8, B 0.7, the first two give only A; the window then grows to all
// three and yields A and B.
std::vector<EmbeddingSearchHit> VectorCache::rank(std::vector<Candidate> cands, uint64_t limit) const {
  std::vector<EmbeddingSearchHit> out;
  const size_t n = cands.size();
  if (limit == 0 || n == 0) return out;
  auto before = ranks_before;
  const size_t want = limit < n ? static_cast<size_t>(limit) : n;
  std::vector<char> seen(files_.size(), 0);
  size_t m = want;
  for (;;) {
    if (m < n) std::nth_element(cands.begin(), cands.begin() + static_cast<std::ptrdiff_t>(m), cands.end(), before);
    std::sort(cands.begin(), cands.begin() + static_cast<std::ptrdiff_t>(m), before);
    std::vector<size_t> kept;
    for (size_t i = 0; i < m && kept.size() < want; ++i) {
      uint32_t f = rows_[cands[i].pos].file;
      // In sorted order the first row met for a file is its best one, so later rows are skipped.
      if (seen[f]) continue;
      seen[f] = 1;
      kept.push_back(i);
    }
    if (kept.size() >= want || m == n) {
      out.reserve(kept.size());
      for (size_t i : kept) out.push_back(hit_of(cands[i]));
      return out;
    }
    // The next round starts again at the first candidate, so the marks must be cleared or these
    // files would be missing from the result.
    for (size_t i : kept) seen[rows_[cands[i].pos].file] = 0;
    m = std::min(n, m * 2);
  }
}

}  // namespace sv::embedding_local
