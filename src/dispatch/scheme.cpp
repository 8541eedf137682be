/*
 * Looks up a header for requests and responses through one shared linear scan, so both match names
 * the same way.
 */
#include "dispatch/scheme.hpp"

namespace sv::dispatch {

namespace {

bool same_name(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // Folds only A-Z, whatever the locale: `ETag` matches `etag`, while non-ASCII bytes must be
    // identical.
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

const std::string* find_header(const Headers& headers, std::string_view name) {
  for (const auto& [k, v] : headers) {
    // Points into `headers`, so changing or destroying that list can leave it dangling.
    if (same_name(k, name)) return &v;
  }
  return nullptr;
}

}  // namespace

const std::string* SchemeRequest::header(std::string_view name) const { return find_header(headers, name); }
const std::string* SchemeResponse::header(std::string_view name) const { return find_header(headers, name); }

}  // namespace sv::dispatch
