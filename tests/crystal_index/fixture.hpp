// Shared helpers of the crystal index tests: a Vault folder and an index folder
// in the test's temporary directory, crystal files written from front-matter
// lines, and an open store over them.
#pragma once

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <memory>
#include <string>

#include "crystal_index/store.hpp"
#include "platform/env.hpp"
#include "platform/fs.hpp"

namespace sv::crystal_index::testing_support {

class TempVault {
 public:
  TempVault() {
    auto r = platform::make_temp_dir("sv-crystal-", ::testing::TempDir());
    if (!r) {
      ADD_FAILURE() << r.error().describe();
      return;
    }
    base_ = *r;
    root_ = base_ + "/vault";
    index_dir_ = base_ + "/data/crystal-index";
    EXPECT_TRUE(platform::mkdirs(platform::default_env(), root_).ok());
  }
  ~TempVault() {
    if (!base_.empty()) (void)platform::remove_tree(platform::default_env(), base_);
  }
  TempVault(const TempVault&) = delete;
  TempVault& operator=(const TempVault&) = delete;

  const std::string& base() const { return base_; }
  const std::string& root() const { return root_; }
  const std::string& index_dir() const { return index_dir_; }
  std::string path(const std::string& rel) const { return root_ + "/" + rel; }

  // Writes `bytes` at the Vault-relative `rel`, creating folders.
  std::string put(const std::string& rel, const std::string& bytes) const {
    std::string p = path(rel);
    EXPECT_TRUE(platform::mkdirs(platform::default_env(), platform::parent_path(p)).ok());
    auto r = platform::write_file_atomic(platform::default_env(), p, bytes, true);
    EXPECT_TRUE(r.ok()) << r.error().describe();
    return p;
  }

  std::unique_ptr<CrystalIndexStore> open() const {
    auto s = open_crystal_index_or_rebuild(platform::default_env(), root_, index_dir_);
    EXPECT_TRUE(s.ok()) << (s.ok() ? "" : s.error());
    return s.ok() ? std::move(s).value() : nullptr;
  }

 private:
  std::string base_;
  std::string root_;
  std::string index_dir_;
};

// A Markdown file whose front matter is `yaml` (lines ending in "\n").
inline std::string crystal_text(const std::string& yaml, const std::string& body = "Body.\n") {
  return "---\n" + yaml + "---\n" + body;
}

// Sets the modification time of `path` to `seconds` since 1970 (and `nanos`).
inline void set_mtime(const std::string& path, int64_t seconds, long nanos = 0) {
  struct timespec ts[2];
  ts[0].tv_sec = seconds;
  ts[0].tv_nsec = nanos;
  ts[1] = ts[0];
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), ts, 0), 0);
}

}  // namespace sv::crystal_index::testing_support
