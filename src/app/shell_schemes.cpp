/*
 * Answers the requests pages make through the custom URI schemes. serve_app cuts the path out of
 * the address, passes the upload path on to serve_upload and looks everything else up among the
 * interface's assets; these replies are finished before the call returns. serve_media instead
 * hands the request to the core's dispatcher, and the reply comes back later through on_main. For
 * that wait it holds its own reference to the request, which must be dropped exactly once.
 */
#include "app/shell_parts.hpp"

#include <algorithm>
#include <cstring>

#include "assets.hpp"

namespace sv::app {

namespace {

// A non-null `csp` marks a reply of the interface itself and also adds the cross-origin header;
// upload replies and the 503 pass null and get neither.
void finish(WebKitURISchemeRequest* req, int status, const std::string& mime, const std::string& body,
            const std::string* csp) {
  // g_bytes_new copies the body, so the caller's string may go away while WebKit still reads the
  // stream.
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
  // The response takes ownership of the headers here, which is why `h` is not released below.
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
  // Headers are appended, not replaced, so a name the handler gave twice is sent twice.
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
  if (path == kUploadPath) return serve_upload(req);
  auto asset = load_asset(path);
  if (!asset) return finish(req, 404, "text/plain; charset=utf-8", "not found", &config_.csp);
  finish(req, 200, asset->mime, asset->bytes, &config_.csp);
}


void Shell::serve_upload(WebKitURISchemeRequest* req) {
  UploadRequest r;
  WebKitWebView* view = webkit_uri_scheme_request_get_web_view(req);
  // The window is found by the view that made the request, not by anything the request says about
  // itself.
  for (auto& [l, w] : windows_) {
    if (w->view == view) r.window = l;
  }
  const char* method = webkit_uri_scheme_request_get_http_method(req);
  r.method = method ? method : "GET";
  if (SoupMessageHeaders* h = webkit_uri_scheme_request_get_http_headers(req)) {
    // An absent header stays distinct from an empty one, and admit gets to see the difference.
    auto header = [h](const char* name) -> std::optional<std::string> {
      const char* v = soup_message_headers_get_one(h, name);
      return v ? std::optional<std::string>(v) : std::nullopt;
    };
    r.origin = header("Origin");
    r.referer = header("Referer");
    r.ticket = header("X-Sarvoketra-Ticket");
    r.id = header("X-Sarvoketra-Upload");
    r.part = header("X-Sarvoketra-Part");
    r.total = header("X-Sarvoketra-Size");
    r.length = header("Content-Length");
  }
  auto refused = [req](const UploadRefusal& e) {
    finish(req, e.status, "text/plain; charset=utf-8", e.message, nullptr);
  };
  // Nothing of the body is touched before the request is known to come from the
  // bridge of an app page.
  auto slot = uploads_.admit(r);
  if (!slot) return refused(slot.error());
  std::string body;
  if (GInputStream* in = webkit_uri_scheme_request_get_http_body(req)) {
    // Read to the end, or to one byte past the part limit (refused then).
    body.reserve(static_cast<size_t>(std::min<uint64_t>(slot->total, kUploadPartLimit)) + 1);
    GError* error = nullptr;
    std::vector<char> chunk(size_t{1} << 20);
    // The size is tested before each read, so a body that never ends stops growing once it has
    // passed the limit.
    while (body.size() <= kUploadPartLimit) {
      // Zero means the end of the stream and a negative count a failure. Both leave the loop, and
      // `error` tells them apart afterwards.
      gssize n = g_input_stream_read(in, chunk.data(), chunk.size(), nullptr, &error);
      if (n <= 0) break;
      body.append(chunk.data(), static_cast<size_t>(n));
    }
    g_object_unref(in);
    if (error) {
      // The text is copied first because g_error_free releases it.
      std::string why = error->message;
      g_error_free(error);
      return refused(UploadRefusal{400, "the upload part did not arrive: " + why});
    }
  }
  if (auto kept = uploads_.put(*slot, std::move(body)); !kept) return refused(kept.error());
  finish(req, 200, "text/plain; charset=utf-8", "", nullptr);
}

void Shell::serve_media(WebKitURISchemeRequest* req, const char* scheme) {
  dispatch::SchemeRequest m;
  const char* method = webkit_uri_scheme_request_get_http_method(req);
  m.method = method ? method : "GET";
  m.uri = webkit_uri_scheme_request_get_uri(req);
  if (SoupMessageHeaders* h = webkit_uri_scheme_request_get_http_headers(req)) {
    // The callback runs once for each value, so repeated headers arrive as separate pairs in their
    // order.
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
  // The answer may come after this function has returned, so the request must be kept alive until
  // then. The posted reply drops the reference, or the last line does when no handler took the
  // request.
  g_object_ref(req);
  bool served = core_->dispatcher->serve_scheme(scheme, std::move(m), [req](dispatch::SchemeResponse r) {
    // The response moves into a second closure because the request may be finished only on the
    // main loop, not on the thread that produced the answer.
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
