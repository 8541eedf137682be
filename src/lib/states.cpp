/*
 * Fills the registry with one new, empty instance of each shared state, which command bodies later
 * fetch by type. The sequence of calls is the registration order, and the first refusal ends it.
 */
#include "lib/states.hpp"

namespace sv::lib {

using namespace sv::dispatch;

// States registered before a failure stay in the registry; start_core then drops them together
// with the Core that owns it.
Result<void, std::string> register_shared_states(StateRegistry& r) {
  SV_TRY(r.manage(std::make_shared<SearchState>(), "SearchState"));
  SV_TRY(r.manage(std::make_shared<EmbeddingState>(), "EmbeddingState"));
  SV_TRY(r.manage(std::make_shared<EmbeddingMaintenanceAuthorityState>(), "EmbeddingMaintenanceAuthorityState"));
  SV_TRY(r.manage(std::make_shared<CrystalIndexState>(), "CrystalIndexState"));
  SV_TRY(r.manage(std::make_shared<IsotopeIndexState>(), "IsotopeIndexState"));
  SV_TRY(r.manage(std::make_shared<ProjectMemberHashState>(), "ProjectMemberHashState"));
  SV_TRY(r.manage(std::make_shared<CfpSanctumState>(), "CfpSanctumState"));
  SV_TRY(r.manage(std::make_shared<FacetCatalogIndexState>(), "FacetCatalogIndexState"));
  SV_TRY(r.manage(std::make_shared<FacetCatalogCompleteState>(), "FacetCatalogCompleteState"));
  SV_TRY(r.manage(std::make_shared<FacetHashRequestState>(), "FacetHashRequestState"));
  SV_TRY(r.manage(std::make_shared<FacetVaultAuthorityState>(), "FacetVaultAuthorityState"));
  SV_TRY(r.manage(std::make_shared<FacetMediaState>(), "FacetMediaState"));
  SV_TRY(r.manage(std::make_shared<SettingsMaintenanceState>(), "SettingsMaintenanceState"));
  // Reached only when every registration succeeded.
  return {};
}

}  // namespace sv::lib
