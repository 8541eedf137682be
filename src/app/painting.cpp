#include "app/painting.hpp"

#include <cstdlib>
#include <filesystem>
#include <string_view>
#include <utility>

namespace sv::app {

bool has_render_node(const std::string& dri_dir) {
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dri_dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename().string().rfind("renderD", 0) == 0) return true;
  }
  return false;
}

std::vector<std::string> choose_painting(bool render_node, bool automated) {
  std::vector<std::string> set;
  if (render_node) return set;
  // Without a GPU, WebKit's GPU painting runs on Mesa's software rasterizer: slower
  // than Skia's own CPU painting, and it has crashed the page's process when memory
  // was short. Such machines paint on the CPU.
  // GL goes from the window too. GDK's costs GTK's start about 50 ms (it probes GLX
  // when the display opens, loading the software driver), WebKit's DMA-BUF renderer
  // sets up EGL on that driver before the page's process starts, and the page's
  // layers would be composited on the same rasterizer. Without them the page is
  // drawn without compositing and shown from shared memory, and it appears sooner.
  // Drawn so, WebKit paints no backdrop blur (a translucent overlay shows its plain
  // tint), and its WebDriver never answers a screenshot: a driven window keeps GL.
  const std::pair<const char*, const char*> choices[] = {{"WEBKIT_SKIA_ENABLE_CPU_RENDERING", "1"},
                                                         {"GDK_GL", "disable"},
                                                         {"WEBKIT_DISABLE_DMABUF_RENDERER", "1"}};
  for (const auto& [name, value] : choices) {
    // A value the user set stays as it is.
    if (std::getenv(name) || (automated && std::string_view(name) != "WEBKIT_SKIA_ENABLE_CPU_RENDERING")) continue;
    setenv(name, value, 0);
    set.emplace_back(name);
  }
  return set;
}

GAppLaunchContext* launch_context(const std::vector<std::string>& own) {
  GAppLaunchContext* context = g_app_launch_context_new();
  for (const std::string& name : own) g_app_launch_context_unsetenv(context, name.c_str());
  return context;
}

}  // namespace sv::app
