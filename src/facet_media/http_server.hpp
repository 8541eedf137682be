// The loopback HTTP/1.1 server that carries the video scheme to the web view's
// media player (which takes only file, http(s), blob and data addresses). Bound
// to 127.0.0.1 on an ephemeral port; a request must name the Host
// "127.0.0.1:<port>" (no DNS rebinding) and a path "/<view token>/lease/<id>",
// where the token (32 random hex digits, one per web view) stands for the
// view's label. Everything else answers 404. One thread accepts and holds each
// new connection until its first line: one without a view's token there is
// answered and closed at once, one that sends no line within 2 seconds is closed.
// A connection past its token has its own thread (at most 32 at once) and is
// served with keep-alive; each head must be whole within 5 seconds of its first
// byte (16 KiB at most), and a connection idle for 30 seconds is closed. So other
// processes on the machine can neither hold the server's threads nor the room
// kept for the views' own requests. Any thread may call the public members.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "facet_media/leases.hpp"

namespace sv::facet_media {

class MediaServer {
 public:
  using Handler = std::function<ProtocolResponse(const ProtocolRequest&, const std::string& label)>;

  // Binds and starts serving; null when the socket cannot be bound.
  static std::unique_ptr<MediaServer> start(Handler handler);
  ~MediaServer();
  MediaServer(const MediaServer&) = delete;
  MediaServer& operator=(const MediaServer&) = delete;

  uint16_t port() const { return port_; }
  // The token of a web view, made on first use.
  std::string token_for(const std::string& label);
  // "http://127.0.0.1:<port>/<token>/lease/<id>"
  std::string source_url(const std::string& label, const std::string& lease_id);

 private:
  struct Impl;
  explicit MediaServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
  uint16_t port_ = 0;
};

// Parses one request head (request line and headers, up to the blank line).
struct HttpRequestHead {
  std::string method;
  std::string target;
  std::string version;
  std::optional<std::string> host;
  std::optional<std::string> range;
  uint64_t content_length = 0;
  bool close = false;
};
std::optional<HttpRequestHead> parse_http_request_head(std::string_view head);

// The service's answer for one head: the Host and token checks, then `handler`.
ProtocolResponse answer_http_request(const HttpRequestHead& head, uint16_t port,
                                     const std::function<std::optional<std::string>(const std::string&)>& label_of,
                                     const MediaServer::Handler& handler);

// The bytes of a response; without a body for HEAD.
std::string write_http_response(const ProtocolResponse& r, bool head_request, bool close);

// The media state's server, started on first use; null when it cannot start.
MediaServer* media_server(const std::shared_ptr<FacetMediaState>& state, platform::Env& env);

}  // namespace sv::facet_media
