// Small helpers shared by the platform tests: a private temporary folder removed
// at the end of the test, and shortcuts to put, read and list real files.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/env.hpp"
#include "platform/fs.hpp"

namespace sv::platform::testing_support {

// Owns one folder for the life of the object. Copying is deleted because two owners would both
// remove the same tree.
class TempFolder {
 public:
  TempFolder() {
    auto r = make_temp_dir("sv-platform-", ::testing::TempDir());
    // A failure is only recorded, since a constructor cannot use ASSERT_. path_ then stays empty,
    // and the destructor skips the removal.
    if (!r) ADD_FAILURE() << r.error().describe();
    else path_ = *r;
  }
  ~TempFolder() {
    if (!path_.empty()) (void)remove_tree(default_env(), path_);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return join_path(path_, name); }

 private:
  std::string path_;
};

inline void put(const std::string& path, const std::string& bytes) {
  auto r = write_file_atomic(default_env(), path, bytes, true);
  // A failed ASSERT_ leaves only this helper: the calling test is marked failed but runs on.
  ASSERT_TRUE(r.ok()) << r.error().describe();
}

inline std::optional<std::string> contents(const std::string& path) {
  // The limit is 64 MiB. A missing file and a failed read both come back as nullopt.
  auto r = read_file(default_env(), path, 1 << 26);
  if (!r) return std::nullopt;
  return *r;
}

inline std::vector<std::string> names_in(const std::string& dir) {
  Env& env = default_env();
  OpenFlags f;
  f.directory = true;
  std::vector<std::string> out;
  auto fd = env.open(kCwd, dir, f);
  // A folder that cannot be opened gives an empty list, just like an empty folder.
  if (!fd) return out;
  auto list = env.list_dir(fd->get());
  if (!list) return out;
  for (auto& e : *list) out.push_back(e.name);
  return out;
}

inline std::vector<std::string> temp_files_in(const std::string& dir) {
  std::vector<std::string> out;
  for (auto& n : names_in(dir)) {
    // The length check asks for something between the leading dot and the ending: ".x.tmp" counts,
    // "..tmp" does not.
    if (n.size() > 5 && n.front() == '.' && n.compare(n.size() - 4, 4, ".tmp") == 0) out.push_back(n);
  }
  return out;
}

}  // namespace sv::platform::testing_support
