// A temporary folder with a Vault and an embeddings folder, and helpers that
// build records and poke the database behind the store's back.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "embedding_local/store.hpp"
#include "platform/env.hpp"

namespace sv::embedding_local::testing {

VectorRecord record(std::string path, std::string hash, std::vector<float> v, std::string ns = "master",
                    std::string media = "text");
ChunkedUpsertBase base(std::string path, std::string hash, std::string ns = "master", std::string media = "text");
ChunkVector chunk(std::vector<float> v);

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  // Opens (or reopens) the store over dir_ for vault_.
  std::unique_ptr<EmbeddingStore> open(bool wal = true);
  // A second connection to index.db.
  Db raw_db() const;
  void exec(const std::string& sql) const;
  int64_t count(const std::string& sql) const;
  std::string text(const std::string& sql) const;
  void write_file(const std::string& path, const std::string& bytes) const;
  std::string read_file(const std::string& path) const;

  platform::Env& env = platform::default_env();
  std::string tmp_;
  std::string vault_;  // <tmp>/Vault
  std::string dir_;    // <tmp>/data/embeddings
  std::string db_path_;
};

}  // namespace sv::embedding_local::testing
