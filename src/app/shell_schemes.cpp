#include "app/shell_parts.hpp"

#include <cstring>

#include "assets.hpp"

namespace sv::app {

namespace {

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

}  // namespace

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

}  // namespace sv::app
