#include "app/shell.hpp"

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <thread>

#include "app/artifact_frame.hpp"
#include "app/capability.hpp"
#include "app/commands.hpp"
#include "app/painting.hpp"
#include "app/shell_parts.hpp"

#include <glib-unix.h>
#include "platform/dirs.hpp"
#include "platform/fs.hpp"

namespace sv::app {

Shell* g_shell = nullptr;

namespace {
std::atomic<size_t> g_posted_to_main{0};  // functions on_main has posted that have not yet run
}  // namespace

// Runs `f` on the GTK main loop (at once when called there).
void on_main(std::function<void()> f) {
  g_posted_to_main.fetch_add(1);
  auto* box = new std::function<void()>(std::move(f));
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        (*static_cast<std::function<void()>*>(p))();
        g_posted_to_main.fetch_sub(1);
        return G_SOURCE_REMOVE;
      },
      box, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
}

bool nothing_posted_to_main() { return g_posted_to_main.load() == 0; }

Result<void, std::string> launch_uri(const std::string& uri) {
  GError* e = nullptr;
  GAppLaunchContext* context = launch_context(g_shell ? g_shell->opts_.own_environment : std::vector<std::string>{});
  bool launched = g_app_info_launch_default_for_uri(uri.c_str(), context, &e);
  g_object_unref(context);
  if (!launched) {
    std::string text = e ? e->message : "no handler";
    if (e) g_error_free(e);
    return fail(std::move(text));
  }
  return {};
}

namespace {

AppConfig build_app_context(const std::vector<std::string>& service_origins) {
  AppConfig c;
  c.identifier = platform::app_identifier();
  c.csp = content_security_policy(service_origins);
  return c;
}

AppConfig build_config_on_thread(const std::vector<std::string>& service_origins) {
  AppConfig config;
  bool ok = false;
  auto ran = platform::run_on_thread_with_stack(8u << 20, [&] {
    config = build_app_context(service_origins);
    ok = !config.identifier.empty() && !config.csp.empty();
  });
  if (!ran) lib::fatal_startup("failed to create a thread with an 8 MiB stack: " + ran.error());
  if (!ok) lib::fatal_startup("the generated configuration failed during creation");
  return config;
}

// The program's mark, 32 x 32 RGBA: the default icon of every window.
constexpr unsigned char kWindowIcon[] = {
#include "app/icons/window_icon.inc"
};
static_assert(sizeof(kWindowIcon) == 32 * 32 * 4);

// Shrinks a shown window, its header bar and frame included, into the work area
// of its screen, never below its minimum size (min_w x min_h).
void fit_to_work_area(GtkWindow* window, int min_w, int min_h) {
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
  GdkDisplay* display = gdk ? gdk_window_get_display(gdk) : nullptr;
  GdkMonitor* monitor = display ? gdk_display_get_monitor_at_window(display, gdk) : nullptr;
  if (!monitor) return;
  GdkRectangle area{}, frame{};
  gdk_monitor_get_workarea(monitor, &area);
  gdk_window_get_frame_extents(gdk, &frame);
  int w = 0, h = 0;
  gtk_window_get_size(window, &w, &h);
  // What the header bar and the frame add around the size the window is given.
  const int extra_w = std::max(0, frame.width - w), extra_h = std::max(0, frame.height - h);
  const int fit_w = std::max(min_w, std::min(w, area.width - extra_w));
  const int fit_h = std::max(min_h, std::min(h, area.height - extra_h));
  if (fit_w != w || fit_h != h) {
    gtk_window_resize(window, fit_w, fit_h);
    gtk_window_move(window, area.x + std::max(0, (area.width - fit_w - extra_w) / 2),
                    area.y + std::max(0, (area.height - fit_h - extra_h) / 2));
  }
}

// The outside services the interface frames, from its settings file (the keys the
// interface reads), else their built-in hosts; read once when the shell starts: the
// presentation service's host, and the video service's player host.
std::vector<std::string> configured_service_origins(platform::Env& env, const std::string& data_dir) {
  std::string presentation = "gamma.app", player = "www.youtube-nocookie.com";
  auto trimmed = [](const json::Value* v, std::string& into) {
    if (!v || !v->is_string()) return;
    const std::string& t = v->as_string();
    size_t b = t.find_first_not_of(" \t"), e = t.find_last_not_of(" \t");
    if (b != std::string::npos) into = t.substr(b, e - b + 1);
  };
  if (auto text = platform::read_file(env, platform::join_path(data_dir, "sarvoketra-config.json"), 4u << 20)) {
    if (auto doc = json::parse(*text); doc && doc->is_object()) {
      trimmed(doc->find("sarvoketra.gamma.host"), presentation);
      if (const json::Value* hosts = doc->find("sarvoketra.prism.videoHosts"); hosts && hosts->is_object()) {
        trimmed(hosts->find("embed"), player);
      }
    }
  }
  std::vector<std::string> origins;
  for (const auto& [what, host] : {std::pair<const char*, std::string>{"presentation", presentation}, {"video player", player}}) {
    auto origin = service_frame_origin(host);
    if (!origin) platform::log_line("Shell", std::string("the ") + what + " host setting is not a host name; not framed");
    else if (std::find(origins.begin(), origins.end(), *origin) == origins.end()) origins.push_back(*origin);
  }
  return origins;
}

void set_default_window_icon() {
  GdkPixbuf* icon = gdk_pixbuf_new_from_data(kWindowIcon, GDK_COLORSPACE_RGB, TRUE, 8, 32, 32, 32 * 4, nullptr, nullptr);
  gtk_window_set_default_icon(icon);
  g_object_unref(icon);
}

}  // namespace

