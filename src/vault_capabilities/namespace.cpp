#include "vault_capabilities/namespace.hpp"

#include <algorithm>
#include <vector>

namespace sv::vault {

namespace {

// POSIX lexical containment: "." dropped, ".." resolved by text, repeated
// separators ignored; names compare byte for byte.
std::vector<std::string_view> lexical_components(std::string_view path) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    if (part == "..") {
      if (!out.empty()) out.pop_back();
    } else if (!part.empty() && part != ".") {
      out.push_back(part);
    }
    i = j + 1;
  }
  return out;
}

bool path_within_roots(std::string_view path, std::string_view vault_root, const std::vector<std::string>& roots) {
  std::string joined = !path.empty() && path.front() == '/' ? std::string(path) : std::string(vault_root) + "/" + std::string(path);
  auto candidate = lexical_components(joined);
  for (const auto& root : roots) {
    auto r = lexical_components(root);
    if (r.size() <= candidate.size() && std::equal(r.begin(), r.end(), candidate.begin())) return true;
  }
  return false;
}

}  // namespace

bool in_private_root(std::string_view path, const ResidentRootsContext& context) {
  if (context.resident_roots.empty()) return false;
  return path_within_roots(path, context.vault_path, context.resident_roots);
}

NamespaceClassification classify_namespace(std::string_view path, const ResidentRootsContext& context) {
  if (in_private_root(path, context)) return {"sanctum", "sovereign_only"};
  return {"master", "cloud_eligible"};
}

CapResult<NamespaceClassification> check_namespace_expectation(std::string_view path, std::string_view expected,
                                                               const ResidentRootsContext& context) {
  NamespaceClassification found = classify_namespace(path, context);
  if (found.namespace_ != expected) {
    return fail(sovereign_data_violation_error(
        "Caller namespace expectation does not match the authoritative local classification."));
  }
  return found;
}

CapStatus private_path_error(std::string_view path, const ResidentRootsContext& context) {
  if (in_private_root(path, context)) {
    return fail(sovereign_data_violation_error("Private Vault paths are not exposed to shared-model capabilities."));
  }
  return {};
}

}  // namespace sv::vault
