// Starts the loopback model-hosting stand-in (model_server.py) for one test and
// stops it afterwards; the fixture body it serves, and a certificate made at
// test time for its HTTPS form.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace sv::local_models::testing {

inline std::string fixture_bytes(uint64_t size) {
  std::string out(size, '\0');
  for (uint64_t i = 0; i < size; ++i) out[i] = static_cast<char>(((i % 65521) * 7 + i / 65521) & 255);
  return out;
}

inline std::string server_script() { return std::string(SV_TEST_SOURCE_DIR) + "/model_server.py"; }

class ModelServer {
 public:
  // `tls`: {cert, key} files for HTTPS, empty for HTTP.
  ModelServer(uint64_t size, const std::string& log, const std::vector<std::string>& tls = {}) : log_(log) {
    int out[2];
    if (::pipe(out) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      ::close(out[0]);
      ::close(out[1]);
      std::vector<std::string> args{"python3", server_script(), "--size", std::to_string(size), "--log", log};
      if (tls.size() == 2) {
        args.push_back("--tls");
        args.push_back(tls[0]);
        args.push_back(tls[1]);
      }
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execvp("python3", argv.data());
      ::_exit(127);
    }
    ::close(out[1]);
    std::string line;
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(out[0]);
    port_ = line.empty() ? 0 : std::stoi(line);
  }
  ~ModelServer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  ModelServer(const ModelServer&) = delete;
  ModelServer& operator=(const ModelServer&) = delete;

  int port() const { return port_; }
  std::string base(bool https = false) const {
    return std::string(https ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
  }
  // The requests seen so far, one "<mode> <range or ->" per line.
  std::vector<std::string> requests() const {
    std::ifstream f(log_);
    std::vector<std::string> out;
    std::string l;
    while (std::getline(f, l)) out.push_back(l);
    return out;
  }

 private:
  std::string log_;
  pid_t pid_ = -1;
  int port_ = 0;
};

// A self-signed certificate for 127.0.0.1 in `dir`: {cert, key}.
inline std::vector<std::string> make_certificate(const std::string& dir) {
  std::string cert = dir + "/cert.pem", key = dir + "/key.pem";
  std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 -addext "
                    "subjectAltName=IP:127.0.0.1 -keyout '" + key + "' -out '" + cert + "' >/dev/null 2>&1";
  if (std::system(cmd.c_str()) != 0) return {};
  return {cert, key};
}

}  // namespace sv::local_models::testing
