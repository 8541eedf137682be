// Settings maintenance: the maintenance owner of this process.
#pragma once

namespace sv {

struct SettingsMaintenanceState {};

}  // namespace sv
