// Answers artifact-frame addresses as the shell's scheme handler does, for a test
// that serves the same frames to another browser. Reads one address per line
// ("artifact://frame/?o=...") and prints one JSON line per address:
// {"status": N, "headers": [[name, value], ...], "body": "..."}.
#include <iostream>
#include <string>

#include "app/artifact_frame.hpp"
#include "json/json.hpp"

int main() {
  std::string line;
  while (std::getline(std::cin, line)) {
    sv::dispatch::SchemeRequest rq;
    rq.uri = line;
    auto r = sv::app::serve_artifact_frame(rq);
    std::string headers;
    for (const auto& [name, value] : r.headers) {
      headers += headers.empty() ? "" : ",";
      headers += "[" + sv::json::quote(name) + "," + sv::json::quote(value) + "]";
    }
    std::cout << "{\"status\":" << r.status << ",\"headers\":[" << headers << "],\"body\":" << sv::json::quote(r.body) << "}" << std::endl;
  }
  return 0;
}
