#include "sqlite_util/env_vfs.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "../support/fault_matrix.hpp"
#include "platform/fault_env.hpp"
#include "platform/fixture.hpp"
#include "sqlite_util/db.hpp"
#include "sqlite_util/sqlite_util.hpp"

namespace sv::sqlite_util {
namespace {

using platform::testing_support::TempFolder;

constexpr int kRw = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;

Db must_open(platform::Env& env, const std::string& path) {
  auto db = Db::open(env, path, kRw);
  EXPECT_TRUE(db.ok()) << (db.ok() ? "" : db.error());
  return db.ok() ? std::move(db).value() : Db();
}

std::string one(Db& db, const char* sql) {
  auto st = db.prepare(sql);
  if (!st) return "error: " + st.error();
  auto row = st->next();
  if (!row) return "error: " + row.error();
  return *row ? st->text(0) : "";
}

// Both journal modes the indexes use.
const char* const kModes[] = {"DELETE", "WAL"};

TEST(EnvVfs, ConnectionsOfOneProcessExcludeEachOtherAndShareWithSqlitesOwnLayer) {
  for (const char* mode : kModes) {
    SCOPED_TRACE(mode);
    TempFolder t;
    const std::string path = t / "t.db";
    Db a = must_open(platform::default_env(), path);
    ASSERT_TRUE(a.exec((std::string("PRAGMA journal_mode=") + mode).c_str()).ok());
    ASSERT_TRUE(a.exec("CREATE TABLE t(v INTEGER)").ok());
    Db b = must_open(platform::default_env(), path);

    ASSERT_TRUE(a.exec("BEGIN IMMEDIATE; INSERT INTO t VALUES(1)").ok());
    auto second = b.exec("BEGIN IMMEDIATE");
    ASSERT_FALSE(second.ok());
    EXPECT_EQ(second.error(), "database is locked");
    if (std::string(mode) == "WAL") {
      EXPECT_EQ(one(b, "SELECT count(*) FROM t"), "0");  // a reader sees the last commit
    }
    ASSERT_TRUE(a.exec("COMMIT").ok());
    EXPECT_EQ(one(b, "SELECT count(*) FROM t"), "1");

    // A connection of SQLite's built-in layer sees the rows and is held off by our writer.
    sqlite3* plain = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &plain), SQLITE_OK);
    ASSERT_TRUE(b.exec("BEGIN IMMEDIATE; INSERT INTO t VALUES(2)").ok());
    EXPECT_EQ(sqlite3_exec(plain, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_BUSY);
    ASSERT_TRUE(b.exec("COMMIT").ok());
    sqlite3_stmt* st = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(plain, "SELECT sum(v) FROM t", -1, &st, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int(st, 0), 3);
    sqlite3_finalize(st);
    ASSERT_EQ(sqlite3_exec(plain, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    EXPECT_FALSE(a.exec("BEGIN IMMEDIATE").ok());
    sqlite3_exec(plain, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(plain);
  }
}

TEST(EnvVfs, FilesAreReadWrittenSyncedAndRemovedThroughTheEnv) {
  TempFolder t;
  const std::string path = t / "t.db";
  platform::FaultEnv faults(platform::default_env());
  {
    Db db = must_open(faults, path);
    ASSERT_TRUE(db.exec("PRAGMA synchronous=FULL; CREATE TABLE t(v TEXT)").ok());
    ASSERT_TRUE(db.exec("INSERT INTO t VALUES('kept')").ok());
  }
  EXPECT_GT(faults.calls(platform::Op::Write), 0);
  EXPECT_GT(faults.calls(platform::Op::Fsync), 0);
  EXPECT_GT(faults.calls(platform::Op::Unlink), 0);  // the rollback journal of each commit
  EXPECT_GT(faults.calls(platform::Op::Lock), 0);

  // A failed write or sync fails the statement and the next connection finds the
  // last commit; a full disk is told apart.
  struct Case {
    platform::Op op;
    int err;
    const char* text;
  };
  for (const Case& c : {Case{platform::Op::Write, EIO, "disk I/O error"},
                        Case{platform::Op::Write, ENOSPC, "database or disk is full"},
                        Case{platform::Op::Fsync, EIO, "disk I/O error"}}) {
    SCOPED_TRACE(c.text);
    {
      Db db = must_open(faults, path);
      ASSERT_TRUE(db.exec("PRAGMA synchronous=FULL").ok());
      faults.inject_path(c.op, c.err, "t.db", 0, -1);
      auto r = db.exec("INSERT INTO t VALUES('lost')");
      faults.clear();
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), c.text);
    }
    Db again = must_open(platform::default_env(), path);
    EXPECT_EQ(one(again, "PRAGMA integrity_check"), "ok");
    EXPECT_EQ(one(again, "SELECT group_concat(v) FROM t"), "kept");
  }
}

TEST(EnvVfs, OpenFailureOfTheEnvIsSqlitesCantOpen) {
  TempFolder t;
  platform::FaultEnv faults(platform::default_env());
  faults.inject(platform::Op::Open, EACCES);
  auto db = Db::open(faults, t / "t.db", kRw);
  ASSERT_FALSE(db.ok());
  EXPECT_EQ(db.error(), "unable to open database file");
  EXPECT_EQ(env_vfs_name(faults), env_vfs_name(faults));
  EXPECT_NE(env_vfs_name(faults), env_vfs_name(platform::default_env()));
}

// A transaction of many pages (more than the cache holds, so pages spill before
// the commit) over a table whose rows check each other: after a kill at any
// write, sync or removal, the next opener finds either the old rows or the new
// ones, and an intact file. In WAL mode the finished child leaves its log and
// index behind unclosed, as a crash after the commit would.
TEST(EnvVfs, KillAtAnyChangingCallLeavesTheLastCommit) {
  for (const char* mode : kModes) {
    SCOPED_TRACE(mode);
    TempFolder t;
    const std::string path = t / "t.db";
    const bool wal = std::string(mode) == "WAL";
    auto fresh = [&] {
      sqlite_util::discard_sqlite_database(platform::default_env(), path);
      Db db = must_open(platform::default_env(), path);
      ASSERT_TRUE(db.exec((std::string("PRAGMA synchronous=OFF; PRAGMA journal_mode=") + mode).c_str()).ok());
      ASSERT_TRUE(db.exec("CREATE TABLE t(k INTEGER PRIMARY KEY, v BLOB);"
                          "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 20)"
                          " INSERT INTO t SELECT i, zeroblob(3000) FROM n")
                      .ok());
    };
    auto work = [&](platform::Env& env) {
      auto* db = new Db(must_open(env, path));
      (void)db->exec("PRAGMA cache_size=4; PRAGMA synchronous=FULL");
      (void)db->exec("BEGIN; UPDATE t SET v = randomblob(3000); INSERT INTO t SELECT k + 1000, v FROM t; COMMIT");
      if (!wal) delete db;
    };
    int old_seen = 0, new_seen = 0;
    auto check = [&](int) {
      Db db = must_open(platform::default_env(), path);
      ASSERT_EQ(one(db, "PRAGMA integrity_check"), "ok");
      const std::string rows = one(db, "SELECT count(*) FROM t");
      const std::string zeroed = one(db, "SELECT count(*) FROM t WHERE v = zeroblob(3000)");
      if (rows == "20") {
        EXPECT_EQ(zeroed, "20");
        ++old_seen;
      } else {
        EXPECT_EQ(rows, "40");
        EXPECT_EQ(zeroed, "0");
        EXPECT_EQ(one(db, "SELECT count(*) FROM t a JOIN t b ON b.k = a.k + 1000 AND b.v = a.v"), "20");
        ++new_seen;
      }
    };
    const int kills = testing_support::kill_matrix("t.db", fresh, work, check);
    EXPECT_GT(kills, 10);
    EXPECT_GT(old_seen, 0);
    EXPECT_GT(new_seen, 0);
  }
}

}  // namespace
}  // namespace sv::sqlite_util
