// The embedding maintenance token that maintenance-authorised commands read as an
// argument. The embedding store, which checks it on a guarded open, defines it.
#pragma once

#include "embedding_local/maintenance_gate.hpp"
