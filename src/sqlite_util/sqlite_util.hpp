// What the SQLite-backed indexes share about a database they cannot trust: the
// test for SQLite's corruption texts and the removal of a database with its
// "-wal" and "-shm" files. No lock; any thread may call, the removal only while
// no connection to that database is open.
#pragma once

#include <string>
#include <string_view>

#include "platform/env.hpp"

namespace sv::sqlite_util {

// True when the ASCII-lower-cased text contains one of SQLite's corruption
// messages ("database disk image is malformed", "file is not a database",
// "database corruption", "malformed database schema").
bool is_sqlite_corruption_text(std::string_view text);

// Unlinks `db_path`, `db_path`-wal and `db_path`-shm through `env`. A file that
// is missing or cannot be removed is passed over; the reopen that follows
// reports what is left.
void discard_sqlite_database(platform::Env& env, const std::string& db_path);

}  // namespace sv::sqlite_util
