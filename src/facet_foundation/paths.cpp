#include "facet_foundation/paths.hpp"

namespace sv {

bool is_absolute_path(std::string_view path) { return !path.empty() && path.front() == '/'; }

std::vector<std::string_view> path_components(std::string_view p) {
  std::vector<std::string_view> out;
  size_t i = 0;
  if (!p.empty() && p.front() == '/') {
    out.emplace_back("/");
    i = 1;
  }
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view part = p.substr(i, j - i);
    if (!part.empty() && part != ".") out.push_back(part);
    i = j + 1;
  }
  return out;
}

std::string normalize_path_lexically(std::string_view path) {
  const bool absolute = is_absolute_path(path);
  std::vector<std::string_view> names;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view c = path.substr(i, j - i);
    if (c.empty() || c == ".") {
    } else if (c == "..") {
      if (!names.empty()) names.pop_back();
    } else {
      names.push_back(c);
    }
    i = j + 1;
  }
  std::string out = absolute ? "/" : "";
  for (size_t k = 0; k < names.size(); ++k) {
    if (k > 0) out += '/';
    out += names[k];
  }
  return out;
}

namespace {

std::string candidate_of(std::string_view path, std::string_view vault_root) {
  if (is_absolute_path(path) || vault_root.empty()) return normalize_path_lexically(path);
  std::string joined(vault_root);
  joined += '/';
  joined += path;
  return normalize_path_lexically(joined);
}

// Calls `hit` with the candidate and each ancestor, longest first, until it answers true.
template <class F>
bool any_ancestor(const std::string& candidate, F hit) {
  std::string_view p = candidate;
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
  for (const auto& r : roots) set.insert(normalize_path_lexically(r));
  return path_within_roots(path, vault_root, set);
}

bool path_starts_with(std::string_view path, std::string_view root) {
  const std::string p = normalize_path_lexically(path);
  const std::string r = normalize_path_lexically(root);
  if (p == r) return true;
  if (r == "/") return is_absolute_path(p);
  if (r.empty()) return !is_absolute_path(p);
  return p.size() > r.size() && p.compare(0, r.size(), r) == 0 && p[r.size()] == '/';
}

}  // namespace sv
