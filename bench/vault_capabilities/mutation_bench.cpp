// Figures for the file mutations: creates per second of 4 KiB Markdown notes
// through vault_write (the operation behind vault_write_for_ai: checks, lock,
// resolution, Vault-wide Markdown name scan, staging, publication) beside a
// minimal loop doing the same system calls on the same disk (create a temporary
// file, write, fsync, rename, fsync the folder), in a small Vault and in one
// of 20000 entries (where the Vault-wide name scan is most of the extra time),
// in one folder of 10000 notes (where listing the parent is), and as
// vault_write_for_ai calls through the headless command host in a Vault of
// 50000 notes (request line, dispatch, blocking worker and reply included);
// and p50/p99 of replacing a 1 MiB note.
//
//   bench_vault_mutations                         500 + 200 creates, 60 replacements
//   SV_BENCH_SCALE=0.2 bench_vault_mutations      fewer of each
//   SV_BENCH_DIR=/path bench_vault_mutations      on another disk (default: $TMPDIR or /tmp)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "host_process.hpp"
#include "platform/env.hpp"
#include "platform/fs.hpp"
#include "vault_capabilities/mutations.hpp"
#include "vault_capabilities/revisions.hpp"

using namespace sv;

namespace {

using Clock = std::chrono::steady_clock;

double scale() {
  const char* s = std::getenv("SV_BENCH_SCALE");
  double v = s ? std::atof(s) : 1.0;
  return v > 0 && v <= 1 ? v : 1.0;
}

double since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// The reference: the bare system calls of one durable creation, through the Env.
bool reference_create(platform::Env& env, int dir_fd, const std::string& name, const std::string& bytes) {
  platform::OpenFlags f;
  f.mode = platform::OpenMode::WriteOnly;
  f.create = true;
  f.exclusive = true;
  std::string tmp = "." + name + ".tmp";
  auto fd = env.open(dir_fd, tmp, f);
  if (!fd) return false;
  if (!env.write_all(fd->get(), bytes.data(), bytes.size())) return false;
  if (!env.fsync(fd->get())) return false;
  fd->reset();
  if (!env.rename(dir_fd, tmp, dir_fd, name, platform::RenameMode::NoReplace)) return false;
  return env.fsync(dir_fd).ok();
}

// Empty files under `vault`: `folders` folders of `per_folder` entries, every
// other one a Markdown name (every one with `notes`).
bool populate(platform::Env& env, const std::string& vault, int folders, int per_folder, bool notes = false) {
  platform::OpenFlags f;
  f.mode = platform::OpenMode::WriteOnly;
  f.create = true;
  f.exclusive = true;
  for (int d = 0; d < folders; ++d) {
    const std::string folder = vault + "/D" + std::to_string(d);
    if (!platform::mkdirs(env, folder)) return false;
    for (int i = 0; i < per_folder; ++i) {
      std::string name = folder + "/entry " + std::to_string(i) + (i % 2 || notes ? ".md" : ".txt");
      if (!env.open(platform::kCwd, name, f)) return false;
    }
  }
  return true;
}

struct Comparison {
  double ours = 0;
  double theirs = 0;
};

// `count` creates through vault_write into folders F0..F9 of `vault` (or all
// into `folder` when one is named), interleaved one for one with the bare loop
// in `plain_fd`, so both see the same state of the disk.
bool compare_creates(platform::Env& env, const std::string& vault, int plain_fd, int count, const std::string& tag,
                     Comparison& out, const std::string& folder = "") {
  const std::string note(4096, 'n');
  vault_capabilities::ResidentRootsContext ctx{vault, {}};
  for (int f = 0; f < 10; ++f) (void)platform::mkdirs(env, vault + "/F" + std::to_string(f));
  for (int i = 0; i < count; ++i) {
    const std::string name = tag + " note " + std::to_string(i) + ".md";
    const std::string parent = folder.empty() ? "F" + std::to_string(i % 10) : folder;
    VaultWriteRequest req{parent + "/" + name, note, "create_new", std::nullopt, {"master"}};
    auto t0 = Clock::now();
    auto r = vault_capabilities::vault_write(env, req, vault, ctx);
    out.ours += since(t0);
    if (!r) {
      std::fprintf(stderr, "create failed: %s\n", r.error().message.c_str());
      return false;
    }
    t0 = Clock::now();
    bool done = reference_create(env, plain_fd, name, note);
    out.theirs += since(t0);
    if (!done) {
      std::fprintf(stderr, "reference create failed\n");
      return false;
    }
  }
  return true;
}

void print_comparison(const char* what, int count, const Comparison& c) {
  std::printf("%s: vault_write %.0f/s, bare system calls %.0f/s, ratio %.2fx (goal <= 1.3x), extra %.0f us per create\n",
              what, count / c.ours, count / c.theirs, c.ours / c.theirs, (c.ours - c.theirs) / count * 1e6);
}

std::string quoted(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// `count` creates as vault_write_for_ai calls through the host, each answered
// before the next, interleaved with the bare loop as above.
bool compare_host_creates(sv_bench::Host& host, platform::Env& env, const std::string& vault, int plain_fd,
                          int count, Comparison& out) {
  const std::string note(4096, 'n');
  for (int f = 0; f < 10; ++f) (void)platform::mkdirs(env, vault + "/F" + std::to_string(f));
  for (int i = 0; i < count; ++i) {
    const std::string name = "host note " + std::to_string(i) + ".md";
    const std::string path = "F" + std::to_string(i % 10) + "/" + name;
    const std::string line = R"({"cmd":"vault_write_for_ai","args":{"request":{"path":)" + quoted(path) +
                             R"(,"content":)" + quoted(note) +
                             R"(,"operation":"create_new","expected_revision":null,"vault_context":{"namespace":"master"}},"vaultPath":)" +
                             quoted(vault) + "}}";
    auto t0 = Clock::now();
    std::string reply = host.call(line);
    out.ours += since(t0);
    if (reply.rfind("{\"ok\"", 0) != 0) {
      std::fprintf(stderr, "host create failed: %.300s\n", reply.c_str());
      return false;
    }
    t0 = Clock::now();
    bool done = reference_create(env, plain_fd, name, note);
    out.theirs += since(t0);
    if (!done) {
      std::fprintf(stderr, "reference create failed\n");
      return false;
    }
  }
  return true;
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

}  // namespace

int main() {
  auto& env = platform::default_env();
  const double k = scale();
  const char* where = std::getenv("SV_BENCH_DIR");
  auto base = platform::make_temp_dir("sv-mutation-bench-", where ? where : "");
  if (!base) {
    std::fprintf(stderr, "cannot create a temporary folder: %s\n", base.error().describe().c_str());
    return 1;
  }
  const int creates = std::max(20, static_cast<int>(500 * k));
  const int replaces = std::max(10, static_cast<int>(60 * k));
  const int large_creates = std::max(20, static_cast<int>(200 * k));
  std::printf("folder %s, scale %.3f\n", base->c_str(), k);

  const std::string vault = *base + "/vault";
  vault_capabilities::ResidentRootsContext ctx{vault, {}};
  const std::string plain = *base + "/plain";
  (void)platform::mkdirs(env, plain);
  platform::OpenFlags df;
  df.directory = true;
  auto dir = env.open(platform::kCwd, plain, df);
  if (!dir) return 1;

  // 1. Creates of 4 KiB Markdown notes spread over 10 folders of a small Vault.
  Comparison small;
  if (!compare_creates(env, vault, dir->get(), creates, "small", small)) return 1;
  print_comparison("create 4 KiB notes", creates, small);

  // 2. The same in a Vault that already holds 20000 entries (200 folders of 100).
  const std::string large_vault = *base + "/large";
  if (!populate(env, large_vault, 200, 100)) {
    std::fprintf(stderr, "cannot populate the large Vault\n");
    return 1;
  }
  Comparison large;
  if (!compare_creates(env, large_vault, dir->get(), large_creates, "large", large)) return 1;
  print_comparison("create 4 KiB notes in a Vault of 20000 entries", large_creates, large);

  // 3. Creates into one folder that already holds 10000 notes.
  const std::string full_vault = *base + "/full";
  if (!populate(env, full_vault, 1, 10000)) {
    std::fprintf(stderr, "cannot populate the full folder\n");
    return 1;
  }
  Comparison full;
  if (!compare_creates(env, full_vault, dir->get(), large_creates, "full", full, "D0")) return 1;
  print_comparison("create 4 KiB notes in a folder of 10000 notes", large_creates, full);

  // 4. Through the host, in a Vault of 50000 notes (250 folders of 200).
  {
    const std::string host_vault = *base + "/host";
    const std::string data = *base + "/host-data";
    if (!populate(env, host_vault, 250, 200, true) || !platform::mkdirs(env, data) ||
        !platform::mkdirs(env, host_vault + "/.sarvoketra")) {
      std::fprintf(stderr, "cannot populate the host's Vault\n");
      return 1;
    }
    sv_bench::Host host(SV_INVOKE_PATH, host_vault, data);
    const std::string vp = R"({"vaultPath":)" + quoted(host_vault) + "}";
    if (!host.ok() || host.call(R"({"cmd":"sanctum_registry_load","args":)" + vp + "}").rfind("{\"ok\"", 0) != 0 ||
        host.call(R"({"cmd":"cfp_begin_sanctum_rebind","args":)" + vp + "}").rfind("{\"ok\"", 0) != 0 ||
        host.call(R"({"cmd":"cfp_refresh_sanctum_roots","args":{"vaultPath":)" + quoted(host_vault) +
                  R"(,"generation":1}})")
                .rfind("{\"ok\"", 0) != 0) {
      std::fprintf(stderr, "cannot start the host\n");
      return 1;
    }
    // The first create lists every folder of the Vault once (and starts watching
    // them); its time is printed apart from the steady creates that follow.
    const std::string first = R"({"cmd":"vault_write_for_ai","args":{"request":{"path":"first.md","content":"1",)"
                              R"("operation":"create_new","expected_revision":null,"vault_context":{"namespace":"master"}},"vaultPath":)" +
                              quoted(host_vault) + "}}";
    auto t0 = Clock::now();
    if (host.call(first).rfind("{\"ok\"", 0) != 0) return 1;
    std::printf("first create through the host in a Vault of 50000 notes (lists the Vault): %.1f ms\n",
                since(t0) * 1e3);
    Comparison through_host;
    if (!compare_host_creates(host, env, host_vault, dir->get(), large_creates, through_host)) return 1;
    print_comparison("create 4 KiB notes through the host in a Vault of 50000 notes", large_creates, through_host);
  }

  // 5. Replacing a 1 MiB note.
  std::string big(1 << 20, 'r');
  VaultWriteRequest first{"big.md", big, "create_new", std::nullopt, {"master"}};
  auto made = vault_capabilities::vault_write(env, first, vault, ctx);
  if (!made) return 1;
  std::string revision = made->new_revision;
  std::vector<double> times;
  for (int i = 0; i < replaces; ++i) {
    big[static_cast<size_t>(i) % big.size()] = static_cast<char>('a' + i % 26);
    VaultWriteRequest req{"big.md", big, "replace_existing", revision, {"master"}};
    auto t = Clock::now();
    auto r = vault_capabilities::vault_write(env, req, vault, ctx);
    times.push_back(since(t) * 1000);
    if (!r) {
      std::fprintf(stderr, "replace failed: %s\n", r.error().message.c_str());
      return 1;
    }
    revision = r->new_revision;
  }
  std::printf("replace a 1 MiB note (%d runs): p50 %.2f ms, p99 %.2f ms\n", replaces, percentile(times, 0.5),
              percentile(times, 0.99));
  (void)platform::remove_tree(env, *base);
  return 0;
}
