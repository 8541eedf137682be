// Crystal index figures on a generated Vault: full build, plan-scan of unchanged
// files, query latencies, keyword search, adjacency, single-file upsert and the
// statistics, and the default query run by the sqlite3 shell on the same file.
//
//   bench_crystal_index [--crystals=N] [--keep]     (SV_BENCH_CRYSTALS=N also works)
//
// N defaults to 100000; try --crystals=2000 for a quick run. Targets: plan-scan
// of 100k unchanged files under 2 s, default query p95 under 20 ms.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "crystal_index/projection.hpp"
#include "crystal_index/reads.hpp"
#include "platform/fs.hpp"

using namespace sv;
using namespace sv::crystal_index;
using Clock = std::chrono::steady_clock;

namespace {

// Generates a Vault of crystal files, indexes it and times the index's operations on it, one after
// another. The order matters: the scan plan expects files unchanged since the build, and the
// upsert runs rewrite some of them, so it comes before those. The operations share one open store,
// and measure turns repeated calls into a p50 and p95. At the end the sqlite3 shell runs a
// written-out query on the same database file while the store is still open.
double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

struct Dist {
  double p50 = 0, p95 = 0;
};

// Needs at least one sample, since size() - 1 would wrap on an empty list. Fifty runs read indexes
// 25 and 47, ten runs read 5 and 9.
Dist dist(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  auto at = [&](double q) { return v[std::min(v.size() - 1, static_cast<size_t>(q * v.size()))]; };
  return {at(0.50), at(0.95)};
}

// Times each call by itself with no warm-up, so a slow first call stays among the samples.
template <class F>
Dist measure(int runs, F&& f) {
  std::vector<double> t;
  for (int i = 0; i < runs; ++i) {
    auto s = Clock::now();
    f();
    t.push_back(ms_since(s));
  }
  return dist(t);
}

void print(const char* what, Dist d) { std::printf("%-34s p50 %8.3f ms   p95 %8.3f ms\n", what, d.p50, d.p95); }

// Truncates and writes in place, with no temporary file or rename. A failed open skips the write
// and returns false.
bool write_plain(platform::Env& env, const std::string& path, const std::string& bytes) {
  platform::OpenFlags f;
  f.mode = platform::OpenMode::WriteOnly;
  f.create = true;
  f.truncate = true;
  auto fd = env.open(platform::kCwd, path, f);
  return fd && env.write_all(fd->get(), bytes.data(), bytes.size()).ok();
}

const char* kDomains[] = {"physics", "math", "biology", "history", "art", "music", "code", "health", "law", "food"};
const char* kTypes[] = {"crystal", "capture", "log", "wip", "blueprint"};

// The number i fixes the title's number and the id; the rest comes from rng. Calling it again for
// the same i with another generator therefore yields an edited version of the same note.
std::string crystal_file(std::mt19937& rng, size_t i, size_t n) {
  std::string s = "---\n";
  s += std::string("type: ") + kTypes[rng() % 5] + "\n";
  s += "title: Crystal note " + std::to_string(i) + " about " + kDomains[rng() % 10] + "\n";
  // Three of the four remainders are non-zero, so about three quarters of the notes are active.
  s += std::string("status: ") + (rng() % 4 ? "active" : "draft") + "\n";
  s += "confidence: 0." + std::to_string(rng() % 100) + "\n";
  s += std::string("domain: [") + kDomains[rng() % 10] + ", " + kDomains[rng() % 10] + "]\n";
  char date[32];
  // Days stop at 28, so the date is valid in any month.
  std::snprintf(date, sizeof date, "2025-%02u-%02uT%02u:00:00Z", 1 + static_cast<unsigned>(rng() % 12),
                1 + static_cast<unsigned>(rng() % 28), static_cast<unsigned>(rng() % 24));
  s += std::string("created_at: '") + date + "'\n";
  // The modulus keeps each link on a note that gets generated. The draws are independent, so a
  // note may link to itself or to one target twice.
  s += "sarv:connections: [c" + std::to_string(rng() % n) + ", c" + std::to_string(rng() % n) + ", c" +
       std::to_string(rng() % n) + "]\n";
  s += "id: id-" + std::to_string(i) + "\n---\n\nSome body text for crystal " + std::to_string(i) + ".\n";
  return s;
}

// p50/p95 of the sqlite3 shell's own timer for `sql` run `runs` times on `db`.
bool sqlite_reference(const std::string& db, const std::string& sql, int runs, const std::string& work_dir) {
  if (std::system("command -v sqlite3 >/dev/null 2>&1") != 0) {
    std::printf("%-34s skipped: the sqlite3 shell is not installed (Debian package sqlite3)\n", "sqlite3 shell reference");
    return false;
  }
  std::string script;
  // Rows are discarded, while the timer's lines still reach the pipe and are parsed below.
  script += ".timer on\n.output /dev/null\n";
  // All runs go through one shell process, so later ones can profit from pages the first has read.
  for (int i = 0; i < runs; ++i) script += sql + ";\n";
  std::string script_path = work_dir + "/reference.sql";
  write_plain(platform::default_env(), script_path, script);
  // Read-only, because the benchmark still has this database open.
  std::string cmd = "sqlite3 -readonly '" + db + "' < '" + script_path + "' 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return false;
  std::vector<double> times;
  char line[512];
  while (std::fgets(line, sizeof line, p)) {
    double real = 0;
    // The shell reports seconds: "real 0.012" becomes 12 ms. Other lines, error messages included,
    // do not match and are passed over.
    if (std::sscanf(line, "Run Time: real %lf", &real) == 1) times.push_back(real * 1000.0);
  }
  pclose(p);
  // dist needs at least one sample.
  if (times.empty()) {
    std::printf("%-34s skipped: no timings from the sqlite3 shell\n", "sqlite3 shell reference");
    return false;
  }
  print("default query (sqlite3 shell)", dist(times));
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  size_t n = 100000;
  bool keep = false;
  // The environment is read first, so --crystals wins when both are given.
  if (const char* e = std::getenv("SV_BENCH_CRYSTALS")) n = std::strtoull(e, nullptr, 10);
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // 11 is the length of "--crystals=".
    if (a.rfind("--crystals=", 0) == 0) n = std::strtoull(a.c_str() + 11, nullptr, 10);
    if (a == "--keep") keep = true;
  }
  // Text that is not a number parses as 0 and also ends up at 10, which keeps the later "% n" away
  // from zero.
  if (n < 10) n = 10;
  platform::Env& env = platform::default_env();
  auto base = platform::make_temp_dir("sv-crystal-bench-");
  if (!base) {
    std::fprintf(stderr, "temp dir: %s\n", base.error().describe().c_str());
    return 1;
  }
  const std::string root = *base + "/vault";
  std::printf("crystal index benchmark: %zu crystals in %s\n", n, root.c_str());
  std::mt19937 rng(42);
  std::vector<std::string> paths;
  auto t_gen = Clock::now();
  for (size_t i = 0; i < n; ++i) {
    std::string dir = root + "/d" + std::to_string(i / 1000);
    // A thousand files share a directory, made just before the first of them: c2500 goes into d2,
    // which was created at i = 2000.
    if (i % 1000 == 0) (void)platform::mkdirs(env, dir);
    std::string p = dir + "/c" + std::to_string(i) + ".md";
    if (!write_plain(env, p, crystal_file(rng, i, n))) {
      std::fprintf(stderr, "cannot write %s\n", p.c_str());
      return 1;
    }
    paths.push_back(p);
  }
  std::printf("%-34s %10.1f s\n", "generate Vault", ms_since(t_gen) / 1000);

