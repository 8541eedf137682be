// sarvoketra: the desktop program.
//   sarvoketra [--automation [--real-microphone]] [--bench-ipc | --bench-paint | --bench-home]
#include <string>

#include "painting.hpp"
#include "shell.hpp"

int main(int argc, char** argv) {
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
  // Before GTK starts, and before any other thread exists.
  o.own_environment = sv::app::choose_painting(sv::app::has_render_node("/dev/dri"), o.automation);
  return sv::app::run(o, sv::platform::default_env());
}
