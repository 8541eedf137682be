#include "shell.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>

#include "app/capability.hpp"
#include "app/commands.hpp"
#include "app/opener.hpp"
#include "app/plugins.hpp"
#include "app/scope.hpp"
#include "app/vault_authority.hpp"
#include "assets.hpp"
#include "lib/core.hpp"
#include "platform/dirs.hpp"
#include "platform/fs.hpp"
#include "platform/log.hpp"
#include "platform/process.hpp"

namespace sv::app {

namespace {

constexpr const char* kScheme = "app";
constexpr const char* kOrigin = "app://main";
constexpr const char* kWorld = "sarvoketra";
constexpr const char* kHandler = "sarvoketra";

// The bridge: runs in its own script world, in the top frame of app pages only.
// The page reaches it with "sarvoketra:invoke" events dispatched on its window,
// which only code with same-origin access to the top page can do (sandboxed and
// cross-origin frames cannot touch it); the event runs the bridge synchronously,
// with no window-message hop. Replies and core events go back the same way. A
// frame that tries the page's window messages is answered with a refusal, and
// nothing from a window message ever reaches native code.
constexpr const char* kBridgeScript = R"JS((() => {
  if (window.top !== window || location.origin !== 'app://main') return;
  const handler = window.webkit.messageHandlers.sarvoketra;
  const toPage = (type, detail) => window.dispatchEvent(new CustomEvent(type, { detail }));
  // Typed arrays reach native code as plain objects: bytes travel as a string of
  // code points 0-255.
  const binary = (u8) => {
    let s = '';
    for (let i = 0; i < u8.length; i += 0x8000) s += String.fromCharCode.apply(null, u8.subarray(i, i + 0x8000));
    return s;
  };
  window.__sarvoketraEvent = (event, payload) => toPage('sarvoketra:event', { event, payload });
  window.addEventListener('sarvoketra:invoke', (e) => {
    const m = e.detail;
    if (e.target !== window || !m || typeof m.id !== 'number' || typeof m.call !== 'string') return;
    const msg = m.bytes instanceof Uint8Array ? { call: m.call, bytes: binary(m.bytes) } : m.call;
    handler.postMessage(msg).then(
      (r) => toPage('sarvoketra:reply', { id: m.id, reply: r }),
      (err) => toPage('sarvoketra:reply', { id: m.id, reply: '0' + JSON.stringify(String(err)) }));
  });
  window.addEventListener('message', (e) => {
    const m = e.data;
    if (!m || m.__sarvoketra !== 'invoke' || !e.source) return;
    e.source.postMessage({ __sarvoketra: 'refused', id: m.id, error: 'IPC is only accepted from the application page' }, '*');
  });
})();)JS";

class Shell;
Shell* g_shell = nullptr;

// Runs `f` on the GTK main loop.
void on_main(std::function<void()> f) {
  auto* box = new std::function<void()>(std::move(f));
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        (*static_cast<std::function<void()>*>(p))();
        return G_SOURCE_REMOVE;
      },
      box, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
}

struct Window {
  std::string label;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitUserContentManager* ucm = nullptr;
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

AppConfig build_app_context() {
  AppConfig c;
  c.identifier = platform::app_identifier();
  c.csp = std::string(content_security_policy());
  return c;
}

Result<void, std::string> launch_uri(const std::string& uri) {
  GError* e = nullptr;
  if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &e)) {
    std::string text = e ? e->message : "no handler";
    if (e) g_error_free(e);
    return fail(std::move(text));
  }
  return {};
}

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

  Window* create_window(const std::string& label, const std::string& url, const std::string& title, int w, int h);
  void on_message(Window* w, JSCValue* msg, WebKitScriptMessageReply* reply);
  void serve_app(WebKitURISchemeRequest* req);
  void serve_media(WebKitURISchemeRequest* req, const char* scheme);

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
  std::chrono::steady_clock::time_point last_ping_{};
};

void ShellApp::emit(std::string_view event, std::string_view payload_json) {
  if (g_shell) g_shell->emit_to("", std::string(event), std::string(payload_json));
}

