// SQLite's files through a platform::Env. The VFS of an Env opens, reads,
// writes, syncs, truncates, locks and removes a database, its rollback journal,
// its write-ahead log and its "-shm" index by that Env's calls, so a FaultEnv
// can fail any of them or end the process at one (the crash tests of every
// index). Locks are open-file-description byte-range locks at SQLite's own
// offsets, so two connections of one process exclude each other and the files
// stay shareable with any other SQLite that locks the standard way. Nameless
// temporary files (sort spills, statement journals) hold no durable state and
// go to SQLite's built-in VFS, as do randomness, sleep and the clock.
// Registration is guarded by one internal mutex; any thread may call.
#pragma once

#include <string>

#include "platform/env.hpp"

namespace sv::sqlite_util {

// The name of the VFS over `env`, registered with SQLite on first use and kept
// for the life of the process (an Env later built at the same address reuses
// it). Empty when SQLite has no built-in VFS to lend its clock and randomness.
std::string env_vfs_name(platform::Env& env);

}  // namespace sv::sqlite_util
