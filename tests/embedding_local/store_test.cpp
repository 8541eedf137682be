/*
 * Checks how the embedding store creates, migrates, guards, writes and purges its SQLite file, by
 * looking at the rows themselves as well as at the return values. The usual pattern is to open a
 * store, act through the library, then read or alter the tables with the fixture's SQL helpers.
 * Many tests plant a recognisable value in the integrity seal and see whether the next operation
 * replaces it: vector writes and deletes do, skipped writes and file stat records don't.
 * Migrations run when a store is opened, so those tests prepare the tables first and open again.
 */
#include <chrono>

#include "fixture.hpp"
#include "platform/fs.hpp"

namespace sv::embedding_local::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// The first table layout: no chunk number or locator columns, and no key, so one file may have
// several rows.
constexpr const char* kV1 =
    "CREATE TABLE vector_records (file_path TEXT NOT NULL, content_hash TEXT NOT NULL, vector_blob BLOB NOT NULL, "
    "vector_dim INTEGER NOT NULL, model_id TEXT NOT NULL, vault_namespace TEXT NOT NULL DEFAULT 'master', "
    "embedded_at TEXT NOT NULL, token_count INTEGER NOT NULL DEFAULT 0, media_type TEXT NOT NULL DEFAULT 'text', "
    "mime_type TEXT);";

// Builds the seal text for the present second, to bracket the one the store writes.
std::string now_seal() {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  return "epoch:" + std::to_string(s.count());
}

TEST_F(StoreTest, NewDatabaseHasFullSchemaAndEmptyHealth) {
  auto s = open();
  auto h = embedding_store_health(*s);
  ASSERT_TRUE(h.ok());
  // The seal is null because no vector has been written yet; creating the schema doesn't set it.
  EXPECT_EQ(records::to_json(*h), "{\"bootstrapped\":true,\"vault_path\":\"" + vault_ + "\",\"db_path\":\"" + db_path_ +
                                  "\",\"record_count\":0,\"chunk_row_count\":0,\"model_ids\":[],\"integrity_seal\":null}");
  EXPECT_EQ(text("PRAGMA journal_mode"), "wal");
  // Counts three tables and two indexes by name, so a missing one gives less than 5.
  EXPECT_EQ(count("SELECT COUNT(*) FROM sqlite_schema WHERE name IN ('vector_records','meta','file_index_stat',"
                  "'idx_vector_model_id','idx_vector_namespace')"),
            5);
}

TEST_F(StoreTest, ConnectionIsDefensiveWithAnUntrustedSchema) {
  auto s = open();
  Db& db = s->connection().db;
  auto trusted = db.prepare("PRAGMA trusted_schema");
  ASSERT_TRUE(trusted.ok());
  ASSERT_EQ(trusted->step(), SQLITE_ROW);
  EXPECT_EQ(trusted->int64(0), 0);
  ASSERT_TRUE(db.exec("PRAGMA writable_schema=ON").ok());
  EXPECT_FALSE(db.exec("UPDATE sqlite_schema SET sql = sql WHERE name = 'meta'").ok());
  EXPECT_FALSE(db.exec("SELECT load_extension('libm.so.6')").ok());
}

