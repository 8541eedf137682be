// Full-text search: the per-Vault index, empty until search_build_index runs.
#pragma once

namespace sv {

struct SearchState {};

}  // namespace sv
