#include "search/segment_merge.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "platform/log.hpp"
#include "search/engine_access.hpp"
#include "search/index_db.hpp"
#include "search/search_state.hpp"
#include "search/side_store.hpp"

namespace sv::search {

using sqlite_util::Db;

namespace {

using Clock = std::chrono::steady_clock;

double ms_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

// SQLite's varint: big-endian groups of seven bits, the high bit set on all
// but the last of up to nine bytes (the ninth keeps all eight).
bool read_varint(const unsigned char* p, size_t n, size_t& at, uint64_t& v) {
  v = 0;
  for (int i = 0; i < 9; ++i) {
    if (at >= n) return false;
    const unsigned char b = p[at++];
    if (i == 8) {
      v = (v << 8) | b;
      return true;
    }
    v = (v << 7) | (b & 0x7F);
    if (!(b & 0x80)) return true;
  }
  return true;
}

struct Yield {
  const std::function<bool()>* ask;
  bool asked = false;
};

int progress(void* p) {
  auto* y = static_cast<Yield*>(p);
  if ((*y->ask)()) {
    y->asked = true;
    return 1;
  }
  return 0;
}

struct Structure {
  std::string bytes;
  std::vector<FtsLevel> levels;
};

Result<Structure, std::string> read_structure(Db& db) {
  auto st = db.cached("SELECT block FROM fts_data WHERE id = 10");
  if (!st) return fail(std::move(st).error());
  const int rc = st->step();
  Structure s;
  if (rc == SQLITE_ROW && st->bytes(0) > 0) {
    s.bytes.assign(static_cast<const char*>(st->blob(0)), static_cast<size_t>(st->bytes(0)));
  }
  st->reset_and_clear();
  if (rc == SQLITE_DONE) return s;
  if (rc != SQLITE_ROW) return fail(db.errmsg());
  auto levels = parse_fts_structure(s.bytes);
  if (!levels) return fail(std::string("the index's structure record is damaged"));
  s.levels = std::move(*levels);
  return s;
}

// What FTS5's merge with a minimum of two segments a level takes in first: the
// level of a merge under way, else the one holding the most segments (the
// lowest of equals), when it holds two or more. Answers the level, or -1.
int level_merged_first(const Structure& s) {
  int best = -1;
  size_t most = 1;
  for (size_t l = 0; l < s.levels.size(); ++l) {
    if (s.levels[l].merging > 0) return static_cast<int>(l);
    if (s.levels[l].segments.size() > most) {
      most = s.levels[l].segments.size();
      best = static_cast<int>(l);
    }
  }
  return best;
}

// Whether `g` is in `s` as it was (same pages) and not taken in by a merge under way.
bool untouched(const Structure& s, const FtsLevel::Segment& g) {
  for (const FtsLevel& l : s.levels) {
    for (size_t i = 0; i < l.segments.size(); ++i) {
      if (l.segments[i] == g) return i >= l.merging;
    }
  }
  return false;
}

}  // namespace

std::optional<std::vector<FtsLevel>> parse_fts_structure(std::string_view bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const size_t n = bytes.size();
  size_t at = 4;
  uint64_t levels = 0, count = 0, writes = 0;
  if (n < 4 || !read_varint(p, n, at, levels) || !read_varint(p, n, at, count) || !read_varint(p, n, at, writes) ||
      levels > 64)
    return std::nullopt;
  std::vector<FtsLevel> out(static_cast<size_t>(levels));
  for (FtsLevel& l : out) {
    uint64_t segs = 0;
    if (!read_varint(p, n, at, l.merging) || !read_varint(p, n, at, segs) || segs > n) return std::nullopt;
    for (uint64_t i = 0; i < segs; ++i) {
      uint64_t id = 0, first = 0, last = 0;
      if (!read_varint(p, n, at, id) || !read_varint(p, n, at, first) || !read_varint(p, n, at, last))
        return std::nullopt;
      l.segments.push_back({id, first, last});
    }
  }
  return out;
}

Result<int, std::string> index_segment_count(SearchEngine& engine) {
  Db& db = EngineAccess::db(engine);
  // FTS5 keeps its structure record (levels and segments) at rowid 10: a
  // four-byte cookie, then the number of levels and the number of segments.
  auto st = db.prepare("SELECT block FROM fts_data WHERE id = 10");
  if (!st) return fail(std::move(st).error());
  const int rc = st->step();
  if (rc == SQLITE_DONE) return 0;
  if (rc != SQLITE_ROW) return fail(db.errmsg());
  const auto* p = static_cast<const unsigned char*>(st->blob(0));
  const size_t n = static_cast<size_t>(st->bytes(0));
  size_t at = 4;
  uint64_t levels = 0, segments = 0;
  if (!p || !read_varint(p, n, at, levels) || !read_varint(p, n, at, segments))
    return fail(std::string("the index's structure record is damaged"));
  return static_cast<int>(segments);
}

Result<std::vector<SegmentInfo>, std::string> index_segments(SearchEngine& engine) {
  auto s = read_structure(EngineAccess::db(engine));
  if (!s) return fail(std::move(s).error());
  std::vector<SegmentInfo> out;
  for (size_t l = 0; l < s->levels.size(); ++l) {
    for (const auto& g : s->levels[l].segments) out.push_back({static_cast<int>(l), g.id, g.pages()});
  }
  return out;
}

Result<bool, std::string> index_folds_segments(SearchEngine& engine) {
  Db& db = EngineAccess::db(engine);
  auto st = db.prepare("SELECT 1 FROM meta WHERE key = ?1");
  if (!st) return fail(std::move(st).error());
  st->bind_text_static(1, kFoldSegmentsKey);
  const int rc = st->step();
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) return fail(db.errmsg());
  return rc == SQLITE_ROW;
}