TEST_F(StoreTest, MigratesV1KeepingTheLastRowPerFile) {
  // No store has been opened yet, so the directory has to exist before SQL can create the database
  // file in it.
  ASSERT_TRUE(platform::mkdirs(env, dir_).ok());
  // File a has three rows with hashes h1, h2 and h3, inserted in that order. The migration must
  // keep the last, because the new layout tells rows of one file apart by chunk number and these
  // would all become chunk 0.
  exec(std::string(kV1) +
       "INSERT INTO vector_records VALUES ('a','h1',x'0000803f',1,'m','master','t',1,'text',NULL);"
       "INSERT INTO vector_records VALUES ('a','h2',x'00000040',1,'m','master','t',2,'text',NULL);"
       "INSERT INTO vector_records VALUES ('a','h3',x'00004040',1,'m','master','t',3,'text','text/plain');"
       "INSERT INTO vector_records VALUES ('b','hb',x'0000803f',1,'m','ns2','t',4,'image',NULL);");
  auto s = open();
  ASSERT_TRUE(s);
  EXPECT_EQ(count("SELECT COUNT(*) FROM vector_records"), 2);
  // Joins the hash h3, the chunk number 0 and the MIME type into one string. In SQL a NULL in any
  // part makes the whole result NULL, so this also proves that the MIME type survived.
  EXPECT_EQ(text("SELECT content_hash || chunk_seq || mime_type FROM vector_records WHERE file_path='a'"),
            "h30text/plain");
  EXPECT_EQ(count("SELECT COUNT(*) FROM vector_records WHERE chunk_start_ms IS NULL AND chunk_end_ms IS NULL AND "
                  "chunk_page IS NULL AND chunk_frame IS NULL"),
            2);
  EXPECT_EQ(text("SELECT value FROM meta WHERE key='schema_version'"), "2");
  // The renamed old table must be gone, or a later open could find a half-finished migration.
  EXPECT_EQ(count("SELECT COUNT(*) FROM sqlite_schema WHERE name='vector_records_v1'"), 0);
  auto v = get_first_chunk_vector(*s, "a");
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(**v, std::vector<float>{3.0f});
}

