// The Vorir catalogue at 100,000 entries on a real folder: open and replay of a
// compacted catalogue, a full read in batches, checkpoint latency (p95 as a
// counter), complete scans with no tombstones and with every entry tombstoned,
// compaction and garbage collection. Beside each, the same work on SQLite (WAL,
// synchronous FULL, one row per entry) as the reference.
// Targets: open at most 1 s, checkpoint p95 at most 25 ms.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "facet_catalog_index/catalog.hpp"
#include "facet_foundation/vault_authority_state.hpp"
#include "platform/fs.hpp"

namespace sv::facet_catalog_index {
namespace {

// Times the catalogue's operations and the same kind of work on one SQLite table. Both sides get
// their rows from entry(), whose result depends on its arguments alone, so a benchmark can restore
// what it changed by writing the same entries again. Each side lives in a function-local static,
// built on first use and shared by the benchmarks after it, so each of them has to leave all the
// entries in place. Setup and repair run outside the timed spans.
constexpr uint64_t kEntries = 100000;
constexpr uint64_t kCheckpointOps = 16;  // the interface's batch of files per checkpoint

platform::Env& env() { return platform::default_env(); }
std::string token(char c) { return std::string(32, c); }

// The padded hexadecimal number makes key order equal numeric order: entry 255 ends in
// 0000000000ff. version changes nothing but the byte lengths, so entry(5, 1) has the key of
// entry(5) and a length of 2000006 instead of 2000005.
CatalogEntry entry(uint64_t i, uint64_t version = 0) {
  char id[64];
  std::snprintf(id, sizeof id, "fac_asset_0000abcd-0000-4000-8000-%012llx", static_cast<unsigned long long>(i));
  CatalogEntry e;
  e.asset_id = id;
  e.key = id;
  e.location = "Library/2026/album-" + std::to_string(i % 97) + "/IMG_" + std::to_string(i) + ".jpg";
  e.observation.byte_length = 2000000 + i + version;
  e.observation.modified_ns = std::to_string(1700000000000000000ull + i);
  e.observation.file_identity = "dev:2049:ino:" + std::to_string(1000000 + i);
  e.observation.change_token = "ct-" + std::to_string(i);
  e.verified_fingerprint = "sha256:" + std::string(64, 'b');
  e.verified_byte_length = e.observation.byte_length;
  e.verified_at = "2026-12-26T12:00:00.000Z";
  e.hash_version = "sha256-v1";
  return e;
}

// One Vault whose catalogue holds kEntries entries, completed and compacted.
struct Catalogue {
  std::string base;
  std::string data;
  FacetVaultAuthorityState authorities;
  FacetCatalogIndexState state;
  FacetCatalogCompleteState complete;

  // Builds the catalogue through the same calls that the benchmarks use: register the Vault, open
  // a writer, checkpoint the entries, complete the scan.
  Catalogue() {
    base = *platform::make_temp_dir("sv-bench-catalog-");
    data = base + "/data";
    (void)platform::mkdirs(env(), base + "/Vault");
    // The Vault is registered under the token that open() passes, so this has to precede the first
    // session.
    authorities.insert(token('a'), *env().realpath(base + "/Vault"));
    std::string w = open(CatalogAccess::Writer);
    for (uint64_t i = 0; i < kEntries; i += 256) {
      std::vector<CheckpointOperation> ops;
      // Batches of 256 make 391 checkpoints, the last with the remaining 160 entries, which is
      // what the min is for.
      for (uint64_t j = i; j < std::min(kEntries, i + 256); ++j) ops.push_back(CatalogUpsertOp{entry(j)});
      (void)checkpoint_catalog_session(env(), state, w, ops);
    }
    (void)complete_scan(env(), state, complete, w);
  }
  ~Catalogue() { (void)platform::remove_tree(env(), base); }

