// The desktop shell: GTK3 windows with WebKitGTK web views showing the interface
// from the "app" scheme, the IPC bridge between the page and the native core, the
// media schemes, the menu, and the plug-ins' windowing side. Everything here runs
// on the GTK main thread except the App members, which any thread may call (they
// post to the main loop). Replies from the core arrive on any thread and are
// finished on the main loop.
#pragma once

#include <string>
#include <vector>

#include "platform/env.hpp"

namespace sv::app {

struct ShellOptions {
  bool automation = false;   // WebKitWebDriver may drive the main window (tests only)
  bool real_microphone = false;  // under automation: the system's capture devices, not WebKit's mock ones
  bool bench_ipc = false;    // time the bridge round trip of test_ping and exit
  bool bench_paint = false;  // print the time from start to the first paint and exit
  bool bench_home = false;   // print the time from start to the card home being interactive and exit
  std::vector<std::string> argv;
  // The environment variables the program set for its own painting (choose_painting),
  // which the programs it opens do not inherit.
  std::vector<std::string> own_environment;
};

// Runs the start-up sequence and the event loop; returns the exit status. Every
// file-system call of the program goes through `env`.
int run(const ShellOptions& options, platform::Env& env);

}  // namespace sv::app
