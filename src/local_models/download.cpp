/*
 * Fetches one model into its `.part` file and renames that to the final name once it is complete.
 * The partial file is opened and locked first, and its length decides whether a range is
 * requested. curl then calls back into a Transfer, which examines the response head before the
 * first byte is written and records why it stopped. Afterwards the file is synced, measured,
 * optionally hashed and renamed, all under the same lock. A broken transfer leaves its bytes for
 * the next call to resume.
 */
#include "local_models/download.hpp"


#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "curl_util/curl.hpp"
#include "platform/fs.hpp"
#include "platform/log.hpp"
#include "platform/quote.hpp"
#include "platform/sha256.hpp"
#include "platform/unicode.hpp"

namespace sv::local_models {

namespace {

using platform::Env;
using platform::FileType;

constexpr std::string_view kPrefix = "local_models: ";
// The least number of bytes between two progress reports, 1 MiB.
constexpr uint64_t kMinProgressStep = 1u << 20;

std::string message(std::string_view text) { return std::string(kPrefix) + std::string(text); }

// Only `line` is lower-cased, so `prefix` must be given in lower case.
bool iequals_prefix(std::string_view line, std::string_view prefix) {
  if (line.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    char a = line[i];
    if (a >= 'A' && a <= 'Z') a = static_cast<char>(a + 32);
    if (a != prefix[i]) return false;
  }
  return true;
}

struct ContentRange {
  uint64_t start = 0;
  uint64_t total = 0;
  bool known_total = false;
};

// "bytes 10-99/100"
std::optional<ContentRange> parse_content_range(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  if (!iequals_prefix(v, "bytes ")) return std::nullopt;
  v.remove_prefix(6);
  // Reads at most 19 digits, which fit into 64 bits. In the start or end position a 20th digit
  // stays in `v`, and the separator test after it then fails.
  auto number = [&](uint64_t& out) {
    size_t i = 0;
    out = 0;
    while (i < v.size() && v[i] >= '0' && v[i] <= '9' && i < 19) out = out * 10 + static_cast<uint64_t>(v[i++] - '0');
    bool ok = i > 0;
    v.remove_prefix(i);
    return ok;
  };
  ContentRange r;
  uint64_t end = 0;
  if (!number(r.start) || v.empty() || v.front() != '-') return std::nullopt;
  v.remove_prefix(1);
  if (!number(end) || v.empty() || v.front() != '/') return std::nullopt;
  v.remove_prefix(1);
  r.known_total = number(r.total);
  return r;
}

// curl reports a refusing callback merely as a write error; this keeps the actual reason, from
// which download_model picks its message or a second attempt.
enum class Abort { None, Http, Restart, Write, Lock };

// The state of a single request, handed to curl's callbacks as their user pointer. Each attempt
// gets a new one, so no status or header carries over.
struct Transfer {
  Env* env = nullptr;
  int fd = -1;
  const LocalModelSpec* model_spec = nullptr;
  const ProgressSink* progress = nullptr;
  std::string part_path;
  CURL* curl = nullptr;
  uint64_t existing = 0;   // bytes already in the partial file when the request went out
  bool started = false;
  Abort abort = Abort::None;
  long status = 0;
  std::string content_range;
  std::string write_error;
  // Includes the bytes kept from an earlier download, as do `total` and `reported`.
  uint64_t count = 0;
  uint64_t total = 0;
  uint64_t step = kMinProgressStep;
  uint64_t reported = 0;

  void emit(uint64_t downloaded) {
    if (*progress) (*progress)(ModelDownloadProgress{model_spec->id, downloaded, total});
  }

  // Decides, once the head of the final response is in, where the body goes.
  bool begin() {
    // Set before any test, so the head is judged once. It also tells a failed connection from a
    // stream that broke off later.
    started = true;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    // Stops before anything is written, which keeps the text of an error page out of the partial
    // file.
    if (status < 200 || status > 299) {
      abort = Abort::Http;
      return false;
    }
    uint64_t offset = 0;
    if (status == 206) {
      auto range = parse_content_range(content_range);
      // The range must start exactly where the file ends and belong to a file of the catalogued
      // size. With 1000 bytes present, "bytes 1000-487601966/487601967" fits the small model; any
      // other start or total would join pieces that do not belong together.
      if (!range || range->start != existing || !range->known_total || range->total != model_spec->size_bytes) {
        abort = Abort::Restart;
        return false;
      }
      offset = existing;
    }
    // A success other than 206 carries the whole file although a range was asked for. Writes
    // append, so the old bytes must go first.
    if (offset == 0 && existing > 0) {
      auto t = env->ftruncate(fd, 0);
      if (!t) {
        write_error = t.error().message();
        abort = Abort::Write;
        return false;
      }
    }
    curl_off_t length = -1;
    curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    // The content length covers this body only, hence the offset: 100000000 bytes present and
    // 387601967 to come give 487601967. If the server names no length, curl yields -1 and the
    // total is just the offset.
    total = offset + (length > 0 ? static_cast<uint64_t>(length) : 0);
    // About 200 reports per file, but none closer than 1 MiB: the large model's 1624555275 bytes
    // give a step of 8122776, while totals below 200 MiB use the minimum.
    step = std::max<uint64_t>(total / 200, kMinProgressStep);
    count = reported = offset;
    // Shows the resumed position before any new data arrives.
    emit(offset);
    return true;
  }