int Shell::run() {
  g_shell = this;
  // 1. The builder: GTK and the web context with persistent website data.
  if (!gtk_init_check(nullptr, nullptr)) lib::fatal_startup("running the application failed: cannot open the display");
  set_default_window_icon();
  auto data = app_.app_data_dir();
  if (!data) lib::fatal_startup("running the application failed: " + data.error());
  auto cache = app_.local_data_dir();
  std::string cache_dir = cache ? platform::join_path(platform::join_path(*cache, platform::app_identifier()), "webview")
                                : platform::join_path(*data, "webview-cache");
  WebKitWebsiteDataManager* dm =
      webkit_website_data_manager_new("base-data-directory", platform::join_path(*data, "webview").c_str(),
                                      "base-cache-directory", cache_dir.c_str(), nullptr);
  ctx_ = webkit_web_context_new_with_website_data_manager(dm);
  g_object_unref(dm);

  // 2. The media schemes, then the interface's own scheme (secure, CORS-enabled).
  webkit_web_context_register_uri_scheme(
      ctx_, "facet-thumbnail", +[](WebKitURISchemeRequest* r, gpointer) { g_shell->serve_media(r, "facet-thumbnail"); }, nullptr,
      nullptr);
  webkit_web_context_register_uri_scheme(
      ctx_, "facet-media", +[](WebKitURISchemeRequest* r, gpointer) { g_shell->serve_media(r, "facet-media"); }, nullptr,
      nullptr);
  webkit_web_context_register_uri_scheme(
      ctx_, kArtifactScheme, +[](WebKitURISchemeRequest* r, gpointer) { g_shell->serve_media(r, kArtifactScheme); },
      nullptr, nullptr);
  webkit_web_context_register_uri_scheme(
      ctx_, kScheme, +[](WebKitURISchemeRequest* r, gpointer) { g_shell->serve_app(r); }, nullptr, nullptr);
  WebKitSecurityManager* sm = webkit_web_context_get_security_manager(ctx_);
  webkit_security_manager_register_uri_scheme_as_secure(sm, kScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(sm, kScheme);
  webkit_security_manager_register_uri_scheme_as_secure(sm, "facet-thumbnail");
  webkit_security_manager_register_uri_scheme_as_secure(sm, "facet-media");
  webkit_security_manager_register_uri_scheme_as_secure(sm, kArtifactScheme);

  // 3. The plug-ins' file scope starts with the application data folder.
  scope_.allow_directory(*data, true);

  // 4-7. The shared states and the command handler; the menu handler and the
  // setup steps are wired where the window is made.
  // Which folders may become Vaults: those the user chose, and those authorized
  // before, kept in the shell's own state folder (outside every page scope).
  const char* state = std::getenv("XDG_STATE_HOME");
  std::string state_dir = state && state[0] == '/' ? state : platform::join_path(g_get_home_dir(), ".local/state");
  vault_policy_ = std::make_unique<VaultRootPolicy>(
      env_, scope_, platform::join_path(platform::join_path(state_dir, platform::app_identifier()), "authorized-vaults.json"),
      g_get_home_dir());
  set_vault_root_policy(vault_policy_.get());

  auto core = lib::start_core(app_, env_, &register_shell_commands);
  if (!core) lib::fatal_startup(core.error());
  core_ = std::move(core).value();
  router_ = std::make_unique<PluginRouter>(app_, scope_, core_->runtime, env_, *this);

  // 8. The configuration, on its own thread with an 8 MiB stack.
  auto services = configured_service_origins(env_, *data);
  admit_service_frame_origins(services);
  config_ = build_config_on_thread(services);
  if (opts_.bench_ipc) config_.url += "#bench-ipc";

  if (opts_.automation) {
    webkit_web_context_set_automation_allowed(ctx_, TRUE);
    // Under test the framed services are a loopback stand-in with its own certificate,
    // trusted for those hosts only and only in automation mode.
    const char* cert_file = std::getenv("SARVOKETRA_AUTOMATION_SERVICE_CERT");
    if (cert_file && *cert_file && !services.empty()) {
      GError* e = nullptr;
      GTlsCertificate* cert = g_tls_certificate_new_from_file(cert_file, &e);
      if (cert) {
        for (const auto& origin : services) {
          std::string host = origin.substr(8, origin.find(':', 8) - 8);
          webkit_web_context_allow_tls_certificate_for_host(ctx_, cert, host.c_str());
        }
        g_object_unref(cert);
      } else {
        platform::log_line("Shell", std::string("the test certificate was not read: ") + (e ? e->message : "?"));
      }
      if (e) g_error_free(e);
    }
    g_signal_connect(ctx_, "automation-started",
                     G_CALLBACK(+[](WebKitWebContext*, WebKitAutomationSession* s, gpointer) {
                       g_signal_connect(s, "create-web-view",
                                        G_CALLBACK(+[](WebKitAutomationSession*, gpointer) -> WebKitWebView* {
                                          auto it = g_shell->windows_.find("main");
                                          return it == g_shell->windows_.end() ? nullptr : it->second->view;
                                        }),
                                        nullptr);
                     }),
                     nullptr);
  }

  // 9. The configured window, then setup_app: configure_main_window shows,
  // restores and focuses it.
  Window* main = create_window(config_.label, config_.url, config_.title, config_.width, config_.height,
                               config_.min_width, config_.min_height);
  if (opts_.bench_paint) {
    g_signal_connect(main->view, "load-changed", G_CALLBACK(+[](WebKitWebView* v, WebKitLoadEvent ev, gpointer) {
                       if (ev != WEBKIT_LOAD_FINISHED) return;
                       // Two animation frames after the load: the page has been painted.
                       webkit_web_view_call_async_javascript_function(
                           v, "await new Promise(r => requestAnimationFrame(() => requestAnimationFrame(r))); return 1;",
                           -1, nullptr, nullptr, nullptr, nullptr,
                           +[](GObject*, GAsyncResult*, gpointer) {
                             double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() -
                                                                                   g_shell->started_)
                                             .count();
                             std::printf("first_paint_ms %.1f\n", ms);
                             std::fflush(stdout);
                             g_shell->exit(0);
                           },
                           nullptr);
                     }),
                     nullptr);
  }
  if (opts_.bench_home) {
    g_signal_connect(main->view, "load-changed", G_CALLBACK(+[](WebKitWebView* v, WebKitLoadEvent ev, gpointer) {
                       if (ev != WEBKIT_LOAD_FINISHED) return;
                       // The card home is interactive once it is in the document and two
                       // animation frames have run since (painted, the script thread free).
                       webkit_web_view_call_async_javascript_function(
                           v,
                           "const frame = () => new Promise(r => requestAnimationFrame(r));"
                           "const until = performance.now() + 30000;"
                           "while (!document.querySelector('#card-home') && performance.now() < until) await frame();"
                           "const seen = performance.now(); await frame(); const first = performance.now(); await frame();"
                           // The page's own marks (ms from its navigation start) go beside the figure.
                           "const n = performance.getEntriesByType('navigation')[0] || {};"
                           "const marks = [['response', n.responseEnd], ['interactive', n.domInteractive],"
                           "  ['loaded', n.domContentLoadedEventEnd], ['load', n.loadEventEnd],"
                           "  ...performance.getEntriesByType('mark').map(m => [m.name, m.startTime]), ['seen', seen], ['frame', first], ['home', performance.now()]];"
                           "return (document.querySelector('#card-home') ? 'shown' : 'missing') +"
                           "  marks.filter(m => m[1] > 0).map(m => ' ' + m[0] + '=' + m[1].toFixed(0)).join('');",
                           -1, nullptr, nullptr, nullptr, nullptr,
                           +[](GObject* view, GAsyncResult* res, gpointer) {
                             double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() -
                                                                                   g_shell->started_)
                                             .count();
                             JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), res, nullptr);
                             std::string answer;
                             if (v && jsc_value_is_string(v)) {
                               gchar* text = jsc_value_to_string(v);
                               answer = text;
                               g_free(text);
                             }
                             if (v) g_object_unref(v);
                             bool shown = answer.rfind("shown", 0) == 0;
                             if (shown) std::printf("card_home_ms %.1f\n", ms);
                             else std::printf("card_home_ms none (the card home did not appear)\n");
                             if (!answer.empty()) std::printf("card_home_page_marks%s\n", answer.substr(answer.find(' ') == std::string::npos ? answer.size() : answer.find(' ')).c_str());
                             std::fflush(stdout);
                             g_shell->exit(shown ? 0 : 1);
                           },
                           nullptr);
                     }),
                     nullptr);
  }
  if (opts_.bench_ipc || opts_.bench_paint || opts_.bench_home) watch_benchmark(main->view);
  gtk_widget_show_all(main->window);
  // The first window fits the screen it opens on.
  fit_to_work_area(GTK_WINDOW(main->window), config_.min_width, config_.min_height);
  gtk_window_deiconify(GTK_WINDOW(main->window));
  gtk_window_present(GTK_WINDOW(main->window));
  // A termination request (log-out, kill) closes the main window as its close
  // button does: the page writes pending edits first.
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    g_unix_signal_add(sig, +[](gpointer) -> gboolean {
      auto it = g_shell->windows_.find("main");
      if (it == g_shell->windows_.end()) {
        gtk_main_quit();
        return G_SOURCE_REMOVE;
      }
      gtk_window_close(GTK_WINDOW(it->second->window));
      return G_SOURCE_CONTINUE;
    }, nullptr);
  }
  gtk_main();
  finish_calls();
  return exit_code_;
}

