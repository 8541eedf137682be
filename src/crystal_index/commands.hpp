// Command bodies of the crystal index: open, build, upsert, remove, plan-scan,
// health, query, lookups, adjacency, statistics and domain summary. Synchronous
// bodies hold CrystalIndexState's lock for their whole run; the open does its
// file and database work on the blocking pool and takes the lock only to swap
// the store in. Registered once at start-up.
#pragma once

#include "dispatch/dispatch.hpp"

namespace sv::crystal_index {

void register_crystal_index_commands(dispatch::Bodies& b);

}  // namespace sv::crystal_index
