// The embedding maintenance authority's ten command bodies, all synchronous:
// start_runtime, begin_rebind, finish_rebind and mark_unavailable change the
// authority; clear_stat, record_stat_native, upsert and upsert_chunked write to
// the embedding store under a token; check_skip and plan_scan read under one.
#pragma once

#include "dispatch/dispatch.hpp"

namespace sv::settings_embedding_maintenance {

void register_settings_embedding_maintenance_commands(dispatch::Bodies& b);

}  // namespace sv::settings_embedding_maintenance
