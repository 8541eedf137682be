// Test helper: drags one URI from its own small window to a point of the screen and
// drops it there, driving the pointer through XTest as a user's hand would.
// Usage: drag_source URI X Y. Exits 0 once the drop target took the data.
#include <X11/extensions/XTest.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>

namespace {

struct Drag {
  const char* uri = nullptr;
  int x = 0, y = 0;
  int step = 0;
  bool data_sent = false;
  bool ended = false;
};

void pointer(int x, int y) {
  Display* d = gdk_x11_get_default_xdisplay();
  XTestFakeMotionEvent(d, -1, x, y, CurrentTime);
  XFlush(d);
}

void button(bool down) {
  Display* d = gdk_x11_get_default_xdisplay();
  XTestFakeButtonEvent(d, 1, down ? True : False, CurrentTime);
  XFlush(d);
}

// One pointer action every 100 ms: press on the source, cross the drag threshold,
// travel to the target in steps, rest there, release.
gboolean tick(gpointer data) {
  auto* g = static_cast<Drag*>(data);
  const int travel = 10;
  int s = g->step++;
  if (s == 0) pointer(40, 40);
  else if (s == 1) button(true);
  else if (s <= 1 + travel) pointer(40 + (g->x - 40) * (s - 1) / travel, 40 + (g->y - 40) * (s - 1) / travel);
  else if (s <= 4 + travel) pointer(g->x + (s % 2), g->y);
  else if (s == 5 + travel) button(false);
  else if (g->ended || s > 60 + travel) {
    gtk_main_quit();
    return G_SOURCE_REMOVE;
  }
  return G_SOURCE_CONTINUE;
}

void on_data_get(GtkWidget*, GdkDragContext*, GtkSelectionData* sel, guint, guint, gpointer data) {
  auto* g = static_cast<Drag*>(data);
  gchar* uris[] = {const_cast<gchar*>(g->uri), nullptr};
  gtk_selection_data_set_uris(sel, uris);
  g->data_sent = true;
}

void on_end(GtkWidget*, GdkDragContext*, gpointer data) { static_cast<Drag*>(data)->ended = true; }

}  // namespace

int main(int argc, char** argv) {
  gdk_set_allowed_backends("x11");
  gtk_init(&argc, &argv);
  if (argc != 4) {
    std::fprintf(stderr, "usage: drag_source URI X Y\n");
    return 2;
  }
  Drag g;
  g.uri = argv[1];
  g.x = std::atoi(argv[2]);
  g.y = std::atoi(argv[3]);

  GtkWidget* win = gtk_window_new(GTK_WINDOW_POPUP);
  gtk_window_move(GTK_WINDOW(win), 0, 0);
  gtk_window_set_default_size(GTK_WINDOW(win), 80, 80);
  GtkWidget* source = gtk_event_box_new();
  gtk_widget_set_size_request(source, 80, 80);
  gtk_container_add(GTK_CONTAINER(win), source);
  gtk_drag_source_set(source, GDK_BUTTON1_MASK, nullptr, 0, GDK_ACTION_COPY);
  gtk_drag_source_add_uri_targets(source);
  g_signal_connect(source, "drag-data-get", G_CALLBACK(on_data_get), &g);
  g_signal_connect(source, "drag-end", G_CALLBACK(on_end), &g);
  gtk_widget_show_all(win);
  g_timeout_add(100, tick, &g);
  gtk_main();
  std::printf("drag_source: data %s, drag %s\n", g.data_sent ? "sent" : "not sent", g.ended ? "ended" : "not ended");
  return g.data_sent && g.ended ? 0 : 1;
}
