// A fresh private folder for one test, named by its canonical path (so paths the
// code under test resolves compare equal to it), removed with everything in it.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "platform/fs.hpp"

namespace sv::testing_support {

class CanonicalTempDir {
 public:
  explicit CanonicalTempDir(const char* prefix) {
    auto dir = platform::make_temp_dir(prefix);
    EXPECT_TRUE(dir.ok());
    if (!dir) return;
    char* real = ::realpath(dir->c_str(), nullptr);
    path_ = real ? real : *dir;
    std::free(real);
  }
  ~CanonicalTempDir() {
    if (!path_.empty()) (void)platform::remove_tree(platform::default_env(), path_);
  }
  CanonicalTempDir(const CanonicalTempDir&) = delete;
  CanonicalTempDir& operator=(const CanonicalTempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace sv::testing_support
