// What the media service takes from the Vault foundation, in one place.
#pragma once

#include "facet_foundation/vault_authority_state.hpp"
#include "facet_foundation/vault_identity.hpp"
#include "facet_foundation/vault_paths.hpp"

namespace sv::facet_media {

using ::sv::facet_media_cache_dir;
using ::sv::FacetMediaCacheLocation;
using ::sv::FacetVaultAuthorityState;
using ::sv::RevocationHooks;
using ::sv::resolve_vault_relative_path;
using ::sv::vault_authority_root;

}  // namespace sv::facet_media