TEST_F(StoreTest, PdfPagedMigrationRunsUntilItsFlagIsOne) {
  {
    // The inner block closes this store before the next open. Deleting the meta rows removes the
    // migration's flag, so the next open takes the database for one that has not been migrated.
    auto s = open();
    exec("DELETE FROM meta;"
         "INSERT INTO vector_records (file_path, content_hash, vector_blob, vector_dim, model_id, embedded_at, media_type,"
         " chunk_page) VALUES ('whole.pdf','h',x'',0,'m','t','pdf',NULL), ('paged.pdf','h',x'',0,'m','t','pdf',2),"
         " ('note.md','h',x'',0,'m','t','text',NULL);"
         "INSERT INTO file_index_stat VALUES ('whole.pdf',1,1,'h'), ('paged.pdf',1,1,'h');");
  }
  open();
  // A PDF row without a page number is removed together with its file stat. If the stat stayed, a
  // scan would take the file for unchanged and never index it again. The paged PDF and the text
  // note are kept.
  EXPECT_EQ(count("SELECT COUNT(*) FROM vector_records WHERE file_path='whole.pdf'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM file_index_stat WHERE file_path='whole.pdf'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM vector_records"), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM file_index_stat"), 1);
  EXPECT_EQ(text("SELECT value FROM meta WHERE key='pdf_paged_migration_v1'"), "1");

  const char* again =
      "INSERT INTO vector_records (file_path, content_hash, vector_blob, vector_dim, model_id, embedded_at, media_type)"
      " VALUES ('late.pdf','h',x'',0,'m','t','pdf')";
  exec(again);
  // The returned store is dropped at once; opening is needed just for the migration it may run.
  open();
  EXPECT_EQ(count("SELECT COUNT(*) FROM vector_records WHERE file_path='late.pdf'"), 1) << "flag 1 stops a rerun";
  exec("UPDATE meta SET value='0' WHERE key='pdf_paged_migration_v1'");
  open();
  EXPECT_EQ(count("SELECT COUNT(*) FROM vector_records WHERE file_path='late.pdf'"), 0) << "another flag value reruns";
}

TEST_F(StoreTest, DamagedDatabaseIsReportedAndLeftUntouched) {
  struct Case {
    const char* name;
    std::string bytes;
  };
  std::string valid;
  {
    auto s = open();
    for (int i = 0; i < 200; ++i) {
      ASSERT_TRUE(upsert_vector_record(*s, record(vault_ + "/n" + std::to_string(i), "h", std::vector<float>(64, 1.0f)), false).ok());
    }
    // Moves the write-ahead log into the main file and empties it. The bytes read below come from
    // the main file alone and would otherwise lack recent rows.
    exec("PRAGMA wal_checkpoint(TRUNCATE)");
  }
  valid = read_file(db_path_);
  std::string page_damage = valid;
  // Overwrites 1900 bytes from offset 12388 on. The file's header stays intact, so the file still
  // opens as a database and the damage has to be found by the integrity probe. The 200 vectors of
  // 256 bytes each make the file large enough to reach there.
  for (size_t i = 4096 * 3 + 100; i < 4096 * 3 + 2000; ++i) page_damage[i] = static_cast<char>(0x5a);
  const Case cases[] = {{"not a database", std::string(8192, 'x')}, {"damaged page", page_damage}};
  // The log and shared-memory files are removed before the bytes are planted, because SQLite would
  // apply a leftover log to the new file.
  for (const auto& c : cases) {
    (void)env.unlink(platform::kCwd, db_path_ + "-wal");
    (void)env.unlink(platform::kCwd, db_path_ + "-shm");
    write_file(db_path_, c.bytes);
    auto s = configure_embedding_db(env, vault_, dir_, true);
    ASSERT_FALSE(s.ok()) << c.name;
    if (std::string(c.name) == "damaged page") {
      EXPECT_THAT(s.error(), StartsWith("embedding integrity probe failed: embedding index is malformed: "));
    }
    // Opening must not repair, recreate or migrate a file it rejects, so that the user's data can
    // still be recovered.
    EXPECT_EQ(read_file(db_path_), c.bytes) << c.name << ": " << s.error();
  }
}

TEST_F(StoreTest, FirstChunkVectorAndStoredHash) {
  auto s = open();
  auto none = get_first_chunk_vector(*s, "missing");
  ASSERT_TRUE(none.ok());
  // A file without rows is a success with no value, not an error.
  EXPECT_FALSE(none->has_value());
  std::vector<ChunkVector> chunks{chunk({1, 2}), chunk({3, 4})};
  ASSERT_TRUE(upsert_chunked(*s, base(vault_ + "/a.md", "ha"), chunks).ok());
  // After this the chunk numbers are 5 and 1, so the first chunk is the one with the lowest
  // number, {3, 4}, and not the one numbered 0 or inserted first.
  exec("UPDATE vector_records SET chunk_seq = 5 WHERE chunk_seq = 0");
  auto first = get_first_chunk_vector(*s, vault_ + "/a.md");
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(**first, (std::vector<float>{3, 4}));
  EXPECT_EQ(*stored_content_hash(*s, vault_ + "/a.md"), std::optional<std::string>("ha"));
  exec("INSERT INTO vector_records (file_path, content_hash, vector_blob, vector_dim, model_id, embedded_at)"
       " VALUES ('bad','h',x'010203040506',1,'m','t')");
  auto bad = get_first_chunk_vector(*s, "bad");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), "Invalid BLOB length 6: must be multiple of 4 (f32 size)");
}

TEST(ExtensionInList, MatchesTheLastExtensionIgnoringAsciiCase) {
  struct Case {
    std::vector<std::string> list;
    const char* path;
    bool want;
  };
  // List entries are written without a dot, so .jpg matches nothing. Just the part after the last
  // dot of the last path component counts: a.tar.gz has gz, dir.md/file has none, and a name such
  // as .jpg is a whole name and not an extension.
  const Case cases[] = {
      {{"JPG"}, "a/b/photo.jpg", true}, {{"jpg"}, "a/.jpg", false},   {{""}, "README", true},
      {{}, "a.md", false},              {{".jpg"}, "a.jpg", false},   {{"gz"}, "a.tar.gz", true},
      {{""}, "name.", true},            {{"md"}, "dir.md/file", false}, {{""}, "a/..", true},
  };
  for (const auto& c : cases) EXPECT_EQ(extension_in_list(c.list, c.path), c.want) << c.path;
}

