// Opening the embedding store of a Vault into EmbeddingState. Opens run one at a
// time under embedding_open_lock(); the slow work (import, configuration,
// health) runs with only that lock held, and the state lock is taken just to
// take the old store out and to put the new one in. Blocking: call from the
// blocking pool.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "embedding_local/embedding_state.hpp"
#include "embedding_local/maintenance_gate.hpp"
#include "embedding_local/records.hpp"
#include "embedding_local/store.hpp"
#include "platform/env.hpp"

namespace sv::embedding_local {

std::mutex& embedding_open_lock();

struct OpenedStore {
  std::unique_ptr<EmbeddingStore> store;
  EmbeddingBootstrap bootstrap;
};

// Embeddings folder, open (with import), health: the middle of every open.
TextResult<OpenedStore> open_store_for_vault(platform::Env& env, const std::string& vault_path,
                                             const std::string& app_data_dir);

// Empties the state and answers the store it held (poison taken over silently).
std::shared_ptr<EmbeddingStore> take_store(EmbeddingState& state);
// Puts `store` in place, closing any store found there; a poisoned lock is taken
// over with "[EmbeddingStore] Recovering from poisoned mutex".
void install_store(EmbeddingState& state, std::unique_ptr<EmbeddingStore> store);

// The blocking body of embedding_open_vault. With a token the open is guarded
// through `gate`; no gate answers kMaintenanceUnavailable and leaves the open
// store in place.
TextResult<EmbeddingBootstrap> open_embedding_store_worker(
    platform::Env& env, EmbeddingState& state, const std::string& vault_path, const std::string& app_data_dir,
    const std::optional<EmbeddingMaintenanceAuthorityToken>& token, MaintenanceOpenGate* gate);

}  // namespace sv::embedding_local
