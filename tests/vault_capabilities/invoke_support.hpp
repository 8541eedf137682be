// The end-to-end tests of the Vault commands on the shared headless-host runner,
// with the shorthands they build their request lines with.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/invoke_host.hpp"

namespace sv::vault_capabilities::testing_support {

// `input` is the request lines, each ended by "\n"; `flags` the host's flags,
// already quoted; `prefix` goes before the host's command line (a tracer, for
// instance).
inline std::vector<std::string> run_invoke(const std::string& input, const std::string& flags,
                                           const std::string& prefix = "") {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t nl; (nl = input.find('\n', start)) != std::string::npos; start = nl + 1) {
    lines.push_back(input.substr(start, nl - start));
  }
  if (start < input.size()) lines.push_back(input.substr(start));
  sv::testing_support::InvokeOptions opts;
  opts.extra_flags = flags;
  opts.prefix = prefix;
  return sv::testing_support::run_invoke(lines, opts, ::testing::TempDir());
}

inline std::string q(const std::string& s) { return "\"" + s + "\""; }

inline std::string call(const std::string& cmd, const std::string& args) {
  return "{\"cmd\":" + q(cmd) + ",\"args\":" + args + "}\n";
}

}  // namespace sv::vault_capabilities::testing_support
