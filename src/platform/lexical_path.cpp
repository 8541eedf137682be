/*
 * Splits paths at "/" and rebuilds them without touching the disk. The three normalizations feed
 * path_names into a stack of names, where a ".." pops the last one, and joined turns what is left
 * back into text. The split results are views into the caller's string, which must outlive them.
 */
#include "platform/lexical_path.hpp"

namespace sv::platform {

namespace {

// Calls `part` with each "/"-separated part of `p`, empty ones included.
template <class F>
void for_each_part(std::string_view p, F part) {
  // The test is <= so that the empty part after a trailing "/" is visited too: "a/" gives "a" and
  // "". The last part sets i to size + 1, which ends the loop.
  size_t i = 0;
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    part(p.substr(i, j - i));
    i = j + 1;
  }
}

std::string joined(bool absolute, const std::vector<std::string_view>& names) {
  std::string out = absolute ? "/" : "";
  for (size_t k = 0; k < names.size(); ++k) {
    if (k > 0) out += '/';
    out += names[k];
  }
  return out;
}

}  // namespace

bool is_absolute_path(std::string_view path) { return !path.empty() && path.front() == '/'; }

std::vector<std::string_view> path_names(std::string_view path) {
  std::vector<std::string_view> out;
  for_each_part(path, [&](std::string_view c) {
    if (!c.empty() && c != ".") out.push_back(c);
  });
  return out;
}

std::vector<std::string_view> path_components(std::string_view path) {
  std::vector<std::string_view> out;
  if (is_absolute_path(path)) out.emplace_back("/");
  for (std::string_view c : path_names(path)) out.push_back(c);
  return out;
}

std::string normalize_for_comparison(std::string_view path) {
  std::vector<std::string_view> names;
  for (std::string_view c : path_names(path)) {
    if (c != "..") names.push_back(c);
    else if (!names.empty()) names.pop_back();
  }
  return joined(is_absolute_path(path), names);
}

// A kept ".." must not be popped by the next one, or "../../a" would shrink to "a"; hence the test
// on names.back(). Under a root the extra ".." is dropped: "/../a" is "/a".
std::string normalize_for_joining(std::string_view path) {
  const bool absolute = is_absolute_path(path);
  std::vector<std::string_view> names;
  for (std::string_view c : path_names(path)) {
    if (c != "..") names.push_back(c);
    else if (!names.empty() && names.back() != "..") names.pop_back();
    else if (!absolute) names.push_back(c);
  }
  std::string out = joined(absolute, names);
  return out.empty() ? "." : out;
}

std::optional<std::string> normalize_confined(std::string_view path) {
  std::vector<std::string_view> names;
  for (std::string_view c : path_names(path)) {
    if (c != "..") {
      names.push_back(c);
    } else {
      // "a/../../b" fails here: the first ".." pops "a" and the second finds nothing.
      if (names.empty()) return std::nullopt;
      names.pop_back();
    }
  }
  return joined(is_absolute_path(path), names);
}

}  // namespace sv::platform
