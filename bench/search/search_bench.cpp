// Full-text index figures on generated Vaults (a fifth of the notes Chinese or
// Japanese): fresh build, build of an unchanged Vault, index size, query
// latencies of the pruning top-k path beside the path that scores every match
// (with their ratio, and whether both gave the same hits), reindex of one file;
// fresh builds and reindexes beside an index without the postings store, and
// fresh builds beside the same build with no worker threads;
// beside stock FTS5 (unicode61, built-in bm25) and Xapian (a pruning
// top-k engine, python3-xapian) on the same corpus and queries, and `rg -l` as the
// no-index baseline when ripgrep is installed. The query classes run on the
// bench's own queries and on a second set drawn from the Vault's own words by a
// fixed seed, both in process and through the host (sarvoketra-invoke's
// search_query, pipe and reply included), each beside Xapian in the same run,
// with the host's own test_ping round trip as the floor under those figures.
// The drawn set also runs cold on a fresh build's index before and after the
// background merge of its segments, with the merge's own time, and queries
// during the merge are checked against the answers before it.
//
//   bench_search                      # Vaults of 10000 and 50000 notes
//   SV_SEARCH_BENCH_NOTES=2000 bench_search   # one quick run at a reduced size
//   SV_SEARCH_BENCH_BUILDS=1                  # fresh builds of each kind (default 2)
//   SV_SEARCH_BENCH_REFERENCES=0              # without stock FTS5, Xapian and rg
//   SV_SEARCH_BENCH_BUILD_ONLY=1              # the fresh builds alone
//   SV_SEARCH_BENCH_FTS_SHARDS=K              # FTS5 shards of our fresh builds (0: one writer)
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "host_process.hpp"
#include "json/json.hpp"
#include "platform/fs.hpp"
#include "search/engine.hpp"
#include "search/search_state.hpp"
#include "search/segment_merge.hpp"

using namespace sv;
using Clock = std::chrono::steady_clock;

