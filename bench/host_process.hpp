// A headless command host (sarvoketra-invoke) as a child process, fed one
// request line at a time, for benchmarks that time calls through the host; and
// the bare pipe under it, a child that answers every line with a fixed line,
// for the same client to time beside it.
#pragma once

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern char** environ;

namespace sv_bench {

// The client's end of a child that answers one line with one line.
class LineChild {
 public:
  LineChild(const LineChild&) = delete;
  LineChild& operator=(const LineChild&) = delete;
  bool ok() const { return pid_ > 0 && to_ && from_; }
  // One line out and its reply back. The line goes in one write, as a message
  // of the web view arrives whole, rather than in stdio's 4 KiB pieces, each of
  // which would wake the host for a partial line.
  std::string call(const std::string& line) {
    std::string out = line + '\n';
    for (size_t done = 0; done < out.size();) {
      const ssize_t n = ::write(fileno(to_), out.data() + done, out.size() - done);
      if (n <= 0) return {};
      done += static_cast<size_t>(n);
    }
    // The reply line in one read of the stream (not a locked fgetc per byte).
    const ssize_t n = ::getline(&reply_buf_, &reply_cap_, from_);
    if (n <= 0) return {};
    std::string reply(reply_buf_, static_cast<size_t>(n));
    if (!reply.empty() && reply.back() == '\n') reply.pop_back();
    return reply;
  }

 protected:
  LineChild() = default;
  ~LineChild() {
    if (to_) fclose(to_);
    if (from_) fclose(from_);
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
    std::free(reply_buf_);
  }
  // The parent's ends of the child's standard input and output.
  void attach(int to_child, int from_child) {
    to_ = fdopen(to_child, "w");
    from_ = fdopen(from_child, "r");
  }
  pid_t pid_ = -1;

 private:
  char* reply_buf_ = nullptr;
  size_t reply_cap_ = 0;
  FILE* to_ = nullptr;
  FILE* from_ = nullptr;
};

// A sarvoketra-invoke process with `vault` authorized and its data folder in
// `data_home`.
class Host : public LineChild {
 public:
  Host(const std::string& bin_path, const std::string& vault, const std::string& data_home) {
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addclose(&fa, in[1]);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    std::vector<std::string> env_strings;
    for (char** e = environ; *e; ++e) {
      if (std::string(*e).rfind("XDG_DATA_HOME=", 0) != 0) env_strings.emplace_back(*e);
    }
    env_strings.push_back("XDG_DATA_HOME=" + data_home);
    std::vector<char*> envp;
    for (auto& s : env_strings) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::string bin = bin_path, flag = "--authorize";
    std::string root = vault;
    char* argv[] = {bin.data(), flag.data(), root.data(), nullptr};
    if (posix_spawn(&pid_, bin.c_str(), &fa, nullptr, argv, envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    close(in[0]);
    close(out[1]);
    attach(in[1], out[0]);
  }
};

// The pipe alone: a forked child that reads its input in blocks and writes
// `reply` (one line) for every line it finds, in one write, as the host does.
// What a call through it costs is the floor of any call through a pipe.
class PipeEcho : public LineChild {
 public:
  explicit PipeEcho(const std::string& reply) {
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) return;
    const std::string line = reply + '\n';
    pid_ = fork();
    if (pid_ == 0) {
      close(in[1]);
      close(out[0]);
      // Only system calls from here: the parent may have threads.
      char buf[64 * 1024];
      for (;;) {
        const ssize_t n = ::read(in[0], buf, sizeof buf);
        if (n <= 0) _exit(0);
        for (ssize_t i = 0; i < n; ++i) {
          if (buf[i] == '\n' && ::write(out[1], line.data(), line.size()) != static_cast<ssize_t>(line.size())) _exit(1);
        }
      }
    }
    close(in[0]);
    close(out[1]);
    attach(in[1], out[0]);
  }
};

}  // namespace sv_bench
