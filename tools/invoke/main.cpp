// sarvoketra-invoke: a headless command host for tests and benchmarks.
//
//   sarvoketra-invoke [--authorize DIR]... [--parallel]          # JSON lines on stdin
//   sarvoketra-invoke [--authorize DIR]... CMD [ARGS_JSON]       # one command
//
// Each input line is {"cmd": NAME, "args": VALUE} (optionally "id", echoed back,
// "window" for the calling window's label, and "bytes": TEXT or "bytesBase64":
// BASE64 for a raw-bytes payload, beside "args"); a line {"authorize": DIR} (with an optional "id") adds an authorized
// Vault root, as a Vault chosen in a window becomes one. Each reply is one line {"ok": VALUE} or {"err": VALUE}. Without
// --parallel a line is answered before the next is read; with it every line is
// dispatched at once and replies come as they finish. With --events, every event
// a command sends to the interface is one more line {"event": NAME, "payload": VALUE}.
#include <poll.h>
#include <sched.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "lib/core.hpp"
#include "platform/fs.hpp"
#include "json/json.hpp"
#include "vault_capabilities/vault_files.hpp"

using namespace sv;

namespace {

std::mutex g_out_mu;

// Each line goes out in one write, so a reader waiting on the pipe wakes once
// for it rather than once per stdio buffer. `line` ends with its newline.
void write_line(const std::string& line) {
  std::lock_guard<std::mutex> lk(g_out_mu);
  (void)platform::default_env().write_all(1, line.data(), line.size());
}

void print_line(const std::string& s) {
  std::string line;
  line.reserve(s.size() + 1);
  line.append(s).push_back('\n');
  write_line(line);
}

// The reply's line, newline included, built in one string.
std::string reply_line(const dispatch::Reply& r, const json::Value* id) {
  const std::string id_text = id ? json::to_string(*id) : std::string();
  std::string out;
  out.reserve(r.json.size() + id_text.size() + 16);
  out += '{';
  if (id) out.append("\"id\":").append(id_text).push_back(',');
  out += r.ok ? "\"ok\":" : "\"err\":";
  out += r.json;
  out += "}\n";
  return out;
}

// The reading thread waits for each answer before it reads the next line
// (without --parallel). Most answers are written before handle_here returns, on
// the reading thread itself; then the wait takes an uncontended lock and no
// thread is woken.
class Answers {
 public:
  uint64_t next() { return ++issued_; }
  void answered(uint64_t seq) {
    std::lock_guard<std::mutex> lk(mu_);
    done_ = std::max(done_, seq);
    cv_.notify_all();
  }
  void wait(uint64_t seq) {
    std::unique_lock<std::mutex> lk(mu_);
    cv_.wait(lk, [&] { return done_ >= seq; });
  }

 private:
  uint64_t issued_ = 0;  // the reading thread's own counter
  std::mutex mu_;
  std::condition_variable cv_;
  uint64_t done_ = 0;
};

class HeadlessApp : public dispatch::App {
 public:
  bool print_events = false;
  void emit(std::string_view event, std::string_view payload_json) override {
    if (print_events) print_line("{\"event\":" + json::quote(event) + ",\"payload\":" + std::string(payload_json) + "}");
  }
};

// The lines of a descriptor, read in blocks (a call can carry a vector of
// thousands of numbers); the last line may lack its newline.
class LineReader {
 public:
  LineReader(platform::Env& env, int fd) : env_(env), fd_(fd) {}

  bool next(std::string& line) {
    for (;;) {
      // Only the bytes read since the last look can hold the newline.
      const size_t from = std::max(pos_, scanned_);
      if (const void* nl = std::memchr(buf_.data() + from, '\n', len_ - from)) {
        const size_t end = static_cast<size_t>(static_cast<const char*>(nl) - buf_.data());
        line.assign(buf_.data() + pos_, end - pos_);
        pos_ = end + 1;
        return true;
      }
      scanned_ = len_;
      if (eof_) {
        if (pos_ == len_) return false;
        line.assign(buf_.data() + pos_, len_ - pos_);
        pos_ = len_;
        return true;
      }
      // The unread part moves to the front and a block is read after it; the
      // buffer is zero-filled only when it grows, not on every read.
      std::memmove(buf_.data(), buf_.data() + pos_, len_ - pos_);
      len_ -= pos_;
      scanned_ -= pos_;
      pos_ = 0;
      if (buf_.size() < len_ + kBlock) buf_.resize(len_ + kBlock);
      watch();
      auto n = env_.read(fd_, buf_.data() + len_, kBlock);
      if (!n || *n == 0) eof_ = true;
      else len_ += *n;
    }
  }

 private:
  // Before the read sleeps on an empty descriptor, the reader watches it for a
  // short while, yielding the processor to anything else ready to run: a client
  // that sends its next line as soon as it has read a reply then finds the host
  // awake, where waking it would cost more than the rest of a small call (on a
  // virtual machine, an interrupt to a halted processor).
  void watch() const {
    const auto until = std::chrono::steady_clock::now() + kWatch;
    pollfd ready{fd_, POLLIN, 0};
    // Readable, at its end, or failed: the read reports which.
    while (::poll(&ready, 1, 0) == 0 && std::chrono::steady_clock::now() < until) sched_yield();
  }

