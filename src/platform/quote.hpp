// A path or text as it appears inside an error message: between quotation marks,
// with backslashes, quotation marks and control characters escaped. Header-only,
// no state; any thread.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

namespace sv::platform {

inline std::string quote_for_message(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    unsigned char u = static_cast<unsigned char>(c);
    if (c == '\\' || c == '"') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\r') {
      out += "\\r";
    } else if (u < 0x20 || u == 0x7f) {
      char buf[12];
      std::snprintf(buf, sizeof buf, "\\u{%x}", u);
      out += buf;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

}  // namespace sv::platform