TEST_F(StoreTest, UpsertSkipsOnEqualHashWithoutTouchingTheSeal) {
  auto s = open();
  auto a = record(vault_ + "/a.md", "h1", {1, 0});
  ASSERT_EQ(upsert_vector_record(*s, a, false)->outcome, EmbeddingOutcomeKind::Embedded);
  exec("UPDATE meta SET value='epoch:1' WHERE key='embedding.integrity_seal_v1'");
  // Vector, namespace and model all differ, but the equal hash alone decides, and the stored row
  // stays as it was. The outcome repeats the caller's namespace, not the stored one.
  auto b = record(vault_ + "/a.md", "h1", {0, 1}, "other-ns");
  b.model_id = "model-b";
  auto out = upsert_vector_record(*s, b, false);
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(records::to_json(*out), "{\"outcome\":\"skipped\",\"file_path\":\"" + vault_ + "/a.md\",\"vault_namespace\":\"other-ns\"}");
  EXPECT_EQ(text("SELECT value FROM meta WHERE key='embedding.integrity_seal_v1'"), "epoch:1");
  EXPECT_EQ(**get_first_chunk_vector(*s, vault_ + "/a.md"), (std::vector<float>{1, 0}));
}

TEST_F(StoreTest, DeletedFlagRemovesEveryChunkAndRewritesTheSeal) {
  auto s = open();
  std::vector<ChunkVector> chunks{chunk({1}), chunk({2}), chunk({3})};
  ASSERT_TRUE(upsert_chunked(*s, base(vault_ + "/a.md", "h"), chunks).ok());
  // The second path has no rows, yet it is reported as deleted and renews the seal like the first.
  // Callers can't tell from the outcome whether something was removed.
  for (const char* path : {"/a.md", "/never-stored.md"}) {
    exec("UPDATE meta SET value='epoch:1' WHERE key='embedding.integrity_seal_v1'");
    auto out = upsert_vector_record(*s, record(vault_ + path, "h", {}), true);
    ASSERT_TRUE(out.ok());
    EXPECT_EQ(out->outcome, EmbeddingOutcomeKind::Deleted);
    EXPECT_NE(text("SELECT value FROM meta WHERE key='embedding.integrity_seal_v1'"), "epoch:1") << path;
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM vector_records"), 0);
}

TEST_F(StoreTest, SingleRecordReplacesAllChunksOfTheFile) {
  auto s = open();
  std::vector<ChunkVector> five(5, chunk({1, 1}));
  ASSERT_TRUE(upsert_chunked(*s, base(vault_ + "/a.md", "h1"), five).ok());
  auto r = record(vault_ + "/a.md", "h2", {2, 2});
  // The number and page given in the record are stored as they are, so the one remaining row is
  // chunk 9 and the earlier chunks 0 to 4 are gone.
  r.chunk_seq = 9;
  r.chunk_page = 4;
  ASSERT_TRUE(upsert_vector_record(*s, r, false).ok());
  EXPECT_EQ(count("SELECT COUNT(*) FROM vector_records"), 1);
  EXPECT_EQ(text("SELECT chunk_seq || ':' || chunk_page || ':' || vector_dim FROM vector_records"), "9:4:2");
  EXPECT_EQ(text("SELECT value FROM meta WHERE key='embedding.integrity_seal_v1'").substr(0, 6), "epoch:");
}

TEST_F(StoreTest, ChunkedUpsertNumbersChunksAndRefusesAnEmptyList) {
  auto s = open();
  std::vector<ChunkVector> chunks{chunk({1}), chunk({2, 2}), chunk({})};
  chunks[1].chunk_start_ms = 10;
  chunks[1].chunk_end_ms = 20;
  // This is 2 to the power 32, which a 32-bit column binding would cut to 0.
  chunks[1].chunk_frame = 4294967296ull;
  ASSERT_TRUE(upsert_chunked(*s, base(vault_ + "/a.mp4", "h", "master", "video"), chunks).ok());
  // The inner query sorts first so that the joined text comes out in chunk order. Dimensions are
  // stored per chunk and may differ, down to an empty vector with 0.
  EXPECT_EQ(text("SELECT group_concat(chunk_seq || '/' || vector_dim, ',') FROM (SELECT * FROM vector_records ORDER BY chunk_seq)"),
            "0/1,1/2,2/0");
  EXPECT_EQ(text("SELECT chunk_start_ms || '-' || chunk_end_ms || '@' || chunk_frame FROM vector_records WHERE chunk_seq=1"),
            "10-20@4294967296");
  // The refusal comes before anything is deleted: the three rows written above are still there.
  auto empty = upsert_chunked(*s, base(vault_ + "/a.mp4", "h2"), {});
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error(), "upsert_chunked: chunks must be non-empty");
  EXPECT_EQ(count("SELECT COUNT(*) FROM vector_records"), 3);
}

