/*
 * Covers how opening the embedding store takes over older data: a database kept inside the vault
 * is imported by copy, and rows stored under paths from another place are moved to the present
 * vault. The import tests build the old file with plain SQLite and open the store through
 * open_embedding_store. The path tests open once to create the tables, insert rows directly, then
 * open again so that the second open does the moving. Results are read back with the fixture's SQL
 * helpers.
 */
#include "fixture.hpp"
#include "platform/fs.hpp"
#include "platform/sha256.hpp"

namespace sv::embedding_local::testing {
namespace {

using ::testing::EndsWith;
using ::testing::StartsWith;

class LegacyTest : public StoreTest {
 protected:
  std::string legacy() const { return vault_ + "/.sarvoketra/embeddings/index.db"; }
  void make_legacy(const std::string& sql) {
    // SQLite creates a missing file but not its folder, so the folder has to come first.
    ASSERT_TRUE(platform::mkdirs(env, platform::parent_path(legacy())).ok());
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(legacy().c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    sqlite3_close(db);
  }
  bool staging_left() {
    auto fd = env.open(platform::kCwd, dir_, {platform::OpenMode::ReadOnly, false, false, false, false, true, true});
    // A dir_ that cannot be opened counts as having no staging files, which suits a refused import
    // that may not have created it.
    if (!fd) return false;
    auto entries = env.list_dir(fd->get());
    for (const auto& e : *entries) {
      if (e.name.rfind(".legacy-import-", 0) == 0) return true;
    }
    return false;
  }
  bool exists(const std::string& path) { return env.stat(platform::kCwd, path, false).ok(); }
  // Writes past the store, so paths outside the vault can be planted, which these tests need.
  // Columns not named here take their table defaults.
  void insert(const std::string& path, const std::string& hash, int seq = 0) {
    exec("INSERT INTO vector_records (file_path, chunk_seq, content_hash, vector_blob, vector_dim, model_id, embedded_at)"
         " VALUES ('" + path + "'," + std::to_string(seq) + ",'" + hash + "',x'0000803f',1,'m','t')");
  }
};

// The older table has no chunk_seq column, so an imported row can only be found by chunk_seq = 0
// if the import brought the table up to date.
constexpr const char* kLegacyV1 =
    "CREATE TABLE vector_records (file_path TEXT NOT NULL, content_hash TEXT NOT NULL, vector_blob BLOB NOT NULL, "
    "vector_dim INTEGER NOT NULL, model_id TEXT NOT NULL, vault_namespace TEXT NOT NULL DEFAULT 'master', "
    "embedded_at TEXT NOT NULL, token_count INTEGER NOT NULL DEFAULT 0, media_type TEXT NOT NULL DEFAULT 'text', "
    "mime_type TEXT);";

TEST_F(LegacyTest, ImportsOnceByCopyAndLeavesTheLegacyFileAsItWas) {
  make_legacy(std::string(kLegacyV1) + "INSERT INTO vector_records VALUES ('" + vault_ +
              "/a.md','h',x'0000803f',1,'m','master','t',1,'text',NULL);");
  std::string before = read_file(legacy());
  auto s = open_embedding_store(env, vault_, dir_);
  ASSERT_TRUE(s.ok()) << s.error();
  EXPECT_EQ(count("SELECT COUNT(*) FROM vector_records WHERE chunk_seq = 0"), 1);
  EXPECT_EQ(read_file(legacy()), before);
  EXPECT_FALSE(staging_left());
  // The first store is closed so that the next open starts from the file alone.
  s->reset();
  // The rows are deleted but index.db stays. If the import went by an empty table instead of a
  // missing file, the old row would come back on the next open.
  exec("DELETE FROM vector_records");
  auto again = open_embedding_store(env, vault_, dir_);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(count("SELECT COUNT(*) FROM vector_records"), 0) << "an existing index.db is never re-imported";
}

// Each case is a different reason to refuse: bytes that are no database, a trigger that would run
// on insert, and a view standing where the table should be. The refusal must leave the old file
// byte for byte as it was.
TEST_F(LegacyTest, RefusedLegacyFilesLeaveNothingBehind) {
  struct Case {
    const char* name;
    std::string sql;  // empty: not a database at all
  };
  const Case cases[] = {
      {"not a database", ""},
      {"trigger", std::string(kLegacyV1) +
                      "CREATE TABLE log (x); CREATE TRIGGER t AFTER INSERT ON vector_records BEGIN INSERT INTO log "
                      "VALUES (1); END;"},
      {"view", "CREATE TABLE base (file_path TEXT); CREATE VIEW vector_records AS SELECT * FROM base;"},
  };
  for (const auto& c : cases) {
    (void)platform::remove_tree(env, vault_ + "/.sarvoketra");
    if (c.sql.empty()) {
      write_file(legacy(), std::string(4096, 'q'));
    } else {
      make_legacy(c.sql);
    }
    std::string before = read_file(legacy());
    auto s = open_embedding_store(env, vault_, dir_);
    ASSERT_FALSE(s.ok()) << c.name;
    EXPECT_THAT(s.error(), StartsWith("LEGACY_EMBEDDING_IMPORT_FAILED: ")) << c.name;
    EXPECT_THAT(s.error(), EndsWith(". Original paid vectors remain untouched at " + legacy())) << c.name;
    // Besides being part of the promise, this keeps the cases independent: an index.db left by one
    // would make the next open skip the import.
    EXPECT_FALSE(exists(db_path_)) << c.name;
    EXPECT_FALSE(staging_left()) << c.name;
    EXPECT_EQ(read_file(legacy()), before) << c.name;
  }
}

// The vault's folder name inside the old path marks where the relative part begins:
// D:/Data/Vault/notes/a.md gives notes/a.md, which is then placed under the present vault. No such
// file is ever written, so the move cannot depend on reading it.
TEST_F(LegacyTest, ReanchorsByVaultNameMarkerWithoutReadingFiles) {
  // The returned store is dropped at once; the call is there to create the tables for the inserts
  // below.
  open();
  insert("D:/Data/Vault/notes/a.md", "h1");
  exec("INSERT INTO file_index_stat VALUES ('D:/Data/Vault/notes/a.md', 1, 1, 'h1')");
  // These two chunks already hold the key the old row will move to, and chunk 0 would clash with
  // it.
  insert(vault_ + "/notes/a.md", "stale", 0);
  insert(vault_ + "/notes/a.md", "stale", 1);
  open();
  // group_concat joins all rows into one text, so a leftover stale chunk would show up here as an
  // extra entry.
  EXPECT_EQ(text("SELECT group_concat(file_path || '#' || content_hash) FROM vector_records"), vault_ + "/notes/a.md#h1")
      << "the new key's older rows go first";
  EXPECT_EQ(text("SELECT file_path FROM file_index_stat"), vault_ + "/notes/a.md");
}

// These old paths do not contain the vault's folder name, so only file name and content can place
// them. In /q/x/b.md the ending x/b.md fits one candidate better, yet both files named b.md have
// the same content, so the row stays. /q/none.md has the content of y/a.md but another name, and
// that is not enough.
TEST_F(LegacyTest, ReanchorsByContentHashOnlyWithExactlyOneCandidate) {
  write_file(vault_ + "/y/a.md", "alpha");
  write_file(vault_ + "/b.md", "beta");
  write_file(vault_ + "/x/b.md", "beta");
  const std::string ha = platform::sha256_hex("alpha"), hb = platform::sha256_hex("beta");
  open();
  insert("/x/y/a.md", ha);        // one match: <vault>/y/a.md
  insert("/q/x/b.md", hb);        // two matches: left alone
  insert("/q/none.md", ha);       // no match
  insert("/m/y/a.md", ha, 0);     // two hashes across chunks: never re-keyed
  insert("/m/y/a.md", hb, 1);
  open();
  // Exactly one row here also shows that neither /q/none.md nor a chunk of /m/y/a.md was moved
  // onto this key.
  EXPECT_EQ(count("SELECT COUNT(*) FROM vector_records WHERE file_path = '" + vault_ + "/y/a.md'"), 1);
  for (const char* kept : {"/q/x/b.md", "/q/none.md"}) {
    EXPECT_EQ(count(std::string("SELECT COUNT(*) FROM vector_records WHERE file_path = '") + kept + "'"), 1) << kept;
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM vector_records WHERE file_path = '/m/y/a.md'"), 2);
}

}  // namespace
}  // namespace sv::embedding_local::testing
