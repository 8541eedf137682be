// Bodies of the full-text commands: search_build_index (asynchronous, its build on
// the blocking pool), search_query (synchronous) and search_reindex_file
// (asynchronous, its work in the task itself).
#pragma once

#include "dispatch/dispatch.hpp"

namespace sv::search {

void register_search_commands(dispatch::Bodies& b);

}  // namespace sv::search
