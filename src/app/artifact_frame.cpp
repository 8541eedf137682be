/*
 * Serves the loader document for artifact frames and decides which addresses a frame may navigate
 * to. serve_artifact_frame parses the query, checks each origin with artifact_origin, records the
 * accepted ones and returns the loader under a policy that lists them. frame_navigation_admitted
 * later cuts a URI down to its origin with the same function and looks it up, so a web origin
 * passes once it has been served or set as a service. Both origin collections are process-wide and
 * share one mutex.
 */
#include "app/artifact_frame.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <mutex>
#include <set>

#include "app/uri_text.hpp"

namespace sv::app {

namespace {

// The loader: accepts one message from its parent window carrying the page text,
// then replaces itself with it. Nothing else of the parent is trusted or read.
constexpr std::string_view kLoader =
    "<!doctype html><html><head><meta charset=\"utf-8\"><meta name=\"referrer\" content=\"no-referrer\"></head><body>"
    "<script>(function(){var done=false;function take(e){"
    "if(done||e.source!==window.parent||!e.data||e.data.type!=='sarvoketra:html-artifact-document'"
    "||typeof e.data.html!=='string')return;done=true;window.removeEventListener('message',take);"
    "document.open();document.write(e.data.html);document.close();}"
    "window.addEventListener('message',take);"
    "window.parent.postMessage({type:'sarvoketra:html-artifact-loader-ready'},'*');})();</script>"
    "</body></html>";

std::mutex g_admitted_mu;
std::set<std::string> g_admitted;       // origins of served artifact frames
std::vector<std::string> g_services;     // the outside services the interface frames

// Entries stay until the process ends. Once the set holds 1024 origins, new ones are left out, and
// frame_navigation_admitted refuses them unless they are service origins.
void admit_origins(const std::vector<std::string>& origins) {
  std::lock_guard<std::mutex> lk(g_admitted_mu);
  for (const auto& o : origins) {
    if (g_admitted.size() >= 1024) break;
    g_admitted.insert(o);
  }
}

// Only s is folded, so p must be given in lower case. The cast keeps bytes above 127 within the
// range tolower accepts.
bool starts_with_ci(std::string_view s, std::string_view p) {
  if (s.size() < p.size()) return false;
  for (size_t i = 0; i < p.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(s[i])) != p[i]) return false;
  }
  return true;
}

}  // namespace

bool frame_navigation_admitted(std::string_view uri) {
  for (std::string_view own : {"app://main/", "artifact://frame/", "data:", "blob:"}) {
    if (starts_with_ci(uri, own)) return true;
  }
  // A bare prefix test would also pass "about:blankx", so the text must end here or go on with a
  // fragment or query, as in "about:blank#top".
  for (std::string_view empty : {"about:blank", "about:srcdoc"}) {
    if (starts_with_ci(uri, empty) && (uri.size() == empty.size() || uri[empty.size()] == '#' || uri[empty.size()] == '?')) {
      return true;
    }
  }
  size_t scheme_end = uri.find("://");
  if (scheme_end == std::string_view::npos) return false;
  size_t end = uri.find_first_of("/?#", scheme_end + 3);
  auto origin = artifact_origin(uri.substr(0, end));
  if (!origin) return false;
  std::lock_guard<std::mutex> lk(g_admitted_mu);
  if (std::find(g_services.begin(), g_services.end(), *origin) != g_services.end()) return true;
  return g_admitted.count(*origin) != 0;
}

std::optional<std::string> service_frame_origin(std::string_view host_setting) {
  if (host_setting.empty() || host_setting.find_first_of("/?#@\\ ;,'\"") != std::string_view::npos) return std::nullopt;
  auto origin = artifact_origin("https://" + std::string(host_setting));
  if (!origin) return std::nullopt;
  std::string_view host = std::string_view(*origin).substr(8);
  host = host.substr(0, host.find(':'));
  // A host name has a dot between labels and no empty label; the port, when given, is 1-65535.
  if (host.back() == '.' || host.back() == '-' || host.find("..") != std::string_view::npos) return std::nullopt;
  // The port is already known to be one to five digits, so strtol cannot overflow; this adds the
  // range, refusing 0 and 70000.
  if (size_t colon = origin->find(':', 8); colon != std::string::npos) {
    long port = std::strtol(origin->c_str() + colon + 1, nullptr, 10);
    if (port < 1 || port > 65535) return std::nullopt;
  }
  return origin;
}

