// Embedding store: the shared state holding the store of the Vault opened last.
// `mu` guards `store`; take it before the store's own connection lock. Any
// thread may lock it; a poisoned lock is taken over by the embedding commands.
#pragma once

#include <memory>

#include "embedding_local/store.hpp"
#include "platform/mutex.hpp"

namespace sv {

struct EmbeddingState {
  platform::PoisonableMutex mu;
  std::unique_ptr<embedding_local::EmbeddingStore> store;  // empty until embedding_open_vault succeeds
};

}  // namespace sv