Result<void, std::string> index_segments_folded(SearchEngine& engine) {
  release_read_snapshot(engine);
  Db& db = EngineAccess::db(engine);
  if (db.in_transaction()) return fail(std::string("a transaction is open on the index"));
  auto st = db.prepare("DELETE FROM meta WHERE key = ?1");
  if (!st) return fail(std::move(st).error());
  st->bind_text_static(1, kFoldSegmentsKey);
  return st->run();
}

Result<MergeStep, std::string> merge_segments_step(SearchEngine& engine, int pages, bool start,
                                                   const std::function<bool()>& yield) {
  release_read_snapshot(engine);
  Db& db = EngineAccess::db(engine);
  if (db.in_transaction()) return fail(std::string("a transaction is open on the index"));
  if (pages < 1) pages = 1;
  // A negative count gathers every segment into one merge (with as few as two
  // inputs); a positive one carries on a merge under way.
  const std::string sql =
      "INSERT INTO fts(fts, rank) VALUES('merge', " + std::to_string(start ? -pages : pages) + ")";
  Yield y{&yield};
  if (auto r = db.exec("BEGIN IMMEDIATE"); !r) return fail(std::move(r).error());
  if (yield) sqlite3_progress_handler(db.raw(), 32, progress, &y);
  const int64_t before = sqlite3_total_changes64(db.raw());
  auto r = db.exec(sql.c_str());
  const int64_t changed = sqlite3_total_changes64(db.raw()) - before;
  if (yield) sqlite3_progress_handler(db.raw(), 0, nullptr, nullptr);
  // Someone who came while the step ran does not wait for its commit either:
  // only a commit under way makes a user wait.
  if (r && yield && yield()) y.asked = true;
  if (!r || y.asked) {
    if (db.in_transaction()) rollback(db);
    if (y.asked) return MergeStep::Interrupted;
    return fail(std::move(r).error());
  }
  if (auto c = db.exec("COMMIT"); !c) {
    rollback(db);
    return fail(std::move(c).error());
  }
  // FTS5 counts at least two changes (the segments and the structure record)
  // when it merged anything.
  return changed >= 2 ? MergeStep::Progressed : MergeStep::Done;
}

