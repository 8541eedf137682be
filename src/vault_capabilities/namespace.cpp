/*
 * Sorts Vault-relative paths into private and shared by one test against the resident roots; the
 * classification, the expectation check and the refusal all rest on it, so they cannot disagree
 * about a path under the same context.
 */
#include "vault_capabilities/namespace.hpp"

#include "facet_foundation/paths.hpp"

namespace sv::vault_capabilities {

bool in_private_root(std::string_view path, const ResidentRootsContext& context) {
  // Without resident roots every path counts as shared, and the path helper is not consulted.
  if (context.resident_roots.empty()) return false;
  return sv::path_within_roots(path, context.vault_path, context.resident_roots);
}

NamespaceClassification classify_namespace(std::string_view path, const ResidentRootsContext& context) {
  if (in_private_root(path, context)) return {"sanctum", "sovereign_only"};
  return {"master", "cloud_eligible"};
}

CapResult<NamespaceClassification> check_namespace_expectation(std::string_view path, std::string_view expected,
                                                               const ResidentRootsContext& context) {
  NamespaceClassification found = classify_namespace(path, context);
  // The match is exact, so an expectation of "Master" fails even for a shared path.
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

}  // namespace sv::vault_capabilities
