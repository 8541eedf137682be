// The isotope change index's command bodies: isotope_index_open_vault (blocking
// open on the pool, then a brief swap under IsotopeIndexState's lock),
// isotope_index_seed and isotope_index_scan (synchronous, state lock held for the
// whole body, hashing included).
#pragma once

#include "dispatch/dispatch.hpp"

namespace sv::isotope_index {

void register_isotope_index_commands(dispatch::Bodies& b);

}  // namespace sv::isotope_index
