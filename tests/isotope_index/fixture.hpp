// A temporary folder with a Vault and an isotope index folder, and helpers that
// write files and poke the database behind the store's back.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>

#include "isotope_index/isotope_index_state.hpp"
#include "platform/env.hpp"
#include "platform/fs.hpp"

namespace sv::isotope_index::testing {

class IsotopeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = platform::make_temp_dir("isotope-test-");
    ASSERT_TRUE(dir.ok());
    tmp_ = *dir;
    vault_ = tmp_ + "/Vault";
    dir_ = tmp_ + "/data/isotope-index";
    db_path_ = dir_ + "/index.db";
    ASSERT_TRUE(platform::mkdirs(env, vault_).ok());
  }
  void TearDown() override { (void)platform::remove_tree(env, tmp_); }

  void write(const std::string& path, const std::string& bytes) const {
    ASSERT_TRUE(platform::write_file_atomic(env, path, bytes, true).ok()) << path;
  }
  // Opens the store into state_ (replacing any).
  void open_state() {
    auto s = open_isotope_index(env, vault_, dir_);
    ASSERT_TRUE(s.ok()) << s.error();
    state_.store = std::move(s).value();
  }
  // Runs SQL on a second connection; answers the first column of the first row.
  std::string sql(const std::string& q) const {
    sqlite3* db = nullptr;
    sqlite3_open(db_path_.c_str(), &db);
    std::string out;
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, q.c_str(), -1, &st, nullptr) == SQLITE_OK) {
      int rc;
      while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
        if (out.empty() && sqlite3_column_text(st, 0)) out = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
      }
      EXPECT_EQ(rc, SQLITE_DONE) << q << ": " << sqlite3_errmsg(db);
    } else {
      ADD_FAILURE() << q << ": " << sqlite3_errmsg(db);
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
    return out;
  }

  platform::Env& env = platform::default_env();
  std::string tmp_, vault_, dir_, db_path_;
  IsotopeIndexState state_;
};

}  // namespace sv::isotope_index::testing