  // Returns the session's id; the session itself is kept in state. A failure aborts the program,
  // so no figure comes from a broken setup.
  std::string open(CatalogAccess access) {
    auto r = open_catalog_session(env(), data, state, authorities, token('a'), token('e'), access);
    if (!r) std::abort();
    return r->session_id;
  }
  // Ends a reader or a writer by aborting its session, without completing a scan.
  void close(const std::string& id) { (void)abort_catalog_session(env(), state, complete, id); }
};

// The first call builds the whole catalogue, so callers make it before their loop or while the
// timer is paused.
Catalogue& catalogue() {
  static Catalogue c;
  return c;
}

void BM_OpenCompactedCatalogue(benchmark::State& s) {
  auto& c = catalogue();
  for (auto _ : s) {
    std::string id = c.open(CatalogAccess::Reader);
    // Closing is left out of the figure, but has to happen in each round so that sessions do not
    // pile up.
    s.PauseTiming();
    c.close(id);
    s.ResumeTiming();
  }
  s.counters["entries"] = static_cast<double>(kEntries);
}
BENCHMARK(BM_OpenCompactedCatalogue)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_FullReadInBatches(benchmark::State& s) {
  auto& c = catalogue();
  for (auto _ : s) {
    s.PauseTiming();
    std::string id = c.open(CatalogAccess::Reader);
    // Reading starts from the cursor that the session was opened with.
    std::string cursor = c.state.readers.at(id).cursor;
    s.ResumeTiming();
    uint64_t n = 0;
    for (;;) {
      auto b = read_catalog_batch(c.state, id, cursor);
      if (!b) std::abort();
      n += b->entries.size();
      // The last batch is recognised before next_cursor is dereferenced.
      if (b->done) break;
      cursor = *b->next_cursor;
    }
    benchmark::DoNotOptimize(n);
    s.PauseTiming();
    c.close(id);
    s.ResumeTiming();
  }
}
BENCHMARK(BM_FullReadInBatches)->Unit(benchmark::kMillisecond)->Iterations(5);

// Needs at least one sample. With 200 of them the index is 0.95 * 199 = 189.05, rounded down to
// 189.
double p95(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[static_cast<size_t>(0.95 * static_cast<double>(v.size() - 1))];
}

void BM_CheckpointLatency(benchmark::State& s) {
  auto& c = catalogue();
  std::string w = c.open(CatalogAccess::Writer);
  std::vector<double> ms;
  uint64_t next = 0;
  for (auto _ : s) {
    std::vector<CheckpointOperation> ops;
    // Version 1 makes each upsert a real change. 200 rounds of 16 rewrite the first 3,200 entries.
    for (uint64_t j = 0; j < kCheckpointOps; ++j) ops.push_back(CatalogUpsertOp{entry((next++) % kEntries, 1)});
    // Timed by hand to get a percentile, which the library's mean does not give. The batch is
    // built before the clock starts, so p95_ms leaves that out.
    auto t0 = std::chrono::steady_clock::now();
    if (!checkpoint_catalog_session(env(), c.state, w, ops)) std::abort();
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  s.counters["p95_ms"] = p95(ms);
  // Leave the catalogue as it was for the benchmarks that follow.
  c.close(w);
  // The first writer is closed before a new one opens for the compaction.
  w = c.open(CatalogAccess::Writer);
  (void)compact_catalog(env(), c.state, w);
  // The work is in the condition: it repeats as long as a pass removes exactly one generation.
  while (collect_catalog_garbage(env(), c.state, w, 8)->removed_generations == 1) {
  }
  c.close(w);
}
BENCHMARK(BM_CheckpointLatency)->Unit(benchmark::kMillisecond)->Iterations(200);

// A complete scan after a walk that saw every entry (`seen`) or none.
void complete_scan_bench(benchmark::State& s, bool seen) {
  for (auto _ : s) {
    s.PauseTiming();
    // Fetched while the timer is paused, in case this call is the one that builds the catalogue.
    Catalogue& c = catalogue();
    std::string w = c.open(CatalogAccess::Writer);
    // Observing a key marks it as seen without supplying a new entry. Skipping this leaves all the
    // entries unseen, and the scan then tombstones them.
    if (seen) {
      for (uint64_t i = 0; i < kEntries; i += 256) {
        std::vector<CheckpointOperation> ops;
        for (uint64_t j = i; j < std::min(kEntries, i + 256); ++j) ops.push_back(CatalogObserveOp{entry(j).key});
        (void)checkpoint_catalog_session(env(), c.state, w, ops);
      }
    }
    s.ResumeTiming();
    auto r = complete_scan(env(), c.state, c.complete, w);
    if (!r) std::abort();
    s.PauseTiming();
    if (!seen) {  // put the entries back for whatever runs next
      // The restore needs a full pass of its own: a new writer upserts the entries and completes a
      // scan.
      std::string again = c.open(CatalogAccess::Writer);
      for (uint64_t i = 0; i < kEntries; i += 256) {
        std::vector<CheckpointOperation> ops;
        for (uint64_t j = i; j < std::min(kEntries, i + 256); ++j) ops.push_back(CatalogUpsertOp{entry(j)});
        (void)checkpoint_catalog_session(env(), c.state, again, ops);
      }
      (void)complete_scan(env(), c.state, c.complete, again);
      // Another writer then compacts and collects, so the next round does not start with the
      // leftovers of this one.
      again = c.open(CatalogAccess::Writer);
      (void)compact_catalog(env(), c.state, again);
      while (collect_catalog_garbage(env(), c.state, again, 8)->removed_generations == 1) {
      }
      c.close(again);
    }
    // Matches the pause after the scan on both paths, so each round ends with the timer running.
    s.ResumeTiming();
  }
}
void BM_CompleteScanNoTombstones(benchmark::State& s) { complete_scan_bench(s, true); }
void BM_CompleteScanAllTombstoned(benchmark::State& s) { complete_scan_bench(s, false); }
BENCHMARK(BM_CompleteScanNoTombstones)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_CompleteScanAllTombstoned)->Unit(benchmark::kMillisecond)->Iterations(2);

void BM_CompactionAndGarbageCollection(benchmark::State& s) {
  auto& c = catalogue();
  for (auto _ : s) {
    s.PauseTiming();
    // Rewrite a third of the entries so the generation passes the quarter rule.
    std::string w = c.open(CatalogAccess::Writer);
    for (uint64_t i = 0; i < kEntries; i += 256) {
      std::vector<CheckpointOperation> ops;
      for (uint64_t j = i; j < std::min(kEntries, i + 256); ++j) ops.push_back(CatalogUpsertOp{entry(j, 2)});
      (void)checkpoint_catalog_session(env(), c.state, w, ops);
    }
    s.ResumeTiming();
    auto r = compact_catalog(env(), c.state, w);
    // A compaction that found nothing to do would give a meaninglessly short time, so it aborts
    // instead.
    if (!r || !r->compacted) std::abort();
    // Collection is part of the timed span; the loop ends at the first pass that does not remove
    // exactly one generation.
    while (collect_catalog_garbage(env(), c.state, w, 8)->removed_generations == 1) {
    }
    s.PauseTiming();
    c.close(w);
    s.ResumeTiming();
  }
}
BENCHMARK(BM_CompactionAndGarbageCollection)->Unit(benchmark::kMillisecond)->Iterations(2);

// ---- the reference: the same entries as rows of one SQLite table -----------------------

struct Sqlite {
  std::string base;
  sqlite3* db = nullptr;

