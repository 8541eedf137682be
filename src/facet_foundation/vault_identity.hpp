// The Vault's identity (`.sarvoketra/vault.json`, travels with the Vault) and its
// local claim (`<app data>/vaults/<vault_id>/.vault-root.json`, names the Vault root
// owning that id on this installation), and the per-Vault data folders named after
// the id. resolve_vault_identity serializes callers with a process mutex, then an
// exclusive flock on `<app data>/vaults/.vault-identity-claim.lock` (no time-out),
// then a second mutex while `vault.json` is read or created. Blocking: call it from
// blocking workers only. No cache: every call reads both files again.
#pragma once

#include <string>
#include <string_view>

#include "platform/env.hpp"
#include "platform/result.hpp"

namespace sv {

struct VaultIdentity {
  std::string canonical_root;  // realpath of the Vault root
  std::string vault_id;        // exactly as written in vault.json
};

// The kebab-case code of each failure of resolve_vault_identity.
enum class VaultIdentityErrorKind {
  IoFailed,                // "identity-io-failed"
  LockFailed,              // "identity-lock-failed"
  InvalidVaultRoot,        // "invalid-vault-root"
  MalformedVaultIdentity,  // "malformed-vault-identity"
  MalformedLocalClaim,     // "malformed-local-claim"
};

struct VaultIdentityError {
  VaultIdentityErrorKind kind = VaultIdentityErrorKind::IoFailed;
  std::string message;  // e.g. "Vault root is not a directory: /x"
};

std::string_view vault_identity_error_code(VaultIdentityErrorKind kind);

// Reads or creates the identity and the claim (new, unclaimed, claimed, moved,
// copied and raced Vaults); a malformed or unsupported file is an error and is
// never rewritten.
Result<VaultIdentity, VaultIdentityError> resolve_vault_identity(platform::Env& env, const std::string& vault_path,
                                                                 const std::string& app_data_dir);

enum class LocalIndexKind { Embeddings, SearchIndex, CrystalIndex, IsotopeIndex, FacetCatalog };

// "embeddings", "search-index", "crystal-index", "isotope-index", "facet-catalog".
std::string_view local_index_folder_name(LocalIndexKind kind);

// `<app data>/vaults/<vault_id>/<kind folder>`, created with its parents. Errors:
// the identity message unchanged, or "Failed to create local index directory {}: {}".
Result<std::string, std::string> local_index_dir(platform::Env& env, const std::string& vault_path,
                                                 const std::string& app_data_dir, LocalIndexKind kind);

struct FacetMediaCacheLocation {
  std::string vault_id;
  std::string facet_media_root;  // <cache base>/facet-media
  std::string cache_dir;         // <facet_media_root>/vaults/<vault_id>
};

// The thumbnail cache folder of the Vault under `cache_base` (the per-user local
// data folder), created with its parents. Errors: the identity message unchanged,
// or "FACET_MEDIA_CACHE_UNAVAILABLE".
Result<FacetMediaCacheLocation, std::string> facet_media_cache_dir(platform::Env& env, const std::string& vault_path,
                                                                   const std::string& app_data_dir,
                                                                   const std::string& cache_base);

}  // namespace sv