TEST_F(StoreTest, FailedChunkInsertKeepsThePreviousRows) {
  auto s = open();
  std::vector<ChunkVector> old{chunk({1}), chunk({2})};
  ASSERT_TRUE(upsert_chunked(*s, base(vault_ + "/a.md", "old"), old).ok());
  // Chunks 0 and 1 can be inserted and chunk 2 fails, so the old rows have already been replaced
  // inside the transaction when the error occurs. The rollback has to bring them back.
  std::vector<ChunkVector> next{chunk({5}), chunk({6}), chunk({7})};
  next[2].chunk_start_ms = 18446744073709551615ull;  // beyond SQLite's signed range
  auto r = upsert_chunked(*s, base(vault_ + "/a.md", "new"), next);
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error(), StartsWith("Chunk 2 insert failed: "));
  EXPECT_EQ(text("SELECT group_concat(content_hash) FROM vector_records"), "old,old");
  auto single = record(vault_ + "/b.md", "h", {1});
  // One more than the largest signed 64-bit integer, the smallest value that can't be stored.
  single.chunk_frame = 9223372036854775808ull;
  auto r2 = upsert_vector_record(*s, single, false);
  ASSERT_FALSE(r2.ok());
  EXPECT_THAT(r2.error(), StartsWith("Insert failed: "));
  // The connection is usable afterwards: no transaction was left open.
  EXPECT_TRUE(upsert_vector_record(*s, record(vault_ + "/c.md", "h", {1}), false).ok());
}

TEST_F(StoreTest, PurgeMatchesTheFolderAndEverythingUnderIt) {
  auto s = open();
  struct Row {
    const char* path;
    bool removed;
  };
  // Letter case is ignored and the match ends at a component, so Private2 and PrivateX stay. The
  // names with _ and % check that these are literal: as a LIKE wildcard, a_b would also take aXb.
  const Row rows[] = {{"C:/Vault/Private", true},      {"C:/Vault/Private/a.md", true},
                      {"c:/vault/private/b.md", true}, {"C:/Vault/Private2/c.md", false},
                      {"C:/Vault/PrivateX", false},    {"C:/Vault/a_b/x.md", true},
                      {"C:/Vault/aXb/x.md", false},    {"C:/Vault/100%/x.md", false}};
  for (const auto& r : rows) {
    exec(std::string("INSERT INTO vector_records (file_path, content_hash, vector_blob, vector_dim, model_id, embedded_at)"
                     " VALUES ('") + r.path + "','h',x'',0,'m','t');"
                     "INSERT INTO file_index_stat VALUES ('" + r.path + "',1,1,'h')");
  }
  // The trailing slash is dropped, so the row for the folder itself counts along with the two
  // below it.
  auto n = purge_vectors_under(*s, "C:/Vault/Private/");
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 3u);
  EXPECT_EQ(*purge_vectors_under(*s, "C:/Vault/a_b"), 1u);
  exec("UPDATE meta SET value='epoch:1' WHERE key='embedding.integrity_seal_v1'");
  // A purge that removes nothing still renews the seal.
  EXPECT_EQ(*purge_vectors_under(*s, "C:/Nothing"), 0u);
  EXPECT_NE(text("SELECT value FROM meta WHERE key='embedding.integrity_seal_v1'"), "epoch:1");
  // A path that shrinks to nothing once its slashes are trimmed must purge no rows; used as a
  // prefix it would match the whole table.
  EXPECT_EQ(*purge_vectors_under(*s, "///"), 0u);
  EXPECT_EQ(*purge_vectors_under(*s, ""), 0u);
  for (const auto& r : rows) {
    int64_t left = r.removed ? 0 : 1;
    EXPECT_EQ(count(std::string("SELECT COUNT(*) FROM vector_records WHERE file_path='") + r.path + "'"), left) << r.path;
    EXPECT_EQ(count(std::string("SELECT COUNT(*) FROM file_index_stat WHERE file_path='") + r.path + "'"), left) << r.path;
  }
}