  // The load runs in one transaction; without it each of the 100,000 inserts would commit and sync
  // by itself.
  Sqlite() {
    base = *platform::make_temp_dir("sv-bench-catalog-sqlite-");
    open();
    // WITHOUT ROWID keeps the rows in the primary key's own tree, so reading in key order needs no
    // second lookup.
    exec("CREATE TABLE entries(key TEXT PRIMARY KEY, entry TEXT NOT NULL) WITHOUT ROWID");
    exec("BEGIN");
    for (uint64_t i = 0; i < kEntries; ++i) upsert(entry(i));
    exec("COMMIT");
  }
  ~Sqlite() {
    sqlite3_close(db);
    (void)platform::remove_tree(env(), base);
  }
  void open() {
    if (sqlite3_open((base + "/catalog.db").c_str(), &db) != SQLITE_OK) std::abort();
    exec("PRAGMA journal_mode=WAL");
    exec("PRAGMA synchronous=FULL");
  }
  void exec(const char* sql) {
    if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) std::abort();
  }
  // Prepares the statement once and reuses it until the connection changes, which the handle
  // comparison detects after a reopen. Outside BEGIN and COMMIT each call is a transaction of its
  // own.
  void upsert(const CatalogEntry& e) {
    static thread_local sqlite3_stmt* st = nullptr;
    if (st == nullptr || sqlite3_db_handle(st) != db) {
      if (st) sqlite3_finalize(st);
      sqlite3_prepare_v2(db, "INSERT OR REPLACE INTO entries(key, entry) VALUES(?, ?)", -1, &st, nullptr);
    }
    std::string json = write_catalog_entry(e);
    sqlite3_bind_text(st, 1, e.key.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 2, json.c_str(), -1, SQLITE_TRANSIENT);
    if (sqlite3_step(st) != SQLITE_DONE) std::abort();
    sqlite3_reset(st);
  }
  // Reads every row into memory, as the catalogue's open does.
  uint64_t read_all() {
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, "SELECT key, entry FROM entries ORDER BY key", -1, &st, nullptr);
    uint64_t n = 0;
    std::vector<std::string> rows;
    while (sqlite3_step(st) == SQLITE_ROW) {
      // The column's text is valid only until the next step, so it is copied. Columns count from
      // 0, which makes 1 the entry.
      rows.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 1)));
      ++n;
    }
    sqlite3_finalize(st);
    return n;
  }
};

