/*
 * Builds embedding records with fixed filler values and runs the temporary folder the embedding
 * store tests share. SetUp sets the paths, open starts a store over them, and TearDown removes the
 * whole tree. The SQL helpers each open a connection of their own, so a test can read or change
 * rows without going through the store's checks.
 */
#include "fixture.hpp"

#include "platform/fs.hpp"

namespace sv::embedding_local::testing {

// Model, time and token count are fixed, so two records differ only in what the caller passes.
VectorRecord record(std::string path, std::string hash, std::vector<float> v, std::string ns, std::string media) {
  VectorRecord r;
  r.file_path = std::move(path);
  r.content_hash = std::move(hash);
  r.vector = std::move(v);
  r.model_id = "model-a";
  r.vault_namespace = std::move(ns);
  r.embedded_at = "2024-01-01T00:00:00Z";
  r.token_count = 7;
  r.media_type = std::move(media);
  return r;
}

ChunkedUpsertBase base(std::string path, std::string hash, std::string ns, std::string media) {
  ChunkedUpsertBase b;
  b.file_path = std::move(path);
  b.content_hash = std::move(hash);
  b.model_id = "model-a";
  b.vault_namespace = std::move(ns);
  b.embedded_at = "2024-01-01T00:00:00Z";
  b.token_count = 3;
  b.media_type = std::move(media);
  return b;
}

ChunkVector chunk(std::vector<float> v) {
  ChunkVector c;
  c.vector = std::move(v);
  return c;
}

void StoreTest::SetUp() {
  auto t = platform::make_temp_dir("sv-embedding-");
  ASSERT_TRUE(t.ok());
  tmp_ = *t;
  vault_ = tmp_ + "/Vault";
  // dir_ is named but not created; opening the store has to create it.
  dir_ = tmp_ + "/data/embeddings";
  db_path_ = dir_ + "/index.db";
  ASSERT_TRUE(platform::mkdirs(env, vault_).ok());
}

void StoreTest::TearDown() { (void)platform::remove_tree(env, tmp_); }

std::unique_ptr<EmbeddingStore> StoreTest::open(bool wal) {
  auto s = configure_embedding_db(env, vault_, dir_, wal);
  EXPECT_TRUE(s.ok()) << s.error();
  // A failed open is recorded as a test failure and gives null, so callers that use the store
  // check the pointer first.
  return s.ok() ? std::move(s).value() : nullptr;
}

Db StoreTest::raw_db() const {
  auto d = Db::open(platform::default_env(), db_path_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  EXPECT_TRUE(d.ok());
  // Waits up to 5000 ms for a lock, since a test may query while its store is still open on the
  // same file.
  sqlite3_busy_timeout(d->raw(), 5000);
  return std::move(d).value();
}

void StoreTest::exec(const std::string& sql) const {
  Db d = raw_db();
  auto r = d.exec(sql.c_str());
  ASSERT_TRUE(r.ok()) << r.error() << " in " << sql;
}

int64_t StoreTest::count(const std::string& sql) const {
  Db d = raw_db();
  auto st = d.prepare(sql);
  EXPECT_TRUE(st.ok());
  // The statement must give at least one row, as COUNT does; only the first column of the first
  // row is read.
  EXPECT_EQ(st->step(), SQLITE_ROW) << sql;
  return st->int64(0);
}

std::string StoreTest::text(const std::string& sql) const {
  Db d = raw_db();
  auto st = d.prepare(sql);
  EXPECT_TRUE(st.ok());
  // The two markers keep a missing row apart from a row whose value is NULL.
  if (st->step() != SQLITE_ROW) return "<none>";
  return st->is_null(0) ? "<null>" : st->text(0);
}

void StoreTest::write_file(const std::string& path, const std::string& bytes) const {
  // Parent folders are created first, so a test can write a nested path such as y/a.md straight
  // away.
  ASSERT_TRUE(platform::mkdirs(const_cast<platform::Env&>(env), platform::parent_path(path)).ok());
  ASSERT_TRUE(platform::write_file_atomic(const_cast<platform::Env&>(env), path, bytes, true).ok());
}

std::string StoreTest::read_file(const std::string& path) const {
  auto r = platform::read_file(const_cast<platform::Env&>(env), path, 1 << 30);
  // An unreadable file gives a marker text, so comparing contents fails visibly instead of
  // matching an empty file.
  return r.ok() ? *r : std::string("<unreadable>");
}

}  // namespace sv::embedding_local::testing
