/*
 * Serves leased media to the views over HTTP on the loopback address. One accept thread holds new
 * sockets until their first line shows a known token, then admit gives the connection a thread
 * that reads heads, has answer_http_request check and forward them, and writes the responses until
 * one side ends it. The two token maps and the connection list are shared under Impl::mu. A view's
 * token must be made by token_for, normally through source_url, before its requests can pass.
 * media_server starts the server on first use.
 */
#include "facet_media/http_server.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <asio.hpp>
#include <cctype>
#include <chrono>
#include <deque>
#include <list>

#include "platform/random.hpp"

namespace sv::facet_media {

namespace {

// The cast to unsigned char matters: tolower is undefined for the negative values a plain char can
// hold.
std::string lower(std::string_view s) {
  std::string o(s);
  for (char& c : o) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return o;
}

// The result is a view into the caller's text and lives no longer than that text.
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

using Clock = std::chrono::steady_clock;

constexpr size_t kMaxHead = 16384;         // a whole request head
constexpr size_t kMaxFirstLine = 2048;     // the request line that carries the token
constexpr size_t kMaxConnections = 32;     // connections past their token, each on a thread
constexpr size_t kMaxWaiting = 512;        // connections waiting for their first line
constexpr auto kFirstLineTime = std::chrono::milliseconds(2000);
constexpr auto kHeadTime = std::chrono::milliseconds(5000);  // a whole head, from its first byte
constexpr auto kIdleTime = std::chrono::milliseconds(30000); // between requests of one connection

// A deadline already past gives 0, so poll returns at once; the upper bound keeps the value well
// within an int.
int millis_until(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 60000));
}

// What a connection's first line says before anything else is read: a request
// line ("METHOD /<32 digits>/..." and a version) or not.
struct FirstLine {
  bool request = false;
  std::string token;
};
FirstLine read_first_line(std::string_view line) {
  FirstLine f;
  auto sp1 = line.find(' ');
  auto sp2 = line.rfind(' ');
  // Splits at the first and last space. In "GET /x HTTP/1.1" these are at 3 and 6, so the target
  // is the 2 characters from 4, "/x". A line with one space or an empty method is no request.
  if (sp1 == std::string_view::npos || sp2 == sp1 || sp1 == 0) return f;
  std::string_view version = line.substr(sp2 + 1), target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  if (version != "HTTP/1.1" && version != "HTTP/1.0") return f;
  f.request = true;
  // Size above 33 makes index 33 valid; slashes at 0 and 33 enclose the 32 characters from 1 to
  // 32. Their content is not checked here: the lookup in label_for decides. Any other shape leaves
  // the token empty, which accept_loop answers with 404.
  if (target.size() > 33 && target[0] == '/' && target[33] == '/') f.token = std::string(target.substr(1, 32));
  return f;
}

