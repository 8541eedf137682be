// Crystal index: the per-Vault projection, empty until crystal_index_open_vault runs.
#pragma once

namespace sv {

struct CrystalIndexState {};

}  // namespace sv