void Shell::finish_calls() {
  // Calls the page started may still be under way on the core's threads, and they
  // use the shell's own parts (the Vault root policy, the uploads), which are
  // destroyed after this returns: let them finish first. A call that cannot finish
  // now (a dialog nobody will answer) holds the exit for a few seconds at most, and
  // then the process ends without destroying what that call still uses.
  if (!core_) return;
  auto finished = std::make_shared<std::promise<void>>();
  std::future<void> done = finished->get_future();
  std::thread drain([core = core_.get(), finished] {
    core->dispatcher->drain();
    finished->set_value();
  });
  if (done.wait_for(std::chrono::seconds(5)) == std::future_status::ready) {
    drain.join();
    return;
  }
  drain.detach();
  platform::log_line("Shell", "a call was still under way at exit; ending without waiting for it");
  std::fflush(nullptr);
  std::_Exit(exit_code_);
}

void Shell::watch_benchmark(WebKitWebView* view) {
  constexpr guint kLimitSeconds = 90;
  constexpr guint kFirstPingSeconds = 15;
  g_signal_connect(view, "web-process-terminated",
                   G_CALLBACK(+[](WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer) {
                     g_shell->bench_failed(reason == WEBKIT_WEB_PROCESS_CRASHED ? "the web process crashed"
                                           : reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT
                                               ? "the web process exceeded its memory limit"
                                               : "the web process was terminated");
                   }),
                   nullptr);
  g_timeout_add_seconds(
      kLimitSeconds,
      +[](gpointer) -> gboolean {
        g_shell->bench_failed("no result within " + std::to_string(kLimitSeconds) + " s");
        return G_SOURCE_REMOVE;
      },
      nullptr);
  if (!opts_.bench_ipc) return;
  // The page drives the IPC benchmark; a page without it (the fallback page of a
  // build without the interface) never sends a ping.
  g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent ev, gpointer) {
                     if (ev != WEBKIT_LOAD_FINISHED) return;
                     g_timeout_add_seconds(
                         kFirstPingSeconds,
                         +[](gpointer) -> gboolean {
                           if (g_shell->last_ping_.time_since_epoch().count() == 0) {
                             g_shell->bench_failed("the page sent no test_ping within " +
                                                   std::to_string(kFirstPingSeconds) +
                                                   " s of loading (is the interface built into this program?)");
                           }
                           return G_SOURCE_REMOVE;
                         },
                         nullptr);
                   }),
                   nullptr);
}

int run(const ShellOptions& options, platform::Env& env) {
  static Shell shell(options, env);
  return shell.run();
}

}  // namespace sv::app
