// Thumbnail production over generated photos: 12 and 24 MP JPEGs (half of them
// with EXIF orientation 6) and PNG, WebP and AVIF copies, at 256 and 1024 px;
// the throughput of the thumbnail gate's two workers; a cache hit; the peak
// memory of one thumbnail (in a child process); and, when vipsthumbnail is on
// the PATH, its time on the same files. Files are made once in $TMPDIR.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>

#include "facet_media/cache.hpp"
#include "facet_media/observe.hpp"
#include "facet_media/thumbnail.hpp"
#include "images.hpp"
#include "platform/fs.hpp"

namespace sv::facet_media {
namespace {

using namespace testing_support;
// Handed to every job as its cancel flag; being const, it stays false and no job is cancelled.
const std::atomic<bool> kNoCancel{false};

// A source file by its name within folder(), with the MIME type that is passed to the decoder.
struct Photo {
  std::string name, mime;
};

// The lambda runs on the first call only, and later calls return the same path. The --peak child
// calls this too, and finds the files its parent has already made.
const std::string& folder() {
  static const std::string dir = [] {
    std::string d = std::string(std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp") + "/sv-media-bench";
    (void)platform::mkdirs(platform::default_env(), d);
    auto make = [&](const std::string& name, auto write) {
      // Only existence is checked, not content. After a change to the sizes or quality below, the
      // old file must be deleted or it will go on being used.
      if (access((d + "/" + name).c_str(), F_OK) != 0) write(d + "/" + name);
    };
    make("12mp.jpg", [](const std::string& p) { write_jpeg(p, 4000, 3000, 3, 0, false, 92); });
    make("12mp-o6.jpg", [](const std::string& p) { write_jpeg(p, 4000, 3000, 3, 6, false, 92); });
    make("24mp.jpg", [](const std::string& p) { write_jpeg(p, 6000, 4000, 3, 0, false, 92); });
    make("24mp-o6.jpg", [](const std::string& p) { write_jpeg(p, 6000, 4000, 3, 6, false, 92); });
    make("12mp.png", [](const std::string& p) { write_png(p, 4000, 3000, 3); });
    make("12mp.webp", [](const std::string& p) { write_webp(p, 4000, 3000); });
    make("12mp.avif", [](const std::string& p) { write_avif(p, 4000, 3000); });
    return d;
  }();
  return dir;
}

// The names must match those made in folder(). The four JPEGs must stay first, because
// BM_TwoWorkerThroughput picks its files with i % 4.
const Photo kPhotos[] = {{"12mp.jpg", "image/jpeg"}, {"12mp-o6.jpg", "image/jpeg"}, {"24mp.jpg", "image/jpeg"},
                         {"24mp-o6.jpg", "image/jpeg"}, {"12mp.png", "image/png"},  {"12mp.webp", "image/webp"},
                         {"12mp.avif", "image/avif"}};

// The old output is unlinked first, so each call starts without a file at out. Calls that run at
// the same time need different out paths.
bool thumbnail_once(const Photo& p, uint32_t target, const std::string& out) {
  (void)unlink(out.c_str());
  auto r = decode_and_resize_thumbnail(platform::default_env(), SourcePath{folder(), p.name}, out, p.mime, target,
                                       kNoCancel);
  return r.ok();
}

// Peak resident memory of one thumbnail, measured in a fresh process (this binary
// run with --peak) so that nothing else done here counts.
std::string g_self;

// Resident memory is reported as a high-water mark that does not fall again, so a reading in this
// process would include earlier photos. The child prints one number. A result of -1 means that the
// child could not be started, printed no number, or failed to make its thumbnail.
double child_peak_mb(const Photo& p, uint32_t target) {
  std::string cmd = g_self + " --peak " + p.name + " " + p.mime + " " + std::to_string(target);
  FILE* f = popen(cmd.c_str(), "r");
  if (f == nullptr) return -1;
  double mb = -1;
  if (std::fscanf(f, "%lf", &mb) != 1) mb = -1;
  pclose(f);
  return mb;
}

// The child's side of child_peak_mb: one thumbnail, then one number on standard output, which must
// carry nothing before it because the parent reads it with fscanf. The process id in the output
// name keeps children apart.
int peak_main(const char* name, const char* mime, const char* target) {
  Photo p{name, mime};
  bool ok = thumbnail_once(p, static_cast<uint32_t>(std::atoi(target)),
                           folder() + "/peak-" + std::to_string(getpid()) + ".jpg");
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  // Linux gives ru_maxrss in KiB, so 204800 is printed as 200.0.
  std::printf("%.1f\n", ok ? ru.ru_maxrss / 1024.0 : -1.0);
  return ok ? 0 : 1;
}

// Mean seconds over three runs, each including the start of a shell and of the tool. It returns -1
// when the tool is absent, for AVIF, or as soon as one run fails.
double vips_seconds(const Photo& p, uint32_t target) {
  // The PATH is searched once per process and the answer kept for later calls.
  static const bool have = std::system("command -v vipsthumbnail >/dev/null 2>&1") == 0;
  if (!have || p.mime == "image/avif") return -1;
  // The %s is for vipsthumbnail, which puts the input's base name there; it is not a printf format
  // here.
  std::string cmd = "vipsthumbnail " + folder() + "/" + p.name + " --size " + std::to_string(target) + " -o " +
                    folder() + "/vips-%s.jpg[Q=88] >/dev/null 2>&1";
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < 3; ++i) {
    if (std::system(cmd.c_str()) != 0) return -1;
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() / 3;
}

// Only the loop is timed. The child process and vipsthumbnail run after it, so they add nothing to
// the thumbnail's own time.
void BM_Thumbnail(benchmark::State& st, Photo p, uint32_t target) {
  std::string out = folder() + "/bench-" + std::to_string(target) + "-" + p.name + ".jpg";
  for (auto _ : st) {
    if (!thumbnail_once(p, target, out)) st.SkipWithError("thumbnail failed");
  }
  st.counters["peak_rss_mb"] = child_peak_mb(p, target);
  double v = vips_seconds(p, target);
  // The -1 of vips_seconds leaves the counter out, so a missing tool does not show up as a figure.
  if (v > 0) st.counters["vipsthumbnail_ms"] = v * 1000;
}

// Two workers, as the thumbnail gate allows, over the JPEG set.
void BM_TwoWorkerThroughput(benchmark::State& st) {
  for (auto _ : st) {
    // Both workers draw from this counter. fetch_add gives each index to one worker, and a worker
    // stops when it draws 8 or more. Indexes 0 to 7 taken modulo 4 cover each JPEG twice.
    std::atomic<int> next{0};
    auto work = [&](int w) {
      for (int i; (i = next.fetch_add(1)) < 8;) {
        // Each worker has its own output file, since thumbnail_once unlinks its target and the two
        // would otherwise remove each other's work.
        thumbnail_once(kPhotos[i % 4], 256, folder() + "/tp-" + std::to_string(w) + ".jpg");
      }
    };
    std::thread a(work, 0), b(work, 1);
    // Both threads hold references to next and work, so they must be joined before the iteration
    // ends and these go out of scope.
    a.join();
    b.join();
  }
  // Eight thumbnails per iteration. UseRealTime at registration bases the rate on wall time; this
  // thread mostly waits in join, so its CPU time would say little.
  st.SetItemsProcessed(st.iterations() * 8);
}

// A cache hit: the entry's and the source's headers are read, nothing decoded.
void BM_CacheHit(benchmark::State& st) {
  FacetMediaState state;
  std::string root = folder() + "/vault";
  (void)platform::mkdirs(platform::default_env(), root);
  std::string src = root + "/24mp.jpg";
  // A hard link puts the photo in the Vault without copying it. Both paths lie under folder(), and
  // a link left by an earlier run is used again.
  if (access(src.c_str(), F_OK) != 0) (void)link((folder() + "/24mp.jpg").c_str(), src.c_str());
  SourcePath source{root, "24mp.jpg"};
  auto obs = observe_source_file(platform::default_env(), source).value();
  // The digest is a fixed string, not computed from the photo. The observation is taken once above
  // and reused in every call, so the source must not change while this runs.
  ThumbnailJobInput in{source, root, "image/jpeg", "sha256:" + std::string(64, 'b'), 256, obs,
                       folder() + "/data", folder() + "/cache"};
  // Run once outside the timing so that the cache holds the entry before the loop starts. An error
  // here ends the benchmark before anything is timed.
  auto first = run_thumbnail_job(platform::default_env(), state, in, entry_budget_for(256), kNoCancel);
  if (!first) {
    st.SkipWithError(first.error().c_str());
    return;
  }
  for (auto _ : st) {
    auto hit = run_thumbnail_job(platform::default_env(), state, in, entry_budget_for(256), kNoCancel);
    // Without this check, a run that had to produce the thumbnail again would pass for a slow
    // cache hit.
    if (!hit || !hit->disk_hit) st.SkipWithError("not a cache hit");
  }
}

// Seven photos at two sizes give 14 benchmarks, and the two below bring the total to 16. Each
// registration receives its own copy of the photo.
int register_all() {
  for (const auto& p : kPhotos) {
    for (uint32_t t : {256u, 1024u}) {
      benchmark::RegisterBenchmark(("thumbnail/" + p.name + "/" + std::to_string(t)).c_str(), BM_Thumbnail, p, t)
          ->Unit(benchmark::kMillisecond)
          ->MinTime(0.5);
    }
  }
  benchmark::RegisterBenchmark("thumbnail/two_workers_jpeg_256", BM_TwoWorkerThroughput)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
  benchmark::RegisterBenchmark("thumbnail/cache_hit_256", BM_CacheHit)->Unit(benchmark::kMicrosecond);
  return 0;
}
}  // namespace
}  // namespace sv::facet_media

int main(int argc, char** argv) {
  sv::facet_media::g_self = argv[0];
  // Handled before registration and Initialize, so the child does none of the benchmark work and
  // its peak memory reflects one thumbnail. g_self is set first because child_peak_mb builds its
  // command from it.
  if (argc == 5 && std::string(argv[1]) == "--peak") return sv::facet_media::peak_main(argv[2], argv[3], argv[4]);
  sv::facet_media::register_all();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
