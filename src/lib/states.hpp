// The thirteen shared states, in registration order, and their registration.
#pragma once

#include "sanctum/sanctum_state.hpp"
#include "crystal_index/crystal_index_state.hpp"
#include "embedding_local/embedding_state.hpp"
#include "facet_catalog_index/catalog_complete_state.hpp"
#include "facet_catalog_index/catalog_index_state.hpp"
#include "facet_foundation/hash_request_state.hpp"
#include "facet_foundation/vault_authority_state.hpp"
#include "facet_media/facet_media_state.hpp"
#include "isotope_index/isotope_index_state.hpp"
#include "dispatch/state_registry.hpp"
#include "project_member_identity/project_member_hash_state.hpp"
#include "search/search_state.hpp"
#include "settings_embedding_maintenance/authority_state.hpp"
#include "settings_maintenance/maintenance_state.hpp"

namespace sv::lib {

// Creates the thirteen states empty and places them under management in their
// fixed order. Fails with the registry's message on a second registration.
Result<void, std::string> register_shared_states(dispatch::StateRegistry& registry);

}  // namespace sv::lib
