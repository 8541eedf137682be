// Isotope change index: the shared state holding the store opened last, empty
// until isotope_index_open_vault succeeds. `mu` guards `store`; seed and scan
// hold it for their whole run, the open only to swap stores. Take it before the
// store's connection lock. A poisoned `mu` is taken over by its users.
#pragma once

#include <memory>

#include "isotope_index/store.hpp"
#include "platform/mutex.hpp"

namespace sv {

struct IsotopeIndexState {
  platform::PoisonableMutex mu;
  std::unique_ptr<isotope_index::IsotopeIndexStore> store;  // guarded by mu
};

}  // namespace sv
