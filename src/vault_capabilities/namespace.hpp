// The namespace of a Vault-relative path: "master" (the shared Vault) or
// "sanctum" (inside a resident private-folder root), with its egress policy.
// ResidentRootsContext is the copy of the roots a command takes before its body
// runs; it is owned by that body and never updated. No lock; any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "vault_capabilities/path_contract.hpp"

namespace sv::vault_capabilities {

struct ResidentRootsContext {
  std::string vault_path;                   // the caller's Vault path, lexically normalized
  std::vector<std::string> resident_roots;  // absolute private-folder roots of that Vault
};

struct NamespaceClassification {
  std::string namespace_;     // "master" or "sanctum"
  std::string egress_policy;  // "cloud_eligible" or "sovereign_only"
};

// True when the Vault-relative `path` lies at or below a resident root.
bool in_private_root(std::string_view path, const ResidentRootsContext& context);
NamespaceClassification classify_namespace(std::string_view path, const ResidentRootsContext& context);

// The classification when it equals `expected` byte for byte; otherwise
// SovereignDataViolation "Caller namespace expectation does not match the
// authoritative local classification.".
CapResult<NamespaceClassification> check_namespace_expectation(std::string_view path, std::string_view expected,
                                                               const ResidentRootsContext& context);

// SovereignDataViolation "Private Vault paths are not exposed to shared-model
// capabilities." for a path inside a resident root.
CapStatus private_path_error(std::string_view path, const ResidentRootsContext& context);

}  // namespace sv::vault_capabilities
