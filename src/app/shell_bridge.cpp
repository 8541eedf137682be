#include "app/shell_parts.hpp"

#include <algorithm>
#include <cstdio>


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

}  // namespace

// The bridge: runs in its own script world, in the top frame of app pages only.
// The page reaches it with "sarvoketra:invoke" events dispatched on its window,
// which only code with same-origin access to the top page can do (sandboxed and
// cross-origin frames cannot touch it); the event runs the bridge synchronously,
// with no window-message hop. Replies and core events go back the same way. A
// frame that tries the page's window messages is answered with a refusal, and
// nothing from a window message ever reaches native code.
// Raw bytes never become a string: the bridge posts them in parts, as request
// bodies, to the app scheme's upload path with this window's ticket (it lives
// only in this script world), then sends the call naming the upload.
extern const char* const kBridgeScript = R"JS((() => {
  if (window.top !== window || location.origin !== 'app://main') return;
  const handler = window.webkit.messageHandlers.sarvoketra;
  const ticket = '__SARVOKETRA_TICKET__';
  const PART = 16 * 1024 * 1024;
  const toPage = (type, detail) => window.dispatchEvent(new CustomEvent(type, { detail }));
  const upload = async (u8) => {
    const id = crypto.randomUUID();
    const count = Math.max(1, Math.ceil(u8.length / PART));
    const sent = await Promise.allSettled(Array.from({ length: count }, async (_, i) => {
      const r = await fetch('app://main/.upload', {
        method: 'POST',
        body: u8.subarray(i * PART, Math.min(u8.length, (i + 1) * PART)),
        headers: { 'X-Sarvoketra-Ticket': ticket, 'X-Sarvoketra-Upload': id, 'X-Sarvoketra-Part': `${i}/${count}`,
          'X-Sarvoketra-Size': String(u8.length) },
      });
      if (!r.ok) throw new Error(`upload refused (${r.status}): ${await r.text()}`);
    }));
    const failed = sent.find((p) => p.status === 'rejected');
    return { id, error: failed ? String(failed.reason) : null };
  };
  const sendBytes = async (m) => {
    if (m.bytes.length === 0) return '0' + JSON.stringify('a raw-bytes call carries bytes');
    const u = await upload(m.bytes);
    // The call goes anyway, so the shell drops what did arrive.
    const r = await handler.postMessage({ call: m.call, upload: u.id });
    return u.error ? '0' + JSON.stringify(u.error) : r;
  };
  // A call without bytes is the handler's own promise, with no async step around it.
  const send = (m) => {
    if (m.bytes instanceof Uint8Array) return sendBytes(m);
    try {
      return handler.postMessage(m.call);
    } catch (err) {
      return Promise.reject(err);
    }
  };
  window.__sarvoketraEvent = (event, payload) => toPage('sarvoketra:event', { event, payload });
  window.addEventListener('sarvoketra:invoke', (e) => {
    const m = e.detail;
    if (e.target !== window || !m || typeof m.id !== 'number' || typeof m.call !== 'string') return;
    send(m).then(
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
  // comes as { call, upload }, naming the bytes this window's bridge uploaded.
  std::string call_text;
  std::string bytes;
  bool is_bytes = false;
  if (jsc_value_is_string(msg)) {
    char* s = jsc_value_to_string(msg);
    call_text = s;
    g_free(s);
  } else if (jsc_value_is_object(msg)) {
    call_text = js_string(msg, "call");
    auto taken = uploads_.take(w->label, js_string(msg, "upload"));
    if (!taken) return responder.reply(dispatch::Reply::error_text("raw bytes refused: " + taken.error()));
    bytes = std::move(taken->bytes);
    is_bytes = true;
    if (opts_.automation) {
      auto seen = json::Value::object();
      seen.add("call", json::Value::string(call_text.substr(0, call_text.find('\n'))));
      seen.add("bytes", json::Value::uinteger(bytes.size()));
      seen.add("parts", json::Value::uinteger(taken->parts));
      upload_log_.push(std::move(seen));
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
  if (cmd == "plugin:automation|upload_log") {
    if (!opts_.automation) return responder.reply(dispatch::Reply::error_text(cmd + " not allowed"));
    return responder.reply(dispatch::Reply::value(json::to_string(upload_log_)));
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
  // A command that answers at once is answered here, without the round trip
  // through the command thread, when that overtakes nothing: no synchronous call
  // is under way and every reply and event sent before has reached the page.
  if (core_->dispatcher->try_run_at_once(call, &nothing_posted_to_main)) return;
  core_->dispatcher->handle(std::move(call));
}

}  // namespace sv::app