  static size_t on_header(char* data, size_t size, size_t n, void* self) {
    auto* t = static_cast<Transfer*>(self);
    std::string_view line(data, size * n);
    // curl passes on the headers of redirects too. Each status line starts a new response, so a
    // Content-Range from an earlier one is forgotten.
    if (iequals_prefix(line, "http/")) t->content_range.clear();
    else if (iequals_prefix(line, "content-range:")) t->content_range = std::string(line.substr(14));
    return size * n;
  }

  static size_t on_body(char* data, size_t size, size_t n, void* self) {
    auto* t = static_cast<Transfer*>(self);
    size_t len = size * n;
    // Any return value other than the length received makes curl end the transfer.
    if (!t->started && !t->begin()) return CURL_WRITEFUNC_ERROR;
    if (len == 0) return 0;
    auto w = t->env->write_all(t->fd, data, len);
    if (!w) {
      t->write_error = w.error().message();
      t->abort = Abort::Write;
      return CURL_WRITEFUNC_ERROR;
    }
    t->count += len;
    if (t->count - t->reported >= t->step) {
      t->emit(t->count);
      t->reported = t->count;
    }
    return len;
  }
};

std::string as_text(const std::string& path) { return platform::encode_utf8(platform::decode_utf8(path)); }

bool is_regular(Env& env, const std::string& path) {
  auto st = env.stat(platform::kCwd, path, true);
  return st && st->type == FileType::Regular;
}

// Opens and locks the partial file; the descriptor must still be the file the
// name leads to once the lock is held (a finished download renames it away).
Result<platform::Fd, std::string> open_locked_part(Env& env, const std::string& part) {
  // Another download may rename the file between the open and the lock; each retry then opens
  // whatever the name leads to now.
  for (int attempt = 0; attempt < 3; ++attempt) {
    // Append mode sends each write to the current end, also after a truncation to zero. A symbolic
    // link at this name is refused, and the non-blocking open keeps a named pipe from hanging the
    // worker before the type test below.
    platform::OpenFlags f;
    f.mode = platform::OpenMode::ReadWrite;
    f.create = true;
    f.append = true;
    f.nofollow = true;
    f.nonblock = true;
    f.perm = 0644;
    auto fd = env.open(platform::kCwd, part, f);
    if (!fd) return fail(message("创建 " + platform::quote_for_message(part) + " 失败: " + fd.error().message()));
    auto st = env.fstat(fd->get());
    if (!st) return fail(message("创建 " + platform::quote_for_message(part) + " 失败: " + st.error().message()));
    if (st->type != FileType::Regular) {
      return fail(message("创建 " + platform::quote_for_message(part) + " 失败: not a regular file"));
    }
    // Does not wait: a second download of the same model is told at once that one is running.
    auto locked = env.lock(fd->get(), platform::LockKind::Exclusive, true);
    if (!locked) {
      if (locked.error().code == EWOULDBLOCK) return fail(message("请求失败: 该模型已有下载正在进行"));
      return fail(message("请求失败: " + locked.error().message()));
    }
    auto now = env.stat(platform::kCwd, part, false);
    // Device and inode must match the opened file. Otherwise the descriptor may be the model just
    // installed, and writing would damage it. The lock is held for as long as the returned
    // descriptor stays open.
    if (now && now->dev == st->dev && now->ino == st->ino) return std::move(fd).value();
  }
  return fail(message("请求失败: " + platform::quote_for_message(part) + " keeps changing"));
}

}  // namespace

std::string status_text(long code) {
  static const std::pair<long, const char*> kReasons[] = {
      {100, "Continue"}, {101, "Switching Protocols"}, {200, "OK"}, {201, "Created"}, {202, "Accepted"},
      {203, "Non Authoritative Information"}, {204, "No Content"}, {205, "Reset Content"}, {206, "Partial Content"},
      {300, "Multiple Choices"}, {301, "Moved Permanently"}, {302, "Found"}, {303, "See Other"}, {304, "Not Modified"},
      {305, "Use Proxy"}, {307, "Temporary Redirect"}, {308, "Permanent Redirect"}, {400, "Bad Request"},
      {401, "Unauthorized"}, {402, "Payment Required"}, {403, "Forbidden"}, {404, "Not Found"},
      {405, "Method Not Allowed"}, {406, "Not Acceptable"}, {407, "Proxy Authentication Required"},
      {408, "Request Timeout"}, {409, "Conflict"}, {410, "Gone"}, {411, "Length Required"},
      {412, "Precondition Failed"}, {413, "Payload Too Large"}, {414, "URI Too Long"},
      {415, "Unsupported Media Type"}, {416, "Range Not Satisfiable"}, {417, "Expectation Failed"},
      {418, "I'm a teapot"}, {421, "Misdirected Request"}, {422, "Unprocessable Entity"}, {423, "Locked"},
      {424, "Failed Dependency"}, {426, "Upgrade Required"}, {428, "Precondition Required"},
      {429, "Too Many Requests"}, {431, "Request Header Fields Too Large"}, {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"}, {501, "Not Implemented"}, {502, "Bad Gateway"}, {503, "Service Unavailable"},
      {504, "Gateway Timeout"}, {505, "HTTP Version Not Supported"}, {506, "Variant Also Negotiates"},
      {507, "Insufficient Storage"}, {508, "Loop Detected"}, {510, "Not Extended"},
      {511, "Network Authentication Required"},
  };
  for (const auto& [c, reason] : kReasons) {
    if (c == code) return std::to_string(code) + " " + reason;
  }
  // Codes outside the table still give a readable text, such as "599 <unknown status code>".
  return std::to_string(code) + " <unknown status code>";
}

Result<std::string, std::string> download_model(Env& env, const CatalogConfig& catalog, const LocalModelSpec& model_spec,
                                                const std::string& dir, const ProgressSink& progress) {
  std::string model = platform::join_path(dir, model_spec.file_name);
  // An installed model is answered without a request or a progress report.
  if (is_regular(env, model)) return as_text(model);
  std::string part = platform::join_path(dir, part_name(model_spec));
  auto fd = open_locked_part(env, part);
  if (!fd) return fail(std::move(fd).error());
  // A failure that leaves the partial file empty removes it: nothing to resume.
  struct DropEmptyPart {
    Env& env;
    const std::string& part;
    platform::Fd& fd;
    bool armed = true;
    // The guard is declared after `fd` and so is destroyed before it: the file is measured and
    // removed while the lock is still held.
    ~DropEmptyPart() {
      if (!armed || !fd.valid()) return;
      auto now = env.fstat(fd.get());
      if (now && now->size == 0) (void)env.unlink(platform::kCwd, part);
    }
  } drop_empty{env, part, *fd};
  // Measured under the lock, because an earlier holder may have added bytes until it let go.
  auto st = env.fstat(fd->get());
  if (!st) return fail(message("创建 " + platform::quote_for_message(part) + " 失败: " + st.error().message()));
  // The first test ran before the lock was held, so it is repeated here.
  if (is_regular(env, model)) {
    // Another download finished meanwhile; the empty partial file we made goes.
    if (st->size == 0) (void)env.unlink(platform::kCwd, part);
    return as_text(model);
  }
  uint64_t existing = st->size;
  // A file longer than the model cannot be the beginning of it, so the download starts from
  // nothing.
  if (existing > model_spec.size_bytes) {
    auto t = env.ftruncate(fd->get(), 0);
    if (!t) return fail(message("创建 " + platform::quote_for_message(part) + " 失败: " + t.error().message()));
    existing = 0;
  }

  // A partial file that already holds the whole model needs no request.
  if (existing < model_spec.size_bytes) {
    // At most two requests: the second follows only when a resumed range did not fit, and it asks
    // for the whole file.
    for (int attempt = 0;; ++attempt) {
      curl_util::Easy easy;
      CURL* const handle = easy.get();
      if (handle == nullptr) return fail(message("请求失败: curl_easy_init failed"));
      Transfer t;
      t.env = &env;
      t.fd = fd->get();
      t.model_spec = &model_spec;
      t.progress = &progress;
      t.part_path = part;
      t.curl = handle;
      t.existing = existing;
      char errbuf[CURL_ERROR_SIZE] = {0};
      // An open-ended range: 1000 bytes present give "1000-", everything from offset 1000 on.
      std::string range = std::to_string(existing) + "-";
      curl_easy_setopt(handle, CURLOPT_URL, model_spec.url.c_str());
      curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, errbuf);
      // The transfer runs on a worker thread, where curl's signal-based timeouts must not be used.
      curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
      curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
      curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 1L);
      curl_easy_setopt(handle, CURLOPT_MAXREDIRS, 10L);
      // The configured address may be plain http, but a redirect may lead to https only.
      curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, "https");
      // Together with the next option this ends a stalled transfer. No limit on the total time is
      // set, so a slow but steady download may finish.
      curl_easy_setopt(handle, CURLOPT_LOW_SPEED_LIMIT, 1024L);
      curl_easy_setopt(handle, CURLOPT_LOW_SPEED_TIME, catalog.stall_seconds);
      curl_easy_setopt(handle, CURLOPT_USERAGENT, "Sarvoketra");
      curl_easy_setopt(handle, CURLOPT_BUFFERSIZE, 256L * 1024);
      if (!catalog.ca_file.empty()) curl_easy_setopt(handle, CURLOPT_CAINFO, catalog.ca_file.c_str());
      if (existing > 0) curl_easy_setopt(handle, CURLOPT_RANGE, range.c_str());
      curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, &Transfer::on_header);
      curl_easy_setopt(handle, CURLOPT_HEADERDATA, &t);
      curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &Transfer::on_body);
      curl_easy_setopt(handle, CURLOPT_WRITEDATA, &t);
      // Blocks until the transfer ends; the header, body and progress callbacks run on this thread
      // meanwhile.
      CURLcode rc = curl_easy_perform(handle);
      std::string detail = errbuf[0] ? errbuf : curl_easy_strerror(rc);
      if (rc == CURLE_OK && !t.started) (void)t.begin();  // an empty body
      // The recorded reason is examined before `rc`, which would show only a write error after a
      // refusal, and success for an error response with an empty body.
      if (t.abort == Abort::Http) return fail(message("下载失败 · HTTP " + status_text(t.status)));
      if (t.abort == Abort::Write) {
        return fail(message("写入 " + platform::quote_for_message(part) + " 失败: " + t.write_error));
      }
      if (t.abort == Abort::Restart) {
        // A range that does not continue this file: start again from nothing.
        if (attempt > 0 || existing == 0) {
          return fail(message("下载失败 · HTTP " + status_text(t.status)));
        }
        auto tr = env.ftruncate(fd->get(), 0);
        if (!tr) return fail(message("创建 " + platform::quote_for_message(part) + " 失败: " + tr.error().message()));
        existing = 0;
        continue;
      }
      if (rc != CURLE_OK) {
        // Before any response was accepted the request failed, afterwards the stream did. Bytes
        // already written stay for the next call.
        if (!t.started) return fail(message("请求失败: " + detail));
        return fail(message("读取数据流失败: " + detail));
      }
      break;
    }
  }

  // Synced before the rename, so that after a crash the final name does not lead to content that
  // never reached the disk.
  auto synced = env.fsync(fd->get());
  if (!synced) return fail(message("flush " + platform::quote_for_message(part) + " 失败: " + synced.error().message()));
  auto done = env.fstat(fd->get());
  // A file that cannot be measured counts as 0 bytes and so as incomplete.
  uint64_t got = done ? done->size : 0;
  if (got != model_spec.size_bytes) {
    (void)env.unlink(platform::kCwd, part);
    return fail(message("下载不完整: 收到 " + std::to_string(got) + " 字节，应为 " + std::to_string(model_spec.size_bytes) +
                        " 字节"));
  }
  if (model_spec.sha256) {
    // Hashed from the disk, not along the stream, because part of the file may come from an
    // earlier call.
    auto digest = platform::sha256_file(env, platform::kCwd, part);
    if (!digest || digest->sha256 != *model_spec.sha256) {
      (void)env.unlink(platform::kCwd, part);
      return fail(message("校验失败: " + platform::quote_for_message(part) + " 的 SHA-256 与目录不符"));
    }
  }
  auto renamed = env.rename(platform::kCwd, part, platform::kCwd, model, platform::RenameMode::Replace);
  if (!renamed) {
    return fail(message("rename " + platform::quote_for_message(part) + " → " + platform::quote_for_message(model) +
                        " 失败: " + renamed.error().message()));
  }
  // After the rename the partial name is no longer this file's, so the guard must not remove it.
  drop_empty.armed = false;
  // The model is already in place, so a failed folder sync is logged and not returned.
  if (auto s = platform::fsync_dir(env, dir); !s) platform::log_line("LocalModels", "folder sync failed: " + s.error().describe());
  // Closing the descriptor gives up the lock, now that the rename is done.
  fd->reset();
  auto installed = env.stat(platform::kCwd, model, true);
  uint64_t size = installed ? installed->size : 0;
  // The last step rarely falls on the final byte, so this report closes the progress with both
  // numbers equal. It is also the only one when the partial file was already complete.
  if (progress) progress(ModelDownloadProgress{model_spec.id, size, size});
  return as_text(model);
}

}  // namespace sv::local_models