TEST_F(StoreTest, StatCacheAndPlanScan) {
  auto s = open();
  std::string same = vault_ + "/same.md", changed = vault_ + "/changed.md", missing = vault_ + "/missing.md";
  write_file(same, "one");
  write_file(changed, "two");
  auto st = env.stat(platform::kCwd, same, true);
  ASSERT_TRUE(st.ok());
  // The store keeps times in milliseconds while the platform reports nanoseconds; the division
  // drops the remainder.
  int64_t ms = st->mtime_ns / 1000000;
  ASSERT_TRUE(record_file_index_stat(*s, same, 3, ms, "h").ok());
  EXPECT_TRUE(*check_skip_by_stat(*s, same, 3, ms));
  EXPECT_FALSE(*check_skip_by_stat(*s, same, 3, ms + 1));
  // The recorded size of 99 doesn't fit the 3 bytes on disk, so the plan must send this file to
  // work although its time agrees.
  ASSERT_TRUE(record_file_index_stat(*s, changed, 99, ms, "h").ok());
  // Recording a file that doesn't exist succeeds without adding a row, which leaves the count at
  // 2.
  ASSERT_TRUE(record_file_index_stat_native(env, *s, missing, "h").ok());
  EXPECT_EQ(count("SELECT COUNT(*) FROM file_index_stat"), 2);

  // The path listed twice is counted twice, which makes stat_skipped 2. A missing file is counted
  // on its own and not given as work.
  auto plan = plan_scan_by_stat(env, *s, {same, changed, missing, same});
  ASSERT_TRUE(plan.ok());
  EXPECT_EQ(records::to_json(*plan), "{\"needs_work\":[\"" + changed + "\"],\"stat_skipped\":2,\"missing\":1}");

  ASSERT_TRUE(record_file_index_stat_native(env, *s, changed, "h2").ok());
  EXPECT_TRUE(*check_skip_by_stat(*s, changed, 3, env.stat(platform::kCwd, changed, true)->mtime_ns / 1000000));
  EXPECT_EQ(text("SELECT value FROM meta WHERE key='embedding.integrity_seal_v1'"), "<none>")
      << "stat writes never touch the seal";
  ASSERT_TRUE(clear_file_index_stat(*s).ok());
  EXPECT_EQ(count("SELECT COUNT(*) FROM file_index_stat"), 0);
}

