/*
 * Decides by text alone whether a path lies at or below given roots. Paths are normalized first,
 * then either each ancestor is looked up in a set or one root is compared as a prefix.
 */
#include "facet_foundation/paths.hpp"

namespace sv {

namespace {

std::string candidate_of(std::string_view path, std::string_view vault_root) {
  // With an empty vault_root a relative path stays relative, so it can match only relative roots.
  if (is_absolute_path(path) || vault_root.empty()) return platform::normalize_for_comparison(path);
  std::string joined(vault_root);
  joined += '/';
  joined += path;
  return platform::normalize_for_comparison(joined);
}

// Calls `hit` with the candidate and each ancestor, longest first, until it answers true.
template <class F>
bool any_ancestor(const std::string& candidate, F hit) {
  std::string_view p = candidate;
  // For "/v/a/b" the probes are "/v/a/b", "/v/a", "/v" and "/"; for "a/b" they are "a/b", "a" and
  // the empty path.
  while (true) {
    if (hit(p)) return true;
    if (p.empty() || p == "/") return false;
    size_t slash = p.rfind('/');
    if (slash == std::string_view::npos) p = std::string_view();
    else if (slash == 0) p = p.substr(0, 1);
    else p = p.substr(0, slash);
  }
}

}  // namespace

bool path_within_roots(std::string_view path, std::string_view vault_root, const PathSet& roots) {
  if (roots.empty()) return false;
  const std::string candidate = candidate_of(path, vault_root);
  std::string probe;
  return any_ancestor(candidate, [&](std::string_view p) {
    probe.assign(p);
    return roots.count(probe) > 0;
  });
}

bool path_within_roots(std::string_view path, std::string_view vault_root, const std::vector<std::string>& roots) {
  if (roots.empty()) return false;
  PathSet set;
  set.reserve(roots.size());
  // Roots are normalized as given and not joined to vault_root, unlike the path.
  for (const auto& r : roots) set.insert(platform::normalize_for_comparison(r));
  return path_within_roots(path, vault_root, set);
}

bool path_starts_with(std::string_view path, std::string_view root) {
  const std::string p = platform::normalize_for_comparison(path);
  const std::string r = platform::normalize_for_comparison(root);
  if (p == r) return true;
  // The root "/" already ends in the separator, so the test below would wrongly refuse "/a".
  if (r == "/") return is_absolute_path(p);
  if (r.empty()) return !is_absolute_path(p);
  // The separator test keeps "/v/ab" from counting as below "/v/a".
  return p.size() > r.size() && p.compare(0, r.size(), r) == 0 && p[r.size()] == '/';
}

}  // namespace sv
