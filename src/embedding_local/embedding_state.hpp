// Embedding store: the shared state holding the store of the Vault opened last.
// `mu` guards `store`; take it before the store's own connection lock. Any
// thread may lock it; a poisoned lock is taken over by the embedding commands.
// Readers outside this module (recall) take the store with current_store() and
// then work under the store's own connection lock alone: a store closed or
// replaced meanwhile lives on until they let it go.
// `maintenance_gate` is set once at start-up (by the maintenance module, when
// it is part of the program) and only read afterwards.
#pragma once

#include <memory>

#include "embedding_local/store.hpp"
#include "platform/mutex.hpp"

namespace sv {

namespace embedding_local {
class MaintenanceOpenGate;
}

struct EmbeddingState {
  platform::PoisonableMutex mu;
  std::shared_ptr<embedding_local::EmbeddingStore> store;  // empty until embedding_open_vault succeeds
  embedding_local::MaintenanceOpenGate* maintenance_gate = nullptr;  // guards maintenance-authorised opens

  // The store open now (none when none is), taken under `mu` just long enough to copy it.
  std::shared_ptr<embedding_local::EmbeddingStore> current_store() {
    auto g = mu.lock();
    return store;
  }
};

}  // namespace sv