void Shell::emit_now(const std::string& label, const std::string& event, const std::string& payload) {
  std::string script = "window.__sarvoketraEvent && window.__sarvoketraEvent(" + json::quote(event) + ", " +
                       json::quote(payload) + ")";
  for (auto& [l, w] : windows_) {
    if (!label.empty() && l != label) continue;
    webkit_web_view_evaluate_javascript(w->view, script.c_str(), static_cast<gssize>(script.size()), kWorld, nullptr,
                                        nullptr, nullptr, nullptr);
  }
}

std::string js_string(JSCValue* obj, const char* key) {
  JSCValue* v = jsc_value_object_get_property(obj, key);
  std::string out;
  if (v && jsc_value_is_string(v)) {
    char* s = jsc_value_to_string(v);
    out = s;
    g_free(s);
  }
  if (v) g_object_unref(v);
  return out;
}

// Decodes the UTF-8 of a string whose code points are all below 256 into those
// bytes; false when a code point is 256 or more or the UTF-8 is malformed.
bool latin1_from_utf8(std::string_view utf8, std::string& out) {
  out.clear();
  out.reserve(utf8.size());
  for (size_t i = 0; i < utf8.size(); ++i) {
    auto c = static_cast<unsigned char>(utf8[i]);
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      continue;
    }
    if ((c != 0xC2 && c != 0xC3) || i + 1 == utf8.size()) return false;
    auto n = static_cast<unsigned char>(utf8[++i]);
    if ((n & 0xC0) != 0x80) return false;
    out.push_back(static_cast<char>(((c & 0x1F) << 6) | (n & 0x3F)));
  }
  return true;
}