Result<MergeStep, std::string> tidy_segments_step(SearchEngine& engine, int pages, int max_input_pages,
                                                  const std::function<bool()>& yield) {
  release_read_snapshot(engine);
  Db& db = EngineAccess::db(engine);
  if (db.in_transaction()) return fail(std::string("a transaction is open on the index"));
  const uint64_t large = static_cast<uint64_t>(std::max(max_input_pages, 0));
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (auto r = db.exec("BEGIN IMMEDIATE"); !r) return fail(std::move(r).error());
    auto done = [&]() -> Result<MergeStep, std::string> {
      rollback(db);
      return MergeStep::Done;
    };
    auto before = read_structure(db);
    if (!before) {
      rollback(db);
      return fail(std::move(before).error());
    }
    const int first = level_merged_first(*before);
    if (first < 0) return done();
    const FtsLevel& in = before->levels[static_cast<size_t>(first)];
    const size_t inputs = std::min(in.merging > 0 ? static_cast<size_t>(in.merging) : in.segments.size(),
                                   in.segments.size());
    uint64_t input_pages = 0;
    for (size_t i = 0; i < inputs; ++i) {
      if (in.segments[i].pages() > large) return done();
      input_pages += in.segments[i].pages();
    }
    // Pages for these inputs alone, so that the step ends before FTS5 goes on
    // to a level where a large segment may stand.
    const uint64_t budget =
        attempt == 0 ? std::clamp<uint64_t>(input_pages, 1, static_cast<uint64_t>(std::max(pages, 1))) : 1;
    Yield y{&yield};
    if (yield) sqlite3_progress_handler(db.raw(), 32, progress, &y);
    // A minimum of two segments a level for this merge only.
    auto r = db.exec("INSERT INTO fts(fts, rank) VALUES('usermerge', 2)");
    if (r) r = db.exec(("INSERT INTO fts(fts, rank) VALUES('merge', " + std::to_string(budget) + ")").c_str());
    if (r) r = db.exec("INSERT INTO fts(fts, rank) VALUES('usermerge', 4)");
    if (yield) sqlite3_progress_handler(db.raw(), 0, nullptr, nullptr);
    if (r && yield && yield()) y.asked = true;
    if (!r || y.asked) {
      if (db.in_transaction()) rollback(db);
      if (y.asked) return MergeStep::Interrupted;
      return fail(std::move(r).error());
    }
    auto after = read_structure(db);
    if (!after) {
      rollback(db);
      return fail(std::move(after).error());
    }
    if (after->bytes == before->bytes) return done();
    bool kept = true;
    for (const FtsLevel& l : before->levels) {
      for (const auto& g : l.segments) kept = kept && (g.pages() <= large || untouched(*after, g));
    }
    if (!kept) {
      // FTS5 went on into a large segment: that is a fold's work, not this.
      rollback(db);
      continue;
    }
    if (auto c = db.exec("COMMIT"); !c) {
      rollback(db);
      return fail(std::move(c).error());
    }
    return MergeStep::Progressed;
  }
  return MergeStep::Done;
}

SegmentMerger::SegmentMerger(SearchState& state, const SearchEngine* engine, const MergeOptions& options)
    : state_(state), engine_(engine), options_(options) {
  thread_ = std::thread([this] { run(); });
}

SegmentMerger::~SegmentMerger() { stop(); }

void SegmentMerger::stop() {
  {
    std::lock_guard<std::mutex> lk(mu_);
    stop_.store(true);
  }
  cv_.notify_all();
  // Wakes the wait for writes as well.
  state_.write_signal.fetch_add(1);
  state_.write_signal.notify_all();
  state_.activity.fetch_add(1);
  state_.activity.notify_all();
  if (thread_.joinable()) thread_.join();
}

MergeFigures SegmentMerger::wait(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lk(mu_);
  cv_.wait_for(lk, timeout, [&] { return figures_.finished; });
  return figures_;
}

