// Runs the headless host sarvoketra-invoke on JSON lines and collects its reply
// lines, for the end-to-end tests of the Vault commands.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <stdlib.h>
#include <sstream>
#include <string>
#include <vector>

namespace sv::vault_capabilities::testing_support {

inline std::string invoke_binary() {
  const char* dir = std::getenv("SV_TEST_BIN_DIR");
  return std::string(dir ? dir : ".") + "/tools/sarvoketra-invoke";
}

// `prefix` goes before the host's command line (a tracer, for instance).
inline std::vector<std::string> run_invoke(const std::string& input, const std::string& flags,
                                           const std::string& prefix = "") {
  // A name of its own: the tests of this binary run in parallel.
  std::string tmp = ::testing::TempDir() + "/vault_invoke_input-XXXXXX";
  int fd = mkstemp(tmp.data());
  FILE* f = fd >= 0 ? fdopen(fd, "w") : nullptr;
  if (!f) {
    ADD_FAILURE() << "cannot write " << tmp;
    return {};
  }
  std::fputs(input.c_str(), f);
  std::fclose(f);
  std::string cmd = prefix + invoke_binary() + " " + flags + " < " + tmp + " 2>/dev/null";
  FILE* p = popen(cmd.c_str(), "r");
  std::string out;
  std::array<char, 4096> buf{};
  size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
  pclose(p);
  std::remove(tmp.c_str());
  std::vector<std::string> lines;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

inline std::string q(const std::string& s) { return "\"" + s + "\""; }

inline std::string call(const std::string& cmd, const std::string& args) {
  return "{\"cmd\":" + q(cmd) + ",\"args\":" + args + "}\n";
}

}  // namespace sv::vault_capabilities::testing_support
