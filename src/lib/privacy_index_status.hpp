// The index readiness summary of the privacy settings: after the maintenance
// token check it asks the full-text index, the embedding store, the crystal
// index and the facet catalogue for one status word each. Holds at most one
// state's lock at a time (the authority's, then each index state's in turn) and
// changes nothing in any of them, poison included. Any thread may call.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "crystal_index/crystal_index_state.hpp"
#include "embedding_local/embedding_state.hpp"
#include "facet_catalog_index/catalog_index_state.hpp"
#include "dispatch/dispatch.hpp"
#include "records/shared.hpp"
#include "search/search_state.hpp"
#include "settings_embedding_maintenance/args.hpp"
#include "settings_embedding_maintenance/authority_state.hpp"

namespace sv {

struct PrivacyIndexStatus {
  uint32_t schema_version = 1;
  std::string expected_vault_id;
  uint64_t context_generation = 0;
  IndexStatusMember search;
  IndexStatusMember embedding;
  IndexStatusMember crystal;
  IndexStatusMember facet;
};

template <>
struct records::Record<PrivacyIndexStatus> {
  static constexpr std::string_view name = "PrivacyIndexStatus";
  static constexpr bool deny_unknown = false;
  static constexpr auto fields = std::tuple{
      req("schemaVersion", &PrivacyIndexStatus::schema_version),
      req("expectedVaultId", &PrivacyIndexStatus::expected_vault_id),
      req("contextGeneration", &PrivacyIndexStatus::context_generation),
      req("search", &PrivacyIndexStatus::search),
      req("embedding", &PrivacyIndexStatus::embedding),
      req("crystal", &PrivacyIndexStatus::crystal),
      req("facet", &PrivacyIndexStatus::facet)};
};

// "ready", "not-open", "missing", "corrupt", "permission-denied"; any other word
// (exact, case-sensitive) is unavailable.
IndexReadiness parse_index_status(std::string_view word);
// The word of a failed health question: "permission-denied" when the
// ASCII-lower-cased message holds "permission", else "missing" when it holds
// "missing", else "corrupt".
std::string_view readiness_word_of_failure(std::string_view message);
// "unavailable" (poisoned lock), "not-open", or the crystal index's health read
// as "ready" or readiness_word_of_failure.
std::string crystal_index_privacy_status(CrystalIndexState& state);
// "ready" while a catalogue session is open, else "not-open"; "unavailable" for a
// poisoned lock.
std::string facet_catalog_index_status(FacetCatalogIndexState& state);

// The command's body. Errors: "embedding-maintenance-unavailable" or
// "vault-context-stale" from the token check.
Result<PrivacyIndexStatus, std::string> index_status_summary(EmbeddingMaintenanceAuthorityState& authority,
                                                              SearchState& search, EmbeddingState& embedding,
                                                              CrystalIndexState& crystal,
                                                              FacetCatalogIndexState& facet,
                                                              const EmbeddingMaintenanceAuthorityToken& token);

}  // namespace sv

namespace sv::lib {

void register_privacy_index_status_command(dispatch::Bodies& b);

}  // namespace sv::lib