void Shell::on_message(Window* w, JSCValue* msg, WebKitScriptMessageReply* reply) {
  webkit_script_message_reply_ref(reply);
  JSCContext* jsctx = static_cast<JSCContext*>(g_object_ref(jsc_value_get_context(msg)));
  // Replies come from any thread; WebKit is only touched on the main loop.
  dispatch::Responder responder([reply, jsctx](dispatch::Reply r) {
    std::string text = (r.ok ? "1" : "0") + r.json;
    on_main([reply, jsctx, text] {
      JSCValue* v = jsc_value_new_string(jsctx, text.c_str());
      webkit_script_message_reply_return_value(reply, v);
      g_object_unref(v);
      webkit_script_message_reply_unref(reply);
      g_object_unref(jsctx);
    });
  });
  // A call is the text "<command>\n<arguments JSON>"; with a raw-bytes payload it
  // comes as { call, bytes } (the object costs more to pass, so only then), the
  // bytes as a string of code points 0-255.
  std::string call_text;
  std::string bytes;
  bool is_bytes = false;
  if (jsc_value_is_string(msg)) {
    char* s = jsc_value_to_string(msg);
    call_text = s;
    g_free(s);
  } else if (jsc_value_is_object(msg)) {
    call_text = js_string(msg, "call");
    if (JSCValue* b = jsc_value_object_get_property(msg, "bytes")) {
      if (jsc_value_is_string(b)) {
        GBytes* utf8 = jsc_value_to_string_as_bytes(b);
        gsize len = 0;
        auto* data = static_cast<const char*>(g_bytes_get_data(utf8, &len));
        is_bytes = latin1_from_utf8(std::string_view(data ? data : "", len), bytes);
        g_bytes_unref(utf8);
      }
      g_object_unref(b);
      if (!is_bytes) return responder.reply(dispatch::Reply::error_text("malformed IPC message"));
    }
  }
  auto nl = call_text.find('\n');
  if (nl == std::string::npos || nl == 0) return responder.reply(dispatch::Reply::error_text("malformed IPC message"));
  std::string cmd = call_text.substr(0, nl);
  std::string_view args_text = std::string_view(call_text).substr(nl + 1);
  auto parsed = json::parse(args_text.empty() ? std::string_view("{}") : args_text);
  if (!parsed) return responder.reply(dispatch::Reply::error_text("invalid IPC arguments: " + parsed.error().text()));
  json::Value args = std::move(parsed).value();
  args.canonicalize();

  if (opts_.bench_ipc && cmd == "test_ping") {
    auto now = std::chrono::steady_clock::now();
    if (last_ping_.time_since_epoch().count() != 0) {
      ping_gaps_.push_back(std::chrono::duration<double, std::milli>(now - last_ping_).count());
    }
    last_ping_ = now;
  }
  if (cmd == "plugin:automation|queue_dialog_answer") {
    // Tests answer the next file dialog in place of the user (the dialog seam).
    if (!opts_.automation) return responder.reply(dispatch::Reply::error_text(cmd + " not allowed"));
    const json::Value* a = args.find("answer");
    dialog_answers_.push_back(a ? *a : json::Value::null());
    return responder.reply(dispatch::Reply::null());
  }
  if (cmd == "plugin:automation|dialog_log") {
    if (!opts_.automation) return responder.reply(dispatch::Reply::error_text(cmd + " not allowed"));
    return responder.reply(dispatch::Reply::value(json::to_string(dialog_log_)));
  }
  if (cmd == "plugin:automation|menu_event") {
    if (!opts_.automation) return responder.reply(dispatch::Reply::error_text(cmd + " not allowed"));
    const json::Value* id = args.find("id");
    handle_menu_event(id && id->is_string() ? id->as_string() : "");
    return responder.reply(dispatch::Reply::null());
  }
  if (cmd == "plugin:bench|done" && opts_.bench_ipc) {
    const json::Value* error = args.find("error");
    if (error && error->is_string()) {
      bench_failed("the page's benchmark failed: " + error->as_string());
    } else if (ping_gaps_.empty()) {
      bench_failed("the page timed no test_ping");
    } else {
      std::sort(ping_gaps_.begin(), ping_gaps_.end());
      auto pct = [&](double q) { return ping_gaps_[static_cast<size_t>(q * static_cast<double>(ping_gaps_.size() - 1))]; };
      std::printf("ipc_round_trip_ms p50=%.4f p99=%.4f n=%zu\n", pct(0.5), pct(0.99), ping_gaps_.size());
      std::fflush(stdout);
      exit(0);
    }
    return responder.reply(dispatch::Reply::null());
  }
  if (cmd.rfind("plugin:", 0) == 0) {
    router_->call(cmd, args, std::move(bytes), w->label, std::move(responder));
    return;
  }
  dispatch::Call call;
  call.name = cmd;
  call.window_label = w->label;
  call.payload.is_bytes = is_bytes;
  if (is_bytes) call.payload.bytes = std::move(bytes);
  else call.payload.value = std::move(args);
  call.responder = std::move(responder);
  core_->dispatcher->handle(std::move(call));
}