  auto opened = open_crystal_index_or_rebuild(env, root, *base + "/index");
  if (!opened) {
    std::fprintf(stderr, "%s\n", opened.error().c_str());
    return 1;
  }
  CrystalIndexStore& store = **opened;
  auto t_build = Clock::now();
  auto built = build_crystal_index(store);
  double build_ms = ms_since(t_build);
  if (!built) {
    std::fprintf(stderr, "%s\n", built.error().c_str());
    return 1;
  }
  std::printf("%-34s %10.0f crystals/s (%llu indexed in %.1f s)\n", "full build", built->indexed / (build_ms / 1000),
              static_cast<unsigned long long>(built->indexed), build_ms / 1000);

  std::vector<std::string> listed;
  // Listing the files stays outside the timed part, which covers the planning alone.
  collect_markdown_files(env, root, listed);
  auto t_plan = Clock::now();
  auto plan = plan_crystal_scan(store, listed, false);
  double plan_s = ms_since(t_plan) / 1000;
  // A failed plan prints zeros here and does not stop the run.
  std::printf("%-34s %10.3f s (stat_skipped %u, needs_work %zu; target < 2 s at 100k)\n", "plan-scan, unchanged files",
              plan_s, plan ? plan->stat_skipped : 0, plan ? plan->needs_work.size() : 0);

