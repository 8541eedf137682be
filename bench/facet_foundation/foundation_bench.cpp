// Figures of the Vault foundation, printed in one run:
//  - SHA-256 throughput of the facet hash on one large file beside
//    `openssl dgst -sha256` of the same file, and their ratio (goal: within 1.1x);
//  - the private-root walk over a Vault of 100k entries.
// SV_BENCH_SHA_MIB sets the file size (default 1024), SV_BENCH_VAULT_ENTRIES the
// Vault size (default 100000), SV_BENCH_DIR the scratch folder (default $TMPDIR).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "facet_foundation/hashing.hpp"
#include "facet_foundation/sanctum_registry.hpp"
#include "platform/fs.hpp"
#include "platform/random.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// Read from the steady clock, so a change of the system time during a long run cannot bend a
// figure.
double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// An unset or empty variable gives the fallback. Other text goes through strtoull in base 10, so
// "64" gives 64, while text with no leading number gives 0, not the fallback.
size_t env_size(const char* name, size_t fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? static_cast<size_t>(std::strtoull(v, nullptr, 10)) : fallback;
}

// Writes the same 1 MiB random buffer mib times, so only one buffer is held in memory whatever the
// file size. False means the file could not be created or a write failed.
bool make_big_file(sv::platform::Env& env, const std::string& path, size_t mib) {
  auto fd = sv::platform::create_exclusive(env, path);
  if (!fd) return false;
  std::string chunk = std::string(1 << 20, '\0');
  sv::platform::fill_random(chunk.data(), chunk.size());
  for (size_t i = 0; i < mib; ++i) {
    // One byte changes on each pass, so the file is not one block repeated, without the cost of
    // new random data: pass 300 sets byte 300 to 44, the low eight bits of 300.
    chunk[i % chunk.size()] = static_cast<char>(i);
    if (!env.write_all(fd->get(), chunk.data(), chunk.size())) return false;
  }
  return true;
}

void bench_hash(sv::platform::Env& env, const std::string& dir) {
  const size_t mib = env_size("SV_BENCH_SHA_MIB", 1024);
  const std::string file = dir + "/big.bin";
  if (!make_big_file(env, file, mib)) {
    std::printf("sha256: cannot create %s\n", file.c_str());
    return;
  }
  (void)sv::sha256_file(env, file);  // warm the page cache
  auto t0 = Clock::now();
  auto ours = sv::sha256_file(env, file);
  double ours_s = seconds_since(t0);
  // With -r openssl prints the digest first on its line, which the prefix test below depends on.
  std::string cmd = "openssl dgst -sha256 -r '" + file + "' 2>/dev/null";
  // This time also covers starting the shell and openssl and collecting the output.
  t0 = Clock::now();
  std::string theirs;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[256];
    while (std::fgets(buf, sizeof buf, p) != nullptr) theirs += buf;
    pclose(p);
  }
  double openssl_s = seconds_since(t0);
  // rfind from position 0 is a prefix test. A failed hash of ours or empty output from openssl
  // also counts as a difference.
  const bool same = ours && theirs.rfind(ours->sha256, 0) == 0;
  std::printf("sha256 of %zu MiB: facet_sha256_file %.3f s (%.0f MiB/s), openssl dgst %.3f s, ratio %.2fx%s\n", mib,
              ours_s, static_cast<double>(mib) / ours_s, openssl_s, ours_s / openssl_s, same ? "" : " (digests differ!)");
  (void)env.unlink(sv::platform::kCwd, file);
}

void bench_walk(sv::platform::Env& env, const std::string& dir) {
  const size_t entries = env_size("SV_BENCH_VAULT_ENTRIES", 100000);
  const std::string vault = dir + "/vault";
  const size_t per_folder = 100;
  size_t made = 0;
  sv::SanctumRegistry reg;
  // The folder counts as an entry along with its files, so a full round adds 1 + 99 = 100 and the
  // default 100,000 takes 1,000 folders. The area folders above them are not counted.
  for (size_t f = 0; made < entries; ++f) {
    std::string folder = vault + "/area" + std::to_string(f % 10) + "/f" + std::to_string(f);
    (void)sv::platform::mkdirs(env, folder);
    ++made;
    // The second condition cuts the last folder short: with 250 entries the folders get 99, 99 and
    // 49 files.
    for (size_t i = 0; i < per_folder - 1 && made < entries; ++i, ++made) {
      auto fd = sv::platform::create_exclusive(env, folder + "/n" + std::to_string(i) + ".md");
    }
    // With 1,000 folders this marks 20 of them. A multiple of 50 is also a multiple of 10, so they
    // all lie under area0.
    if (f % 50 == 0) {
      auto m = sv::write_sanctum_marker(env, folder);
      if (m) reg.sanctum_ids.push_back(m->id);
    }
  }
  (void)sv::save_sanctum_registry(env, vault, reg);
  auto t0 = Clock::now();
  auto roots = sv::resolve_sanctum_roots(env, vault);
  double s = seconds_since(t0);
  std::printf("private-root resolution over %zu entries: %.3f s (%s)\n", made, s,
              roots ? (std::to_string(roots->size()) + " roots").c_str() : roots.error().c_str());
  (void)sv::platform::remove_tree(env, vault);
}

}  // namespace

int main() {
  auto& env = sv::platform::default_env();
  const char* base = std::getenv("SV_BENCH_DIR");
  auto dir = sv::platform::make_temp_dir("sv-foundation-bench-", base != nullptr ? base : "");
  if (!dir) {
    std::printf("cannot make a scratch folder\n");
    return 1;
  }
  // The hash run goes first and unlinks its big file before the walk starts. Failures inside
  // either run are only printed and leave the exit code at 0.
  bench_hash(env, *dir);
  bench_walk(env, *dir);
  (void)sv::platform::remove_tree(env, *dir);
  return 0;
}
