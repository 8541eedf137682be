// Crystal index: the shared state holding the open index of the active Vault,
// empty until crystal_index_open_vault succeeds. `mu` guards `store`; commands
// and recall hold it for a whole body, and the store's own connection lock is
// only ever taken inside it. A poisoned `mu` is taken over by its callers.
#pragma once

#include <memory>

#include "crystal_index/store.hpp"
#include "platform/mutex.hpp"

namespace sv {

using CrystalIndexStore = crystal_index::CrystalIndexStore;

struct CrystalIndexState {
  platform::PoisonableMutex mu;
  std::unique_ptr<CrystalIndexStore> store;  // guarded by mu
};

}  // namespace sv
