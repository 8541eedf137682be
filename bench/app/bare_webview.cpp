// bench_app_bare: the floor the web view sets, for the desktop program's benchmarks.
//   bench_app_bare --echo    10,000 sequential script-message round trips to a C echo
//                            handler, timed on the native side (p50/p99, ms)
//   bench_app_bare --paint   time from main() to the first paint of an empty page
//                            served from a custom scheme (ms)
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Measures one of two figures for a bare web view and then quits. With --echo the page awaits each
// reply before it posts again, and on_echo records the gap between arrivals in g_gaps until the
// page posts "done", which prints the percentiles. Otherwise on_load waits for painted frames and
// prints the time since g_start, which is set during static initialisation, just before main runs.
const auto g_start = std::chrono::steady_clock::now();
std::vector<double> g_gaps;
// An epoch count of zero means that no ping has arrived yet.
std::chrono::steady_clock::time_point g_last{};

// 10,001 pings give 10,000 gaps, since the first one has no predecessor. The await keeps one
// message in flight at a time.
const char* kEchoPage =
    "<!doctype html><script>(async () => { const h = window.webkit.messageHandlers.echo;"
    " for (let i = 0; i < 10001; i++) await h.postMessage('test_ping'); await h.postMessage('done'); })();</script>";
const char* kEmptyPage = "<!doctype html><title>bare</title>";

// The stream reads the page in place and gets no free function, so data must outlive the request;
// both pages are string literals.
void serve(WebKitURISchemeRequest* req, gpointer data) {
  const char* page = static_cast<const char*>(data);
  GInputStream* s = g_memory_input_stream_new_from_data(page, static_cast<gssize>(std::strlen(page)), nullptr);
  webkit_uri_scheme_request_finish(req, s, static_cast<gint64>(std::strlen(page)), "text/html");
  g_object_unref(s);
}

gboolean on_echo(WebKitUserContentManager*, JSCValue* msg, WebKitScriptMessageReply* reply, gpointer) {
  char* text = jsc_value_to_string(msg);
  bool done = std::strcmp(text, "done") == 0;
  g_free(text);
  auto now = std::chrono::steady_clock::now();
  if (!done) {
    if (g_last.time_since_epoch().count() != 0) {
      g_gaps.push_back(std::chrono::duration<double, std::milli>(now - g_last).count());
    }
    g_last = now;
  }
  // The reply goes out after the time stamp, so building it counts towards the next gap.
  JSCValue* v = jsc_value_new_string(jsc_value_get_context(msg), "pong_from_sarvoketra_v2");
  webkit_script_message_reply_return_value(reply, v);
  g_object_unref(v);
  if (done) {
    std::sort(g_gaps.begin(), g_gaps.end());
    // The index is rounded down: with 10,000 gaps, p50 reads index 4999 and p99 index 9899.
    auto pct = [](double q) { return g_gaps[static_cast<size_t>(q * static_cast<double>(g_gaps.size() - 1))]; };
    std::printf("ipc_round_trip_ms p50=%.4f p99=%.4f n=%zu\n", pct(0.5), pct(0.99), g_gaps.size());
    std::fflush(stdout);
    gtk_main_quit();
  }
  return TRUE;
}

void on_load(WebKitWebView* v, WebKitLoadEvent ev, gpointer) {
  if (ev != WEBKIT_LOAD_FINISHED) return;
  // A frame callback runs before its frame is painted, so the second callback shows that the first
  // frame has gone through.
  webkit_web_view_call_async_javascript_function(
      v, "await new Promise(r => requestAnimationFrame(() => requestAnimationFrame(r))); return 1;", -1, nullptr,
      nullptr, nullptr, nullptr,
      +[](GObject*, GAsyncResult*, gpointer) {
        double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - g_start).count();
        std::printf("first_paint_ms %.1f\n", ms);
        std::fflush(stdout);
        gtk_main_quit();
      },
      nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  bool echo = argc > 1 && std::string(argv[1]) == "--echo";
  if (!gtk_init_check(nullptr, nullptr)) return 1;
  WebKitWebContext* ctx = webkit_web_context_new();
  webkit_web_context_register_uri_scheme(ctx, "bare", serve, const_cast<char*>(echo ? kEchoPage : kEmptyPage),
                                         nullptr);
  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  // The handler must exist before the page loads, because its script looks up messageHandlers.echo
  // as soon as it runs.
  if (echo) {
    webkit_user_content_manager_register_script_message_handler_with_reply(ucm, "echo", nullptr);
    g_signal_connect(ucm, "script-message-with-reply-received::echo", G_CALLBACK(on_echo), nullptr);
  }
  // Both properties can be set only at construction, hence g_object_new.
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", ctx, "user-content-manager", ucm, nullptr));
  if (!echo) g_signal_connect(view, "load-changed", G_CALLBACK(on_load), nullptr);
  GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(win), 1400, 900);
  gtk_container_add(GTK_CONTAINER(win), GTK_WIDGET(view));
  webkit_web_view_load_uri(view, "bare://main/index.html");
  gtk_widget_show_all(win);
  gtk_main();
  return 0;
}
