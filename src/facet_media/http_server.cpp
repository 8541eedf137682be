#include "facet_media/http_server.hpp"

#include <sys/socket.h>
#include <sys/time.h>

#include <asio.hpp>
#include <cctype>
#include <list>

#include "platform/random.hpp"

namespace sv::facet_media {

namespace {

std::string lower(std::string_view s) {
  std::string o(s);
  for (char& c : o) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return o;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

const char* reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 206: return "Partial Content";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 410: return "Gone";
    case 416: return "Range Not Satisfiable";
    case 503: return "Service Unavailable";
    default: return "Error";
  }
}

constexpr size_t kMaxHead = 16384;
constexpr size_t kMaxConnections = 32;

}  // namespace

std::optional<HttpRequestHead> parse_http_request_head(std::string_view head) {
  HttpRequestHead h;
  auto eol = head.find("\r\n");
  if (eol == std::string_view::npos) return std::nullopt;
  std::string_view line = head.substr(0, eol);
  auto sp1 = line.find(' ');
  auto sp2 = line.rfind(' ');
  if (sp1 == std::string_view::npos || sp2 == sp1) return std::nullopt;
  h.method = std::string(line.substr(0, sp1));
  h.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
  h.version = std::string(line.substr(sp2 + 1));
  if (h.version != "HTTP/1.1" && h.version != "HTTP/1.0") return std::nullopt;
  if (h.version == "HTTP/1.0") h.close = true;
  size_t pos = eol + 2;
  while (pos < head.size()) {
    auto end = head.find("\r\n", pos);
    if (end == std::string_view::npos) end = head.size();
    std::string_view field = head.substr(pos, end - pos);
    pos = end + 2;
    if (field.empty()) break;
    auto colon = field.find(':');
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    std::string name = lower(field.substr(0, colon));
    std::string value(trim(field.substr(colon + 1)));
    if (name == "host") {
      if (h.host) return std::nullopt;  // one Host only
      h.host = value;
    } else if (name == "range") {
      h.range = value;
    } else if (name == "content-length") {
      h.content_length = std::strtoull(value.c_str(), nullptr, 10);
    } else if (name == "transfer-encoding") {
      h.close = true;
    } else if (name == "connection") {
      std::string v = lower(value);
      if (v.find("close") != std::string::npos) h.close = true;
      if (v.find("keep-alive") != std::string::npos && h.version == "HTTP/1.0") h.close = false;
    }
  }
  return h;
}

ProtocolResponse answer_http_request(const HttpRequestHead& head, uint16_t port,
                                     const std::function<std::optional<std::string>(const std::string&)>& label_of,
                                     const MediaServer::Handler& handler) {
  if (!head.host || *head.host != "127.0.0.1:" + std::to_string(port)) return facet_protocol_error_response(404);
  // "/<token>/lease/<id>"; the rest of the target is left for the handler to judge.
  std::string_view t = head.target;
  if (t.size() < 1 + 32 + 7 || t[0] != '/' || t[33] != '/') return facet_protocol_error_response(404);
  auto label = label_of(std::string(t.substr(1, 32)));
  if (!label) return facet_protocol_error_response(404);
  ProtocolRequest rq;
  rq.method = head.method;
  rq.uri = "http://facet-media.localhost" + std::string(t.substr(33));
  rq.range = head.range;
  return handler(rq, *label);
}

std::string write_http_response(const ProtocolResponse& r, bool head_request, bool close) {
  std::string out = "HTTP/1.1 " + std::to_string(r.status) + " " + reason(r.status) + "\r\n";
  for (const auto& [k, v] : r.headers) out += k + ": " + v + "\r\n";
  if (close) out += "Connection: close\r\n";
  out += "\r\n";
  if (!head_request) out += r.body;
  return out;
}

struct MediaServer::Impl {
  Handler handler;
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor{io};
  std::thread accept_thread;
  std::mutex mu;
  std::map<std::string, std::string> token_of_label;
  std::map<std::string, std::string> label_of_token;
  struct Conn {
    std::shared_ptr<asio::ip::tcp::socket> socket;
    std::thread thread;
    std::atomic<bool> done{false};
  };
  std::list<Conn> conns;
  std::atomic<bool> stopping{false};
  uint16_t port = 0;

  std::optional<std::string> label_for(const std::string& token) {
    std::lock_guard<std::mutex> g(mu);
    auto it = label_of_token.find(token);
    if (it == label_of_token.end()) return std::nullopt;
    return it->second;
  }

  void reap_locked() {
    for (auto it = conns.begin(); it != conns.end();) {
      if (it->done.load()) {
        it->thread.join();
        it = conns.erase(it);
      } else {
        ++it;
      }
    }
  }

