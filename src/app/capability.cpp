/*
 * Decides from a fixed table whether a window may call a plug-in command, and supplies the
 * content-security policy. A call passes three gates in turn: the window's label, the "plugin:"
 * form of the name, then an exact match in the grant table. All admitted labels share that one
 * table, so a grant cannot be narrowed to a single window. The policy is a constant text; the
 * overload copies it and widens its frame sources.
 */
#include "app/capability.hpp"

#include <algorithm>
#include <array>
#include <vector>

namespace sv::app {

namespace {

struct Grant {
  std::string_view plugin;
  std::vector<std::string_view> commands;
};

const std::array<Grant, 16>& grants() {
  // Built once, on the first call. A grant is permission, not proof of a handler:
  // PluginRouter::call answers image, menu and tray commands with an error although they are
  // listed here.
  static const std::array<Grant, 16> g = {{
      {"app", {"bundle_type", "identifier", "name", "register_listener", "remove_listener", "version", "tauri_version"}},
      {"dialog", {"ask", "confirm", "message", "open", "save"}},
      {"event", {"emit", "emit_to", "listen", "unlisten"}},
      {"fs", {"copy_file", "exists", "lstat", "mkdir", "open", "read", "read_dir", "read_file", "read_text_file",
              "read_text_file_lines", "read_text_file_lines_next", "remove", "rename", "size", "stat", "truncate",
              "watch", "write", "write_file", "write_text_file"}},
      {"image", {"from_bytes", "from_path", "new", "rgba", "size"}},
      {"menu", {"append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new", "popup",
                "prepend", "remove", "remove_at", "set_accelerator", "set_as_app_menu", "set_as_help_menu_for_nsapp",
                "set_as_window_menu", "set_as_windows_menu_for_nsapp", "set_checked", "set_enabled", "set_icon",
                "set_text", "text"}},
      {"opener", {"open_path", "open_url", "reveal_item_in_dir"}},
      {"path", {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory"}},
      {"process", {"restart"}},
      {"resources", {"close"}},
      {"store", {"clear", "delete", "entries", "get", "get_store", "has", "keys", "length", "load", "reload", "reset",
                 "save", "set", "set_aside", "values"}},
      {"tray", {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_menu",
                "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"}},
      {"updater", {"check", "download", "download_and_install", "install"}},
      {"webview", {"create_webview_window", "get_all_webviews", "internal_toggle_devtools", "webview_position",
                   "webview_size"}},
      {"window", {"available_monitors", "close", "create", "current_monitor", "cursor_position", "get_all_windows",
                  "inner_position", "inner_size", "internal_toggle_maximize", "is_always_on_top", "is_closable",
                  "is_decorated", "is_enabled", "is_focused", "is_fullscreen", "is_maximizable", "is_maximized",
                  "is_minimizable", "is_minimized", "is_resizable", "is_visible", "monitor_from_point",
                  "outer_position", "outer_size", "primary_monitor", "scale_factor", "set_focus", "theme", "title"}},
      {"secrets", {"get_api_key", "set_api_key", "delete_api_key", "key_storage"}},
  }};
  return g;
}


}  // namespace

bool window_has_capability(std::string_view label) {
  // "main" must match whole, so "main-2" is refused; the other three are prefixes and admit any
  // ending.
  return label == "main" || label.starts_with("audio-") || label.starts_with("editor-") || label.starts_with("prism-");
}

bool plugin_command_allowed(std::string_view label, std::string_view command) {
  if (!window_has_capability(label) || !command.starts_with("plugin:")) return false;
  // The prefix is 7 characters long. "plugin:fs|read_dir" leaves "fs|read_dir", split at the first
  // bar into "fs" and "read_dir"; a name without a bar is refused.
  std::string_view rest = command.substr(7);
  auto bar = rest.find('|');
  if (bar == std::string_view::npos) return false;
  std::string_view plugin = rest.substr(0, bar), cmd = rest.substr(bar + 1);
  for (const auto& g : grants()) {
    if (g.plugin != plugin) continue;
    return std::find(g.commands.begin(), g.commands.end(), cmd) != g.commands.end();
  }
  return false;
}

// Frames of the page are artifact frames only (and the outside services, below): a
// frame's own navigations are checked against this frame-src, which is what keeps an
// artifact's script from taking its frame to another address.
std::string_view content_security_policy() {
  // Each piece but the last must end in "; ", because the literals join into one string.
  // script-src replaces default-src for scripts, so the inline and eval allowances there do not
  // reach them; styles have no directive of their own and fall back to it.
  static constexpr std::string_view kPolicy =
      "default-src 'self' 'unsafe-inline' 'unsafe-eval' data: blob: asset: https: http:; "
      "script-src 'self'; "
      "worker-src 'self' blob: data:; "
      "child-src 'self' blob: data:; "
      "frame-src artifact:; "
      "img-src 'self' data: blob: asset: facet-thumbnail: https: http:; "
      "media-src 'self' data: blob: asset: https: http:; "
      "connect-src 'self' ipc: asset: https: http: ws: wss:; "
      "font-src 'self' data: https: http:";
  return kPolicy;
}

std::string content_security_policy(const std::vector<std::string>& service_origins) {
  std::string p(content_security_policy());
  std::string list;
  for (const auto& o : service_origins) list += " " + o;
  constexpr std::string_view frames = "frame-src artifact:";
  p.insert(p.find(frames) + frames.size(), list);
  return p;
}

}  // namespace sv::app