Sqlite& sqlite() {
  static Sqlite s;
  return s;
}

void BM_Sqlite_OpenAndReadAll(benchmark::State& s) {
  auto& q = sqlite();
  for (auto _ : s) {
    sqlite3_close(q.db);
    q.open();
    benchmark::DoNotOptimize(q.read_all());
  }
}
BENCHMARK(BM_Sqlite_OpenAndReadAll)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_Sqlite_ReadInBatches(benchmark::State& s) {
  auto& q = sqlite();
  for (auto _ : s) {
    sqlite3_stmt* st = nullptr;
    // Each batch resumes after the last key read, so the index finds its start directly, where an
    // OFFSET would step over the earlier rows again.
    sqlite3_prepare_v2(q.db, "SELECT key, entry FROM entries WHERE key > ? ORDER BY key LIMIT 256", -1, &st, nullptr);
    std::string last;
    uint64_t n = 0;
    for (;;) {
      sqlite3_bind_text(st, 1, last.c_str(), -1, SQLITE_TRANSIENT);
      uint64_t got = 0;
      while (sqlite3_step(st) == SQLITE_ROW) {
        last = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
        ++got;
      }
      // Ends the finished batch so that the next key can be bound.
      sqlite3_reset(st);
      n += got;
      // A short batch is the last one: 100,000 rows end with the 160 of the 391st. A row count
      // divisible by 256 would take one more, empty batch.
      if (got < 256) break;
    }
    sqlite3_finalize(st);
    benchmark::DoNotOptimize(n);
  }
}
BENCHMARK(BM_Sqlite_ReadInBatches)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_Sqlite_CheckpointLatency(benchmark::State& s) {
  auto& q = sqlite();
  std::vector<double> ms;
  uint64_t next = 0;
  for (auto _ : s) {
    auto t0 = std::chrono::steady_clock::now();
    // The timed span runs through COMMIT, where synchronous FULL syncs the log; it also includes
    // building the entries and their JSON.
    q.exec("BEGIN");
    for (uint64_t j = 0; j < kCheckpointOps; ++j) q.upsert(entry((next++) % kEntries, 1));
    q.exec("COMMIT");
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  s.counters["p95_ms"] = p95(ms);
}
BENCHMARK(BM_Sqlite_CheckpointLatency)->Unit(benchmark::kMillisecond)->Iterations(200);

// A complete scan as SQL: remove the rows whose key the walk did not see.
void sqlite_scan(benchmark::State& s, bool seen) {
  auto& q = sqlite();
  for (auto _ : s) {
    s.PauseTiming();
    // The temporary table lasts as long as the connection, so later rounds find it and just empty
    // it.
    q.exec("CREATE TEMP TABLE IF NOT EXISTS seen(key TEXT PRIMARY KEY) WITHOUT ROWID");
    q.exec("DELETE FROM seen");
    // With all the keys copied, the timed DELETE compares each row and removes none; with the
    // table left empty it removes them all.
    if (seen) q.exec("INSERT INTO seen SELECT key FROM entries");
    s.ResumeTiming();
    q.exec("BEGIN");
    q.exec("DELETE FROM entries WHERE key NOT IN (SELECT key FROM seen)");
    q.exec("COMMIT");
    s.PauseTiming();
    // Puts the deleted rows back in one transaction while the timer is paused.
    if (!seen) {
      q.exec("BEGIN");
      for (uint64_t i = 0; i < kEntries; ++i) q.upsert(entry(i));
      q.exec("COMMIT");
    }
    s.ResumeTiming();
  }
}
void BM_Sqlite_CompleteScanNoTombstones(benchmark::State& s) { sqlite_scan(s, true); }
void BM_Sqlite_CompleteScanAllTombstoned(benchmark::State& s) { sqlite_scan(s, false); }
BENCHMARK(BM_Sqlite_CompleteScanNoTombstones)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_Sqlite_CompleteScanAllTombstoned)->Unit(benchmark::kMillisecond)->Iterations(2);

void BM_Sqlite_Vacuum(benchmark::State& s) {
  auto& q = sqlite();
  // The counterpart of compaction: it rewrites the whole database file. VACUUM fails inside a
  // transaction, so the earlier benchmarks must have committed theirs.
  for (auto _ : s) q.exec("VACUUM");
}
BENCHMARK(BM_Sqlite_Vacuum)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace
}  // namespace sv::facet_catalog_index

// Benchmarks run in the order they are registered, all in this process, which is how they come to
// share the two statics.
BENCHMARK_MAIN();