void finish(WebKitURISchemeRequest* req, int status, const std::string& mime, const std::string& body,
            const std::string* csp) {
  GBytes* bytes = g_bytes_new(body.data(), body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* resp = webkit_uri_scheme_response_new(stream, static_cast<gint64>(body.size()));
  webkit_uri_scheme_response_set_status(resp, static_cast<guint>(status), nullptr);
  webkit_uri_scheme_response_set_content_type(resp, mime.c_str());
  SoupMessageHeaders* h = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(h, "Content-Type", mime.c_str());
  if (csp) soup_message_headers_append(h, "Content-Security-Policy", csp->c_str());
  soup_message_headers_append(h, "X-Content-Type-Options", "nosniff");
  // The interface's files are public; frames of other origins (sandboxed ones
  // included) may load its module scripts. The bridge, not the files, is guarded.
  if (csp) soup_message_headers_append(h, "Access-Control-Allow-Origin", "*");
  soup_message_headers_append(h, "Cache-Control", "no-cache");
  webkit_uri_scheme_response_set_http_headers(resp, h);
  webkit_uri_scheme_request_finish_with_response(req, resp);
  g_object_unref(resp);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

void Shell::serve_app(WebKitURISchemeRequest* req) {
  const char* uri = webkit_uri_scheme_request_get_uri(req);
  std::string prefix = std::string(kOrigin) + "/";
  if (std::strncmp(uri, prefix.c_str(), prefix.size()) != 0) {
    return finish(req, 404, "text/plain; charset=utf-8", "not found", &config_.csp);
  }
  std::string path(uri + prefix.size() - 1);
  auto q = path.find_first_of("?#");
  if (q != std::string::npos) path.resize(q);
  auto asset = load_asset(path);
  if (!asset) return finish(req, 404, "text/plain; charset=utf-8", "not found", &config_.csp);
  finish(req, 200, asset->mime, asset->bytes, &config_.csp);
}

// The media schemes: the request goes to the core's handler of its scheme, which
// answers on the runtime; the response is finished on the main loop. A scheme no
// module of this build serves answers 503.
void finish_scheme(WebKitURISchemeRequest* req, const dispatch::SchemeResponse& r) {
  GBytes* bytes = g_bytes_new(r.body.data(), r.body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* resp = webkit_uri_scheme_response_new(stream, static_cast<gint64>(r.body.size()));
  webkit_uri_scheme_response_set_status(resp, static_cast<guint>(r.status), nullptr);
  SoupMessageHeaders* h = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : r.headers) soup_message_headers_append(h, name.c_str(), value.c_str());
  if (const std::string* type = r.header("Content-Type")) webkit_uri_scheme_response_set_content_type(resp, type->c_str());
  webkit_uri_scheme_response_set_http_headers(resp, h);
  webkit_uri_scheme_request_finish_with_response(req, resp);
  g_object_unref(resp);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

void Shell::serve_media(WebKitURISchemeRequest* req, const char* scheme) {
  dispatch::SchemeRequest m;
  const char* method = webkit_uri_scheme_request_get_http_method(req);
  m.method = method ? method : "GET";
  m.uri = webkit_uri_scheme_request_get_uri(req);
  if (SoupMessageHeaders* h = webkit_uri_scheme_request_get_http_headers(req)) {
    soup_message_headers_foreach(
        h,
        +[](const char* name, const char* value, gpointer out) {
          static_cast<dispatch::Headers*>(out)->emplace_back(name, value);
        },
        &m.headers);
  }
  WebKitWebView* view = webkit_uri_scheme_request_get_web_view(req);
  for (auto& [l, w] : windows_) {
    if (w->view == view) m.window_label = l;
  }
  g_object_ref(req);
  bool served = core_->dispatcher->serve_scheme(scheme, std::move(m), [req](dispatch::SchemeResponse r) {
    on_main([req, r = std::move(r)] {
      finish_scheme(req, r);
      g_object_unref(req);
    });
  });
  if (served) return;
  finish(req, 503, "text/plain; charset=utf-8", std::string(scheme) + " is not available in this build", nullptr);
  g_object_unref(req);
}

bool external_scheme(const std::string& uri) {
  for (const char* s : {"http:", "https:", "mailto:", "tel:"}) {
    if (uri.rfind(s, 0) == 0) return true;
  }
  return false;
}

gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;
  }
  auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
  std::string uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  bool new_window = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION;
  if (uri.rfind(std::string(kOrigin) + "/", 0) == 0) {
    if (new_window) webkit_policy_decision_ignore(decision);
    else webkit_policy_decision_use(decision);
    return TRUE;
  }
  guint mods = webkit_navigation_action_get_modifiers(action);
  bool link = webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED;
  bool held = (mods & (GDK_CONTROL_MASK | GDK_SHIFT_MASK)) != 0;
  bool alt_meta = (mods & (GDK_MOD1_MASK | GDK_META_MASK)) != 0;
  if ((new_window || (link && held)) && !alt_meta && webkit_navigation_action_get_mouse_button(action) <= 1 &&
      external_scheme(uri)) {
    if (g_shell) (void)g_shell->app_.open_external(uri);
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (new_window || link) {
    // A plain link never takes a window away from the interface.
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  return FALSE;  // frame loads: the policy's frame-src decides
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent ev, gpointer) {
  if (ev != WEBKIT_LOAD_COMMITTED) return;
  const char* uri = webkit_web_view_get_uri(view);
  if (!uri || std::strncmp(uri, "app://main/", 11) != 0) {
    platform::log_line("Shell", "the main frame left the application; loading the interface again");
    webkit_web_view_load_uri(view, "app://main/index.html");
  }
}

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

Window* Shell::create_window(const std::string& label, const std::string& url, const std::string& title, int width,
                             int height) {
  auto w = std::make_unique<Window>();
  w->label = label;
  w->ucm = webkit_user_content_manager_new();
  const char* allow[] = {"app://main/*", nullptr};
  WebKitUserScript* script = webkit_user_script_new_for_world(kBridgeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                              WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kWorld,
                                                              allow, nullptr);
  webkit_user_content_manager_add_script(w->ucm, script);
  webkit_user_script_unref(script);
  if (opts_.automation) {
    // Tells the page it runs under test, which offers the crash-screen trigger.
    WebKitUserScript* flag = webkit_user_script_new("window.__sarvoketraAutomation = true;",
                                                    WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
    webkit_user_content_manager_add_script(w->ucm, flag);
    webkit_user_script_unref(flag);
  }
  webkit_user_content_manager_register_script_message_handler_with_reply(w->ucm, kHandler, kWorld);
  std::string signal = std::string("script-message-with-reply-received::") + kHandler;
  g_signal_connect(w->ucm, signal.c_str(),
                   G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* msg, WebKitScriptMessageReply* reply,
                                  gpointer data) -> gboolean {
                     g_shell->on_message(static_cast<Window*>(data), msg, reply);
                     return TRUE;
                   }),
                   w.get());

  w->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", ctx_, "user-content-manager", w->ucm,
                                         "is-controlled-by-automation", opts_.automation && label == "main", nullptr));
  WebKitSettings* settings = webkit_web_view_get_settings(w->view);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  g_signal_connect(w->view, "decide-policy", G_CALLBACK(decide_policy), nullptr);
  g_signal_connect(w->view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
  g_signal_connect(w->view, "drag-data-received", G_CALLBACK(on_drag_data_received), w.get());
  g_signal_connect(w->view, "drag-drop", G_CALLBACK(on_drag_drop), w.get());
  g_signal_connect(w->view, "drag-motion", G_CALLBACK(on_drag_motion), w.get());
  g_signal_connect(w->view, "drag-leave", G_CALLBACK(on_drag_leave), w.get());
  g_signal_connect(w->view, "close", G_CALLBACK(+[](WebKitWebView*, gpointer data) {
                     gtk_widget_destroy(static_cast<Window*>(data)->window);
                   }),
                   w.get());

  w->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(w->window), title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(w->window), width, height);
  GdkGeometry geo{};
  geo.min_width = config_.min_width;
  geo.min_height = config_.min_height;
  gtk_window_set_geometry_hints(GTK_WINDOW(w->window), nullptr, &geo, GDK_HINT_MIN_SIZE);
  gtk_window_set_position(GTK_WINDOW(w->window), GTK_WIN_POS_CENTER);

  if (label == "main") {
    // The header bar's menu holds the one native menu item.
    GtkWidget* bar = gtk_header_bar_new();
    gtk_header_bar_set_title(GTK_HEADER_BAR(bar), title.c_str());
    gtk_header_bar_set_show_close_button(GTK_HEADER_BAR(bar), TRUE);
    GtkWidget* menu = gtk_menu_new();
    GtkWidget* item = gtk_menu_item_new_with_label("Check for Updates");
    g_object_set_data_full(G_OBJECT(item), "menu-id", g_strdup("check_for_updates"), g_free);
    g_signal_connect(item, "activate", G_CALLBACK(+[](GtkMenuItem* it, gpointer) {
                       g_shell->handle_menu_event(static_cast<const char*>(g_object_get_data(G_OBJECT(it), "menu-id")));
                     }),
                     nullptr);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
    gtk_widget_show_all(menu);
    GtkWidget* button = gtk_menu_button_new();
    gtk_menu_button_set_popup(GTK_MENU_BUTTON(button), menu);
    gtk_header_bar_pack_end(GTK_HEADER_BAR(bar), button);
    gtk_window_set_titlebar(GTK_WINDOW(w->window), bar);
  }
  gtk_container_add(GTK_CONTAINER(w->window), GTK_WIDGET(w->view));
  g_object_set_data(G_OBJECT(w->window), "sv-label", const_cast<char*>(w->label.c_str()));
  g_signal_connect(w->window, "destroy", G_CALLBACK(+[](GtkWidget* win, gpointer) {
                     std::string l = static_cast<const char*>(g_object_get_data(G_OBJECT(win), "sv-label"));
                     if (l == "main") gtk_main_quit();
                     g_shell->windows_.erase(l);
                   }),
                   nullptr);

  std::string target = std::string(kOrigin) + "/" + url;
  webkit_web_view_load_uri(w->view, target.c_str());
  Window* raw = w.get();
  windows_[label] = std::move(w);
  return raw;
}