  const int runs = 50;
  CrystalQuery def;
  print("query default (created_desc)", measure(runs, [&] { (void)query_crystals(store, def); }));
  CrystalQuery dom;
  dom.domain = std::vector<std::string>{"physics"};
  print("query domain", measure(runs, [&] { (void)query_crystals(store, dom); }));
  CrystalQuery conf;
  conf.sort = "conf_desc";
  print("query conf_desc", measure(runs, [&] { (void)query_crystals(store, conf); }));
  CrystalQuery title;
  title.sort = "title_asc";
  print("query title_asc", measure(runs, [&] { (void)query_crystals(store, title); }));
  print("keyword search, 1 term", measure(runs, [&] { (void)search_crystals_by_text(store, {"physics"}, 50); }));
  print("keyword search, 3 terms",
        measure(runs, [&] { (void)search_crystals_by_text(store, {"music", "note 12", "law"}, 50); }));
  size_t k = 0;
  // The prime stride spreads the lookups over the Vault: with 100,000 notes they start at 0, 7919
  // and 15838, and fifty runs touch fifty different notes.
  print("adjacency", measure(runs, [&] { (void)crystal_adjacency(store, paths[(k++ * 7919) % n]); }));
  std::mt19937 edit_rng(7);
  size_t u = 0;
  // The file has to change on disk before the upsert, so the figure includes generating and
  // writing it. A separate generator with its own seed supplies the new content.
  print("single-file upsert (changed)", measure(runs, [&] {
          size_t i = (u++ * 104729) % n;
          write_plain(env, paths[i], crystal_file(edit_rng, i, n));
          (void)upsert_crystal_file(store, paths[i]);
        }));
  // Treats no path as private, so the filter leaves nothing out.
  PrivateFilter none = [](std::string_view) { return false; };
  print("stats", measure(10, [&] { (void)compute_crystal_stats(store, "2025-03", none); }));
  print("domain summary", measure(10, [&] { (void)summarize_crystal_domains(store, none); }));

  // Written out by hand to match the default query timed above; a change to that query's columns,
  // order or limit has to be repeated here for the two to stay comparable.
  const std::string default_sql =
      "SELECT ci.file_path, ci.revision_marker, ci.crystal_type, ci.status, ci.confidence, ci.domain_json, "
      "ci.connections_json, ci.title, ci.created_at, ci.updated_at, ci.lineage_source, ci.original_file, "
      "ci.origin_source, ci.sarv_id, ci.lineage_parents_json FROM crystal_index ci WHERE 1=1 "
      "ORDER BY ci.created_at DESC, ci.file_path ASC LIMIT 500 OFFSET 0";
  sqlite_reference(store.db_path(), default_sql, runs, *base);

  // Closes the store before its files are removed; the reference store must not be used after
  // this.
  opened->reset();
  if (keep) {
    std::printf("kept %s\n", base->c_str());
  } else {
    (void)platform::remove_tree(env, *base);
  }
  return 0;
}
