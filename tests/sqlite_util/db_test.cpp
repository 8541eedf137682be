/*
 * Runs the SQLite wrapper against real database files in temporary folders, covering the settings
 * in force after opening, binding and reading values, and the statement cache. Except where
 * opening itself must fail, a test starts from `open_table`, which creates one small table. The
 * folder is declared before the connection, so the connection is destroyed first and its file is
 * not removed under it. Statements are either prepared directly or borrowed from the cache, which
 * takes them back when their handle goes out of scope.
 */
#include "sqlite_util/db.hpp"

#include <gtest/gtest.h>

#include <string>

#include "platform/fixture.hpp"

namespace sv::sqlite_util {
namespace {

using platform::testing_support::TempFolder;

Db open_table(const TempFolder& t) {
  auto db = Db::open(platform::default_env(), t / "t.db", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  EXPECT_TRUE(db.ok()) << (db.ok() ? "" : db.error());
  Db d = std::move(db).value();
  EXPECT_TRUE(d.exec("CREATE TABLE t(k TEXT PRIMARY KEY, n INTEGER, r REAL, b BLOB)").ok());
  return d;
}

TEST(SqliteDb, OpensHardened) {
  TempFolder t;
  Db db = open_table(t);
  // The library need not exist: with extension loading switched off, SQLite refuses the call
  // before it looks for a file.
  auto ext = db.exec("SELECT load_extension('libnothing')");
  ASSERT_FALSE(ext.ok());
  EXPECT_EQ(ext.error(), "not authorized");
  // Defensive mode: the schema cannot be written by SQL even with writable_schema.
  ASSERT_TRUE(db.exec("PRAGMA writable_schema=ON").ok());
  EXPECT_FALSE(db.exec("UPDATE sqlite_schema SET sql = 'x'").ok());
  auto st = db.prepare("PRAGMA trusted_schema");
  ASSERT_TRUE(st.ok());
  ASSERT_EQ(st->step(), SQLITE_ROW);
  EXPECT_EQ(st->int64(0), 0);
}

// Connections on several threads do not meet on the statistics' one lock:
// SQLite counts no allocation.
TEST(SqliteDb, KeepsNoMemoryStatistics) {
  TempFolder t;
  Db db = open_table(t);
  // A blob of 100000 bytes makes SQLite allocate well above zero, so the counter below stays at 0
  // only if nothing is counted. The setting belongs to the whole process and has to be made before
  // SQLite is initialised.
  ASSERT_TRUE(db.exec("INSERT INTO t(k, b) VALUES('a', zeroblob(100000))").ok());
  EXPECT_EQ(sqlite3_memory_used(), 0);
}

TEST(SqliteDb, OpenFailureCarriesSqliteText) {
  TempFolder t;
  // The parent folder is absent, so the file cannot be opened.
  auto db = Db::open(platform::default_env(), t / "missing/t.db", SQLITE_OPEN_READWRITE);
  ASSERT_FALSE(db.ok());
  EXPECT_EQ(db.error(), "unable to open database file");
}

TEST(SqliteDb, BindersKeepValuesAndRefuseWhatDoesNotFit) {
  TempFolder t;
  Db db = open_table(t);
  auto ins = db.prepare("INSERT INTO t(k, n, r, b) VALUES(?1, ?2, ?3, ?4)");
  ASSERT_TRUE(ins.ok());
  std::string key = "first";
  ASSERT_TRUE(ins->bind_all(key, 7, 1.5).ok());
  // An empty blob is not NULL. The pointer has to be non-null, because SQLite binds NULL for a
  // null pointer whatever the length; the typeof column below checks the difference.
  EXPECT_EQ(ins->bind_blob(4, "", 0), SQLITE_OK);
  ASSERT_TRUE(ins->run().ok());
  ins->reset_and_clear();
  // 2^63 is one more than the largest signed 64-bit integer, 9223372036854775807, so it is refused
  // rather than stored as a negative number.
  EXPECT_EQ(ins->bind_u64(2, uint64_t{1} << 63), SQLITE_RANGE);
  EXPECT_EQ(ins->bind_u64(2, std::nullopt), SQLITE_OK);
  EXPECT_EQ(ins->bind_text_static(1, "second"), SQLITE_OK);
  ASSERT_TRUE(ins->run().ok());
  ins->reset();
  auto dup = ins->run();  // the same key again, bindings kept by reset()
  ASSERT_FALSE(dup.ok());
  EXPECT_EQ(dup.error(), "UNIQUE constraint failed: t.k");

  // SQLite accepts new bindings only on a statement that has been reset after its last step, even
  // when that step failed. Five values are then offered for four parameters, and the fifth has no
  // place.
  ins->reset();
  auto refused = ins->bind_all("a", 1, 2.0, 3, 4);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "column index out of range");

  auto sel = db.prepare("SELECT k, n, r, typeof(b), b IS NULL FROM t ORDER BY k");
  ASSERT_TRUE(sel.ok());
  ASSERT_EQ(*sel->next(), true);
  EXPECT_EQ(sel->text(0), "first");
  EXPECT_EQ(sel->int64(1), 7);
  EXPECT_EQ(sel->real(2), 1.5);
  EXPECT_EQ(sel->text_view(3), "blob");
  ASSERT_EQ(*sel->next(), true);
  EXPECT_EQ(sel->text(0), "second");
  EXPECT_TRUE(sel->is_null(1));
  EXPECT_EQ(sel->int64(4), 1);
  EXPECT_EQ(*sel->next(), false);
}

TEST(SqliteDb, CachedStatementsComeBackRewoundAndUnbound) {
  TempFolder t;
  Db db = open_table(t);
  ASSERT_TRUE(db.exec("INSERT INTO t(k, n) VALUES('a', 1), ('b', 2)").ok());
  // The result shows the state of the parameter: bound to 'a' the query counts 1 row, and with
  // NULL it counts both. A binding left over from the first use would give 1 again instead of 2.
  const char* sql = "SELECT count(*) FROM t WHERE k = ?1 OR ?1 IS NULL";
  {
    auto st = db.cached(sql);
    ASSERT_TRUE(st.ok());
    st->bind_text(1, "a");
    ASSERT_EQ(st->step(), SQLITE_ROW);
    EXPECT_EQ(st->int64(0), 1);
  }
  // The same text from another buffer finds the same statement, with its
  // parameter back to NULL.
  std::string copy = sql;
  auto again = db.cached(copy);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(db.cached_statements(), 1u);
  ASSERT_EQ(again->step(), SQLITE_ROW);
  EXPECT_EQ(again->int64(0), 2);
}

TEST(SqliteDb, CacheDropsTheLeastRecentlyUsedBeyondItsCapacity) {
  TempFolder t;
  Db db = open_table(t);
  auto value_of = [&](size_t i) {
    auto st = db.cached("SELECT " + std::to_string(i));
    EXPECT_TRUE(st.ok());
    EXPECT_EQ(st->step(), SQLITE_ROW);
    return st->int64(0);
  };
  for (size_t i = 0; i < Db::kCacheCapacity; ++i) value_of(i);
  value_of(0);  // now the most recent; "SELECT 1" is the oldest
  // The raw pointer identifies the prepared statement, so comparing it later tells a cache hit
  // from a statement prepared again with the same text.
  sqlite3_stmt* kept = db.cached("SELECT 0")->raw();
  // Three new texts in a full cache push out the three oldest, "SELECT 1" to "SELECT 3". "SELECT
  // 0" stays because it was used again after them.
  for (size_t i = Db::kCacheCapacity; i < Db::kCacheCapacity + 3; ++i) EXPECT_EQ(value_of(i), static_cast<int64_t>(i));
  EXPECT_EQ(db.cached_statements(), Db::kCacheCapacity);
  EXPECT_EQ(db.cached("SELECT 0")->raw(), kept);
  EXPECT_EQ(value_of(1), 1);  // prepared anew

  // Moving a connection takes its cache along, so the same prepared statement is found through the
  // new owner.
  Db moved = std::move(db);
  EXPECT_EQ(moved.cached_statements(), Db::kCacheCapacity);
  EXPECT_EQ(moved.cached("SELECT 0")->raw(), kept);
}

}  // namespace
}  // namespace sv::sqlite_util
