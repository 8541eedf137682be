// Test support: runs JSON command lines through one sarvoketra-invoke process
// (the real dispatch and shared states, headless) and answers its reply lines,
// either all lines at once (run_invoke) or one line at a time so later lines can
// use earlier answers (InvokeSession).
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <stdlib.h>
#include <string>
#include <vector>

namespace sv::testing_support {

struct InvokeOptions {
  std::vector<std::string> authorize;  // Vault roots the host treats as authorized
  std::string data_home;               // XDG_DATA_HOME for the host; empty keeps the caller's
  std::string cache_home;              // XDG_CACHE_HOME for the host; empty keeps the caller's
  std::string extra_flags;             // further command-line flags, already quoted (run_invoke only)
  std::string prefix;                  // put before the host's command line, e.g. a tracer (run_invoke only)
  bool expect_clean_exit = false;      // the host must end with status 0 (run_invoke only)
};

// One argument for /bin/sh, quoted so no character of it is interpreted.
inline std::string shell_quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

inline std::string invoke_binary() {
  const char* dir = std::getenv("SV_TEST_BIN_DIR");
  return std::string(dir ? dir : ".") + "/tools/sarvoketra-invoke";
}

// `scratch_dir` holds the input file. Each element of `lines` is one request line.
inline std::vector<std::string> run_invoke(const std::vector<std::string>& lines, const InvokeOptions& opts,
                                           const std::string& scratch_dir) {
  // A name of its own: tests of one binary run in parallel and may share `scratch_dir`.
  std::string input_path = scratch_dir + "/invoke-input-XXXXXX";
  int fd = mkstemp(input_path.data());
  FILE* f = fd >= 0 ? fdopen(fd, "w") : nullptr;
  if (!f) {
    ADD_FAILURE() << "cannot write " << input_path;
    return {};
  }
  for (const auto& l : lines) {
    std::fputs(l.c_str(), f);
    std::fputc('\n', f);
  }
  std::fclose(f);
  std::string cmd;
  if (!opts.data_home.empty()) cmd += "XDG_DATA_HOME=" + shell_quote(opts.data_home) + " ";
  if (!opts.cache_home.empty()) cmd += "XDG_CACHE_HOME=" + shell_quote(opts.cache_home) + " ";
  cmd += opts.prefix + shell_quote(invoke_binary());
  for (const auto& root : opts.authorize) cmd += " --authorize " + shell_quote(root);
  if (!opts.extra_flags.empty()) cmd += " " + opts.extra_flags;
  cmd += " < " + shell_quote(input_path) + " 2>/dev/null";
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) {
    ADD_FAILURE() << "cannot start " << cmd;
    return {};
  }
  std::string out;
  std::array<char, 4096> buf{};
  size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
  const int status = pclose(p);
  if (opts.expect_clean_exit) {
    EXPECT_EQ(status, 0) << cmd;
  }
  std::remove(input_path.c_str());
  std::vector<std::string> replies;
  size_t start = 0;
  for (size_t i = 0; i < out.size(); ++i) {
    if (out[i] == '\n') {
      replies.push_back(out.substr(start, i - start));
      start = i + 1;
    }
  }
  if (start < out.size()) replies.push_back(out.substr(start));
  return replies;
}

// One host process for the life of the object, fed one request line per call.
class InvokeSession {
 public:
  explicit InvokeSession(const InvokeOptions& opts) {
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) return;
    const std::string binary = invoke_binary();
    std::vector<std::string> args{binary};
    for (const auto& root : opts.authorize) {
      args.push_back("--authorize");
      args.push_back(root);
    }
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      close(in[1]);
      close(out[0]);
      if (!opts.data_home.empty()) setenv("XDG_DATA_HOME", opts.data_home.c_str(), 1);
      if (!opts.cache_home.empty()) setenv("XDG_CACHE_HOME", opts.cache_home.c_str(), 1);
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(binary.c_str(), argv.data());
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    to_ = fdopen(in[1], "w");
    from_ = fdopen(out[0], "r");
  }
  ~InvokeSession() {
    if (to_ != nullptr) fclose(to_);
    if (from_ != nullptr) fclose(from_);
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
  }
  InvokeSession(const InvokeSession&) = delete;
  InvokeSession& operator=(const InvokeSession&) = delete;

  // Sends {"cmd": cmd, "args": args} and answers the reply line, or "<no reply>".
  std::string call(const std::string& cmd, const std::string& args) {
    send(cmd, args);
    return receive();
  }

  // Sends one request line as it stands (e.g. with a raw-bytes payload) and answers the reply line.
  std::string call_line(const std::string& line) {
    std::fputs((line + "\n").c_str(), to_);
    std::fflush(to_);
    return receive();
  }

  // The two halves of call(), so a test can have several hosts working at once.
  void send(const std::string& cmd, const std::string& args) {
    std::string line = R"({"cmd":")" + cmd + R"(","args":)" + args + "}\n";
    std::fputs(line.c_str(), to_);
    std::fflush(to_);
  }
  std::string receive() {
    char buf[65536];
    if (std::fgets(buf, sizeof buf, from_) == nullptr) return "<no reply>";
    std::string reply(buf);
    if (!reply.empty() && reply.back() == '\n') reply.pop_back();
    return reply;
  }

 private:
  pid_t pid_ = -1;
  FILE* to_ = nullptr;
  FILE* from_ = nullptr;
};

}  // namespace sv::testing_support