bool detached_label(const std::string& l) {
  for (const char* p : {"editor-", "audio-", "prism-"}) {
    if (l.rfind(p, 0) == 0 && l.size() > std::strlen(p)) return true;
  }
  return false;
}

Result<json::Value, std::string> Shell::window(const std::string& cmd, const json::Value& args,
                                               const std::string& label) {
  if (cmd == "create" || cmd == "create_webview_window") {
    const json::Value* opt = args.find("options");
    const json::Value& o = opt && opt->is_object() ? *opt : args;
    auto get = [&](std::string_view k) -> std::string {
      const json::Value* v = o.find(k);
      return v && v->is_string() ? v->as_string() : std::string();
    };
    std::string l = get("label");
    if (!detached_label(l)) return fail("window label " + l + " is not allowed");
    if (windows_.count(l)) return fail("a window labelled " + l + " already exists");
    std::string url = get("url");
    if (url.find(':') != std::string::npos || url.find("..") != std::string::npos) {
      return fail(std::string("window url must be a path of the interface"));
    }
    while (!url.empty() && url[0] == '/') url.erase(0, 1);
    if (url.empty()) url = "index.html";
    auto num = [&](std::string_view k, int d) {
      const json::Value* v = o.find(k);
      return v && v->is_number() ? static_cast<int>(v->as_number()) : d;
    };
    std::string title = get("title").empty() ? config_.title : get("title");
    Window* w = create_window(l, url, title, num("width", 1000), num("height", 700));
    gtk_widget_show_all(w->window);
    return json::Value::null();
  }
  if (cmd == "get_all_windows" || cmd == "get_all_webviews") {
    auto out = json::Value::array();
    for (auto& [l, w] : windows_) out.push(json::Value::string(l));
    return out;
  }
  const json::Value* lv = args.find("label");
  std::string target = lv && lv->is_string() ? lv->as_string() : label;
  auto it = windows_.find(target);
  if (it == windows_.end()) return fail("window not found: " + target);
  GtkWindow* gw = GTK_WINDOW(it->second->window);
  GdkWindow* gdk = gtk_widget_get_window(it->second->window);
  guint state = gdk ? gdk_window_get_state(gdk) : 0;
  auto b = [](bool v) { return json::Value::boolean(v); };
  if (cmd == "close") {
    gtk_widget_destroy(it->second->window);
    return json::Value::null();
  }
  if (cmd == "title") return json::Value::string(gtk_window_get_title(gw) ? gtk_window_get_title(gw) : "");
  if (cmd == "set_focus") {
    gtk_window_present(gw);
    return json::Value::null();
  }
  if (cmd == "internal_toggle_maximize") {
    if (gtk_window_is_maximized(gw)) gtk_window_unmaximize(gw);
    else gtk_window_maximize(gw);
    return json::Value::null();
  }
  if (cmd == "is_maximized") return b(gtk_window_is_maximized(gw));
  if (cmd == "is_minimized") return b(state & GDK_WINDOW_STATE_ICONIFIED);
  if (cmd == "is_fullscreen") return b(state & GDK_WINDOW_STATE_FULLSCREEN);
  if (cmd == "is_focused") return b(gtk_window_is_active(gw));
  if (cmd == "is_visible") return b(gtk_widget_get_visible(it->second->window));
  if (cmd == "is_decorated") return b(gtk_window_get_decorated(gw));
  if (cmd == "is_resizable" || cmd == "is_maximizable" || cmd == "is_minimizable" || cmd == "is_closable" ||
      cmd == "is_enabled") {
    return b(true);
  }
  if (cmd == "is_always_on_top") return b(false);
  if (cmd == "scale_factor") return json::Value::integer(gtk_widget_get_scale_factor(it->second->window));
  if (cmd == "inner_size" || cmd == "outer_size" || cmd == "webview_size") {
    int w = 0, h = 0;
    gtk_window_get_size(gw, &w, &h);
    int s = gtk_widget_get_scale_factor(it->second->window);
    auto o = json::Value::object();
    o.add("width", json::Value::integer(w * s));
    o.add("height", json::Value::integer(h * s));
    return o;
  }
  if (cmd == "inner_position" || cmd == "outer_position" || cmd == "webview_position") {
    int x = 0, y = 0;
    gtk_window_get_position(gw, &x, &y);
    auto o = json::Value::object();
    o.add("x", json::Value::integer(x));
    o.add("y", json::Value::integer(y));
    return o;
  }
  if (cmd == "theme") return json::Value::null();
  return fail("window " + cmd + " is not available on this platform");
}

