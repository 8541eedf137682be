/*
 * Derives a file's key by comparing whole components, so "/vault2/a" is not taken to lie under
 * "/vault".
 */
#include "isotope_index/paths.hpp"

#include <vector>

#include "facet_foundation/paths.hpp"

namespace sv::isotope_index {

namespace {

std::vector<std::string_view> components(std::string_view p) { return sv::path_components(p); }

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
    // Under root "/v", the path "/v/a/../../x" matches the prefix yet leads outside, so it comes
    // back unchanged.
    if (pc[i] == "..") return std::string(path);
    if (!rest.empty()) rest += '/';
    rest += pc[i];
  }
  return rest;
}

}  // namespace sv::isotope_index
