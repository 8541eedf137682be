// Embedding maintenance authority: no authority until a runtime starts.
#pragma once

namespace sv {

struct EmbeddingMaintenanceAuthorityState {};

}  // namespace sv