void Shell::dialog(const std::string& cmd, const json::Value& args, const std::string& label, Answer done) {
  auto it = windows_.find(label);
  GtkWindow* parent = it == windows_.end() ? nullptr : GTK_WINDOW(it->second->window);
  auto str = [&](std::string_view k) -> std::string {
    const json::Value* v = args.find(k);
    return v && v->is_string() ? v->as_string() : std::string();
  };
  auto flag = [&](std::string_view k) {
    const json::Value* v = args.find(k);
    return v && v->is_bool() && v->as_bool();
  };
  if (opts_.automation && !dialog_answers_.empty()) {
    json::Value answer = std::move(dialog_answers_.front());
    dialog_answers_.pop_front();
    auto seen = json::Value::object();
    seen.add("cmd", json::Value::string(cmd));
    seen.add("title", json::Value::string(str("title")));
    seen.add("message", json::Value::string(str("message")));
    dialog_log_.push(std::move(seen));
    done(std::move(answer));
    return;
  }
  if (cmd == "open" || cmd == "save") {
    bool multiple = flag("multiple") && cmd == "open";
    GtkFileChooserAction action = cmd == "save"         ? GTK_FILE_CHOOSER_ACTION_SAVE
                                  : flag("directory") ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                                      : GTK_FILE_CHOOSER_ACTION_OPEN;
    std::string title = str("title");
    GtkFileChooserNative* fc =
        gtk_file_chooser_native_new(title.empty() ? nullptr : title.c_str(), parent, action, nullptr, nullptr);
    gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(fc), multiple);
    if (!str("defaultPath").empty()) {
      if (cmd == "save") gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(fc), str("defaultPath").c_str());
      else gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(fc), str("defaultPath").c_str());
    }
    g_object_set_data(G_OBJECT(fc), "sv-multiple", GINT_TO_POINTER(multiple ? 1 : 0));
    g_signal_connect(fc, "response", G_CALLBACK(+[](GtkNativeDialog* d, gint response, gpointer data) {
                       auto* answer = static_cast<Answer*>(data);
                       json::Value out = json::Value::null();
                       if (response == GTK_RESPONSE_ACCEPT) {
                         GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(d));
                         auto picked = json::Value::array();
                         for (GSList* f = files; f; f = f->next) {
                           picked.push(json::Value::string(static_cast<char*>(f->data)));
                         }
                         g_slist_free_full(files, g_free);
                         if (GPOINTER_TO_INT(g_object_get_data(G_OBJECT(d), "sv-multiple"))) out = std::move(picked);
                         else if (picked.size() > 0) out = picked.items()[0];
                       }
                       (*answer)(std::move(out));
                       delete answer;
                       g_object_unref(d);
                     }),
                     new Answer(std::move(done)));
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(fc));
    return;
  }
  GtkButtonsType buttons = cmd == "message" ? GTK_BUTTONS_OK : cmd == "ask" ? GTK_BUTTONS_YES_NO : GTK_BUTTONS_OK_CANCEL;
  std::string kind = str("kind");
  GtkMessageType type = kind == "warning" ? GTK_MESSAGE_WARNING : kind == "error" ? GTK_MESSAGE_ERROR : GTK_MESSAGE_INFO;
  GtkWidget* md = gtk_message_dialog_new(parent, GTK_DIALOG_MODAL, type, buttons, "%s", str("message").c_str());
  if (!str("title").empty()) gtk_window_set_title(GTK_WINDOW(md), str("title").c_str());
  g_signal_connect(md, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
                     auto* answer = static_cast<Answer*>(data);
                     (*answer)(json::Value::boolean(response == GTK_RESPONSE_YES || response == GTK_RESPONSE_OK));
                     delete answer;
                     gtk_widget_destroy(GTK_WIDGET(d));
                   }),
                   new Answer(std::move(done)));
  gtk_widget_show_all(md);
}

