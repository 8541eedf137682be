// How this machine paints the program's windows, chosen before GTK starts (the
// environment variables GDK and WebKit read once, at their start), and the launch
// context for programs the shell opens, which do not inherit that choice. Called on
// the main thread: choose_painting before any other thread exists.
#pragma once

#include <gio/gio.h>

#include <string>
#include <vector>

namespace sv::app {

// Whether `dri_dir` (the system's /dev/dri) holds a GPU render node.
bool has_render_node(const std::string& dri_dir);

// Without a render node, sets the painting variables the user has not set
// themselves; returns the names it set (none on a machine with a GPU). A window
// driven by WebKitWebDriver (`automated`) keeps its compositor.
std::vector<std::string> choose_painting(bool render_node, bool automated);

// A launch context under which the programs the shell opens start without the
// variables in `own` (the names choose_painting set). The caller unrefs it.
GAppLaunchContext* launch_context(const std::vector<std::string>& own);

}  // namespace sv::app