// Takes over fd. The single send does not block, so a slow peer cannot hold up the accept thread,
// and MSG_NOSIGNAL keeps a vanished peer from raising SIGPIPE.
void write_and_close(int fd, const ProtocolResponse& r) {
  std::string out = write_http_response(r, false, true);
  (void)!::send(fd, out.data(), out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  ::close(fd);
}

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
  // HTTP/1.0 closes by default; a keep-alive in the Connection field below can undo this.
  if (h.version == "HTTP/1.0") h.close = true;
  size_t pos = eol + 2;
  while (pos < head.size()) {
    auto end = head.find("\r\n", pos);
    // A last field without a line end runs to the end of the head; pos then lands past the size
    // and ends the loop.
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
      // A chunked body is never decoded, so the connection cannot be used for another head after
      // this one.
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
  // The comparison is exact, port included: "localhost" with the right port also gets 404.
  // source_url therefore has to write the host in this same form.
  if (!head.host || *head.host != "127.0.0.1:" + std::to_string(port)) return facet_protocol_error_response(404);
  // "/<token>/lease/<id>"; the rest of the target is left for the handler to judge.
  std::string_view t = head.target;
  // The minimum of 40 is the first slash, 32 token characters and the 7 of "/lease/", which also
  // makes t[33] valid to read.
  if (t.size() < 1 + 32 + 7 || t[0] != '/' || t[33] != '/') return facet_protocol_error_response(404);
  auto label = label_of(std::string(t.substr(1, 32)));
  if (!label) return facet_protocol_error_response(404);
  ProtocolRequest rq;
  rq.method = head.method;
  // Cutting at 33 keeps the second slash, so "/<token>/lease/abc" reaches the handler with the
  // path "/lease/abc" and without the token.
  rq.uri = "http://facet-media.localhost" + std::string(t.substr(33));
  rq.range = head.range;
  return handler(rq, *label);
}

// For a HEAD request the headers, Content-Length included, stay as they would be for a GET, and
// just the body is left out.
std::string write_http_response(const ProtocolResponse& r, bool head_request, bool close) {
  std::string out = "HTTP/1.1 " + std::to_string(r.status) + " " + reason(r.status) + "\r\n";
  for (const auto& [k, v] : r.headers) out += k + ": " + v + "\r\n";
  if (close) out += "Connection: close\r\n";
  out += "\r\n";
  if (!head_request) out += r.body;
  return out;
}

// mu guards the two token maps and conns. io must be declared before acceptor, which is built from
// it; the asio calls here are all synchronous, so nothing runs io.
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
    // Guards the socket's close (the connection's thread) against its
    // shutdown by the server's destructor, so neither meets a closed socket.
    std::mutex close_mu;
  };
  // A list, because each connection's thread keeps a reference to its Conn while others are added
  // and erased around it.
  std::list<Conn> conns;
  std::atomic<bool> stopping{false};
  uint16_t port = 0;

  // Returns a copy and lets go of mu, so the handler runs without the lock.
  std::optional<std::string> label_for(const std::string& token) {
    std::lock_guard<std::mutex> g(mu);
    auto it = label_of_token.find(token);
    if (it == label_of_token.end()) return std::nullopt;
    return it->second;
  }

  // REQUIRES: mu held. Joining under it cannot deadlock, since a thread sets done after its last
  // use of mu. The join also waits until the thread has released close_mu, which the erase
  // destroys.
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

  // Serves one connection that has shown its view's token. The first head must be
  // whole within kHeadTime of the accept; a later one within kHeadTime of its first
  // byte, which may take up to kIdleTime to come.
  void serve(const std::shared_ptr<asio::ip::tcp::socket>& s, std::string buf, Clock::time_point accepted) {
    timeval tv{30, 0};
    setsockopt(s->native_handle(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    const int fd = s->native_handle();
    char chunk[4096];
    // Unset while a kept-alive connection waits for the first byte of its next head.
    std::optional<Clock::time_point> head_deadline = accepted + kHeadTime;
    while (!stopping.load()) {
      size_t end;
      // Searches before reading, because buf may already hold a whole head, from accept_loop or
      // from a client that sent several at once.
      while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
        if (buf.size() > kMaxHead) return;
        Clock::time_point wait_until = head_deadline ? *head_deadline : Clock::now() + kIdleTime;
        struct pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, millis_until(wait_until)) <= 0) return;  // the deadline passed
        asio::error_code ec;
        size_t n = s->read_some(asio::buffer(chunk), ec);
        if (ec || n == 0) return;
        // Set once per head and not moved by later bytes, so a head that trickles in still ends at
        // kHeadTime.
        if (!head_deadline) head_deadline = Clock::now() + kHeadTime;
        buf.append(chunk, n);
      }
      std::string head_text = buf.substr(0, end + 4);
      // What follows the head stays in buf as the start of the next one.
      buf.erase(0, end + 4);
      auto head = parse_http_request_head(head_text);
      ProtocolResponse r;
      bool close = true;
      bool is_head = false;
      if (!head) {
        r = facet_protocol_error_response(400);
      } else {
        // A request body is not read. On a kept connection its bytes would be taken for the next
        // head, so a body means closing after the response.
        close = head->close || head->content_length > 0;
        is_head = head->method == "HEAD";
        r = answer_http_request(*head, port, [this](const std::string& t) { return label_for(t); }, handler);
        if (!r.header("Content-Length")) close = true;  // no framing: end the connection
      }
      std::string out = write_http_response(r, is_head, close);
      asio::error_code ec;
      asio::write(*s, asio::buffer(out), ec);
      if (ec || close) return;
      // The next head: its first byte may wait up to the idle limit.
      head_deadline.reset();
      // Bytes left over mean the next head has already begun, so it gets the head limit and not
      // the idle one.
      if (!buf.empty()) head_deadline = Clock::now() + kHeadTime;
    }
  }

  // A connection that showed a view's token gets a thread of its own, while there is room.
  void admit(int fd, std::string buf, Clock::time_point accepted) {
    std::lock_guard<std::mutex> g(mu);
    reap_locked();
    if (conns.size() >= kMaxConnections) {
      write_and_close(fd, facet_protocol_error_response(503));
      return;
    }
    // accept_loop takes sockets as non-blocking, while serve reads and writes in blocking style on
    // its own thread.
    int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    auto socket = std::make_shared<asio::ip::tcp::socket>(io);
    asio::error_code ec;
    socket->assign(asio::ip::tcp::v4(), fd, ec);
    if (ec) {
      ::close(fd);
      return;
    }
    conns.emplace_back();
    Conn& c = conns.back();
    c.socket = socket;
    // mu is still held here, so c.thread is assigned before reap_locked can look at this entry,
    // and the thread's first label_for waits until admit returns.
    c.thread = std::thread([this, socket, &c, buf = std::move(buf), accepted]() mutable {
      serve(socket, std::move(buf), accepted);
      std::lock_guard<std::mutex> closing(c.close_mu);
      asio::error_code e;
      socket->shutdown(asio::ip::tcp::socket::shutdown_both, e);
      socket->close(e);
      // Set after the close and under close_mu, so whoever holds that lock and sees done unset has
      // a socket that is still open.
      c.done.store(true);
    });
  }

  // One thread accepts and holds every new connection until its first line has come
  // (kFirstLineTime at most). A request without a view's token there is answered and
  // closed at once, so connections from elsewhere on the machine, idle or trickling
  // bytes, neither hold a thread nor take the room kept for the views' requests.
  void accept_loop() {
    struct Waiting {
      int fd;
      std::string buf;
      Clock::time_point accepted;
    };
    std::deque<Waiting> waiting;
    const int listen_fd = acceptor.native_handle();
    ::fcntl(listen_fd, F_SETFL, ::fcntl(listen_fd, F_GETFL) | O_NONBLOCK);
    std::vector<struct pollfd> fds;
    while (!stopping.load()) {
      // Slot 0 is the listener and slot i + 1 belongs to waiting[i]. New sockets are accepted
      // after the waiters have been handled, which keeps the two in step.
      fds.assign(1, pollfd{listen_fd, POLLIN, 0});
      // With no waiters poll sleeps without limit; otherwise until the nearest deadline. Waiters
      // accepted 1500 and 300 ms ago leave 500 and 1700 ms, so it sleeps 500.
      int timeout = -1;
      for (const auto& w : waiting) {
        fds.push_back(pollfd{w.fd, POLLIN, 0});
        int left = millis_until(w.accepted + kFirstLineTime);
        timeout = timeout < 0 ? left : std::min(timeout, left);
      }
      if (::poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) return;
      if (stopping.load()) break;
      std::deque<Waiting> still;
      for (size_t i = 0; i < waiting.size(); ++i) {
        Waiting& w = waiting[i];
        bool drop = false;
        // Hang-ups and errors show up in revents too, and the recv then reports them as 0 or an
        // error. EAGAIN and EINTR just mean nothing to read yet.
        if (fds[i + 1].revents != 0) {
          char chunk[2048];
          ssize_t n = ::recv(w.fd, chunk, sizeof chunk, MSG_DONTWAIT);
          if (n > 0) {
            w.buf.append(chunk, static_cast<size_t>(n));
          } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
            drop = true;
          }
        }
        size_t eol = w.buf.find("\r\n");
        if (!drop && eol != std::string::npos && eol <= kMaxFirstLine) {
          FirstLine f = read_first_line(std::string_view(w.buf).substr(0, eol));
          if (!f.request) {
            write_and_close(w.fd, facet_protocol_error_response(400));
          } else if (f.token.empty() || !label_for(f.token)) {
            write_and_close(w.fd, facet_protocol_error_response(404));
          } else {
            // The whole buffer goes along, first line included, because serve parses the head from
            // its start. The accept time goes too, for the head deadline.
            admit(w.fd, std::move(w.buf), w.accepted);
          }
          continue;
        }
        // These connections have shown no complete line within the limits, so they are closed
        // without a response.
        if (drop || w.buf.size() > kMaxFirstLine || Clock::now() >= w.accepted + kFirstLineTime) {
          ::close(w.fd);
          continue;
        }
        still.push_back(std::move(w));
      }
      waiting.swap(still);
      // Drains the queue of pending connections; the listener is non-blocking, so accept4 fails
      // once it is empty.
      for (;;) {
        int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) break;
        if (stopping.load()) {
          ::close(fd);
          break;
        }
        if (waiting.size() >= kMaxWaiting) {  // the oldest waiter gives way
          ::close(waiting.front().fd);
          waiting.pop_front();
        }
        waiting.push_back(Waiting{fd, std::string(), Clock::now()});
      }
    }
    for (auto& w : waiting) ::close(w.fd);
  }
};