AppConfig build_config_on_thread() {
  AppConfig config;
  bool ok = false;
  auto ran = platform::run_on_thread_with_stack(8u << 20, [&] {
    config = build_app_context();
    ok = !config.identifier.empty() && !config.csp.empty();
  });
  if (!ran) lib::fatal_startup("failed to create a thread with an 8 MiB stack: " + ran.error());
  if (!ok) lib::fatal_startup("the generated configuration failed during creation");
  return config;
}

int Shell::run() {
  g_shell = this;
  // 1. The builder: GTK and the web context with persistent website data.
  if (!gtk_init_check(nullptr, nullptr)) lib::fatal_startup("running the application failed: cannot open the display");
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
      ctx_, kScheme, +[](WebKitURISchemeRequest* r, gpointer) { g_shell->serve_app(r); }, nullptr, nullptr);
  WebKitSecurityManager* sm = webkit_web_context_get_security_manager(ctx_);
  webkit_security_manager_register_uri_scheme_as_secure(sm, kScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(sm, kScheme);
  webkit_security_manager_register_uri_scheme_as_secure(sm, "facet-thumbnail");
  webkit_security_manager_register_uri_scheme_as_secure(sm, "facet-media");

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
  config_ = build_config_on_thread();
  if (opts_.bench_ipc) config_.url += "#bench-ipc";

  if (opts_.automation) {
    webkit_web_context_set_automation_allowed(ctx_, TRUE);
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
  Window* main = create_window(config_.label, config_.url, config_.title, config_.width, config_.height);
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
                           "await frame(); await frame(); return !!document.querySelector('#card-home');",
                           -1, nullptr, nullptr, nullptr, nullptr,
                           +[](GObject* view, GAsyncResult* res, gpointer) {
                             double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() -
                                                                                   g_shell->started_)
                                             .count();
                             JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), res, nullptr);
                             bool shown = v && jsc_value_to_boolean(v);
                             if (v) g_object_unref(v);
                             if (shown) std::printf("card_home_ms %.1f\n", ms);
                             else std::printf("card_home_ms none (the card home did not appear)\n");
                             std::fflush(stdout);
                             g_shell->exit(shown ? 0 : 1);
                           },
                           nullptr);
                     }),
                     nullptr);
  }
  if (opts_.bench_ipc || opts_.bench_paint || opts_.bench_home) watch_benchmark(main->view);
  gtk_widget_show_all(main->window);
  gtk_window_deiconify(GTK_WINDOW(main->window));
  gtk_window_present(GTK_WINDOW(main->window));
  gtk_main();
  return exit_code_;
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

}  // namespace

int run(const ShellOptions& options, platform::Env& env) {
  static Shell shell(options, env);
  return shell.run();
}

}  // namespace sv::app
