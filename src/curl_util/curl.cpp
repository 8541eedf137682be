/*
 * A function-local static makes concurrent first callers wait for one start-up and share its
 * result.
 */
#include "curl_util/curl.hpp"

namespace sv::curl_util {

bool curl_ready() {
  static const bool ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  return ready;
}

Easy::Easy() {
  if (curl_ready()) h_ = curl_easy_init();
}

Easy::~Easy() {
  if (h_) curl_easy_cleanup(h_);
}

}  // namespace sv::curl_util
