/*
 * Discarding an SQLite database is checked against real files in a temporary folder, by comparing
 * the sorted names left behind.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>

#include "platform/fault_env.hpp"
#include "platform/fixture.hpp"
#include "sqlite_util/sqlite_util.hpp"

namespace sv::sqlite_util {
namespace {

using platform::testing_support::names_in;
using platform::testing_support::put;
using platform::testing_support::TempFolder;

std::vector<std::string> sorted_names(const std::string& dir) {
  auto names = names_in(dir);
  std::sort(names.begin(), names.end());
  return names;
}

TEST(DiscardSqliteDatabase, RemovesTheDatabaseAndItsWalAndShmOnly) {
  TempFolder t;
  for (const char* name : {"index.db", "index.db-wal", "index.db-shm", "index.db-journal", "other.db"}) {
    put(t / name, "x");
  }
  discard_sqlite_database(platform::default_env(), t / "index.db");
  EXPECT_EQ(sorted_names(t.path()), (std::vector<std::string>{"index.db-journal", "other.db"}));
}

TEST(DiscardSqliteDatabase, TriesEveryFileWhenOneIsMissingOrRefused) {
  TempFolder t;
  put(t / "index.db-wal", "x");
  put(t / "index.db-shm", "x");
  platform::FaultEnv env(platform::default_env());
  // The "-wal" filter refuses one unlink and lets the others reach the disk. As index.db was not
  // created, one run meets a missing file and a refused one.
  env.inject_path(platform::Op::Unlink, EACCES, "-wal");
  discard_sqlite_database(env, t / "index.db");
  // Both failures still count as calls, and -shm disappearing shows neither ended the work early.
  EXPECT_EQ(env.calls(platform::Op::Unlink), 3);
  EXPECT_EQ(sorted_names(t.path()), (std::vector<std::string>{"index.db-wal"}));
}

}  // namespace
}  // namespace sv::sqlite_util
