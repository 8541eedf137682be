/*
 * Turns an HTML string into a PDF by having an external browser print a rewritten copy. export_pdf
 * drives the steps in order: it settles the target path and its permission, creates the temporary
 * folder, writes the text from document_for_print, picks a program with find_pdf_browser, runs it
 * through run_browser, and checks the output with looks_like_pdf before publishing. The first
 * failing step ends the export with its message. process_export_options leaves the permission
 * callback empty, so a caller must set it before export_pdf gets past its first check.
 */
#include "pdf_export/export.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "platform/fs.hpp"
#include "platform/unicode.hpp"

extern char** environ;

namespace sv::pdf_export {

namespace {

using platform::Env;
using platform::FileType;

// Takes the code as an argument because posix_spawn returns its error, while pipe2 leaves it in
// errno.
std::string sys_message(int code) { return platform::SysError{code, "", ""}.message(); }

// Removes the private folder when the export ends, whatever the outcome.
struct TempFolder {
  Env& env;
  std::string path;
  ~TempFolder() {
    // The result is dropped on purpose: a failed removal must not change the outcome of the
    // export.
    if (!path.empty()) (void)platform::remove_tree(env, path);
  }
};

std::string file_url(const std::string& path) {
  static const char* hex = "0123456789ABCDEF";
  std::string out = "file://";
  for (unsigned char c : path) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' || c == '-' ||
                 c == '_' || c == '.' || c == '~';
    if (plain) {
      out += static_cast<char>(c);
    } else {
      // The high four bits pick the first digit and the low four the second: 0x20 gives "2" then
      // "0".
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

struct Finished {
  std::optional<int> exit_code;  // none when killed by a signal or at the time limit
  std::string stderr_text;
};

// Runs the browser in its own process group with standard output discarded and
// standard error captured (at most 64 KiB kept); kills the group at the limit.
Result<Finished, std::string> run_browser(const std::vector<std::string>& args, std::chrono::milliseconds limit) {
  int err_pipe[2];
  // Close-on-exec keeps both pipe ends out of the child; only the copy that dup2 places on
  // descriptor 2 survives the exec.
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) return fail(sys_message(errno));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  // Group 0 makes the child leader of a new group whose id is its own pid, which is what lets
  // kill(-pid) reach its helpers too.
  posix_spawnattr_setpgroup(&attr, 0);
  std::vector<char*> argv;
  // The pointers borrow from `args`, which must stay unchanged until the spawn call returns.
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, argv[0], &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(err_pipe[1]);
  // The parent's write end is already closed here; while it stayed open, reading could never
  // report end of file.
  if (rc != 0) {
    ::close(err_pipe[0]);
    return fail(sys_message(rc));
  }
  Finished out;
  // The steady clock keeps the limit unaffected by changes to the system time.
  auto deadline = std::chrono::steady_clock::now() + limit;
  char buf[8192];
  bool open = true;
  int status = 0;
  for (;;) {
    // Exit is tested before the deadline, so a browser that has finished by the time the limit is
    // noticed still counts as finished.
    pid_t w = ::waitpid(pid, &status, WNOHANG);
    if (w == pid) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(-pid, SIGKILL);
      // SIGKILL cannot be caught, so this blocking wait is expected to be short; it reaps the
      // child so that no zombie stays behind.
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      ::close(err_pipe[0]);
      return out;  // no exit code: stopped at the limit
    }
    // With standard error closed, poll would return at once on the hung-up pipe and the loop would
    // spin, so it sleeps 10 ms between exit checks instead.
    if (!open) {
      struct timespec ts{0, 10 * 1000 * 1000};
      ::nanosleep(&ts, nullptr);
      continue;
    }
    struct pollfd p{err_pipe[0], POLLIN, 0};
    // The 50 ms timeout bounds how long a silent browser can delay the exit and deadline checks. A
    // timeout or an interrupted poll simply goes round again.
    if (::poll(&p, 1, 50) <= 0) continue;
    ssize_t got = ::read(err_pipe[0], buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      open = false;  // every writer closed standard error
      continue;
    }
    // The min keeps the unsigned subtraction from wrapping. With 65000 bytes kept, room is 536, so
    // a read of 8192 adds 536 and drops the rest; reading goes on past the cap so the browser
    // never blocks on a full pipe.
    size_t room = kMaxCapturedStderr - std::min(kMaxCapturedStderr, out.stderr_text.size());
    out.stderr_text.append(buf, std::min(room, static_cast<size_t>(got)));
  }
  // What the browser wrote just before it exited.
  ::fcntl(err_pipe[0], F_SETFL, O_NONBLOCK);
  // The descriptor is non-blocking by now because a surviving helper may still hold the write end,
  // and a blocking read would then wait for it. An empty pipe ends the loop with -1.
  for (ssize_t got; open && (got = ::read(err_pipe[0], buf, sizeof buf)) > 0;) {
    size_t room = kMaxCapturedStderr - std::min(kMaxCapturedStderr, out.stderr_text.size());
    out.stderr_text.append(buf, std::min(room, static_cast<size_t>(got)));
  }
  ::close(err_pipe[0]);
  ::kill(-pid, SIGKILL);  // helpers the browser left behind
  // Death by a signal leaves the code empty, which export_pdf reports in the same way as a
  // timeout.
  if (WIFEXITED(status)) out.exit_code = WEXITSTATUS(status);
  return out;
}

// `size` is meaningful only when the answer is true; it is set before the header has been checked.
// Files under five bytes are refused first, since they cannot hold the signature.
bool looks_like_pdf(Env& env, const std::string& path, uint64_t& size) {
  auto st = env.stat(platform::kCwd, path, false);
  if (!st || st->type != FileType::Regular || st->size < 5) return false;
  size = st->size;
  auto fd = platform::open_regular(env, platform::kCwd, path);
  if (!fd) return false;
  char head[5];
  auto n = env.pread(fd->get(), head, 5, 0);
  return n && *n == 5 && std::memcmp(head, "%PDF-", 5) == 0;
}

// Folds ASCII only, so the result does not depend on the locale.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Only `s` is folded, so `word` must be given in lower case. A word that would run past the end is
// a mismatch, not an error.
bool starts_ci(const std::string& s, size_t at, std::string_view word) {
  if (at + word.size() > s.size()) return false;
  for (size_t i = 0; i < word.size(); ++i) {
    if (lower(s[at + i]) != word[i]) return false;
  }
  return true;
}

}  // namespace

std::string document_for_print(const std::string& html) {
  // Every "<meta" tag loses its http-equiv (refresh, set-cookie, its own policy):
  // the attribute name is renamed in place, up to the tag's end.
  std::string doc = html;
  for (size_t at = 0; (at = doc.find('<', at)) != std::string::npos; ++at) {
    if (!starts_ci(doc, at + 1, "meta")) continue;
    // The character after the name must end it, so "<metadata>" is skipped because of its "d". A
    // document that stops right after "<meta" is treated as if the tag closed there.
    char next = at + 5 < doc.size() ? doc[at + 5] : '>';
    if (!(next == ' ' || next == '\t' || next == '\n' || next == '\r' || next == '\f' || next == '/' || next == '>')) {
      continue;
    }
    size_t end = doc.find('>', at);
    if (end == std::string::npos) end = doc.size();
    for (size_t i = at + 5; i + 10 <= end; ++i) {
      // Both names are 10 characters long, so `end` and the scan positions stay valid after the
      // replacement.
      if (starts_ci(doc, i, "http-equiv")) doc.replace(i, 10, "data-equiv");
    }
  }
  size_t at = 0;
  // A UTF-8 byte order mark and leading white space are skipped so that a doctype behind them is
  // still recognised.
  if (doc.compare(0, 3, "\xEF\xBB\xBF") == 0) at = 3;
  while (at < doc.size() && (doc[at] == ' ' || doc[at] == '\t' || doc[at] == '\n' || doc[at] == '\r' || doc[at] == '\f')) ++at;
  size_t insert = at;
  if (starts_ci(doc, at, "<!doctype")) {
    size_t end = doc.find('>', at);
    // For "<!doctype html>" at offset 0 the ">" is at 14, so the policy goes in at 15. Text placed
    // before the doctype would put the page in quirks mode.
    insert = end == std::string::npos ? at : end + 1;
  } else {
    insert = 0;
  }
  // Must come after the renaming loop, which would otherwise disable this http-equiv as well.
  doc.insert(insert, std::string("<meta http-equiv=\"Content-Security-Policy\" content=\"") + kPrintPolicy + "\">");
  return doc;
}

std::string find_pdf_browser(Env& env, const std::string& path_list) {
  std::vector<std::string> dirs;
  size_t start = 0;
  // Running to i == size handles the last entry, which has no ":" after it. Empty and relative
  // entries are dropped: "/usr/bin::bin:/opt" leaves "/usr/bin" and "/opt".
  for (size_t i = 0; i <= path_list.size(); ++i) {
    if (i == path_list.size() || path_list[i] == ':') {
      std::string d = path_list.substr(start, i - start);
      if (!d.empty() && d.front() == '/') dirs.push_back(d);
      start = i + 1;
    }
  }
  for (const char* name : kBrowserNames) {
    for (const auto& d : dirs) {
      std::string candidate = platform::join_path(d, name);
      auto st = env.stat(platform::kCwd, candidate, true);
      // The regular-file test is needed because a searchable directory also passes X_OK.
      if (st && st->type == FileType::Regular && ::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
  }
  return {};
}

ExportOptions process_export_options() {
  ExportOptions o;
  const char* path = std::getenv("PATH");
  o.path_list = path ? path : "/usr/bin:/bin";
  o.as_root = ::geteuid() == 0;
  return o;
}

Result<void, std::string> export_pdf(Env& env, const std::string& html, const std::string& save_path,
                                     const ExportOptions& options) {
  // The target: an absolute path whose folder exists, allowed by the caller.
  bool allowed = false;
  std::string canonical;
  // An embedded NUL is refused because C system calls would stop at it and act on a shorter path
  // than the one checked.
  if (!save_path.empty() && save_path.front() == '/' && save_path.find('\0') == std::string::npos) {
    std::string name = platform::file_name(save_path);
    // Only the parent is resolved, since the file itself need not exist yet. If /a/link points to
    // /data, "/a/link/x.pdf" becomes "/data/x.pdf".
    auto parent = env.realpath(platform::parent_path(save_path));
    if (parent && !name.empty() && name != "." && name != "..") {
      canonical = platform::join_path(*parent, name);
      // An empty callback means refusal; calling an empty std::function would throw.
      allowed = options.save_path_allowed && options.save_path_allowed(save_path, canonical);
    }
  }
  if (!allowed) {
    return fail(std::string("Write temp HTML failed: the save path was not chosen in a save dialog and lies "
                            "outside every authorized Vault"));
  }

  auto dir = platform::make_temp_dir("sarvoketra-pdf-", options.temp_base);
  if (!dir) return fail("Write temp HTML failed: " + dir.error().message());
  // Declared as soon as the folder exists, so every later return, success included, removes it.
  TempFolder cleanup{env, *dir};
  struct timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  // A clock before 1970 counts as 0; 1 s plus 500000000 ns gives 1500000000.
  long long ns = now.tv_sec < 0 ? 0 : static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec;
  std::string html_path = platform::join_path(*dir, "sarvoketra_pdf_" + std::to_string(ns) + ".html");
  {
    auto fd = platform::create_exclusive(env, html_path, 0600);
    if (!fd) return fail("Write temp HTML failed: " + fd.error().message());
    std::string doc = document_for_print(html);
    auto w = env.write_all(fd->get(), doc.data(), doc.size());
    if (!w) return fail("Write temp HTML failed: " + w.error().message());
  }

  std::string browser = find_pdf_browser(env, options.path_list);
  if (browser.empty()) return fail(std::string("Edge/Chrome not found on this system (required for native PDF export)"));

  std::string printed = platform::join_path(*dir, "print.pdf");
  // The profile sits inside the temporary folder, so the run uses none of the user's own browser
  // profile and its data goes when the folder does.
  std::vector<std::string> args{browser,
                                "--headless=new",
                                "--disable-gpu",
                                "--no-pdf-header-footer",
                                "--run-all-compositor-stages-before-draw",
                                "--virtual-time-budget=10000",
                                "--no-first-run",
                                "--disable-background-networking",
                                "--disable-component-update",
                                "--disable-sync",
                                // No network: every request goes to a proxy that leads
                                // nowhere, loopback included, and no name resolves.
                                "--proxy-server=http://127.0.0.1:9",
                                "--proxy-bypass-list=<-loopback>",
                                "--host-resolver-rules=MAP * ~NOTFOUND",
                                "--user-data-dir=" + platform::join_path(*dir, "profile"),
                                "--print-to-pdf=" + printed};
  if (options.as_root) args.push_back("--no-sandbox");
  args.push_back(file_url(html_path));
  auto ran = run_browser(args, options.time_limit);
  if (!ran) return fail("Spawn browser headless failed: " + ran.error());
  std::string err_text = platform::encode_utf8(platform::decode_utf8(ran->stderr_text));
  if (!ran->exit_code) return fail("Headless PDF export failed (exit code None): " + err_text);
  if (*ran->exit_code != 0) {
    return fail("Headless PDF export failed (exit code Some(" + std::to_string(*ran->exit_code) + ")): " + err_text);
  }
  uint64_t size = 0;
  // Exit code 0 alone is not accepted as proof of a PDF.
  if (!looks_like_pdf(env, printed, size)) return fail(std::string("Headless browser exited 0 but PDF file not created"));
  auto bytes = platform::read_file(env, printed, size);
  if (!bytes) return fail("Write PDF failed: " + bytes.error().message());
  // Writes to the resolved path that the callback was shown, not to `save_path`, whose links could
  // lead elsewhere by now.
  auto published = platform::write_file_atomic(env, canonical, *bytes, true);
  if (!published) return fail("Write PDF failed: " + published.error().message());
  return {};
}

}  // namespace sv::pdf_export
