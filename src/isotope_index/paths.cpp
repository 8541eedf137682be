#include "isotope_index/paths.hpp"

#include <vector>

namespace sv::isotope {

namespace {

// A leading "/" becomes the component "/"; empty and "." parts are dropped.
std::vector<std::string_view> components(std::string_view p) {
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

}  // namespace

std::string to_forward_slashes(std::string_view root, std::string_view path) {
  auto rc = components(root);
  auto pc = components(path);
  if (rc.empty() || pc.size() < rc.size()) return std::string(path);
  for (size_t i = 0; i < rc.size(); ++i) {
    if (rc[i] != pc[i]) return std::string(path);
  }
  std::string rest;
  for (size_t i = rc.size(); i < pc.size(); ++i) {
    if (pc[i] == "..") return std::string(path);
    if (!rest.empty()) rest += '/';
    rest += pc[i];
  }
  return rest;
}

bool is_sqlite_corruption_text(std::string_view text) {
  std::string lower(text);
  for (auto& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (std::string_view needle : {"database disk image is malformed", "file is not a database",
                                  "database corruption", "malformed database schema"}) {
    if (lower.find(needle) != std::string::npos) return true;
  }
  return false;
}

}  // namespace sv::isotope
