// Isotope change index: seed and scan of 100,000 unchanged files (stat only on
// the scan) and of 1,000 changed files, on a generated folder of small notes.
// Usage: bench_isotope_index [file count, default 100000] [changed, default 1000]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "isotope_index/isotope_index_state.hpp"
#include "platform/fs.hpp"

using namespace sv;

namespace {

// The steady clock keeps changes of the system time out of the figures.
double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Create and truncate together let the same call make a note and later replace it whole, with
// nothing left of longer old content. False covers both a failed open and a failed write.
bool write_plain(platform::Env& env, const std::string& path, const std::string& bytes) {
  platform::OpenFlags f;
  f.mode = platform::OpenMode::WriteOnly;
  f.create = true;
  f.truncate = true;
  auto fd = env.open(platform::kCwd, path, f);
  return fd && env.write_all(fd->get(), bytes.data(), bytes.size()).ok();
}

// fn does the work and returns the text for the end of the line; building that text falls within
// the measured time. n does not steer the work: it is printed and divided by the seconds for the
// rate.
template <class F>
void timed(const char* what, size_t n, F&& fn) {
  auto t0 = std::chrono::steady_clock::now();
  std::string summary = fn();
  double s = seconds_since(t0);
  std::printf("%-40s %8zu files %9.3f s %10.1f files/s  %s\n", what, n, s, n / s, summary.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  size_t n = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 100000;
  size_t changed = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 1000;
  // touched is copied from the first changed paths, so the count must not pass n: 500 files with
  // the default 1000 gives 500.
  if (changed > n) changed = n;
  auto& env = platform::default_env();
  auto tmp = platform::make_temp_dir("bench-isotope-");
  if (!tmp) return 1;
  std::string vault = *tmp + "/Vault";
  std::vector<std::string> paths;
  paths.reserve(n);
  // One folder per started thousand: 2,500 files need d0 to d2. This must agree with the i / 1000
  // in the loop below, which expects its folder to exist.
  for (size_t d = 0; d * 1000 < n; ++d) {
    if (!platform::mkdirs(env, vault + "/d" + std::to_string(d)).ok()) return 1;
  }
  auto t0 = std::chrono::steady_clock::now();
  for (size_t i = 0; i < n; ++i) {
    paths.push_back(vault + "/d" + std::to_string(i / 1000) + "/note-" + std::to_string(i) + ".md");
    if (!write_plain(env, paths.back(), "# Note " + std::to_string(i) + "\n" + std::string(200, 'x') + "\n")) return 1;
  }
  std::printf("generated %zu files in %.3f s\n", n, seconds_since(t0));

  IsotopeIndexState state;
  // The index lies beside the Vault in the scratch folder, not inside it.
  auto store = isotope_index::open_isotope_index(env, vault, *tmp + "/index");
  if (!store) {
    std::fprintf(stderr, "%s\n", store.error().c_str());
    return 1;
  }
  state.store = std::move(store).value();

  // seed and scan share the one open store in state, so each timed step builds on what the earlier
  // ones recorded. An error becomes the summary text and the run goes on.
  auto seed = [&](const std::vector<std::string>& ps) {
    auto r = isotope_index::isotope_seed(env, state, ps);
    return r ? "seeded " + std::to_string(r->seeded) : r.error();
  };
  auto scan = [&](const std::vector<std::string>& ps) {
    auto r = isotope_index::isotope_scan(env, state, ps);
    return r ? "changed " + std::to_string(r->changed.size()) + ", stat-skipped " + std::to_string(r->stat_skipped)
             : r.error();
  };

  // Must come first: the scan after it can skip files by stat only if they are already recorded.
  timed("seed (hash and record every file)", n, [&] { return seed(paths); });
  timed("scan, all unchanged (stat only)", n, [&] { return scan(paths); });

  std::vector<std::string> touched(paths.begin(), paths.begin() + static_cast<long>(changed));
  // Each rewrite changes the size as well as the content. Note 7 goes from 210 bytes to 313 here
  // and to 411 in the second rewrite.
  for (size_t i = 0; i < changed; ++i) {
    if (!write_plain(env, touched[i], "# Changed " + std::to_string(i) + "\n" + std::string(300, 'y') + "\n")) return 1;
  }
  timed("scan, changed files only (hash, record)", changed, [&] { return scan(touched); });
  // Changed once more because the scan above has already been given the first rewrite; otherwise
  // the full scan would have no fresh changes to find.
  for (size_t i = 0; i < changed; ++i) {
    if (!write_plain(env, touched[i], "# Again " + std::to_string(i) + "\n" + std::string(400, 'z') + "\n")) return 1;
  }
  timed("scan, all with changed among them", n, [&] { return scan(paths); });
  timed("seed, changed files only", changed, [&] { return seed(touched); });

  // The store is released before the folder that holds its index is removed.
  state.store.reset();
  (void)platform::remove_tree(env, *tmp);
  return 0;
}