  void serve(const std::shared_ptr<asio::ip::tcp::socket>& s) {
    timeval tv{30, 0};
    setsockopt(s->native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(s->native_handle(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    std::string buf;
    char chunk[4096];
    while (!stopping.load()) {
      size_t end;
      while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
        if (buf.size() > kMaxHead) return;
        asio::error_code ec;
        size_t n = s->read_some(asio::buffer(chunk), ec);
        if (ec || n == 0) return;
        buf.append(chunk, n);
      }
      std::string head_text = buf.substr(0, end + 4);
      buf.erase(0, end + 4);
      auto head = parse_http_request_head(head_text);
      ProtocolResponse r;
      bool close = true;
      bool is_head = false;
      if (!head) {
        r = facet_protocol_error_response(400);
      } else {
        close = head->close || head->content_length > 0;
        is_head = head->method == "HEAD";
        r = answer_http_request(*head, port, [this](const std::string& t) { return label_for(t); }, handler);
        if (!r.header("Content-Length")) close = true;  // no framing: end the connection
      }
      std::string out = write_http_response(r, is_head, close);
      asio::error_code ec;
      asio::write(*s, asio::buffer(out), ec);
      if (ec || close) return;
    }
  }

  void accept_loop() {
    while (!stopping.load()) {
      auto socket = std::make_shared<asio::ip::tcp::socket>(io);
      asio::error_code ec;
      acceptor.accept(*socket, ec);
      if (stopping.load()) return;
      if (ec) continue;
      std::lock_guard<std::mutex> g(mu);
      reap_locked();
      if (conns.size() >= kMaxConnections) {
        socket->close(ec);
        continue;
      }
      conns.emplace_back();
      Conn& c = conns.back();
      c.socket = socket;
      c.thread = std::thread([this, socket, &c] {
        serve(socket);
        asio::error_code e;
        socket->shutdown(asio::ip::tcp::socket::shutdown_both, e);
        socket->close(e);
        c.done.store(true);
      });
    }
  }
};

MediaServer::MediaServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) { port_ = impl_->port; }

std::unique_ptr<MediaServer> MediaServer::start(Handler handler) {
  auto impl = std::make_unique<Impl>();
  impl->handler = std::move(handler);
  asio::error_code ec;
  asio::ip::tcp::endpoint ep(asio::ip::make_address_v4("127.0.0.1"), 0);
  impl->acceptor.open(ep.protocol(), ec);
  if (!ec) impl->acceptor.bind(ep, ec);
  if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return nullptr;
  impl->port = impl->acceptor.local_endpoint(ec).port();
  if (ec) return nullptr;
  Impl* raw = impl.get();
  impl->accept_thread = std::thread([raw] { raw->accept_loop(); });
  return std::unique_ptr<MediaServer>(new MediaServer(std::move(impl)));
}

MediaServer::~MediaServer() {
  impl_->stopping.store(true);
  asio::error_code ec;
  // Wake the blocked accept with a connection of our own, then close.
  {
    asio::ip::tcp::socket poke(impl_->io);
    poke.connect(asio::ip::tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port_), ec);
  }
  impl_->acceptor.close(ec);
  if (impl_->accept_thread.joinable()) impl_->accept_thread.join();
  std::lock_guard<std::mutex> g(impl_->mu);
  for (auto& c : impl_->conns) {
    ::shutdown(c.socket->native_handle(), SHUT_RDWR);
  }
  for (auto& c : impl_->conns) c.thread.join();
  impl_->conns.clear();
}

std::string MediaServer::token_for(const std::string& label) {
  std::lock_guard<std::mutex> g(impl_->mu);
  auto it = impl_->token_of_label.find(label);
  if (it != impl_->token_of_label.end()) return it->second;
  std::string token = platform::random_hex(32);
  impl_->token_of_label.emplace(label, token);
  impl_->label_of_token.emplace(token, label);
  return token;
}

std::string MediaServer::source_url(const std::string& label, const std::string& lease_id) {
  return "http://127.0.0.1:" + std::to_string(port_) + "/" + token_for(label) + "/lease/" + lease_id;
}

MediaServer* media_server(const std::shared_ptr<FacetMediaState>& state, platform::Env& env) {
  std::lock_guard<std::mutex> g(state->server_mu);
  if (!state->server) {
    std::weak_ptr<FacetMediaState> weak = state;
    platform::Env* e = &env;
    state->server = MediaServer::start([weak, e](const ProtocolRequest& rq, const std::string& label) {
      auto s = weak.lock();
      if (!s) return facet_protocol_error_response(503);
      return serve_facet_media_request(*e, s, rq, label);
    });
  }
  return state->server.get();
}

}  // namespace sv::facet_media