TidyFigures SegmentMerger::tidied() {
  std::lock_guard<std::mutex> lk(mu_);
  return tidied_;
}

bool SegmentMerger::sleep_for(std::chrono::milliseconds d) {
  std::unique_lock<std::mutex> lk(mu_);
  return !cv_.wait_for(lk, d, [&] { return stop_.load(); });
}

void SegmentMerger::run() {
  const auto t0 = Clock::now();
  // Writes from here on, the merge's time included, are tidied after.
  const uint64_t seen = state_.write_signal.load();
  MergeFigures f;
  try {
    merge(f);
  } catch (const std::exception& e) {
    f.error = e.what();
  }
  f.ms = ms_between(t0, Clock::now());
  f.finished = true;
  {
    std::lock_guard<std::mutex> lk(mu_);
    figures_ = f;
  }
  cv_.notify_all();
  if (!f.error.empty()) return;
  try {
    tidy_after_writes(seen);
  } catch (const std::exception& e) {
    std::lock_guard<std::mutex> lk(mu_);
    tidied_.error = e.what();
  }
}

template <class Step>
bool SegmentMerger::run_steps(Step&& step, int& steps, int& interrupted, double& busy_ms, std::string& error,
                              bool& done) {
  auto quiet_until = Clock::now();
  while (!stop_.load()) {
    if (state_.slot_wanted.load() > 0) quiet_until = Clock::now() + options_.quiet;
    // A user who took the slot a moment ago will likely be back: queries come
    // in streams, and a step they break into costs the next one its rollback.
    const Clock::time_point taken{Clock::duration(state_.slot_taken.load())};
    quiet_until = std::max(quiet_until, taken + options_.quiet);
    if (Clock::now() < quiet_until) {
      if (!sleep_for(std::chrono::milliseconds(2))) break;
      continue;
    }
    auto slot = state_.engine_slot.lock();
    if (slot.was_poisoned() || state_.engine.get() != engine_) return false;
    const auto s = Clock::now();
    auto r = step(*state_.engine);
    busy_ms += ms_between(s, Clock::now());
    if (!r) {
      error = r.error();
      return true;
    }
    if (*r == MergeStep::Done) {
      done = true;
      return true;
    }
    if (*r == MergeStep::Interrupted) {
      ++interrupted;
      quiet_until = Clock::now() + options_.quiet;
      continue;
    }
    ++steps;
    // The slot is given back between steps (the guard ends here), and a user
    // blocked on it gets it before the next step's check above.
  }
  return !stop_.load();
}

void SegmentMerger::merge(MergeFigures& f) {
  // Takes the slot when it still holds this merge's engine and nobody is
  // waiting for it.
  auto engine_in_slot = [&](platform::PoisonableMutex::Guard& g) -> SearchEngine* {
    if (stop_.load() || g.was_poisoned() || state_.engine.get() != engine_) return nullptr;
    return state_.engine.get();
  };
  bool fold = false, done = false;
  {
    auto slot = state_.engine_slot.lock();
    SearchEngine* e = engine_in_slot(slot);
    if (!e) return;
    auto n = index_segment_count(*e);
    if (!n) {
      f.error = n.error();
      return;
    }
    auto folds = index_folds_segments(*e);
    if (!folds) {
      f.error = folds.error();
      return;
    }
    fold = *folds;
    f.segments_before = f.segments_after = *n;
    if (fold && *n < options_.min_segments_folded) {
      // One segment (or none) already: nothing is left to fold.
      if (auto r = index_segments_folded(*e); !r) f.error = r.error();
      return;
    }
  }
  if (f.segments_before < (fold ? options_.min_segments_folded : options_.min_segments)) return;

  const std::function<bool()> yield = [&] { return stop_.load() || state_.slot_wanted.load() > 0; };
  bool started = false;
  auto step = [&](SearchEngine& e) {
    auto r = merge_segments_step(e, options_.pages, !started, yield);
    if (r && *r == MergeStep::Progressed) started = true;
    return r;
  };
  (void)run_steps(step, f.steps, f.interrupted, f.busy_ms, f.error, done);
  if (!stop_.load()) {
    auto slot = state_.engine_slot.lock();
    if (SearchEngine* e = engine_in_slot(slot)) {
      if (auto n = index_segment_count(*e)) f.segments_after = *n;
      // The fold's end is written once the merge has nothing left to do; a
      // merge stopped (or killed) before it is done again on the next start.
      if (fold && done && f.error.empty()) {
        if (auto r = index_segments_folded(*e); !r) {
          f.error = r.error();
        } else {
          f.folded = true;
        }
      }
    }
  }
  if (!f.error.empty()) {
    platform::log_line("SearchEngine", "Segment merge stopped: " + f.error);
  } else if (f.steps > 0) {
    platform::log_line("SearchEngine", "Index segments merged: " + std::to_string(f.segments_before) + " -> " +
                                           std::to_string(f.segments_after) + " in " + std::to_string(f.steps) +
                                           " steps");
  }
}

