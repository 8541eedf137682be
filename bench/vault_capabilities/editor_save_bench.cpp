// The editor's save of a 1 MiB note: through the Vault file row (vault_file_write
// with the revision last written, dispatched in process: argument reading, the
// Vault's writer lock, staging, re-hash and one durable rename) beside the file
// plug-in's route (the same arguments parsed, the work spawned on the runtime as
// the plug-in router does, its temporary file + fsync + rename + folder sync). Both start from the arguments' JSON text, as the shell
// hands either one over. Rounds alternate between the two; p50 of each and their
// ratio (goal: at most 1.1).
//
//   bench_editor_save [ROUNDS]      default 40 of each
//   SV_BENCH_DIR=/path bench_editor_save   on another disk (default: $TMPDIR or /tmp)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <vector>

#include "json/json.hpp"
#include "lib/core.hpp"
#include "platform/fs.hpp"
#include "vault_capabilities/revisions.hpp"

using namespace sv;

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

double p50(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

std::string note_text(int round) {
  std::string line = "A line of a long note, written and saved again by the editor. ";
  std::string text = "# Round " + std::to_string(round) + "\n\n";
  while (text.size() + line.size() < (size_t{1} << 20)) text += line;
  text.resize(size_t{1} << 20, '.');
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(3, std::atoi(argv[1])) : 40;
  platform::Env& env = platform::default_env();
  const char* base = std::getenv("SV_BENCH_DIR");
  auto dir = platform::make_temp_dir("sv-editor-save-", base ? base : "");
  if (!dir) return 1;
  const std::string vault = *dir + "/Vault";
  (void)platform::mkdirs(env, vault);
  const std::string door_note = vault + "/door.md";
  const std::string plugin_note = vault + "/plugin.md";

  dispatch::App application;
  auto real = env.realpath(vault);
  (void)application.allow_directory(*real, true);
  auto core = lib::start_core(application, env).value();

  std::string revision;
  auto door_save = [&](const std::string& text) {
    std::string args = "{\"path\":" + json::quote(door_note) + ",\"content\":" + json::quote(text) +
                       (revision.empty() ? std::string() : ",\"expectedRevision\":" + json::quote(revision)) + "}";
    auto t0 = Clock::now();
    dispatch::Call c;
    c.name = "vault_file_write";
    c.payload.value = json::parse(args).value();
    std::promise<dispatch::Reply> done;
    c.responder = dispatch::Responder([&done](dispatch::Reply r) { done.set_value(std::move(r)); });
    core->dispatcher->handle(std::move(c));
    dispatch::Reply r = done.get_future().get();
    const double ms = ms_since(t0);
    if (!r.ok) {
      std::fprintf(stderr, "vault_file_write failed: %s\n", r.json.c_str());
      std::exit(1);
    }
    revision = vault_capabilities::format_sha256_revision(text);
    return ms;
  };
  // As the plug-in router does it: the arguments read, the work spawned on the
  // runtime, the answer handed back.
  auto plugin_save = [&](const std::string& text) {
    std::string args = "{\"path\":" + json::quote(plugin_note) + ",\"contents\":" + json::quote(text) + "}";
    auto t0 = Clock::now();
    json::Value v = json::parse(args).value();
    std::string path = v.find("path")->as_string(), contents = v.find("contents")->as_string();
    std::promise<platform::SysResult<void>> done;
    core->runtime.spawn([&] { done.set_value(platform::write_file_atomic(env, path, contents, true)); });
    auto w = done.get_future().get();
    const double ms = ms_since(t0);
    if (!w) {
      std::fprintf(stderr, "write_file_atomic failed: %s\n", w.error().describe().c_str());
      std::exit(1);
    }
    return ms;
  };

  std::vector<double> door, plugin;
  for (int i = 0; i < rounds + 2; ++i) {
    const std::string text = note_text(i);
    const double a = i % 2 ? door_save(text) : plugin_save(text);
    const double b = i % 2 ? plugin_save(text) : door_save(text);
    if (i < 2) continue;  // warm-up
    (i % 2 ? door : plugin).push_back(a);
    (i % 2 ? plugin : door).push_back(b);
  }
  double load[3] = {0, 0, 0};
  if (FILE* f = std::fopen("/proc/loadavg", "r")) {
    if (std::fscanf(f, "%lf %lf %lf", &load[0], &load[1], &load[2]) != 3) load[0] = -1;
    std::fclose(f);
  }
  const double d = p50(door), p = p50(plugin);
  std::printf("editor save of a 1 MiB note, %d rounds each (load average %.2f):\n", rounds, load[0]);
  std::printf("  through vault_file_write (the Vault door):  p50 %.2f ms\n", d);
  std::printf("  through the file plug-in's route:           p50 %.2f ms\n", p);
  std::printf("  ratio door / plug-in: %.2f (goal <= 1.10)\n", d / p);
  core.reset();
  (void)platform::remove_tree(env, *dir);
  return 0;
}
