// Helpers shared by the catalogue operations (not part of the module's interface).
#pragma once

#include <string>

#include "facet_catalog_index/catalog_index_state.hpp"
#include "facet_catalog_index/errors.hpp"
#include "facet_foundation/vault_authority_state.hpp"
#include "platform/env.hpp"

namespace sv::facet_catalog_index::detail {

// InvalidRequest for a malformed id, SessionNotFound for an unknown one; else the root.
CatalogResult<std::string> resolve_catalog_authority(const FacetVaultAuthorityState& authorities,
                                                     const std::string& authority_id);
// The Vault's facet-catalog folder, created with its parents (Io on any failure).
CatalogResult<std::string> catalog_folder(platform::Env& env, const std::string& root,
                                          const std::string& app_data_dir);
bool same_folder(const std::string& a, const std::string& b);
bool writer_session_for_folder(const FacetCatalogIndexState& state, const std::string& folder);
// Deletes generations/<id> with everything in it; links are removed, never followed.
CatalogStatus remove_generation_folder(platform::Env& env, const std::string& folder,
                                       const std::string& generation_id);
// The highest segment number in the generation, 0 when it has none.
CatalogResult<uint64_t> highest_segment(platform::Env& env, const std::string& folder,
                                        const std::string& generation_id);

}  // namespace sv::facet_catalog_index::detail
