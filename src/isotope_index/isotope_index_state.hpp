// Isotope change index: empty until isotope_index_open_vault runs.
#pragma once

namespace sv {

struct IsotopeIndexState {};

}  // namespace sv
