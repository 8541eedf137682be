// Copying a 1,000-file, 200 MiB tree through vault_copy_for_ai in the headless
// host, beside `cp -a` followed by `sync` of the same tree; prints the median of
// three runs of each and their ratio. The host is found beside this program in
// the build tree (../../tools/sarvoketra-invoke) or through SV_TEST_BIN_DIR.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/fs.hpp"
#include "vault_capabilities/namespace.hpp"
#include "vault_capabilities/revisions.hpp"
#include "vault_capabilities/tree_revisions.hpp"
#include "vault_capabilities/vault_paths.hpp"

namespace {

using sv::platform::default_env;

// SV_TEST_BIN_DIR wins when it is set. Otherwise three path components come off this program's own
// path: /b/bench/vault_capabilities/copy_bench gives /b, and so /b/tools/sarvoketra-invoke.
std::string host_binary() {
  if (const char* dir = std::getenv("SV_TEST_BIN_DIR")) return std::string(dir) + "/tools/sarvoketra-invoke";
  char buf[4096];
  // readlink adds no terminating zero, so the string is built from the returned length.
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  std::string self = n > 0 ? std::string(buf, static_cast<size_t>(n)) : ".";
  return sv::platform::parent_path(sv::platform::parent_path(sv::platform::parent_path(self))) +
         "/tools/sarvoketra-invoke";
}

void write_file(const std::string& path, const std::string& bytes) {
  (void)sv::platform::mkdirs(default_env(), sv::platform::parent_path(path));
  // A failed mkdirs above is ignored because the write then fails too and ends the program here.
  if (!sv::platform::write_file_atomic(default_env(), path, bytes, true)) {
    std::fprintf(stderr, "cannot write %s\n", path.c_str());
    std::exit(1);
  }
}

// Adds quotes but escapes nothing, and serves both JSON strings and shell words. The text must
// therefore hold no quote, backslash, dollar sign or backtick.
std::string q(const std::string& s) { return "\"" + s + "\""; }

// Wall time of a shell command, the shell's own start included. A non-zero status ends the
// program, so a failed run never enters a median.
double seconds_of(const std::string& command) {
  auto start = std::chrono::steady_clock::now();
  int rc = std::system(command.c_str());
  double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (rc != 0) {
    std::fprintf(stderr, "failed: %s\n", command.c_str());
    std::exit(1);
  }
  return s;
}

// Results are dereferenced unchecked: the vault and the folder must already exist.
std::string revision_of_tree(const std::string& vault, const std::string& folder) {
  auto root = sv::vault_capabilities::resolve_active_vault_root(default_env(), vault);
  auto dir = sv::vault_capabilities::scan_vault_path(default_env(), *root, {folder});
  sv::vault_capabilities::ResidentRootsContext ctx{vault, {}};
  return *sv::vault_capabilities::observe_tree_revision(default_env(), dir->dir.get(), {folder}, "master", ctx);
}

// Built from the folder's own size and modification time, so it must be taken after the tree has
// been written.
std::string entry_of(const std::string& vault, const std::string& rel) {
  auto st = default_env().stat(sv::platform::kCwd, vault + "/" + rel, false);
  return sv::vault_capabilities::entry_revision(rel, sv::vault_capabilities::EntryKind::Folder, {st->size, st->mtime_ns});
}

// Takes a copy, so the caller's order survives the sort. The list must not be empty; {3, 1, 2}
// sorts to {1, 2, 3} and index 1 gives 2.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main() {
  auto made = sv::platform::make_temp_dir("sv-copy-bench-");
  if (!made) return 1;
  const std::string base = *made;
  const std::string vault = base + "/Vault";
  const size_t files = 1000;
  // Integer division: 209,715,200 / 1000 gives 209,715 bytes a file.
  const size_t file_bytes = 200u * 1024 * 1024 / files;
  std::string payload(file_bytes, '\0');
  // The bytes start 7, 138, 13 and repeat every 256, since 131 is odd. Every file gets this same
  // payload.
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>((i * 131 + 7) & 0xff);
  for (size_t i = 0; i < files; ++i) {
    // Twenty folders of 50 files each; file 21 lands in d1.
    write_file(vault + "/Tree/d" + std::to_string(i % 20) + "/f" + std::to_string(i) + ".bin", payload);
  }
  write_file(vault + "/.sarvoketra/sanctum_registry.json", "{\"version\":1,\"sanctum_roots\":[],\"sanctum_ids\":[]}");
  (void)sv::platform::mkdirs(default_env(), vault + "/Dest");
  (void)sv::platform::mkdirs(default_env(), base + "/plain");
  const std::string input = base + "/input.jsonl";

  std::vector<double> vault_runs;
  std::vector<double> cp_runs;
  // Earlier copies go first: the request's conflict policy is "fail", and cp -a into an existing
  // Tree would nest a second one inside it.
  for (int run = 0; run < 3; ++run) {
    (void)sv::platform::remove_tree(default_env(), vault + "/Dest/Tree");
    (void)sv::platform::remove_tree(default_env(), base + "/plain/Tree");
    std::string vp = q(vault);
    // Rebuilt each run, after the removal, because the destination revision must describe Dest as
    // it now stands. Each run also starts a new host process, so the three setup commands are sent
    // again before the copy.
    std::string lines =
        "{\"cmd\":\"sanctum_registry_load\",\"args\":{\"vaultPath\":" + vp + "}}\n"
        "{\"cmd\":\"cfp_begin_sanctum_rebind\",\"args\":{\"vaultPath\":" + vp + "}}\n"
        "{\"cmd\":\"cfp_refresh_sanctum_roots\",\"args\":{\"vaultPath\":" + vp + ",\"generation\":1}}\n"
        "{\"cmd\":\"vault_copy_for_ai\",\"args\":{\"vaultPath\":" + vp + ",\"request\":{\"source_path\":\"Tree\","
        "\"destination_parent\":\"Dest\",\"expected_source_revision\":" + q(entry_of(vault, "Tree")) +
        ",\"expected_destination_revision\":" + q(revision_of_tree(vault, "Dest")) +
        ",\"conflict_policy\":\"fail\",\"vault_context\":{\"namespace\":\"master\"}}}}\n";
    write_file(input, lines);
    // Flushes pending writes so that they are not charged to the timed command.
    std::system("sync");
    // The pipeline's status is that of grep, so success means the last output line contains "ok".
    // The time covers host start and setup as well as the copy.
    vault_runs.push_back(seconds_of(host_binary() + " --authorize " + q(vault) + " < " + q(input) +
                                    " | tail -n 1 | grep -q '\"ok\"'"));
    std::system("sync");
    // sync is inside the timed command, so cp also pays for getting its data to disk.
    cp_runs.push_back(seconds_of("cp -a " + q(vault + "/Tree") + " " + q(base + "/plain/Tree") + " && sync"));
  }
  const double v = median(vault_runs);
  const double c = median(cp_runs);
  // 209,715,000 bytes fall just short of 200 MiB, so the division prints 199.
  std::printf("tree: %zu files, %zu MiB\n", files, files * file_bytes / (1024 * 1024));
  std::printf("vault_copy_for_ai (headless host): %.3f s\n", v);
  std::printf("cp -a + sync:                      %.3f s\n", c);
  // Above 1 means the vault copy took longer.
  std::printf("ratio vault/cp:                    %.2f\n", v / c);
  (void)sv::platform::remove_tree(default_env(), base);
  return 0;
}
