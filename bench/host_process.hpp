// A headless command host (sarvoketra-invoke) as a child process, fed one
// request line at a time, for benchmarks that time calls through the host.
#pragma once

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

extern char** environ;

namespace sv_bench {

// A sarvoketra-invoke process with `vault` authorized and its data folder in
// `data_home`.
class Host {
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
    to_ = fdopen(in[1], "w");
    from_ = fdopen(out[0], "r");
  }
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;
  ~Host() {
    if (to_) fclose(to_);
    if (from_) fclose(from_);
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
    std::free(reply_buf_);
  }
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

 private:
  pid_t pid_ = -1;
  char* reply_buf_ = nullptr;
  size_t reply_cap_ = 0;
  FILE* to_ = nullptr;
  FILE* from_ = nullptr;
};

}  // namespace sv_bench