TEST_F(StoreTest, SealIsTheCurrentEpochAfterEachVectorWrite) {
  auto s = open();
  std::string before = now_seal();
  ASSERT_TRUE(upsert_vector_record(*s, record(vault_ + "/a.md", "h", {1}), false).ok());
  std::string seal = text("SELECT value FROM meta WHERE key='embedding.integrity_seal_v1'");
  // Strings are compared by characters, which agrees with time order as long as both second counts
  // have the same number of digits.
  EXPECT_GE(seal, before);
  EXPECT_LE(seal, now_seal());
  exec("DELETE FROM meta WHERE key='embedding.integrity_seal_v1'");
  // The file has no rows and the seal has been removed, so this shows that a delete creates the
  // seal as well as updating it.
  ASSERT_TRUE(delete_file_vectors(*s, vault_ + "/none").ok());
  EXPECT_THAT(text("SELECT value FROM meta WHERE key='embedding.integrity_seal_v1'"), StartsWith("epoch:1"));
}

TEST(WriteGuard, ComparesComponentsAndRefusesParentSteps) {
  struct Case {
    const char* root;
    const char* path;
    bool inside;
  };
  // The check goes component by component, not by text prefix, which keeps vault2 out of vault.
  // Empty and single-dot components are ignored, a parent step is refused, and a relative path is
  // not inside an absolute root. A backslash is an ordinary character: /v\x.md is one name beside
  // /v.
  const Case cases[] = {
      {"C:/v", "C:/v/a.md", true},            {"C:/vault", "C:/vault2/a.md", false},
      {"/v", "/v\\x.md", false},             {"/v", "/v/x\\y.md", true},
      {"C:/Vault", "D:/OtherVault/a.md", false}, {"C:/Vault", "C:/Vault/notes/a.md", true},
      {"/home/v", "/home/v//./x/a.md", true},  {"/home/v", "/home/v/../w/a.md", false},
      {"/home/v", "home/v/a.md", false},       {"/home/v/", "/home/v/a.md", true},
  };
  for (const auto& c : cases) {
    // The path check needs just the root, so a store around an empty database handle is enough.
    EmbeddingStore store("db", c.root, Db());
    auto r = check_write_inside_vault(store, c.path);
    EXPECT_EQ(r.ok(), c.inside) << c.root << " " << c.path;
    if (!r.ok()) {
      EXPECT_EQ(r.error(), std::string("STALE_EMBEDDING_WRITE_REJECTED: ") + c.path + " is outside the open vault " + c.root);
    }
  }
}

TEST_F(StoreTest, BusyCommitRollsBackSoLaterWritesStandAlone) {
  auto s = open(false);
  ASSERT_TRUE(upsert_vector_record(*s, record(vault_ + "/a.md", "h0", {1}), false).ok());
  // Without waiting, the blocked commit fails at once instead of holding up the test.
  s->set_busy_timeout_ms(0);
  Db reader = raw_db();
  // A plain BEGIN takes no lock; the first read below does. The statement ends with its block, but
  // the transaction keeps the shared lock until COMMIT, which blocks the writer's commit in a
  // rollback-journal database. In WAL mode a reader would not.
  ASSERT_TRUE(reader.exec("BEGIN").ok());
  {
    auto st = reader.prepare("SELECT COUNT(*) FROM vector_records");
    ASSERT_EQ(st->step(), SQLITE_ROW);
  }
  auto busy = upsert_vector_record(*s, record(vault_ + "/b.md", "h1", {2}), false);
  ASSERT_FALSE(busy.ok());
  EXPECT_THAT(busy.error(), StartsWith("Commit failed: "));
  // If the failed transaction stayed open, the next write would join it, and its commit would
  // store b.md too, although the caller was told that it failed.
  EXPECT_FALSE(s->connection().db.in_transaction());
  ASSERT_TRUE(reader.exec("COMMIT").ok());
  ASSERT_TRUE(upsert_vector_record(*s, record(vault_ + "/c.md", "h2", {3}), false).ok());
  // Closes the store first, so the counts show what reached the file.
  s.reset();
  EXPECT_EQ(count("SELECT COUNT(*) FROM vector_records WHERE file_path LIKE '%/b.md'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM vector_records WHERE file_path LIKE '%/c.md'"), 1);
}

}  // namespace
}  // namespace sv::embedding_local::testing