void admit_service_frame_origins(std::vector<std::string> origins) {
  std::lock_guard<std::mutex> lk(g_admitted_mu);
  g_services = std::move(origins);
}

// Lower-cases everything before checking, so the result can be compared directly with stored
// origins. A path, user part or space fails the host or port character checks.
std::optional<std::string> artifact_origin(std::string_view text) {
  std::string s(text);
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string_view rest;
  if (s.rfind("https://", 0) == 0) rest = std::string_view(s).substr(8);
  else if (s.rfind("http://", 0) == 0) rest = std::string_view(s).substr(7);
  else return std::nullopt;
  // The longest remainder is a 253-character host plus a colon and five port digits, 259 in all.
  if (rest.empty() || rest.size() > 253 + 6) return std::nullopt;
  size_t colon = rest.find(':');
  std::string_view host = rest.substr(0, colon);
  if (host.empty() || host.front() == '.' || host.front() == '-') return std::nullopt;
  for (char c : host) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-')) return std::nullopt;
  }
  if (colon != std::string_view::npos) {
    std::string_view port = rest.substr(colon + 1);
    if (port.empty() || port.size() > 5) return std::nullopt;
    for (char c : port) {
      if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
    }
  }
  return s;
}

// Origins are pasted in unescaped, so callers must pass results of artifact_origin, which cannot
// contain a space or semicolon that would start another source or directive.
std::string artifact_frame_policy(const std::vector<std::string>& origins, bool probe) {
  std::string list;
  for (const auto& o : origins) list += " " + o;
  std::string p = "default-src 'none'";
  p += "; script-src 'unsafe-inline' 'unsafe-eval'" + list;
  p += "; style-src 'unsafe-inline'" + list;
  p += "; img-src data: blob:" + list;
  p += "; font-src data:" + list;
  p += "; media-src data: blob:" + list;
  // In a policy 'none' counts only when it stands alone, so it is used only when there are no
  // origins to list.
  p += origins.empty() ? std::string("; connect-src 'none'") : "; connect-src" + list;
  p += std::string(probe ? "; frame-src data: blob: 'self'" : "; frame-src 'self'") + list;
  p += "; object-src 'none'; base-uri 'none'; form-action 'none'";
  return p;
}

dispatch::SchemeResponse serve_artifact_frame(const dispatch::SchemeRequest& rq) {
  constexpr std::string_view prefix = "artifact://frame/";
  if (rq.uri.rfind(prefix, 0) != 0) return dispatch::SchemeResponse::empty(404);
  std::string_view rest = std::string_view(rq.uri).substr(prefix.size());
  // The fragment goes first, so a question mark inside it is not taken for the start of the query.
  size_t hash = rest.find('#');
  if (hash != std::string_view::npos) rest = rest.substr(0, hash);
  size_t q = rest.find('?');
  if (rest.substr(0, q).size() != 0) return dispatch::SchemeResponse::empty(404);
  std::vector<std::string> origins;
  bool probe = false;
  if (q != std::string_view::npos) {
    std::string_view query = rest.substr(q + 1);
    while (!query.empty()) {
      size_t amp = query.find('&');
      std::string_view pair = query.substr(0, amp);
      // Moves past this pair before it is examined; without another ampersand the query becomes
      // empty and the loop ends. Unknown keys are ignored, and the last probe value wins.
      query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
      size_t eq = pair.find('=');
      std::string key(pair.substr(0, eq));
      std::string value = eq == std::string_view::npos ? std::string() : percent_decode(pair.substr(eq + 1), true);
      if (key == "probe") {
        probe = value == "1";
      } else if (key == "o") {
        auto origin = artifact_origin(value);
        // Returns before admit_origins runs, so one malformed origin leaves nothing from this
        // request admitted.
        if (!origin) return dispatch::SchemeResponse::empty(400);
        // Repeats and origins beyond the first 24 distinct ones are dropped without an error, and
        // reach neither the policy nor the admitted set.
        if (std::find(origins.begin(), origins.end(), *origin) == origins.end() && origins.size() < 24) {
          origins.push_back(*origin);
        }
      }
    }
  }
  admit_origins(origins);
  dispatch::SchemeResponse r;
  r.headers = {{"Content-Type", "text/html; charset=utf-8"},
               {"Content-Security-Policy", artifact_frame_policy(origins, probe)},
               {"Referrer-Policy", "no-referrer"},
               {"X-Content-Type-Options", "nosniff"},
               {"Cache-Control", "no-store"}};
  r.body = std::string(kLoader);
  return r;
}

}  // namespace sv::app
