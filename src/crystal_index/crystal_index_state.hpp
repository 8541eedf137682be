// Crystal index: the shared state holding the open index of the active Vault,
// empty until crystal_index_open_vault succeeds. `mu` guards `store`; commands
// hold it for a whole body, and the store's own connection lock is taken inside
// it. Readers outside this module (recall) take the store with current_store()
// and then read under the store's own lock alone: a store closed or replaced
// meanwhile lives on until they let it go. A poisoned `mu` is taken over by its
// callers.
#pragma once

#include <memory>

#include "crystal_index/store.hpp"
#include "platform/mutex.hpp"

namespace sv {

using CrystalIndexStore = crystal_index::CrystalIndexStore;

struct CrystalIndexState {
  platform::PoisonableMutex mu;
  std::shared_ptr<CrystalIndexStore> store;  // guarded by mu

  // The store open now (none when none is), taken under `mu` just long enough
  // to copy it. "CrystalIndexState mutex poisoned: ..." when a holder failed inside.
  Result<std::shared_ptr<CrystalIndexStore>, std::string> current_store() {
    auto g = mu.lock();
    if (g.was_poisoned()) {
      return fail(std::string("CrystalIndexState mutex poisoned: poisoned lock: another task failed inside"));
    }
    return store;
  }
};

}  // namespace sv
