// Two Vault folders with their embedding store folders, an authority state and
// an embedding state, and helpers for tokens, epochs and records.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "embedding_local/store.hpp"
#include "platform/fs.hpp"
#include "settings_embedding_maintenance/authority.hpp"

namespace sv::settings_embedding_maintenance::testing {

// Both epochs must be valid UUIDs, since a start refuses other text, and must differ from each
// other.
inline constexpr const char* kEpoch = "6f1c2a7e-3b4d-4e5f-8a9b-0c1d2e3f4a5b";
inline constexpr const char* kEpoch2 = "0a1b2c3d-4e5f-4a6b-9c7d-8e9f0a1b2c3d";

inline Token token(std::string epoch, std::string vault_id, uint64_t generation) {
  return Token{std::move(epoch), std::move(vault_id), generation};
}

// Turns a result into one string, so a test can compare success and each error code in the same
// way.
inline std::string code(const Code& r) { return r ? "ok" : r.error(); }
template <class T>
std::string code(const CodeResult<T>& r) {
  // The value is dropped; a test that needs it keeps the result itself.
  return r ? "ok" : r.error();
}

class AuthorityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto t = platform::make_temp_dir("sv-maintenance-");
    ASSERT_TRUE(t.ok());
    tmp_ = *t;
    va_ = tmp_ + "/A";
    vb_ = tmp_ + "/B";
    ASSERT_TRUE(platform::mkdirs(env, va_).ok());
    ASSERT_TRUE(platform::mkdirs(env, vb_).ok());
  }
  void TearDown() override {
    // The store is closed before the folder that holds its files is removed.
    emb_.store.reset();
    (void)platform::remove_tree(env, tmp_);
  }
  // A new store serving `vault` (its own folder per Vault).
  std::unique_ptr<embedding_local::EmbeddingStore> store_for(const std::string& vault) {
    // The folder is chosen by comparing paths, so "A" and "A/" open the same database and records
    // outlast a reopen.
    std::string name = paths_equal(vault, va_) ? "A" : paths_equal(vault, vb_) ? "B" : "other";
    auto s = embedding_local::configure_embedding_db(env, vault, tmp_ + "/data/" + name, true);
    EXPECT_TRUE(s.ok()) << s.error();
    // A failed open is recorded as a test failure and gives null, which open_plain would leave as
    // no store.
    return s.ok() ? std::move(s).value() : nullptr;
  }
  // Sets the store behind the authority's back: phase and ticket stay as they were.
  void open_plain(const std::string& vault) { emb_.store = store_for(vault); }
  // start, then bind `vault` with id "id-a" at generation 0.
  void bind(const std::string& vault) {
    // Ready is reached just when the open store already serves `vault`, so tests call open_plain
    // first.
    ASSERT_EQ(code(maintenance_start_runtime(auth_, kEpoch)), "ok");
    ASSERT_EQ(code(maintenance_finish_rebind(auth_, emb_, token(kEpoch, "id-a", 0), vault)), "ok");
  }
  VectorRecord record(const std::string& path) const {
    VectorRecord r;
    r.file_path = path;
    // Tests pass this same hash to check_skip to find the record again.
    r.content_hash = "h";
    r.vector = {1, 0};
    r.model_id = "m";
    r.vault_namespace = "master";
    r.embedded_at = "t";
    r.token_count = 1;
    r.media_type = "text";
    return r;
  }

  // Has the record's fields without a vector, since the vectors come with the chunks.
  ChunkedUpsertBase base(const std::string& path) const {
    ChunkedUpsertBase b;
    b.file_path = path;
    b.content_hash = "h";
    b.model_id = "m";
    b.vault_namespace = "master";
    b.embedded_at = "t";
    b.token_count = 1;
    b.media_type = "text";
    return b;
  }
  static ChunkVector chunk(std::vector<float> v) {
    ChunkVector c;
    c.vector = std::move(v);
    return c;
  }

  platform::Env& env = platform::default_env();
  std::string tmp_, va_, vb_;
  EmbeddingMaintenanceAuthorityState auth_;
  EmbeddingState emb_;
};

}  // namespace sv::settings_embedding_maintenance::testing
