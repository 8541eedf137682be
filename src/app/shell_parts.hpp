// The desktop shell's parts as its files share them: the window record, the
// application configuration, the shell itself (one instance, reached from GTK's
// callbacks through g_shell) and the callbacks one part connects for another.
// Only the shell's own files include this; everything here runs on the GTK main
// thread unless it says otherwise.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "app/opener.hpp"
#include "app/plugins.hpp"
#include "app/scope.hpp"
#include "app/shell.hpp"
#include "app/uploads.hpp"
#include "app/vault_authority.hpp"
#include "lib/core.hpp"
#include "vault_capabilities/vault_files.hpp"
#include "platform/log.hpp"
#include "platform/process.hpp"

namespace sv::app {

inline constexpr const char* kScheme = "app";
inline constexpr const char* kOrigin = "app://main";
inline constexpr const char* kWorld = "sarvoketra";
inline constexpr const char* kHandler = "sarvoketra";

// The page side of the IPC bridge (see shell_bridge.cpp); kTicketMark stands
// where each window's upload ticket goes.
extern const char* const kBridgeScript;
inline constexpr const char* kTicketMark = "__SARVOKETRA_TICKET__";

class Shell;
extern Shell* g_shell;

// Runs `f` on the GTK main loop; any thread may call.
void on_main(std::function<void()> f);
// Whether everything on_main was given has run (replies and events included).
bool nothing_posted_to_main();

struct Window {
  std::string label;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitUserContentManager* ucm = nullptr;
  bool close_requested = false;  // the page was asked to flush before the window closes
};

// The application configuration handed to the shell at start-up.
struct AppConfig {
  std::string identifier;
  std::string label = "main";
  std::string url = "index.html";
  std::string title = "SARVOKETRA";
  int width = 1400, height = 900, min_width = 900, min_height = 600;
  std::string csp;
};

// Opens `uri` with the desktop's default handler; the handler's error text on failure.
Result<void, std::string> launch_uri(const std::string& uri);

class ShellApp : public dispatch::App {
 public:
  ShellApp(FsScope& scope, platform::Env& env) : scope_(scope), env_(env) {}
  void emit(std::string_view event, std::string_view payload_json) override;
  Result<void, std::string> open_external(const std::string& target) override {
    auto uri = opener_target(*this, env_, target);
    if (!uri) return fail(uri.error());
    return launch_uri(*uri);
  }
  // The authorized Vault roots, which the file plug-in's scope follows.
  Result<void, std::string> allow_directory(const std::string& path, bool recursive) override {
    SV_TRY(dispatch::App::allow_directory(path, recursive));
    scope_.allow_directory(path, recursive);
    return {};
  }

 private:
  FsScope& scope_;
  platform::Env& env_;
};

class Shell : public PluginHost {
 public:
  Shell(const ShellOptions& o, platform::Env& env) : opts_(o), env_(env), scope_(env), app_(scope_, env) {}

  int run();
  // Waits (a few seconds at most) for the calls still under way when the main loop ends.
  void finish_calls();

  void dialog(const std::string& cmd, const json::Value& args, const std::string& label, Answer done) override;
  Result<json::Value, std::string> window(const std::string& cmd, const json::Value& args,
                                          const std::string& label) override;
  Result<void, std::string> launch(const std::string& uri) override { return launch_uri(uri); }
  void restart(const std::string& program) override {
    // After an update the running file is gone: start what is installed now.
    std::string failed = platform::restart_self(opts_.argv, program);
    platform::log_line("Shell", "restart failed: " + failed);
  }
  void exit(int code) override {
    exit_code_ = code;
    gtk_main_quit();
  }
  void emit_to(const std::string& label, const std::string& event, const std::string& payload) override {
    on_main([this, label, event, payload] { emit_now(label, event, payload); });
  }

  void emit_now(const std::string& label, const std::string& event, const std::string& payload);
  // Benchmark runs end with a figure or with a reason on standard error, never hang.
  void watch_benchmark(WebKitWebView* view);
  void bench_failed(const std::string& why) {
    std::fprintf(stderr, "sarvoketra: benchmark failed: %s\n", why.c_str());
    std::fflush(stderr);
    exit(1);
  }
  void handle_menu_event(const std::string& id) {
    if (id == "check_for_updates") app_.emit("menu:check-for-updates", "null");
  }

  Window* create_window(const std::string& label, const std::string& url, const std::string& title, int w, int h,
                        int min_w, int min_h);
  void on_message(Window* w, JSCValue* msg, WebKitScriptMessageReply* reply);
  void serve_app(WebKitURISchemeRequest* req);
  void serve_media(WebKitURISchemeRequest* req, const char* scheme);
  // A part of the bytes that the next call of a page's bridge carries.
  void serve_upload(WebKitURISchemeRequest* req);

  const ShellOptions& opts_;
  platform::Env& env_;
  FsScope scope_;
  ShellApp app_;
  std::unique_ptr<lib::Core> core_;
  std::unique_ptr<PluginRouter> router_;
  WebKitWebContext* ctx_ = nullptr;
  AppConfig config_;
  std::map<std::string, std::unique_ptr<Window>> windows_;
  int exit_code_ = 0;
  std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
  std::vector<double> ping_gaps_;
  std::deque<json::Value> dialog_answers_;  // the dialog seam (automation only)
  json::Value dialog_log_ = json::Value::array();  // the dialogs it answered
  std::unique_ptr<VaultRootPolicy> vault_policy_;
  UploadStore uploads_{vault_capabilities::kVaultFileLimit};
  json::Value upload_log_ = json::Value::array();  // the uploads calls took (automation only)
  std::chrono::steady_clock::time_point last_ping_{};
};

// The drag-and-drop handlers create_window connects to each view (shell_drops.cpp).
void on_drag_data_received(GtkWidget*, GdkDragContext* drag, gint, gint, GtkSelectionData* data, guint, guint,
                           gpointer window);
gboolean on_drag_motion(GtkWidget*, GdkDragContext* drag, gint x, gint y, guint, gpointer window);
void on_drag_leave(GtkWidget*, GdkDragContext* drag, guint, gpointer window);
gboolean on_drag_drop(GtkWidget*, GdkDragContext* drag, gint x, gint y, guint, gpointer window);

}  // namespace sv::app
