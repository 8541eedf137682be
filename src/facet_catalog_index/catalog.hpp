// The catalogue operations behind the ten commands. Every operation that touches
// FacetCatalogIndexState takes its lock for its whole run (file work included)
// and nests the FacetVaultAuthorityState lock only briefly; cancel and the first
// step of abort use only FacetCatalogCompleteState. `app_data_dir` is the
// per-user data folder, already resolved by the caller. Errors are bare codes.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "facet_catalog_index/catalog_complete_state.hpp"
#include "facet_catalog_index/catalog_index_state.hpp"
#include "facet_catalog_index/records.hpp"
#include "facet_foundation/vault_authority_state.hpp"
#include "platform/env.hpp"

namespace sv::facet_catalog_index {

// ---- sessions ----------------------------------------------------------------------------

CatalogResult<CatalogOpenResult> open_catalog_session(platform::Env& env, const std::string& app_data_dir,
                                                      FacetCatalogIndexState& state,
                                                      const FacetVaultAuthorityState& authorities,
                                                      const std::string& authority_id,
                                                      const std::string& runtime_epoch, CatalogAccess access);

CatalogResult<CatalogReadBatchResult> read_catalog_batch(FacetCatalogIndexState& state, const std::string& session_id,
                                                         const std::string& cursor);

CatalogResult<CatalogWriteMetrics> checkpoint_catalog_session(platform::Env& env, FacetCatalogIndexState& state,
                                                              const std::string& session_id,
                                                              const std::vector<CheckpointOperation>& operations);

// The first step of abort: cancels a running scan of the session. An answer means
// abort is decided by the scan; none means abort goes on with its second step.
std::optional<CatalogAbortResult> abort_cancel_scan(FacetCatalogCompleteState& complete,
                                                    const std::string& session_id);
// The second step: removes the session (and the unpublished generation of a writer).
CatalogResult<CatalogAbortResult> abort_remove_session(platform::Env& env, FacetCatalogIndexState& state,
                                                       const std::string& session_id);
// Both steps in order.
CatalogResult<CatalogAbortResult> abort_catalog_session(platform::Env& env, FacetCatalogIndexState& state,
                                                        FacetCatalogCompleteState& complete,
                                                        const std::string& session_id);

// Revokes the Vault's sessions and deletes its catalogue folder, under the writer
// lock (WriterBusy while another process writes).
CatalogResult<CatalogClearResult> clear_catalog_local_state(platform::Env& env, const std::string& app_data_dir,
                                                            FacetCatalogIndexState& state,
                                                            const FacetVaultAuthorityState& authorities,
                                                            const std::string& authority_id);

// "ready" while a session is open, "not-open" when none is, "unavailable" when the
// state's lock was poisoned.
std::string facet_catalog_index_status(FacetCatalogIndexState& state);

// ---- deltas, scans, compaction ----------------------------------------------------------------------

CatalogResult<CatalogDeltaResult> commit_catalog_delta(platform::Env& env, const std::string& app_data_dir,
                                                       FacetCatalogIndexState& state,
                                                       const FacetVaultAuthorityState& authorities,
                                                       const std::string& authority_id,
                                                       const std::string& runtime_epoch,
                                                       const std::vector<DeltaOperation>& operations);

std::shared_ptr<CompleteScanControl> register_complete_scan(FacetCatalogCompleteState& complete,
                                                            const std::string& session_id);
// Removes the entry when it still holds `control` (a later registration stays).
void unregister_complete_scan(FacetCatalogCompleteState& complete, const std::string& session_id,
                              const std::shared_ptr<CompleteScanControl>& control);
CompleteScanCancelOutcome cancel_complete_scan(FacetCatalogCompleteState& complete, const std::string& session_id);

// The scan itself, under the state lock, with a registered control.
CatalogResult<CatalogCompleteScanResult> run_complete_scan(platform::Env& env, FacetCatalogIndexState& state,
                                                           CompleteScanControl& control,
                                                           const std::string& session_id);
// register, run, unregister: the whole command on the calling thread.
CatalogResult<CatalogCompleteScanResult> complete_scan(platform::Env& env, FacetCatalogIndexState& state,
                                                       FacetCatalogCompleteState& complete,
                                                       const std::string& session_id);

CatalogResult<CatalogCompactResult> compact_catalog(platform::Env& env, FacetCatalogIndexState& state,
                                                    const std::string& session_id);
CatalogResult<CatalogGarbageResult> collect_catalog_garbage(platform::Env& env, FacetCatalogIndexState& state,
                                                            const std::string& session_id, uint64_t max_generations);

// The compaction rule: segments past 128 plus one per 256 live entries, or more
// than a quarter of the replayed records superseded.
bool should_compact(uint64_t segments, uint64_t records, uint64_t live);

}  // namespace sv::facet_catalog_index
