// The maintenance owner and the four settings-maintenance operations: one
// interface runtime of the "main" web view owns the store (in this process
// through SettingsMaintenanceState, against other processes through a
// non-waiting exclusive flock on owner.lock), reads the receipts, commits
// envelopes built on the stored revision, and releases. A later acquire from the
// same web view takes the ownership over. Answers are the JSON texts the
// interface receives; failures are bare kebab-case codes.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "settings_maintenance/maintenance_state.hpp"
#include "settings_maintenance/receipt_store.hpp"

namespace sv::settings_maintenance {

inline constexpr std::string_view kOwnerBusy = "owner-busy";
inline constexpr std::string_view kOwnerStale = "owner-stale";
inline constexpr std::string_view kRevisionConflict = "revision-conflict";
inline constexpr std::string_view kMainWindowLabel = "main";

// The application data folder, asked only when an acquire has no owner yet.
using AppDataDirFn = std::function<Result<std::string, std::string>()>;

// "owner-busy" unless the label is "main", then "invalid-payload" unless the
// epoch is UUID text.
StoreResult<void> check_maintenance_caller(std::string_view label, std::string_view runtime_epoch);

StoreResult<std::string> acquire_maintenance_owner(platform::Env& env, SettingsMaintenanceState& state,
                                                   std::string_view label, const std::string& runtime_epoch,
                                                   const AppDataDirFn& app_data_dir);
StoreResult<std::string> read_maintenance_receipts(platform::Env& env, SettingsMaintenanceState& state,
                                                   std::string_view label, const std::string& runtime_epoch);
StoreResult<std::string> commit_maintenance_receipts(platform::Env& env, SettingsMaintenanceState& state,
                                                     std::string_view label, const std::string& runtime_epoch,
                                                     uint64_t base_revision,
                                                     const MaintenanceReceiptEnvelope& envelope);
StoreResult<std::string> release_maintenance_owner(platform::Env& env, SettingsMaintenanceState& state,
                                                   std::string_view label, const std::string& runtime_epoch);

}  // namespace sv::settings_maintenance
