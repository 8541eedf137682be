#include "app/shell_parts.hpp"

#include <algorithm>
#include <cstdio>

#include "vault_capabilities/vault_files.hpp"

namespace sv::app {

namespace {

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

}  // namespace

// The bridge: runs in its own script world, in the top frame of app pages only.
// The page reaches it with "sarvoketra:invoke" events dispatched on its window,
// which only code with same-origin access to the top page can do (sandboxed and
// cross-origin frames cannot touch it); the event runs the bridge synchronously,
// with no window-message hop. Replies and core events go back the same way. A
// frame that tries the page's window messages is answered with a refusal, and
// nothing from a window message ever reaches native code.
extern const char* const kBridgeScript = R"JS((() => {
  if (window.top !== window || location.origin !== 'app://main') return;
  const handler = window.webkit.messageHandlers.sarvoketra;
  const toPage = (type, detail) => window.dispatchEvent(new CustomEvent(type, { detail }));
  // Typed arrays reach native code as plain objects: bytes travel as base64 text
  // (the engine's own codec), else as a string of code points 0-255.
  const binary = (u8) => {
    let s = '';
    for (let i = 0; i < u8.length; i += 0x8000) s += String.fromCharCode.apply(null, u8.subarray(i, i + 0x8000));
    return s;
  };
  window.__sarvoketraEvent = (event, payload) => toPage('sarvoketra:event', { event, payload });
  window.addEventListener('sarvoketra:invoke', (e) => {
    const m = e.detail;
    if (e.target !== window || !m || typeof m.id !== 'number' || typeof m.call !== 'string') return;
    const msg = !(m.bytes instanceof Uint8Array) ? m.call
      : typeof m.bytes.toBase64 === 'function' ? { call: m.call, bytes64: m.bytes.toBase64() }
      : { call: m.call, bytes: binary(m.bytes) };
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
  // comes as { call, bytes64 } with the bytes as base64 text, or { call, bytes }
  // with them as a string of code points 0-255 (the object costs more to pass,
  // so only then).
  std::string call_text;
  std::string bytes;
  bool is_bytes = false;
  if (jsc_value_is_string(msg)) {
    char* s = jsc_value_to_string(msg);
    call_text = s;
    g_free(s);
  } else if (jsc_value_is_object(msg)) {
    call_text = js_string(msg, "call");
    if (jsc_value_object_has_property(msg, "bytes64")) {
      JSCValue* b64 = jsc_value_object_get_property(msg, "bytes64");
      if (b64 && jsc_value_is_string(b64)) {
        GBytes* text = jsc_value_to_string_as_bytes(b64);
        gsize len = 0;
        auto* data = static_cast<const char*>(g_bytes_get_data(text, &len));
        if (auto decoded = vault_capabilities::decode_file_base64(std::string_view(data ? data : "", len))) {
          bytes = std::move(*decoded);
          is_bytes = true;
        }
        g_bytes_unref(text);
      }
      if (b64) g_object_unref(b64);
      if (!is_bytes) return responder.reply(dispatch::Reply::error_text("malformed IPC message"));
    } else if (JSCValue* b = jsc_value_object_get_property(msg, "bytes")) {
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
  if (cmd == "plugin:automation|evaluate") {
    // Tests read another window's page, which the driver's session cannot reach:
    // the script's value comes back as JSON text.
    if (!opts_.automation) return responder.reply(dispatch::Reply::error_text(cmd + " not allowed"));
    const json::Value* label = args.find("label");
    const json::Value* script = args.find("script");
    if (!label || !label->is_string() || !script || !script->is_string()) {
      return responder.reply(dispatch::Reply::error_text("evaluate needs label and script"));
    }
    auto it = windows_.find(label->as_string());
    if (it == windows_.end()) return responder.reply(dispatch::Reply::error_text("no window " + label->as_string()));
    std::string wrapped = "JSON.stringify((() => {" + script->as_string() + "})())";
    webkit_web_view_evaluate_javascript(
        it->second->view, wrapped.c_str(), -1, nullptr, nullptr, nullptr,
        +[](GObject* view, GAsyncResult* result, gpointer data) {
          std::unique_ptr<dispatch::Responder> r(static_cast<dispatch::Responder*>(data));
          GError* error = nullptr;
          JSCValue* v = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &error);
          if (!v) {
            r->reply(dispatch::Reply::error_text(error ? error->message : "evaluation failed"));
            if (error) g_error_free(error);
            return;
          }
          char* text = jsc_value_is_string(v) ? jsc_value_to_string(v) : nullptr;
          r->reply(dispatch::Reply::value(text ? text : "null"));
          g_free(text);
          g_object_unref(v);
        },
        new dispatch::Responder(responder));
    return;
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
  call.payload.value = std::move(args);
  call.responder = std::move(responder);
  core_->dispatcher->handle(std::move(call));
}

}  // namespace sv::app
