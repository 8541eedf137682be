#include "search/segment_merge.hpp"

#include <sqlite3.h>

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

}  // namespace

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
  Db& db = EngineAccess::db(engine);
  if (db.in_transaction()) return fail(std::string("a transaction is open on the index"));
  auto st = db.prepare("DELETE FROM meta WHERE key = ?1");
  if (!st) return fail(std::move(st).error());
  st->bind_text_static(1, kFoldSegmentsKey);
  return st->run();
}

Result<MergeStep, std::string> merge_segments_step(SearchEngine& engine, int pages, bool start,
                                                   const std::function<bool()>& yield) {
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
  if (thread_.joinable()) thread_.join();
}

MergeFigures SegmentMerger::wait(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lk(mu_);
  cv_.wait_for(lk, timeout, [&] { return figures_.finished; });
  return figures_;
}

bool SegmentMerger::sleep_for(std::chrono::milliseconds d) {
  std::unique_lock<std::mutex> lk(mu_);
  return !cv_.wait_for(lk, d, [&] { return stop_.load(); });
}

void SegmentMerger::run() {
  const auto t0 = Clock::now();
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
  auto quiet_until = Clock::now();
  while (!stop_.load()) {
    if (state_.slot_wanted.load() > 0) quiet_until = Clock::now() + options_.quiet;
    if (Clock::now() < quiet_until) {
      if (!sleep_for(std::chrono::milliseconds(2))) break;
      continue;
    }
    auto slot = state_.engine_slot.lock();
    SearchEngine* e = engine_in_slot(slot);
    if (!e) break;
    const auto s = Clock::now();
    auto step = merge_segments_step(*e, options_.pages, !started, yield);
    f.busy_ms += ms_between(s, Clock::now());
    if (!step) {
      f.error = step.error();
      break;
    }
    if (*step == MergeStep::Done) {
      done = true;
      break;
    }
    if (*step == MergeStep::Interrupted) {
      ++f.interrupted;
      quiet_until = Clock::now() + options_.quiet;
      continue;
    }
    started = true;
    ++f.steps;
    // The slot is given back between steps (the guard ends here), and a user
    // blocked on it gets it before the next step's check above.
  }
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

}  // namespace sv::search
