// Settings maintenance: the maintenance owner of this process. One state for the
// life of the process; its lock is held through each maintenance command, file
// work included. A command that leaves by an exception poisons it for good.
#pragma once

#include <optional>
#include <string>

#include "platform/env.hpp"
#include "platform/mutex.hpp"

namespace sv {

// The interface runtime that owns the installation's receipt store.
struct MaintenanceOwner {
  std::string label;          // the calling web view's label ("main")
  std::string runtime_epoch;  // exactly as the interface sent it
  std::string installation_authority_id;
  std::string store_folder;
  platform::Fd lock_file;     // owner.lock, flock-ed exclusively by this process
};

struct SettingsMaintenanceState {
  platform::PoisonableMutex mu;
  std::optional<MaintenanceOwner> owner;  // guarded by mu
};

}  // namespace sv
