// Test support: runs JSON command lines through one sarvoketra-invoke process
// (the real dispatch and shared states, headless) and answers its reply lines.
#pragma once

#include <gtest/gtest.h>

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
  std::string extra_flags;             // further command-line flags, already quoted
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
  cmd += shell_quote(invoke_binary());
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
  pclose(p);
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

}  // namespace sv::testing_support
