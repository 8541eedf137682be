/*
 * Gathers one readiness value per index for the privacy settings. The command body fetches the
 * five states and hands them to index_status_summary, which checks the maintenance token and then
 * asks one index after another. Three of the answers arrive as words and pass through
 * parse_index_status; the embedding store's is stored as it comes. A broken index is a status
 * within the summary, so the token check alone leads to an error reply.
 */
#include "lib/privacy_index_status.hpp"

#include "crystal_index/reads.hpp"
#include "facet_catalog_index/catalog.hpp"
#include "embedding_local/commands.hpp"
#include "settings_embedding_maintenance/authority.hpp"

namespace sv {

IndexReadiness parse_index_status(std::string_view word) {
  if (word == "ready") return IndexReadiness::Ready;
  if (word == "not-open") return IndexReadiness::NotOpen;
  if (word == "missing") return IndexReadiness::Missing;
  if (word == "corrupt") return IndexReadiness::Corrupt;
  if (word == "permission-denied") return IndexReadiness::PermissionDenied;
  // "unavailable" has no case of its own and lands here together with unknown words.
  return IndexReadiness::Unavailable;
}

std::string_view readiness_word_of_failure(std::string_view message) {
  std::string low(message);
  for (auto& c : low) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  // The order decides when both words occur: "Permission denied, file missing" gives
  // "permission-denied", not "missing".
  if (low.find("permission") != std::string::npos) return "permission-denied";
  if (low.find("missing") != std::string::npos) return "missing";
  return "corrupt";
}

std::string crystal_index_privacy_status(CrystalIndexState& state) {
  auto g = state.mu.lock();
  // Poison is tested before the store is looked at, since a holder that failed may have left it
  // half changed. The guard stays alive through the health question below.
  if (g.was_poisoned()) return "unavailable";
  if (!state.store) return "not-open";
  auto health = crystal_index::report_crystal_index_health(*state.store);
  if (health) return "ready";
  return std::string(readiness_word_of_failure(health.error()));
}

std::string facet_catalog_index_status(FacetCatalogIndexState& state) {
  return facet_catalog_index::facet_catalog_index_status(state);
}

Result<PrivacyIndexStatus, std::string> index_status_summary(EmbeddingMaintenanceAuthorityState& authority,
                                                              SearchState& search, EmbeddingState& embedding,
                                                              CrystalIndexState& crystal,
                                                              FacetCatalogIndexState& facet,
                                                              const EmbeddingMaintenanceAuthorityToken& token) {
  // A refused token returns here, before any index is asked.
  SV_TRY(settings_embedding_maintenance::maintenance_index_status(authority, token));
  PrivacyIndexStatus out;
  out.expected_vault_id = token.expected_vault_id;
  out.context_generation = token.expected_context_generation;
  out.search.status = parse_index_status(search::search_index_status(search));
  out.embedding.status = embedding_local::embedding_store_status(embedding);
  out.crystal.status = parse_index_status(crystal_index_privacy_status(crystal));
  out.facet.status = parse_index_status(sv::facet_catalog_index_status(facet));
  return out;
}

}  // namespace sv

namespace sv::lib {

using namespace sv::dispatch;

void register_privacy_index_status_command(Bodies& b) {
  b.add("settings_privacy_index_status", [](Invocation& inv, const EmbeddingMaintenanceAuthorityToken& token) {
    auto r = index_status_summary(*inv.state<EmbeddingMaintenanceAuthorityState>(), *inv.state<SearchState>(),
                                  *inv.state<EmbeddingState>(), *inv.state<CrystalIndexState>(),
                                  *inv.state<FacetCatalogIndexState>(),
                                  token);
    if (!r) return Reply::error_text(r.error());
    return Reply::of(*r);
  });
}

}  // namespace sv::lib
