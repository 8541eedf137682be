// sarvoketra: the desktop program.
//   sarvoketra [--automation [--real-microphone]] [--bench-ipc | --bench-paint | --bench-home]
#include <cstdlib>
#include <filesystem>
#include <string>

#include "shell.hpp"

namespace {

// Without a GPU render node, WebKit's GPU painting runs on Mesa's software
// rasterizer: slower than Skia's own CPU painting, and it has crashed the page's
// process when memory was short. Such machines paint on the CPU. A value the
// user set stays as it is.
void choose_painting() {
  if (std::getenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING")) return;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/dev/dri", ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename().string().rfind("renderD", 0) == 0) return;
  }
  setenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING", "1", 0);
}

}  // namespace

int main(int argc, char** argv) {
  choose_painting();
  sv::app::ShellOptions o;
  for (int i = 0; i < argc; ++i) o.argv.emplace_back(argv[i]);
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--automation") o.automation = true;
    else if (a == "--real-microphone") o.real_microphone = true;
    else if (a == "--bench-ipc") o.bench_ipc = true;
    else if (a == "--bench-paint") o.bench_paint = true;
    else if (a == "--bench-home") o.bench_home = true;
  }
  return sv::app::run(o, sv::platform::default_env());
}