bool SegmentMerger::wait_for_write(uint64_t seen) {
  for (;;) {
    const uint64_t activity = state_.activity.load();
    if (stop_.load()) return false;
    if (state_.write_signal.load() != seen) return true;
    if (!state_.read_held.load()) {
      state_.activity.wait(activity);
      continue;
    }
    // A query left its read open: it ends once no user came for `quiet`.
    const Clock::time_point taken{Clock::duration(state_.slot_taken.load())};
    const auto now = Clock::now();
    if (now < taken + options_.quiet || state_.slot_wanted.load() > 0) {
      // Until the pause could be long enough; a query meanwhile moves it on.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(taken + options_.quiet - now);
      if (!sleep_for(std::max(left, std::chrono::milliseconds(2)))) return false;
      continue;
    }
    auto slot = state_.engine_slot.lock();
    if (slot.was_poisoned() || state_.engine.get() != engine_) return false;
    if (Clock::duration(state_.slot_taken.load()) != taken.time_since_epoch()) continue;  // a user came meanwhile
    release_read_snapshot(*state_.engine);
    state_.read_held.store(false);
  }
}

void SegmentMerger::tidy_after_writes(uint64_t seen) {
  const std::function<bool()> yield = [&] { return stop_.load() || state_.slot_wanted.load() > 0; };
  auto step = [&](SearchEngine& e) { return tidy_segments_step(e, options_.pages, options_.tidy_max_pages, yield); };
  while (!stop_.load()) {
    if (!wait_for_write(seen)) return;
    // Settled: no write for the whole of `settle`.
    do {
      seen = state_.write_signal.load();
      if (!sleep_for(options_.settle)) return;
    } while (state_.write_signal.load() != seen);
    int segments = 0;
    {
      auto slot = state_.engine_slot.lock();
      if (slot.was_poisoned() || state_.engine.get() != engine_) return;
      auto n = index_segment_count(*state_.engine);
      if (!n) {
        std::lock_guard<std::mutex> lk(mu_);
        tidied_.error = n.error();
        return;
      }
      segments = *n;
    }
    if (segments < options_.tidy_from) continue;
    TidyFigures t;
    {
      std::lock_guard<std::mutex> lk(mu_);
      t = tidied_;
    }
    ++t.rounds;
    double busy = 0;
    bool done = false;
    if (!run_steps(step, t.steps, t.interrupted, busy, t.error, done)) return;
    {
      auto slot = state_.engine_slot.lock();
      if (slot.was_poisoned() || state_.engine.get() != engine_) return;
      if (auto n = index_segment_count(*state_.engine)) t.segments_after = *n;
    }
    {
      std::lock_guard<std::mutex> lk(mu_);
      tidied_ = t;
    }
    if (!t.error.empty()) {
      platform::log_line("SearchEngine", "Segment merge stopped: " + t.error);
      return;
    }
  }
}

}  // namespace sv::search
