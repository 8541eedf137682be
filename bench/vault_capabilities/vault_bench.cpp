// Figures for the reading Vault capabilities beside the shell tools that do the
// nearest equivalent work: a 20000-entry listing beside `find`, the 100000-entry
// Markdown name scan (first and repeated call) beside `find`, and a 16 MiB window
// read (read, UTF-8 check, SHA-256 of the whole file) beside `sha256sum`.
//
//   bench_vault_capabilities            full size
//   SV_BENCH_SCALE=0.05 bench_vault_capabilities   reduced tree and file sizes
//   SV_BENCH_DROP_CACHES=1 bench_vault_capabilities  (root) drop the page, dentry
//       and inode caches before each first call, so "first call" is a cold scan
//
// A missing reference tool is reported and its ratio skipped.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

#include "platform/env.hpp"
#include "platform/fs.hpp"
#include "vault_capabilities/capabilities.hpp"
#include "vault_capabilities/markdown_names.hpp"
#include "vault_capabilities/vault_paths.hpp"

using namespace sv;

namespace {

double scale() {
  const char* s = std::getenv("SV_BENCH_SCALE");
  double v = s ? std::atof(s) : 1.0;
  return v > 0 && v <= 1 ? v : 1.0;
}

double seconds(const std::function<void()>& fn) {
  auto t0 = std::chrono::steady_clock::now();
  fn();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// The best of `n` runs.
double best_of(int n, const std::function<void()>& fn) {
  double best = 1e100;
  for (int i = 0; i < n; ++i) best = std::min(best, seconds(fn));
  return best;
}

bool have_tool(const char* name) {
  std::string cmd = std::string("command -v ") + name + " >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

double shell_seconds(const std::string& cmd) {
  return seconds([&] {
    if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "note: `%s` failed\n", cmd.c_str());
  });
}

// Drops the kernel's caches when SV_BENCH_DROP_CACHES=1 and the process may;
// answers whether it did.
bool drop_caches(platform::Env& env) {
  const char* on = std::getenv("SV_BENCH_DROP_CACHES");
  if (!on || std::string(on) != "1") return false;
  (void)std::system("sync");
  platform::OpenFlags f;
  f.mode = platform::OpenMode::WriteOnly;
  f.nofollow = false;
  auto fd = env.open(platform::kCwd, "/proc/sys/vm/drop_caches", f);
  if (!fd) return false;
  return env.write_all(fd->get(), "3\n", 2).ok();
}

void touch(platform::Env& env, const std::string& path) {
  platform::OpenFlags f;
  f.mode = platform::OpenMode::WriteOnly;
  f.create = true;
  (void)env.open(platform::kCwd, path, f);
}

// `folders` folders of `per_folder` Markdown files each below `root`.
void make_tree(platform::Env& env, const std::string& root, int folders, int per_folder) {
  for (int d = 0; d < folders; ++d) {
    std::string dir = root + "/folder" + std::to_string(d);
    (void)platform::mkdirs(env, dir);
    for (int f = 0; f < per_folder; ++f) touch(env, dir + "/note " + std::to_string(d) + "-" + std::to_string(f) + ".md");
  }
}

void report(const char* what, double ours, const char* tool, bool have, double theirs) {
  if (have) {
    std::printf("%-44s %9.2f ms   %-10s %9.2f ms   ratio %.2f\n", what, ours * 1e3, tool, theirs * 1e3, ours / theirs);
  } else {
    std::printf("%-44s %9.2f ms   (%s not installed: no ratio)\n", what, ours * 1e3, tool);
  }
}

}  // namespace

int main() {
  auto& env = platform::default_env();
  const double k = scale();
  auto base = platform::make_temp_dir("sv-vault-bench-");
  if (!base) {
    std::fprintf(stderr, "cannot create a temporary folder: %s\n", base.error().describe().c_str());
    return 1;
  }
  const bool find_ok = have_tool("find");
  const bool sha_ok = have_tool("sha256sum");
  std::printf("scale %.3f (SV_BENCH_SCALE)\n", k);

  // 1. Listing: 20 folders of 999 files, depth 2 (20000 entries scanned), first page.
  {
    const std::string vault = *base + "/list";
    const int per = std::max(1, static_cast<int>(999 * k));
    make_tree(env, vault, 20, per);
    vault_capabilities::ResidentRootsContext ctx{vault, {}};
    VaultListRequest req;
    req.depth = 2;
    req.limit = 200;
    auto first = vault_capabilities::vault_list(env, req, vault, ctx);
    if (!first) {
      std::fprintf(stderr, "listing failed: %s\n", first.error().message.c_str());
      return 1;
    }
    double ours = best_of(5, [&] { (void)vault_capabilities::vault_list(env, req, vault, ctx); });
    double theirs = find_ok ? shell_seconds("find '" + vault + "' -mindepth 1 -maxdepth 2 -printf '%s %T@ %p\\n' >/dev/null") : 0;
    if (find_ok) theirs = std::min(theirs, shell_seconds("find '" + vault + "' -mindepth 1 -maxdepth 2 -printf '%s %T@ %p\\n' >/dev/null"));
    char what[96];
    std::snprintf(what, sizeof what, "vault_list depth 2 (%d entries)", 20 + 20 * per);
    report(what, ours, "find", find_ok, theirs);
  }

  // 2. Markdown name scan over 100 folders of 999 files (100000 entries).
  {
    const std::string vault = *base + "/names";
    const int per = std::max(1, static_cast<int>(999 * k));
    make_tree(env, vault, 100, per);
    VaultMarkdownNameRequest req{"Weekly plan.md", std::nullopt, "create_unique"};
    const std::string find_cmd = "find '" + vault + "' -name '.*' -prune -o -iname '*.md' -print >/dev/null";
    const bool dropped = drop_caches(env);
    double cold = seconds([&] { (void)vault_capabilities::resolve_markdown_name(env, req, vault); });
    double warm = best_of(3, [&] { (void)vault_capabilities::resolve_markdown_name(env, req, vault); });
    double find_cold = 0, find_warm = 0;
    if (find_ok) {
      drop_caches(env);
      find_cold = shell_seconds(find_cmd);
      find_warm = std::min(shell_seconds(find_cmd), shell_seconds(find_cmd));
    }
    char what[96];
    std::snprintf(what, sizeof what, "Markdown name scan, %s (%d)", dropped ? "cold" : "first call", 100 + 100 * per);
    report(what, cold, "find", find_ok, find_cold);
    std::snprintf(what, sizeof what, "Markdown name scan, warm (%d)", 100 + 100 * per);
    report(what, warm, "find", find_ok, find_warm);
    if (!dropped) std::printf("  (first call ran on a warm cache; SV_BENCH_DROP_CACHES=1 as root makes it cold)\n");
  }

  // 3. A 1 MiB window of a 16 MiB Markdown file: the whole file is read, checked and hashed.
  {
    const std::string vault = *base + "/read";
    (void)platform::mkdirs(env, vault);
    const size_t size = std::max<size_t>(4096, static_cast<size_t>(16777216 * k));
    std::string text;
    text.reserve(size);
    while (text.size() + 64 <= size) text += "A line of Markdown text that is sixty-three bytes long, about.\n";
    text.resize(size, 'x');
    if (auto w = platform::write_file_atomic(env, vault + "/big.md", text, true); !w) {
      std::fprintf(stderr, "cannot write the file: %s\n", w.error().describe().c_str());
      return 1;
    }
    vault_capabilities::ResidentRootsContext ctx{vault, {}};
    VaultReadRequest req;
    req.path = "big.md";
    req.max_bytes = records::Usize{1048576};
    req.max_lines = records::Usize{2000};
    auto r = vault_capabilities::vault_read(env, req, vault, ctx);
    if (!r) {
      std::fprintf(stderr, "read failed: %s\n", r.error().message.c_str());
      return 1;
    }
    double ours = best_of(5, [&] { (void)vault_capabilities::vault_read(env, req, vault, ctx); });
    double theirs = sha_ok ? shell_seconds("sha256sum '" + vault + "/big.md' >/dev/null") : 0;
    if (sha_ok) theirs = std::min(theirs, shell_seconds("sha256sum '" + vault + "/big.md' >/dev/null"));
    char what[96];
    std::snprintf(what, sizeof what, "vault_read window of a %zu-byte file", size);
    report(what, ours, "sha256sum", sha_ok, theirs);
  }

  (void)platform::remove_tree(env, *base);
  return 0;
}
