// Resident private-folder roots of the bound Vault and the binding generation.
#pragma once

namespace sv {

struct CfpSanctumState {};

}  // namespace sv