namespace {

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

// A plain write: the generated Vault needs no durability.
void put_unsynced(platform::Env& env, const std::string& path, const std::string& bytes) {
  platform::OpenFlags f;
  f.mode = platform::OpenMode::WriteOnly;
  f.create = true;
  f.truncate = true;
  auto fd = env.open(platform::kCwd, path, f);
  if (fd) (void)env.write_all(fd->get(), bytes.data(), bytes.size());
}

struct Corpus {
  std::string root;
  uint64_t bytes = 0;
  std::vector<std::string> files;
};

// Words drawn from a Zipf-like vocabulary; "the" is in nearly every note,
// "system" in about a fifth, "zyxqvelt" in a handful; CJK notes hold "东京都" now and then.
Corpus generate(const std::string& base, int notes) {
  Corpus c;
  c.root = base + "/vault";
  auto& env = platform::default_env();
  std::mt19937 rng(42);
  std::vector<std::string> vocab;
  const char* letters = "abcdefghijklmnopqrstuvwxyz";
  for (int i = 0; i < 20000; ++i) {
    std::string w;
    const int len = 3 + static_cast<int>(rng() % 8);
    for (int k = 0; k < len; ++k) w.push_back(letters[rng() % 26]);
    vocab.push_back(w);
  }
  std::vector<std::u32string> cjk;
  for (char32_t ch = 0x4E00; ch < 0x4E00 + 2500; ++ch) cjk.push_back(std::u32string(1, ch));
  for (char32_t ch = 0x3042; ch < 0x3094; ++ch) cjk.push_back(std::u32string(1, ch));
  auto utf8 = [](char32_t ch) {
    std::string s;
    if (ch < 0x800) {
      s.push_back(static_cast<char>(0xC0 | (ch >> 6)));
      s.push_back(static_cast<char>(0x80 | (ch & 0x3F)));
    } else {
      s.push_back(static_cast<char>(0xE0 | (ch >> 12)));
      s.push_back(static_cast<char>(0x80 | ((ch >> 6) & 0x3F)));
      s.push_back(static_cast<char>(0x80 | (ch & 0x3F)));
    }
    return s;
  };
  std::uniform_real_distribution<double> u(0, 1);
  for (int i = 0; i < notes; ++i) {
    const std::string dir = c.root + "/f" + std::to_string(i % 200);
    (void)platform::mkdirs(env, dir);
    std::string text = "---\ntitle: Note " + std::to_string(i) + "\ntags:\n- t" + std::to_string(i % 50) + "\n---\n";
    const bool is_cjk = i % 5 == 0;
    const int words = 80 + static_cast<int>(rng() % 300);
    for (int k = 0; k < words; ++k) {
      if (is_cjk) {
        for (int j = 0; j < 4; ++j) text += utf8(cjk[static_cast<size_t>(std::pow(u(rng), 2.0) * cjk.size())][0]);
        if (rng() % 40 == 0) text += "东京都";
        text += rng() % 8 == 0 ? "。" : "";
      } else {
        const size_t idx = static_cast<size_t>(std::pow(u(rng), 3.0) * vocab.size());
        text += vocab[idx];
        text.push_back(' ');
      }
      if (k % 12 == 0) text += "the ";
      if (k == 3 && rng() % 5 == 0) text += "system design ";
    }
    if (i % 997 == 0) text += " zyxqvelt";
    if (i % 7 == 0) text += " #project";
    const std::string path = dir + "/note" + std::to_string(i) + ".md";
    put_unsynced(env, path, text);
    c.bytes += text.size();
    c.files.push_back(path);
  }
  return c;
}

struct Query {
  const char* label;
  const char* text;
};
const Query kQueries[] = {{"very common word", "the"}, {"common word", "system"}, {"two words", "system design"},
                          {"rare word", "zyxqvelt"},   {"2-char CJK", "东京"},
                          {"3-char CJK", "东京都"},    {"\"md\"", "md"}};

struct Latency {
  double p50 = 0, p99 = 0;
};

// A query set: (class label, query text) pairs; a class may hold many queries.
using QuerySet = std::vector<std::pair<std::string, std::string>>;

QuerySet fixed_queries() {
  QuerySet out;
  for (const auto& q : kQueries) out.emplace_back(q.label, q.text);
  return out;
}

// The classes in order of first appearance.
std::vector<std::string> classes_of(const QuerySet& set) {
  std::vector<std::string> out;
  for (const auto& [label, text] : set) {
    if (std::find(out.begin(), out.end(), label) == out.end()) out.push_back(label);
  }
  return out;
}

// The second query set: `per_class` queries of each class drawn from the notes
// themselves with a fixed seed — words by how many notes hold them, two words
// that stand side by side in a note, two and three characters of a Chinese or
// Japanese note, and file-name words.
QuerySet drawn_queries(const Corpus& c, size_t per_class) {
  auto& env = platform::default_env();
  std::map<std::string, int> df;
  std::vector<std::vector<std::string>> latin;  // words of each Latin note's body
  std::vector<std::u32string> cjk;              // body characters of each CJK note
  for (const auto& f : c.files) {
    auto text = platform::read_file(env, f, 1 << 26);
    if (!text) continue;
    const size_t body = text->find("---\n", 4);
    std::string_view b = std::string_view(*text).substr(body == std::string::npos ? 0 : body + 4);
    std::vector<std::string> words;
    std::u32string chars;
    std::string w;
    for (size_t i = 0; i <= b.size(); ++i) {
      const unsigned char ch = i < b.size() ? static_cast<unsigned char>(b[i]) : ' ';
      if (ch >= 'a' && ch <= 'z') {
        w.push_back(static_cast<char>(ch));
        continue;
      }
      if (!w.empty()) words.push_back(std::move(w));
      w.clear();
      char32_t cp = 0;  // 0 stands between runs of characters
      if (ch >= 0xE0 && i + 2 < b.size()) {  // a three-byte character
        cp = ((ch & 0x0F) << 12) | ((b[i + 1] & 0x3F) << 6) | (b[i + 2] & 0x3F);
        if (cp == 0x3002) cp = 0;
        i += 2;
      }
      if (cp != 0 || (!chars.empty() && chars.back() != 0)) chars.push_back(cp);
    }
    std::vector<std::string> distinct = words;
    std::sort(distinct.begin(), distinct.end());
    distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
    for (const auto& d : distinct) ++df[d];
    if (chars.size() >= 3) cjk.push_back(std::move(chars));
    if (words.size() >= 2) latin.push_back(std::move(words));
  }
  auto utf8 = [](const std::u32string& u) {
    std::string s;
    for (char32_t ch : u) {
      s.push_back(static_cast<char>(0xE0 | (ch >> 12)));
      s.push_back(static_cast<char>(0x80 | ((ch >> 6) & 0x3F)));
      s.push_back(static_cast<char>(0x80 | (ch & 0x3F)));
    }
    return s;
  };
  const int n = static_cast<int>(c.files.size());
  std::vector<std::string> very_common, common, rare;
  for (const auto& [word, count] : df) {
    if (count >= n / 2) very_common.push_back(word);
    else if (count >= n / 20) common.push_back(word);
    else if (count <= std::max(3, n / 1000)) rare.push_back(word);
  }
  std::mt19937 rng(20261227);
  QuerySet out;
  auto pick = [&](const char* label, const std::vector<std::string>& from) {
    for (size_t i = 0; i < per_class && !from.empty(); ++i) out.emplace_back(label, from[rng() % from.size()]);
  };
  pick("very common word", very_common);
  pick("common word", common);
  for (size_t i = 0; i < per_class && !latin.empty(); ++i) {
    const auto& words = latin[rng() % latin.size()];
    const size_t k = rng() % (words.size() - 1);
    out.emplace_back("two words", words[k] + " " + words[k + 1]);
  }
  pick("rare word", rare);
  for (size_t len : {2, 3}) {
    for (size_t i = 0, tries = 0; i < per_class && !cjk.empty() && tries < 100 * per_class; ++tries) {
      const auto& chars = cjk[rng() % cjk.size()];
      const std::u32string part = chars.substr(rng() % (chars.size() - len + 1), len);
      if (part.find(U'\0') != std::u32string::npos) continue;  // not side by side in the note
      out.emplace_back(len == 2 ? "2-char CJK" : "3-char CJK", utf8(part));
      ++i;
    }
  }
  for (size_t i = 0; i < per_class; ++i) out.emplace_back("file-name word", "note" + std::to_string(rng() % n));
  return out;
}

template <class F>
Latency percentiles(const char* who, const char* label, int runs, F&& f) {
  std::vector<double> t;
  size_t hits = 0;
  for (int i = 0; i < runs; ++i) {
    auto s = Clock::now();
    hits = f();
    t.push_back(ms_since(s));
  }
  std::sort(t.begin(), t.end());
  const Latency l{t[t.size() / 2], t[std::min(t.size() - 1, t.size() * 99 / 100)]};
  std::printf("  %-6s %-17s p50 %8.3f ms  p99 %8.3f ms  (%zu hits)\n", who, label, l.p50, l.p99, hits);
  return l;
}

// Latencies of every query of class `label` in `set`, each run `runs` times, pooled.
template <class F>
Latency class_percentiles(const char* who, const std::string& label, const QuerySet& set, int runs, F&& f) {
  std::vector<double> t;
  size_t hits = 0, queries = 0;
  for (const auto& [l, text] : set) {
    if (l != label) continue;
    ++queries;
    for (int i = 0; i < runs; ++i) {
      auto s = Clock::now();
      const size_t h = f(text);
      t.push_back(ms_since(s));
      if (i == 0) hits += h;
    }
  }
  if (t.empty()) return {};
  std::sort(t.begin(), t.end());
  const Latency l{t[t.size() / 2], t[std::min(t.size() - 1, t.size() * 99 / 100)]};
  std::printf("  %-6s %-17s p50 %8.3f ms  p99 %8.3f ms  (%zu queries, %zu hits)\n", who, label.c_str(), l.p50, l.p99,
              queries, hits);
  return l;
}

// Each class of `set` through a running host: search_query with limit 50, one
// call at a time; empty when the host cannot be started or build its index.
std::map<std::string, Latency> host_latencies(sv_bench::Host& host, const char* who, const QuerySet& set, int runs,
                                              bool& ok) {
  std::map<std::string, Latency> out;
  for (const auto& label : classes_of(set)) {
    out[label] = class_percentiles(who, label, set, runs, [&](const std::string& text) -> size_t {
      const std::string reply =
          host.call(R"({"cmd":"search_query","args":{"query":)" + json::quote(text) + R"(,"limit":50}})");
      if (reply.rfind("{\"ok\":[", 0) != 0) {
        if (ok) std::fprintf(stderr, "search_query: %.200s\n", reply.c_str());
        ok = false;
        return 0;
      }
      size_t n = 0;
      for (size_t at = reply.find("\"path\""); at != std::string::npos; at = reply.find("\"path\"", at + 1)) ++n;
      return n;
    });
  }
  return out;
}

void print_ratios(const char* what, const std::vector<std::string>& classes, std::map<std::string, Latency>& ours,
                  const std::map<std::string, Latency>& x, const std::string& prefix) {
  for (const auto& label : classes) {
    auto it = x.find(prefix + label);
    auto mine = ours.find(label);
    if (it == x.end() || mine == ours.end() || it->second.p50 <= 0 || it->second.p99 <= 0) continue;
    std::printf("  ratio  %-17s p50 %8.3fx    p99 %8.3fx    (%s / xapian; goal <= 1.0x)\n", label.c_str(),
                mine->second.p50 / it->second.p50, mine->second.p99 / it->second.p99, what);
  }
}

double file_mb(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_size / 1e6 : 0.0;
}

// Stock FTS5 over the same files: unicode61 tokenizer, built-in bm25. Builds
// into `db_path` (removed first); false when SQLite refuses.
bool stock_build(const Corpus& c, const std::string& db_path, sqlite3** out) {
  auto& env = platform::default_env();
  (void)::unlink(db_path.c_str());
  sqlite3* db = nullptr;
  if (sqlite3_open(db_path.c_str(), &db) != SQLITE_OK) {
    sqlite3_close(db);
    return false;
  }
  sqlite3_exec(db, "CREATE VIRTUAL TABLE fts USING fts5(path UNINDEXED, filename, content, tags, title)", nullptr,
               nullptr, nullptr);
  sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
  sqlite3_stmt* ins = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO fts VALUES(?1, ?2, ?3, '', '')", -1, &ins, nullptr);
  for (const auto& f : c.files) {
    auto text = platform::read_file(env, f, 1 << 26);
    if (!text) continue;
    const std::string name = platform::file_name(f);
    sqlite3_bind_text(ins, 1, f.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(ins, 2, name.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(ins, 3, text->data(), static_cast<int>(text->size()), SQLITE_TRANSIENT);
    sqlite3_step(ins);
    sqlite3_reset(ins);
  }
  sqlite3_finalize(ins);
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  if (out) *out = db;
  else sqlite3_close(db);
  return true;
}

void stock_fts5(const Corpus& c, const std::string& base, int runs) {
  sqlite3* db = nullptr;
  auto start = Clock::now();
  if (!stock_build(c, base + "/stock.db", &db)) {
    std::printf("  stock FTS5: cannot open a database\n");
    return;
  }
  const double build_ms = ms_since(start);
  std::printf("  stock  fresh build       %8.0f ms  %8.0f docs/s\n", build_ms, c.files.size() * 1000.0 / build_ms);
  sqlite3_stmt* q = nullptr;
  sqlite3_prepare_v2(db, "SELECT path FROM fts WHERE fts MATCH ?1 ORDER BY bm25(fts, 1, 1, 2, 3) LIMIT 50", -1, &q,
                     nullptr);
  for (const auto& qq : kQueries) {
    percentiles("stock", qq.label, runs, [&] {
      std::string expr = "\"" + std::string(qq.text) + "\"";
      sqlite3_bind_text(q, 1, expr.c_str(), -1, SQLITE_TRANSIENT);
      size_t n = 0;
      while (sqlite3_step(q) == SQLITE_ROW) ++n;
      sqlite3_reset(q);
      return n;
    });
  }
  sqlite3_finalize(q);
  sqlite3_close(db);
}

// Xapian over the same files and queries, through its Python binding; its
// lines are echoed, and its latencies returned by query label.
// `sets`: each query set with the runs of each of its queries and a prefix for its labels.
struct TimedSet {
  const QuerySet* set;
  int runs;
  std::string prefix;
};
std::map<std::string, Latency> xapian(const Corpus& c, const std::string& base, const std::vector<TimedSet>& sets) {
  std::map<std::string, Latency> out;
  const std::string list = base + "/files.txt";
  std::string names;
  for (const auto& f : c.files) names += f + "\n";
  (void)platform::write_file_atomic(platform::default_env(), list, names, false);
  std::string cmd = "/usr/bin/python3 '" + std::string(SV_SEARCH_BENCH_DIR) + "/reference_xapian.py' '" + list +
                    "' '" + base + "/xapian'";
  for (const auto& ts : sets) {
    for (const auto& [label, text] : *ts.set) {
      cmd += " '" + ts.prefix + label + "\t" + text + "\t" + std::to_string(ts.runs) + "'";
    }
  }
  std::fflush(stdout);
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) {
    std::printf("  xapian failed to run\n");
    return out;
  }
  char line[512];
  while (std::fgets(line, sizeof line, p)) {
    std::fputs(line, stdout);
    std::string_view l(line);
    const size_t at = l.find("xapian "), p50 = l.find(" p50 "), p99 = l.find(" p99 ");
    if (at == std::string_view::npos || p50 == std::string_view::npos || p99 == std::string_view::npos) continue;
    std::string label(l.substr(at + 7, p50 - at - 7));
    while (!label.empty() && label.back() == ' ') label.pop_back();
    out[label] = Latency{std::atof(line + p50 + 5), std::atof(line + p99 + 5)};
  }
  if (::pclose(p) != 0) std::printf("  xapian failed to run\n");
  return out;
}

void ripgrep(const Corpus& c) {
  if (std::system("command -v rg >/dev/null 2>&1") != 0) {
    std::printf("  rg     skipped: ripgrep is not installed (Debian package ripgrep)\n");
    return;
  }
  for (const auto& qq : kQueries) {
    auto s = Clock::now();
    const std::string cmd = "rg -l -F '" + std::string(qq.text) + "' '" + c.root + "' > /dev/null";
    (void)std::system(cmd.c_str());
    std::printf("  rg     %-17s once    %8.2f ms\n", qq.label, ms_since(s));
  }
}

// One fresh build in a child process, so each build's peak RSS is its own.
struct BuildFigure {
  double ms = -1;
  double cpu_ms = 0;  // user + system: less swayed by other work on the machine
  long rss_mb = 0;
};
enum class BuildKind { Ours, Plain, Stock, Serial };
BuildFigure fresh_build_in_child(const Corpus& c, const std::string& index_dir, BuildKind kind) {
  int fds[2];
  if (::pipe(fds) != 0) return {};
  std::fflush(stdout);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    auto& env = platform::default_env();
    (void)platform::remove_tree(env, index_dir);
    double ms = -1;
    auto start = Clock::now();
    if (kind == BuildKind::Stock) {
      (void)platform::mkdirs(env, index_dir);
      if (stock_build(c, index_dir + "/stock.db", nullptr)) ms = ms_since(start);
    } else {
      search::BuildOptions o;
      o.reuse_previous = false;
      o.postings = kind != BuildKind::Plain;
      if (kind == BuildKind::Serial) o.prepare_threads = 0;
      if (const char* k = std::getenv("SV_SEARCH_BENCH_FTS_SHARDS")) o.fts_shards = std::atoi(k);
      auto built = search::build_search_index(env, c.root, index_dir, o);
      ms = built ? ms_since(start) : -1;
      if (built) built->reset();  // closes the database before the figure goes out
    }
    (void)!::write(fds[1], &ms, sizeof ms);
    ::_exit(0);
  }
  ::close(fds[1]);
  BuildFigure f;
  if (pid < 0 || ::read(fds[0], &f.ms, sizeof f.ms) != sizeof f.ms) f.ms = -1;
  ::close(fds[0]);
  int status = 0;
  struct rusage ru {};
  if (pid > 0) ::wait4(pid, &status, 0, &ru);
  f.rss_mb = ru.ru_maxrss / 1024;
  f.cpu_ms = (ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1e3 + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e3;
  return f;
}

// Hits in a fixed order (best score first, then path): equal scores may come
// in another order once FTS5's segments are merged.
std::vector<SearchHit> ordered(std::vector<SearchHit> h) {
  std::sort(h.begin(), h.end(), [](const SearchHit& a, const SearchHit& b) {
    return a.score != b.score ? a.score > b.score : a.path < b.path;
  });
  return h;
}

// A fresh build of the Vault in `dir`, its drawn queries cold on an engine
// opened afresh, then the background merge as an installed engine gets it
// (with a query of the drawn set every 250 ms meanwhile, a person's pace, checked against the
// answers before the merge), then the drawn queries cold again on an engine
// opened afresh. Answers the two latency maps by class.
struct MergeRun {
  std::map<std::string, Latency> before, during, after;
  bool ok = false;
};
MergeRun merge_in_background(const Corpus& c, const std::string& dir, const QuerySet& drawn, int runs) {
  auto& env = platform::default_env();
  MergeRun out;
  search::BuildOptions fresh;
  fresh.reuse_previous = false;
  auto t = Clock::now();
  auto built = search::build_search_index(env, c.root, dir, fresh);
  if (!built) return out;
  const double build_ms = ms_since(t);
  auto segments = search::index_segment_count(**built);
  built->reset();
  std::printf("  ours   fresh build       %8.0f ms  leaves %d FTS5 segments\n", build_ms, segments ? *segments : -1);
  auto reopen = [&]() {
    auto e = search::build_search_index(env, c.root, dir);  // unchanged: reads no file, caches empty
    return e ? std::move(e).value() : nullptr;
  };
  auto cold_drawn = [&](search::SearchEngine& e, const char* who) {
    std::map<std::string, Latency> m;
    for (const auto& label : classes_of(drawn)) {
      m[label] = class_percentiles(who, label, drawn, runs, [&](const std::string& text) -> size_t {
        auto r = search::query_search_index(e, text, 50);
        return r ? r->size() : 0;
      });
    }
    return m;
  };
  auto engine = reopen();
  if (!engine) return out;
  std::printf("  -- drawn queries cold on the fresh build, before the background merge --\n");
  out.before = cold_drawn(*engine, "before");
  std::vector<std::vector<SearchHit>> expected;
  for (const auto& [label, text] : drawn) {
    auto r = search::query_search_index(*engine, text, 50);
    expected.push_back(r ? ordered(*r) : std::vector<SearchHit>{});
  }
  engine.reset();
  engine = reopen();  // an engine with nothing queried yet, as a build installs it
  if (!engine) return out;

  SearchState state;
  const uint64_t g = search::invalidate_search_engine(state);
  search::install_search_engine(state, g, std::move(engine));
  std::atomic<bool> done{false};
  size_t asked = 0, wrong = 0;
  std::map<std::string, std::vector<double>> during;
  std::thread reader([&] {
    for (size_t i = 0; !done.load(); i = (i + 37) % drawn.size()) {  // a stride through every class
      auto s = Clock::now();
      auto r = search::search_query_worker(state, drawn[i].second, 50);
      during[drawn[i].first].push_back(ms_since(s));
      ++asked;
      if (!r || ordered(*r) != expected[i]) ++wrong;
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
  });
  auto figures = search::wait_for_segment_merge(state, std::chrono::minutes(30));
  done.store(true);
  reader.join();
  if (!figures) return out;
  std::printf("  ours   background merge  %8.0f ms  (%d -> %d segments, %d steps of %d pages, %.0f ms in steps,"
              " %d given up for a query)%s%s\n",
              figures->ms, figures->segments_before, figures->segments_after, figures->steps,
              search::MergeOptions{}.pages, figures->busy_ms, figures->interrupted,
              figures->error.empty() ? "" : "; error: ", figures->error.c_str());
  std::printf("  ours   queries during the merge: %zu, %zu answered otherwise than before it\n", asked, wrong);
  for (auto& [label, v] : during) {
    std::sort(v.begin(), v.end());
    out.during[label] = Latency{v[v.size() / 2], v[std::min(v.size() - 1, v.size() * 99 / 100)]};
    std::printf("  during %-17s p50 %8.3f ms  max %8.3f ms  (%zu queries)\n", label.c_str(), v[v.size() / 2],
                v.back(), v.size());
  }
  search::invalidate_search_engine(state);
  engine = reopen();
  if (!engine) return out;
  segments = search::index_segment_count(*engine);
  std::printf("  -- drawn queries cold after the background merge (%d segments) --\n", segments ? *segments : -1);
  out.after = cold_drawn(*engine, "after");
  size_t differ = 0;
  for (size_t i = 0; i < drawn.size(); ++i) {
    auto r = search::query_search_index(*engine, drawn[i].second, 50);
    if (!r || ordered(*r) != expected[i]) ++differ;
  }
  std::printf("  ours   after the merge: %zu of %zu drawn queries answered otherwise than before it\n", differ,
              drawn.size());
  out.ok = true;
  return out;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

void run(int notes) {
  auto tmp = platform::make_temp_dir("sv-search-bench-");
  if (!tmp) return;
  const std::string base = *tmp;
  std::printf("== %d notes ==\n", notes);
  auto gen = Clock::now();
  Corpus c = generate(base, notes);
  std::printf("  corpus %.1f MB generated in %.0f ms\n", c.bytes / 1e6, ms_since(gen));
  auto& env = platform::default_env();
  const std::string index_dir = base + "/index";
  const std::string plain_dir = base + "/index-plain";  // FTS5 alone: today's path
  // Enough runs that p99 is not simply the first, cold query.
  int runs = 200;
  if (const char* r = std::getenv("SV_SEARCH_BENCH_RUNS")) runs = std::max(1, std::atoi(r));

  // Fresh builds with and without the postings store, of stock FTS5, and ours
  // with the writer preparing every document itself ("serial": no workers, FTS5
  // cutting the tokens), interleaved in turns (A B C D, B C D A, ...) so that a
  // change in the machine's load falls on all four.
  int rounds = 2;
  if (const char* r = std::getenv("SV_SEARCH_BENCH_BUILDS")) rounds = std::max(1, std::atoi(r));
  std::vector<double> ms[4], cpu[4];
  long rss[4] = {0, 0, 0, 0};
  const char* kind_name[4] = {"ours", "plain", "stock", "serial"};
  const std::string stock_dir = base + "/index-stock";
  const std::string serial_dir = base + "/index-serial";
  const std::string* dirs[4] = {&index_dir, &plain_dir, &stock_dir, &serial_dir};
  for (int i = 0; i < rounds; ++i) {
    for (int k = 0; k < 4; ++k) {
      const int kind = (i + k) % 4;
      const BuildFigure f = fresh_build_in_child(c, *dirs[kind], static_cast<BuildKind>(kind));
      if (f.ms < 0) {
        std::printf("  build failed\n");
        return;
      }
      std::printf("  %-6s fresh build       %8.0f ms  %8.0f docs/s  %6.1f MB/s  peak RSS %ld MB  cpu %.0f ms\n",
                  kind_name[kind], f.ms, notes * 1000.0 / f.ms, c.bytes / 1e3 / f.ms, f.rss_mb, f.cpu_ms);
      ms[kind].push_back(f.ms);
      cpu[kind].push_back(f.cpu_ms);
      rss[kind] = std::max(rss[kind], f.rss_mb);
    }
  }
  (void)platform::remove_tree(env, stock_dir);
  (void)platform::remove_tree(env, serial_dir);
  for (int other : {1, 2, 3}) {
    std::printf("  ratio  fresh build       %8.3fx  (median ours %.0f ms / %s %.0f ms; peak RSS %ld / %ld MB)%s\n",
                median(ms[0]) / median(ms[other]), median(ms[0]), kind_name[other], median(ms[other]), rss[0],
                rss[other], other == 2 ? "; goal <= 1.5x" : "");
    std::printf("  ratio  fresh build cpu   %8.3fx  (median ours %.0f ms / %s %.0f ms)\n",
                median(cpu[0]) / median(cpu[other]), median(cpu[0]), kind_name[other], median(cpu[other]));
  }

  if (const char* b = std::getenv("SV_SEARCH_BENCH_BUILD_ONLY"); b && std::string(b) == "1") {
    (void)platform::remove_tree(env, base);
    return;
  }
  search::BuildReport rep;
  auto start = Clock::now();
  auto again = search::build_search_index(env, c.root, index_dir, {}, &rep);
  std::printf("  ours   unchanged build   %8.0f ms  (%llu reused, %llu read, postings %s)\n", ms_since(start),
              static_cast<unsigned long long>(rep.reused), static_cast<unsigned long long>(rep.read),
              rep.postings.c_str());
  if (!again) return;
  search::BuildOptions plain_options;
  plain_options.postings = false;
  auto plain = search::build_search_index(env, c.root, plain_dir, plain_options);
  if (!plain) return;
  auto& engine = **again;
  {
    // The installed engine's merger folds the build's segments soon after it
    // (a sharded build's however few, others from MergeOptions::min_segments):
    // the queries below run on the index as the merger leaves it.
    auto n = search::index_segment_count(engine);
    auto folds = search::index_folds_segments(engine);
    const search::MergeOptions m;
    int steps = 0;
    auto t = Clock::now();
    if (n && folds && *n >= (*folds ? m.min_segments_folded : m.min_segments)) {
      for (bool first = true;; first = false) {
        auto step = search::merge_segments_step(engine, m.pages, first);
        if (!step || *step != search::MergeStep::Progressed) break;
        ++steps;
      }
      if (*folds) (void)search::index_segments_folded(engine);
    }
    auto after = search::index_segment_count(engine);
    std::printf("  ours   segments merged   %8.0f ms  (%d -> %d FTS5 segments in %d steps, as the merger does;"
                " the queries in process run on this index)\n",
                ms_since(t), n ? *n : -1, after ? *after : -1, steps);
  }
  const double size_ours = file_mb(index_dir + "/index.db"), size_plain = file_mb(plain_dir + "/index.db");
  std::printf("  ours   index size        %8.1f MB  (plain %.1f MB, %+.0f%%)\n", size_ours, size_plain,
              (size_ours / size_plain - 1) * 100);
  // "ours" answers from the postings store, pruning; "full" scores every match.
  std::map<std::string, Latency> ours;
  for (const auto& qq : kQueries) {
    const Latency pruned = percentiles("ours", qq.label, runs, [&] {
      auto r = search::query_search_index(engine, qq.text, 50);
      return r ? r->size() : 0;
    });
    const Latency full = percentiles("full", qq.label, runs, [&] {
      auto r = search::query_search_index(engine, qq.text, 50, search::QueryPath::FullScoring);
      return r ? r->size() : 0;
    });
    auto a = search::ranked_rows(engine, qq.text, 50, search::QueryPath::Pruned);
    auto b = search::ranked_rows(engine, qq.text, 50, search::QueryPath::FullScoring);
    const bool same = a && b && *a == *b;
    ours[qq.label] = pruned;
    std::printf("  ratio  %-17s p50 %8.3fx    p99 %8.3fx    (ours / full; same top 50: %s)\n", qq.label,
                pruned.p50 / full.p50, pruned.p99 / full.p99, same ? "yes" : "NO");
  }
  // Reindexes of the same files in both indexes, alternating which goes first.
  std::vector<double> re, re_plain;
  for (int i = 0; i < 40; ++i) {
    const std::string& f = c.files[static_cast<size_t>(i * 37) % c.files.size()];
    put_unsynced(env, f, "the system changed note " + std::to_string(i));
    for (int k = 0; k < 2; ++k) {
      const bool with_store = (i + k) % 2 == 0;
      auto s = Clock::now();
      (void)search::reindex_search_file(env, with_store ? engine : **plain, f);
      (with_store ? re : re_plain).push_back(ms_since(s));
    }
  }
  std::sort(re.begin(), re.end());
  std::sort(re_plain.begin(), re_plain.end());
  std::printf("  ours   reindex one file  p50 %8.2f ms  max %8.2f ms\n", re[re.size() / 2], re.back());
  std::printf("  plain  reindex one file  p50 %8.2f ms  max %8.2f ms\n", re_plain[re_plain.size() / 2],
              re_plain.back());
  std::printf("  ratio  reindex one file  p50 %8.3fx\n", re[re.size() / 2] / re_plain[re_plain.size() / 2]);
  // The drawn set in process, then both sets through the host.
  const QuerySet fixed = fixed_queries();
  const QuerySet drawn = drawn_queries(c, 20);
  const int drawn_runs = std::max(1, runs / 20);
  // The reindexes above each left a small segment of their own beside the
  // merged ones, which every term's lookup through FTS5 would read: once the
  // writes have settled (MergeOptions::settle), the installed engine's merger
  // merges them together, as here.
  auto written = search::index_segment_count(engine);
  {
    int steps = 0;
    auto t = Clock::now();
    if (written && *written >= search::MergeOptions{}.tidy_from) {
      for (;;) {
        const search::MergeOptions m;
        auto step = search::tidy_segments_step(engine, m.pages, m.tidy_max_pages);
        if (!step || *step != search::MergeStep::Progressed) break;
        ++steps;
      }
    }
    auto after = search::index_segment_count(engine);
    std::printf("  ours   writes' segments  %8.1f ms  (%d -> %d FTS5 segments in %d steps, as the merger does once"
                " writes settle)\n",
                ms_since(t), written ? *written : -1, after ? *after : -1, steps);
    written = after;
  }
  std::printf("  -- second query set: %zu queries drawn from the notes (seed 20261227), %d runs each, on the index"
              " after the reindexes above (%d FTS5 segments) --\n",
              drawn.size(), drawn_runs, written ? *written : -1);
  std::map<std::string, Latency> ours_drawn;
  for (const auto& label : classes_of(drawn)) {
    ours_drawn[label] = class_percentiles("ours", label, drawn, drawn_runs, [&](const std::string& text) -> size_t {
      auto r = search::query_search_index(engine, text, 50);
      return r ? r->size() : 0;
    });
  }
  const MergeRun merged = merge_in_background(c, base + "/index-merge", drawn, drawn_runs);
  (void)platform::remove_tree(env, base + "/index-merge");
  std::map<std::string, Latency> host_fixed, host_drawn;
  Latency host_floor;
  {
    const std::string data_home = base + "/host-data";
    (void)platform::mkdirs(env, data_home);
    sv_bench::Host host(SV_INVOKE_PATH, c.root, data_home);
    auto t = Clock::now();
    const std::string built = host.ok() ? host.call(R"({"cmd":"search_build_index","args":{"vaultPath":)" +
                                                    json::quote(c.root) + "}}")
                                        : std::string();
    if (built.rfind("{\"ok\"", 0) == 0) {
      std::printf("  host   fresh build       %8.0f ms  (search_build_index through the host)\n", ms_since(t));
      bool ok = true;
      std::printf("  -- through the host (sarvoketra-invoke search_query, limit 50) --\n");
      host_fixed = host_latencies(host, "host", fixed, runs, ok);
      host_drawn = host_latencies(host, "host", drawn, drawn_runs, ok);
      if (!ok) host_fixed.clear(), host_drawn.clear();
      // The pipe's own round trip, with the host's reply framing: no query can
      // answer through the host faster than this, so it is the floor under the
      // cheapest classes' figures above (Xapian answers in its own process).
      const int pings = std::max(2000, runs * 20);
      host_floor = percentiles("host", "test_ping (floor)", pings, [&]() -> size_t {
        return host.call(R"({"cmd":"test_ping"})").rfind("{\"ok\"", 0) == 0 ? 1 : 0;
      });
    } else {
      std::printf("  host   skipped: %.200s\n", built.c_str());
    }
  }
  const char* refs = std::getenv("SV_SEARCH_BENCH_REFERENCES");
  if (!refs || std::string(refs) != "0") {
    stock_fts5(c, base, runs);
    const auto x = xapian(c, base, {{&fixed, runs, ""}, {&drawn, drawn_runs, "drawn: "}});
    std::printf("  -- in process, the bench's queries --\n");
    print_ratios("ours", classes_of(fixed), ours, x, "");
    std::printf("  -- in process, the drawn queries --\n");
    print_ratios("ours", classes_of(drawn), ours_drawn, x, "drawn: ");
    if (merged.ok) {
      std::printf("  -- in process, the drawn queries cold on a fresh build, before the background merge --\n");
      auto before = merged.before;
      print_ratios("before", classes_of(drawn), before, x, "drawn: ");
      std::printf("  -- in process, the drawn queries cold on the same index after the background merge --\n");
      auto after = merged.after;
      print_ratios("after", classes_of(drawn), after, x, "drawn: ");
    }
    std::printf("  -- through the host, the bench's queries --\n");
    print_ratios("host", classes_of(fixed), host_fixed, x, "");
    std::printf("  -- through the host, the drawn queries --\n");
    print_ratios("host", classes_of(drawn), host_drawn, x, "drawn: ");
    if (host_floor.p50 > 0) {
      std::printf("  -- the host's floor (test_ping's round trip) beside each class's Xapian figure --\n");
      for (const auto& [set, prefix] : {std::pair{&fixed, ""}, std::pair{&drawn, "drawn: "}}) {
        for (const auto& label : classes_of(*set)) {
          auto it = x.find(prefix + label);
          if (it == x.end() || it->second.p50 <= 0 || it->second.p99 <= 0) continue;
          std::printf("  floor  %-24s p50 %8.3fx    p99 %8.3fx    (test_ping through the host / xapian)\n",
                      (prefix + label).c_str(), host_floor.p50 / it->second.p50, host_floor.p99 / it->second.p99);
        }
      }
    }
    ripgrep(c);
  }
  again->reset();
  plain->reset();
  (void)platform::remove_tree(env, base);
}

}  // namespace

int main() {
  std::vector<int> sizes = {10000, 50000};
  if (const char* n = std::getenv("SV_SEARCH_BENCH_NOTES")) sizes = {std::max(10, std::atoi(n))};
  for (int n : sizes) run(n);
  return 0;
}