MediaServer::MediaServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) { port_ = impl_->port; }

// Gives null when the socket cannot be opened, bound or listened on. Port 0 lets the system pick a
// free port, which is read back before the accept thread starts.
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
  // The Impl stays at the same heap address when its unique_ptr is moved, so the thread's pointer
  // remains good until the destructor has joined it.
  Impl* raw = impl.get();
  impl->accept_thread = std::thread([raw] { raw->accept_loop(); });
  return std::unique_ptr<MediaServer>(new MediaServer(std::move(impl)));
}

MediaServer::~MediaServer() {
  impl_->stopping.store(true);
  asio::error_code ec;
  // Wake the waiting accept thread with a connection of our own; the listening
  // socket is closed only once that thread is gone, as it polls and accepts on it.
  {
    asio::ip::tcp::socket poke(impl_->io);
    poke.connect(asio::ip::tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port_), ec);
  }
  // After this join no admit can add to conns any more.
  if (impl_->accept_thread.joinable()) impl_->accept_thread.join();
  impl_->acceptor.close(ec);
  std::lock_guard<std::mutex> g(impl_->mu);
  for (auto& c : impl_->conns) {
    std::lock_guard<std::mutex> closing(c.close_mu);
    // The shutdown makes a poll or read in serve return, so the thread does not sit out its
    // deadline.
    if (!c.done.load()) ::shutdown(c.socket->native_handle(), SHUT_RDWR);
  }
  for (auto& c : impl_->conns) c.thread.join();
  impl_->conns.clear();
}

// A label keeps one token for the life of the server. Both maps change under the same lock and
// stay each other's inverse. The parsers above cut exactly 32 characters, so a token of another
// length would not be found.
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

// server_mu is held across the start, so two first callers cannot start two servers. After a
// failed start the result is null and the next call tries again. The state owns the server, so the
// pointer is good no longer than the state.
MediaServer* media_server(const std::shared_ptr<FacetMediaState>& state, platform::Env& env) {
  std::lock_guard<std::mutex> g(state->server_mu);
  if (!state->server) {
    // The state owns the server and the server owns this handler; a strong pointer would close
    // that circle and neither would be destroyed.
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
