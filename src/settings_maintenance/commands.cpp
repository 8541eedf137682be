/*
 * Registers the receipt store's commands as small lambdas. They pass the calling window's label
 * and the runtime epoch to the owner functions, which decide whether the caller may proceed, and
 * answer() turns the outcome into a reply.
 */
#include "settings_maintenance/commands.hpp"

#include "settings_maintenance/owner.hpp"

namespace sv::settings_maintenance {

using namespace sv::dispatch;

namespace {

SettingsMaintenanceState& state(Invocation& inv) { return *inv.state<SettingsMaintenanceState>(); }

// A failure becomes an error reply holding the code text; a success passes on the response text
// built by the store.
Reply answer(const StoreResult<std::string>& r) {
  if (!r) return Reply::error_text(r.error());
  return Reply::value(*r);
}

}  // namespace

void register_settings_maintenance_commands(Bodies& b) {
  b.add("settings_maintenance_acquire_owner", [](Invocation& inv, const std::string& epoch) {
    App& app = inv.app();
    // The data folder is passed as a function because it is needed only when no owner exists yet;
    // a takeover returns before calling it.
    return answer(acquire_maintenance_owner(inv.env(), state(inv), inv.window_label(), epoch,
                                            [&app] { return app.app_data_dir(); }));
  });
  b.add("settings_maintenance_read_receipts", [](Invocation& inv, const std::string& epoch) {
    return answer(read_maintenance_receipts(inv.env(), state(inv), inv.window_label(), epoch));
  });
  b.add("settings_maintenance_commit_receipts", [](Invocation& inv, const std::string& epoch, const uint64_t& base_revision,
           const MaintenanceReceiptEnvelope& envelope) {
          return answer(commit_maintenance_receipts(inv.env(), state(inv), inv.window_label(), epoch, base_revision,
                                                    envelope));
        });
  b.add("settings_maintenance_release_owner", [](Invocation& inv, const std::string& epoch) {
    return answer(release_maintenance_owner(inv.env(), state(inv), inv.window_label(), epoch));
  });
}

}  // namespace sv::settings_maintenance
