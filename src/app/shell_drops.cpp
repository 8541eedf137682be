#include "app/shell_parts.hpp"

#include <cstring>

namespace sv::app {

namespace {

// WebKit asks for the drag's data while it moves over the view, so the URI list
// waits on the drag context and joins the scope only when the drop happens. Both
// handlers run before WebKit's own and leave the drop to it, so the page still
// receives it.
constexpr const char* kDropList = "sv-drop-uri-list";
constexpr const char* kDropDone = "sv-drop-done";

// The drop is also reported to the window's page ("sarvoketra://drag-drop"), with
// the pointer position and the dropped paths that joined the scope, so the
// page's drop router can hand it to one surface; motion and leave are reported
// too.
constexpr const char* kDropX = "sv-drop-x";
constexpr const char* kDropY = "sv-drop-y";

void emit_drag(Window* w, const char* type, int x, int y, const std::vector<std::string>* paths) {
  json::Writer out;
  out.begin_object();
  out.key("type");
  out.string(type);
  if (x >= 0) {
    out.key("position");
    out.begin_object();
    out.key("x");
    out.i64(x);
    out.key("y");
    out.i64(y);
    out.end_object();
  }
  if (paths) {
    out.key("paths");
    out.begin_array();
    for (const auto& p : *paths) out.string(p);
    out.end_array();
  }
  out.end_object();
  if (g_shell) g_shell->emit_now(w->label, "sarvoketra://drag-drop", out.str());
}

void allow_drop(Window* w, GdkDragContext* drag, const std::string& uri_list) {
  auto paths = g_shell->scope_.allow_dropped(uri_list);
  if (!paths.empty()) platform::log_line("Shell", std::to_string(paths.size()) + " dropped path(s) joined the file scope");
  int x = GPOINTER_TO_INT(g_object_get_data(G_OBJECT(drag), kDropX));
  int y = GPOINTER_TO_INT(g_object_get_data(G_OBJECT(drag), kDropY));
  emit_drag(w, "drop", x, y, &paths);
}

}  // namespace

void on_drag_data_received(GtkWidget*, GdkDragContext* drag, gint, gint, GtkSelectionData* data, guint, guint,
                           gpointer window) {
  gchar* target = gdk_atom_name(gtk_selection_data_get_target(data));
  bool uri_list = target && std::strcmp(target, "text/uri-list") == 0;
  g_free(target);
  gint len = gtk_selection_data_get_length(data);
  if (!uri_list || len <= 0) return;
  std::string list(reinterpret_cast<const char*>(gtk_selection_data_get_data(data)), size_t(len));
  if (g_object_get_data(G_OBJECT(drag), kDropDone)) {
    g_object_set_data(G_OBJECT(drag), kDropDone, nullptr);
    allow_drop(static_cast<Window*>(window), drag, list);
    return;
  }
  g_object_set_data_full(G_OBJECT(drag), kDropList, new std::string(std::move(list)),
                         +[](gpointer p) { delete static_cast<std::string*>(p); });
}

gboolean on_drag_motion(GtkWidget*, GdkDragContext* drag, gint x, gint y, guint, gpointer window) {
  bool entered = !g_object_get_data(G_OBJECT(drag), "sv-drag-entered");
  g_object_set_data(G_OBJECT(drag), "sv-drag-entered", GINT_TO_POINTER(1));
  emit_drag(static_cast<Window*>(window), entered ? "enter" : "over", x, y, nullptr);
  return FALSE;
}

void on_drag_leave(GtkWidget*, GdkDragContext* drag, guint, gpointer window) {
  g_object_set_data(G_OBJECT(drag), "sv-drag-entered", nullptr);
  emit_drag(static_cast<Window*>(window), "leave", -1, -1, nullptr);
}

gboolean on_drag_drop(GtkWidget*, GdkDragContext* drag, gint x, gint y, guint, gpointer window) {
  g_object_set_data(G_OBJECT(drag), kDropX, GINT_TO_POINTER(x));
  g_object_set_data(G_OBJECT(drag), kDropY, GINT_TO_POINTER(y));
  if (auto* list = static_cast<std::string*>(g_object_get_data(G_OBJECT(drag), kDropList))) {
    allow_drop(static_cast<Window*>(window), drag, *list);
    g_object_set_data(G_OBJECT(drag), kDropList, nullptr);
  } else {
    g_object_set_data(G_OBJECT(drag), kDropDone, GINT_TO_POINTER(1));
  }
  return FALSE;
}

}  // namespace sv::app
