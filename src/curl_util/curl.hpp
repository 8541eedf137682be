// The one owner of libcurl in the process. Its global initialisation runs once,
// the first time any thread asks for a handle (libcurl's own rule: before any
// other call, and not twice); an Easy owns one transfer handle and cleans it up.
// A handle belongs to one thread at a time.
#pragma once

#include <curl/curl.h>

namespace sv::curl_util {

// True when libcurl's global initialisation succeeded.
bool curl_ready();

class Easy {
 public:
  // A new handle, or none (false) when libcurl could not start.
  Easy();
  ~Easy();
  Easy(const Easy&) = delete;
  Easy& operator=(const Easy&) = delete;

  CURL* get() const { return h_; }
  explicit operator bool() const { return h_ != nullptr; }

 private:
  CURL* h_ = nullptr;
};

}  // namespace sv::curl_util