  static constexpr size_t kBlock = 64 * 1024;
  static constexpr std::chrono::microseconds kWatch{200};
  platform::Env& env_;
  int fd_;
  std::string buf_;   // bytes [0, len_) were read; [pos_, len_) are not yet taken
  size_t len_ = 0, pos_ = 0;
  size_t scanned_ = 0;  // [pos_, scanned_) holds no newline
  bool eof_ = false;
};

int usage() {
  std::fputs("usage: sarvoketra-invoke [--authorize DIR]... [--parallel] [--events] [CMD [ARGS_JSON]]\n"
             "  input lines: {\"id\":N,\"cmd\":NAME,\"args\":{...}} or {\"id\":N,\"authorize\":DIR}\n", stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  platform::Env& env = platform::default_env();
  HeadlessApp application;
  bool parallel = false;
  std::vector<std::string> positional;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--authorize") {
      if (++i >= argc) return usage();
      auto real = env.realpath(argv[i]);
      if (!real) {
        std::fprintf(stderr, "sarvoketra-invoke: cannot authorize %s: %s\n", argv[i], real.error().message().c_str());
        return 2;
      }
      (void)application.allow_directory(*real, true);
    } else if (a == "--events") {
      application.print_events = true;
    } else if (a == "--parallel") {
      parallel = true;
    } else if (a == "--help" || a == "-h") {
      return usage();
    } else {
      positional.push_back(a);
    }
  }

  // Declared before the core, whose end (a drain) may still answer calls.
  Answers answers;
  auto started = lib::start_core(application, env);
  if (!started) lib::fatal_startup(started.error());
  auto core = std::move(started).value();

  auto dispatch = [&](dispatch::Call call, const json::Value* id, bool wait) {
    std::optional<json::Value> id_copy;
    if (id) id_copy = *id;
    const uint64_t seq = wait ? answers.next() : 0;
    call.responder = dispatch::Responder([&answers, seq, id_copy = std::move(id_copy)](dispatch::Reply r) {
      write_line(reply_line(r, id_copy ? &*id_copy : nullptr));
      if (seq) answers.answered(seq);
    });
    // Waiting for the answer anyway, the host runs a synchronous command itself.
    if (wait) {
      core->dispatcher->handle_here(std::move(call));
      answers.wait(seq);
    } else {
      core->dispatcher->handle(std::move(call));
    }
  };

  if (!positional.empty()) {
    if (positional.size() > 2) return usage();
    dispatch::Call call;
    call.name = positional[0];
    if (positional.size() == 2) {
      auto v = json::parse(positional[1]);
      if (!v) {
        write_line(reply_line(dispatch::Reply::error_text("invalid arguments: " + v.error().text()), nullptr));
        return 1;
      }
      call.payload.value = std::move(v).value();
      call.payload.value.canonicalize();
    } else {
      call.payload.value = json::Value::object();
    }
    dispatch(std::move(call), nullptr, true);
    core->dispatcher->drain();
    return 0;
  }

  LineReader input(env, 0);
  std::string line;
  while (input.next(line)) {
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    auto v = json::parse(line);
    if (!v || !v->is_object()) {
      write_line(reply_line(dispatch::Reply::error_text("invalid input line: " + (v ? std::string("not an object") : v.error().text())), nullptr));
      continue;
    }
    const json::Value* cmd = v->find("cmd");
    const json::Value* id = v->find("id");
    // {"authorize": DIR}: one more authorized Vault root, as a chosen Vault becomes.
    if (const json::Value* dir = v->find("authorize"); dir && dir->is_string() && !cmd) {
      auto real = env.realpath(dir->as_string());
      if (real) (void)application.allow_directory(*real, true);
      write_line(reply_line(real ? dispatch::Reply::null() : dispatch::Reply::error_text("cannot authorize: " + real.error().message()), id));
      continue;
    }
    if (!cmd || !cmd->is_string()) {
      write_line(reply_line(dispatch::Reply::error_text("invalid input line: missing \"cmd\""), id));
      continue;
    }
    dispatch::Call call;
    call.name = cmd->as_string();
    if (const json::Value* w = v->find("window"); w && w->is_string()) call.window_label = w->as_string();
    if (const json::Value* bytes = v->find("bytes"); bytes && bytes->is_string()) {
      call.payload.is_bytes = true;
      call.payload.bytes = bytes->as_string();
    } else if (const json::Value* b64 = v->find("bytesBase64"); b64 && b64->is_string()) {
      auto raw = vault_capabilities::decode_file_base64(b64->as_string());
      if (!raw) {
        write_line(reply_line(dispatch::Reply::error_text("invalid input line: bytesBase64 is not base64"), id));
        continue;
      }
      call.payload.is_bytes = true;
      call.payload.bytes = std::move(*raw);
    }
    if (const json::Value* args = v->find("args")) {
      // The line is not needed after this: its arguments move, not copy.
      call.payload.value = std::move(const_cast<json::Value&>(*args));
      call.payload.value.canonicalize();
    } else if (!call.payload.is_bytes) {
      call.payload.value = json::Value::object();
    }
    dispatch(std::move(call), id, !parallel);
  }
  core->dispatcher->drain();
  return 0;
}
