// The embedding store's command bodies: embedding_open_vault, the thirteen
// synchronous embedding_ commands and sanctum_purge_vectors, plus the one-word
// store status for the privacy readiness summary.
#pragma once

#include "embedding_local/embedding_state.hpp"
#include "dispatch/dispatch.hpp"
#include "records/shared.hpp"

namespace sv::embedding_local {

// "ready", "not-open", "unavailable" (poisoned state lock), or the health
// failure read as "permission-denied", "missing" or "corrupt". Never fails.
IndexReadiness embedding_store_status(EmbeddingState& state);

}  // namespace sv::embedding_local

namespace sv::embedding_local {

void register_embedding_local_commands(dispatch::Bodies& b);

}  // namespace sv::embedding_local
