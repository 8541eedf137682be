// Lexical path operations of the Vault foundation: normalization by text alone and
// the private-root membership test. Pure functions over POSIX paths ("/" is the
// only separator; "\" is an ordinary name character); they never touch the disk,
// hold no state and may be called from any thread.
#pragma once

#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "platform/lexical_path.hpp"

namespace sv {

using platform::is_absolute_path;
using platform::path_components;

// A set of lexically normalized paths; equal text is equal components.
using PathSet = std::unordered_set<std::string>;

// True when `path` (absolute, or relative to `vault_root`), once normalized, or one
// of its ancestors is a member of `roots`. Members of `roots` are compared after
// normalization. An empty set answers false without any work.
bool path_within_roots(std::string_view path, std::string_view vault_root, const std::vector<std::string>& roots);
// The same with a set of already normalized roots: one probe per ancestor.
bool path_within_roots(std::string_view path, std::string_view vault_root, const PathSet& roots);

// True when the normalized `path` equals or lies below the normalized `root`,
// component by component.
bool path_starts_with(std::string_view path, std::string_view root);

// Keeps, in their order, the items whose path (taken by `path_of`, which may
// answer nullptr to keep the item) is not within `roots`. Answers the count removed.
template <class T, class PathOf>
size_t retain_outside_sanctum(std::vector<T>& items, std::string_view vault_root, const PathSet& roots,
                              PathOf path_of) {
  if (roots.empty()) return 0;
  size_t before = items.size();
  std::vector<T> kept;
  kept.reserve(items.size());
  for (auto& item : items) {
    const std::string* p = path_of(item);
    if (p == nullptr || !path_within_roots(*p, vault_root, roots)) kept.push_back(std::move(item));
  }
  items = std::move(kept);
  return before - items.size();
}

}  // namespace sv
