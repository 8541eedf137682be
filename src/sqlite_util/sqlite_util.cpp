/*
 * Recognises SQLite corruption by searching an error text for fixed phrases, and clears a database
 * by unlinking its file and two side files.
 */
#include "sqlite_util/sqlite_util.hpp"

namespace sv::sqlite_util {

bool is_sqlite_corruption_text(std::string_view text) {
  std::string lower(text);
  // Folds only A to Z, whatever the locale, so every needle below must be lower case.
  for (auto& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (std::string_view needle : {"database disk image is malformed", "file is not a database",
                                  "database corruption", "malformed database schema"}) {
    if (lower.find(needle) != std::string::npos) return true;
  }
  return false;
}

void discard_sqlite_database(platform::Env& env, const std::string& db_path) {
  for (const std::string& p : {db_path, db_path + "-wal", db_path + "-shm"}) {
    (void)env.unlink(platform::kCwd, p);
  }
}

}  // namespace sv::sqlite_util
