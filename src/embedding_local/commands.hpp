// The embedding store's command bodies: embedding_open_vault, the thirteen
// synchronous embedding_ commands and sanctum_purge_vectors, plus the one-word
// store status for the privacy readiness summary.
#pragma once

#include "embedding_local/embedding_state.hpp"
#include "lib/dispatch.hpp"
#include "records/shared.hpp"

namespace sv::embedding {

// "ready", "not-open", "unavailable" (poisoned state lock), or the health
// failure read as "permission-denied", "missing" or "corrupt". Never fails.
IndexReadiness embedding_store_status(EmbeddingState& state);

}  // namespace sv::embedding

namespace sv::app {

void register_embedding_local_commands(Bodies& b);

}  // namespace sv::app
