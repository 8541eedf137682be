// Runs the updater once as the shell would: check the configured feed, then
// download, verify and install what it offers. Prints one JSON line per step:
// {"check": <version or null>} or {"check_error": ...}, then {"installed": true}
// or {"install_error": ...} and the progress it saw. The test's feed, key,
// certificate and install target come from the SARVOKETRA_UPDATE_* variables,
// read here only: the program itself takes them from its build.
// Usage: updater_probe WORK_DIR
#include <cstdio>
#include <cstdlib>
#include <string>

#include "app/updater.hpp"
#include "json/json.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: updater_probe WORK_DIR\n");
    return 2;
  }
  sv::app::UpdaterConfig config = sv::app::updater_config(argv[1]);
  auto from_env = [](const char* name, std::string& field) {
    if (const char* v = std::getenv(name); v != nullptr && v[0] != '\0') field = v;
  };
  from_env("SARVOKETRA_UPDATE_ENDPOINT", config.endpoint);
  from_env("SARVOKETRA_UPDATE_PUBKEY", config.pubkey);
  from_env("SARVOKETRA_UPDATE_CA_FILE", config.ca_file);
  from_env("SARVOKETRA_UPDATE_INSTALL_PATH", config.install_path);
  sv::app::Updater u(sv::platform::default_env(), config);
  auto found = u.check();
  if (!found) {
    std::printf("{\"check_error\":%s}\n", sv::json::quote(found.error()).c_str());
    return 0;
  }
  if (!*found) {
    std::printf("{\"check\":null}\n");
    return 0;
  }
  std::printf("{\"check\":%s}\n", sv::json::quote((*found)->version).c_str());
  uint64_t length = 0, received = 0;
  bool finished = false;
  auto done = u.download_and_install([&](const sv::app::DownloadProgress& p) {
    if (p.kind == sv::app::DownloadProgress::Started) length = p.value;
    if (p.kind == sv::app::DownloadProgress::Progress) received += p.value;
    if (p.kind == sv::app::DownloadProgress::Finished) finished = true;
  });
  std::printf("{\"progress\":{\"length\":%llu,\"received\":%llu,\"finished\":%s}}\n",
              static_cast<unsigned long long>(length), static_cast<unsigned long long>(received),
              finished ? "true" : "false");
  if (!done) std::printf("{\"install_error\":%s}\n", sv::json::quote(done.error()).c_str());
  else std::printf("{\"installed\":true}\n");
  return 0;
}
