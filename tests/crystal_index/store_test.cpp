/*
 * Checks the crystal index store through its public calls and, beside them, through separate
 * SQLite connections that read or alter the tables directly. The cases run from path keys through
 * writing, removing and clearing entries to what an open does with an outdated, corrupt or blocked
 * database. Most tests open a store in a temporary vault, act on it, then compare row counts with
 * what the store returns. Where a test changes what an open will find, it closes the first store
 * before it edits the file and opens a second one.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <stdexcept>

#include "crystal_index/store.hpp"
#include "fixture.hpp"
#include "platform/log.hpp"

namespace sv::crystal_index {
namespace {

using testing_support::TempVault;

// Fills the fields these tests need and leaves the lists empty, so each test adds just the domains
// or connections it is about.
CrystalEntry entry(const std::string& path) {
  CrystalEntry e;
  e.file_path = path;
  e.revision_marker = "sha256:0123456789abcdef";
  e.crystal_type = "crystal";
  e.status = "active";
  return e;
}

// Runs one SQL statement on the database file from outside the store.
int64_t scalar(const std::string& db, const std::string& sql) {
  sqlite3* h = nullptr;
  sqlite3_open(db.c_str(), &h);
  sqlite3_stmt* s = nullptr;
  sqlite3_prepare_v2(h, sql.c_str(), -1, &s, nullptr);
  // Stays -1 when the statement does not compile or gives no row. COUNT(*) never returns -1, so a
  // wrong table name cannot pass for an empty table.
  int64_t v = -1;
  if (s && sqlite3_step(s) == SQLITE_ROW) v = sqlite3_column_int64(s, 0);
  sqlite3_finalize(s);
  sqlite3_close(h);
  return v;
}

void exec(const std::string& db, const std::string& sql) {
  sqlite3* h = nullptr;
  sqlite3_open(db.c_str(), &h);
  // ASSERT in a helper returns from the helper alone; the calling test is marked as failed but
  // carries on.
  ASSERT_EQ(sqlite3_exec(h, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(h);
  sqlite3_close(h);
}

// A path becomes relative only when the root matches whole folder names: /vault/a.md begins with
// the text /v but is not under it. Doubled slashes and single dots are folded, a path with .. is
// kept as given, and a backslash counts as part of a file name, not as a separator.
TEST(CrystalKeys, RelativeUnderRootElseAsGiven) {
  struct Case {
    const char* root;
    const char* path;
    const char* key;
  } cases[] = {
      {"/v", "/v/notes/a.md", "notes/a.md"},
      {"/v/", "/v/notes/a.md", "notes/a.md"},
      {"/v", "/v//notes/./a.md", "notes/a.md"},
      {"/v", "/vault/a.md", "/vault/a.md"},
      {"/v", "/other/a.md", "/other/a.md"},
      {"/v", "/v/../etc/a.md", "/v/../etc/a.md"},
      {"/v", "notes/a.md", "notes/a.md"},
      {"/v", "/v/a\\b.md", "a\\b.md"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_forward_slashes(c.root, c.path), c.key) << c.root << " " << c.path;
  }
  // An empty key stays empty instead of turning into the vault root. The root may end in a slash
  // or not, with the same result.
  EXPECT_EQ(absolute_crystal_path("/v", ""), "");
  EXPECT_EQ(absolute_crystal_path("/v", "/x/a.md"), "/x/a.md");
  EXPECT_EQ(absolute_crystal_path("/v", "n/a.md"), "/v/n/a.md");
  EXPECT_EQ(absolute_crystal_path("/v/", "n/a.md"), "/v/n/a.md");
}

// Only the last extension is cut, so x.tar.md gives x.tar. A leading dot does not start an
// extension, and a trailing slash is ignored, so /v/a/ gives a.
TEST(CrystalKeys, FileStemAndCorruptionTexts) {
  EXPECT_EQ(file_stem("/v/a/Note.md"), "Note");
  EXPECT_EQ(file_stem("/v/a/x.tar.md"), "x.tar");
  EXPECT_EQ(file_stem("/v/.hidden"), ".hidden");
  EXPECT_EQ(file_stem("/v/a/"), "a");
  EXPECT_EQ(file_stem("/"), "");
  // The byte FF never occurs in valid UTF-8, and such a name gives an empty stem rather than
  // damaged text.
  EXPECT_EQ(file_stem("/v/\xFF.md"), "");
  // The phrase is found inside a longer message and in either letter case. Failing to open a file
  // does not count as corruption, which matters because the rebuild deletes the database.
  EXPECT_TRUE(is_sqlite_corruption_text("Failed to set WAL mode: file is not a database"));
  EXPECT_TRUE(is_sqlite_corruption_text("DATABASE DISK IMAGE IS MALFORMED"));
  EXPECT_FALSE(is_sqlite_corruption_text("unable to open database file"));
}

TEST(CrystalStore, UpsertWritesDistinctDomainsAndNonEmptyEdges) {
  TempVault v;
  auto store = v.open();
  CrystalEntry e = entry(v.path("n/a.md"));
  // Domains are made distinct but the empty one counts, so x, x and empty give 2 rows. Edges also
  // drop the empty token, so a, empty and a give 1 row.
  e.domain = {"x", "x", ""};
  e.connections = {"a", "", "a"};
  ASSERT_TRUE(upsert_crystal_entry(*store, e).ok());
  const std::string db = store->db_path();
  EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM crystal_domain"), 2);
  EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM crystal_edge"), 1);
  EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM crystal_index WHERE file_path = 'n/a.md' AND basename = 'a'"), 1);

  // An upsert on the same path replaces the child rows instead of adding to them: y takes the
  // place of the old domains, and the empty connections list removes the old edge.
  CrystalEntry second = entry(e.file_path);
  second.domain = {"y"};
  ASSERT_TRUE(upsert_crystal_entry(*store, second).ok());
  EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM crystal_domain WHERE domain = 'y'"), 1);
  EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM crystal_domain"), 1);
  EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM crystal_edge"), 0);
  // The lookup takes the relative key as well as the absolute path, and the entry comes back with
  // the absolute path.
  auto got = get_crystal_entry(*store, "n/a.md");
  ASSERT_TRUE(got.ok() && got->has_value());
  EXPECT_EQ((*got)->file_path, v.path("n/a.md"));
  EXPECT_EQ((*got)->domain, std::vector<std::string>{"y"});
}

TEST(CrystalStore, ConfidenceIsStoredAsTheWidenedFloat) {
  TempVault v;
  auto store = v.open();
  CrystalEntry e = entry(v.path("a.md"));
  // 0.7f widened to double is about 0.69999998808. The value must compare equal as a float after
  // the round trip, and the JSON must still print the short 0.7.
  e.confidence = 0.7f;
  ASSERT_TRUE(upsert_crystal_entry(*store, e).ok());
  auto got = get_crystal_entry(*store, e.file_path);
  EXPECT_EQ((*got)->confidence, 0.7f);
  EXPECT_EQ(records::to_json(**got).find("\"confidence\":0.7,") != std::string::npos, true);
}

TEST(CrystalStore, RemoveAndClearDeleteEveryTableButMeta) {
  TempVault v;
  auto store = v.open();
  CrystalEntry a = entry(v.path("a.md"));
  a.domain = {"d"};
  a.connections = {"b"};
  CrystalEntry b = entry(v.path("b.md"));
  b.connections = {"a"};
  ASSERT_TRUE(upsert_crystal_entry(*store, a).ok());
  ASSERT_TRUE(upsert_crystal_entry(*store, b).ok());
  ASSERT_TRUE(upsert_file_index_stat(*store, a.file_path, a.revision_marker, {10, 1000000}).ok());
  ASSERT_TRUE(write_integrity_seal(*store, "seal").ok());
  ASSERT_TRUE(remove_crystal_file(*store, a.file_path).ok());
  // Removing a path that was never indexed succeeds and changes no rows.
  ASSERT_TRUE(remove_crystal_file(*store, v.path("never.md")).ok());
  const std::string db = store->db_path();
  EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM crystal_index"), 1);
  EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM file_index_stat"), 0);
  EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM crystal_edge WHERE dst_token = 'a'"), 1);  // b's edge to a stays
  ASSERT_TRUE(clear_crystal_index(*store).ok());
  EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM crystal_index"), 0);
  EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM crystal_edge"), 0);
  // The seal lives in the meta table, which clearing leaves alone.
  EXPECT_EQ(*read_integrity_seal(*store), std::optional<std::string>("seal"));
  // A stamp before 1970 records nothing.
  ASSERT_TRUE(upsert_file_index_stat(*store, a.file_path, a.revision_marker, {10, -5}).ok());
  EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM file_index_stat"), 0);
}

// Opening compares the stored logic version with the current one. On a mismatch or a missing
// version the entries and file stats go, while the seal and unrelated meta rows stay.
TEST(CrystalStore, LogicVersionResetEmptiesTablesAndKeepsMeta) {
  struct Case {
    const char* version;  // nullptr: no version row
    bool keeps_rows;
  } cases[] = {{"v8_relative_path_keys", true}, {"v7_absolute_keys", false}, {nullptr, false}};
  for (const auto& c : cases) {
    TempVault v;
    std::string db;
    {
      // The inner block closes this store before the version row is edited, so the open below is
      // the one that meets the changed version.
      auto store = v.open();
      db = store->db_path();
      ASSERT_TRUE(upsert_crystal_entry(*store, entry(v.path("a.md"))).ok());
      ASSERT_TRUE(upsert_file_index_stat(*store, v.path("a.md"), "m", {1, 1000000}).ok());
      ASSERT_TRUE(write_integrity_seal(*store, "old seal").ok());
    }
    exec(db, "INSERT OR REPLACE INTO meta (key, value) VALUES ('other.key', 'kept')");
    if (c.version) {
      exec(db, std::string("INSERT OR REPLACE INTO meta (key, value) VALUES ('crystal_index.logic_version', '") +
                   c.version + "')");
    }
    auto store = v.open();
    EXPECT_EQ(*count_crystal_entries(*store), c.keeps_rows ? 1u : 0u) << (c.version ? c.version : "none");
    EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM file_index_stat"), c.keeps_rows ? 1 : 0);
    EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM meta WHERE key IN ('other.key', 'crystal_index.integrity_seal_v1')"), 2);
    // The state is true in just the cases whose rows were dropped, and it can still be read after
    // the open that dropped them.
    EXPECT_EQ(*read_logic_version_state(*store), !c.keeps_rows);
  }
}

TEST(CrystalStore, CorruptDatabaseIsDiscardedAndRebuiltOnce) {
  TempVault v;
  std::vector<std::string> lines;
  platform::set_log_sink([&](std::string_view l) { lines.emplace_back(l); });
  ASSERT_TRUE(platform::mkdirs(platform::default_env(), v.index_dir()).ok());
  const std::string db = v.index_dir() + "/index.db";
  // 8192 bytes of x lack the SQLite header, so the file is refused as not a database. The junk
  // -wal file beside it must not stop the rebuild either.
  ASSERT_TRUE(platform::write_file_atomic(platform::default_env(), db, std::string(8192, 'x'), true).ok());
  ASSERT_TRUE(platform::write_file_atomic(platform::default_env(), db + "-wal", "junk", true).ok());
  // The plain open only reports the error and leaves the file in place. It has to run before the
  // rebuilding open, which replaces the file.
  auto first = open_crystal_index_db(platform::default_env(), v.root(), v.index_dir());
  ASSERT_FALSE(first.ok());
  EXPECT_TRUE(is_sqlite_corruption_text(first.error())) << first.error();
  auto store = open_crystal_index_or_rebuild(platform::default_env(), v.root(), v.index_dir());
  // The sink writes into the local lines, so it is taken off here; later store calls then cannot
  // add to the single line expected below.
  platform::set_log_sink({});
  ASSERT_TRUE(store.ok()) << store.error();
  EXPECT_EQ(*count_crystal_entries(**store), 0u);
  EXPECT_EQ(*read_integrity_seal(**store), std::nullopt);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("[CrystalIndex] corrupted db discarded, rebuilding (free): ", 0), 0u) << lines[0];
}

TEST(CrystalStore, NonCorruptionFailureDeletesNothing) {
  TempVault v;
  // The index folder's place is taken by a file: mkdir fails, nothing is removed.
  ASSERT_TRUE(platform::mkdirs(platform::default_env(), v.base() + "/data").ok());
  // The message for this failure is about mkdir, not corruption, so the rebuilding open must hand
  // it back and leave the file's four bytes as they were.
  ASSERT_TRUE(platform::write_file_atomic(platform::default_env(), v.index_dir(), "file", true).ok());
  auto r = open_crystal_index_or_rebuild(platform::default_env(), v.root(), v.index_dir());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().rfind("Failed to mkdir " + v.index_dir() + ": ", 0), 0u) << r.error();
  auto still = platform::read_file(platform::default_env(), v.index_dir(), 100);
  ASSERT_TRUE(still.ok());
  EXPECT_EQ(*still, "file");
}

TEST(CrystalStore, PoisonedConnectionFailsEveryLaterCall) {
  TempVault v;
  auto store = v.open();
  try {
    // The exception leaves the block while the guard is held, and unwinding the guard marks the
    // mutex as poisoned. From then on reads and writes alike return the same error text instead of
    // touching data a failed holder may have left half changed.
    auto g = store->mutex().lock();
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  const std::string text = "Mutex poisoned: poisoned lock: another task failed inside";
  EXPECT_EQ(count_crystal_entries(*store).error(), text);
  EXPECT_EQ(upsert_crystal_entry(*store, entry(v.path("a.md"))).error(), text);
  EXPECT_EQ(get_crystal_entry(*store, "a.md").error(), text);
  EXPECT_EQ(clear_crystal_index(*store).error(), text);
}

TEST(CrystalStore, RowsWithBadListsReadAsEmptyLists) {
  TempVault v;
  auto store = v.open();
  ASSERT_TRUE(upsert_crystal_entry(*store, entry(v.path("a.md"))).ok());
  // Three ways for a list to be bad: a valid array followed by extra text, an array holding a
  // number, and text that is not JSON. Each reads as an empty list, and the row itself is still
  // returned.
  exec(store->db_path(),
       "UPDATE crystal_index SET domain_json = '[\"x\"] trailing', connections_json = '[1]', "
       "lineage_parents_json = 'nope'");
  auto got = get_crystal_entry(*store, v.path("a.md"));
  ASSERT_TRUE(got.ok());
  EXPECT_TRUE((*got)->domain.empty());
  EXPECT_TRUE((*got)->connections.empty());
  EXPECT_TRUE((*got)->lineage_parents.empty());
}

}  // namespace
}  // namespace sv::crystal_index
