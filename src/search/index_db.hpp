// The index database of a build: the file "index.db" in the index folder, its
// schema and format stamp, and the choice between reusing the previous database
// and starting an emptied folder. Also the path forms a stored path is looked up
// by. Stateless; the connections returned belong to the caller.
#pragma once

#include <string>
#include <vector>

#include "platform/env.hpp"
#include "platform/result.hpp"
#include "sqlite_util/db.hpp"

namespace sv::search {

inline constexpr const char* kIndexFile = "index.db";
inline constexpr const char* kFormat = "sv-fulltext-1";
// The meta key of an index whose segments the background merger folds into
// one however few they are: a sharded build imports one segment per shard.
inline constexpr const char* kFoldSegmentsKey = "fold_segments";
// The FTS5 table "fts" and its settings, as the index and each shard of a
// sharded build create it.
extern const char* const kFtsSchema;

// Opens (or creates) the index database with the engine's functions registered
// and its pragmas set. Error: SQLite's text.
Result<sqlite_util::Db, std::string> open_index_db(platform::Env& env, const std::string& path,
                                                    bool create);

// The previous database of `index_dir` when `reuse` and its format is current
// (`reused` then true), else a new one with the schema in an emptied folder.
// Errors: "Failed to create index dir: {}", "Failed to create index: {}".
Result<sqlite_util::Db, std::string> open_build_db(platform::Env& env, const std::string& index_dir, bool reuse,
                                                   bool& reused);

// Rolls back the open transaction, if any; a failure is passed over.
void rollback(sqlite_util::Db& db);

// `p`, then its NFC and NFD forms where they differ from what came before.
std::vector<std::string> path_forms(const std::string& p);

}  // namespace sv::search
