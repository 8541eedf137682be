// A fixture Vault in the test's own temporary folder: put files and folders,
// links, FIFOs and timestamps, then call the capabilities on it.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "platform/env.hpp"
#include "platform/fs.hpp"
#include "records/shared.hpp"

namespace sv::vault_capabilities::testing_support {

class FixtureVault {
 public:
  FixtureVault() {
    auto r = platform::make_temp_dir("sv-vault-", ::testing::TempDir());
    if (!r) {
      ADD_FAILURE() << r.error().describe();
      return;
    }
    base_ = *r;
    root_ = base_ + "/Vault";
    mkdir(root_);
  }
  ~FixtureVault() {
    if (!base_.empty()) (void)platform::remove_tree(platform::default_env(), base_);
  }
  FixtureVault(const FixtureVault&) = delete;
  FixtureVault& operator=(const FixtureVault&) = delete;

  // The Vault root and the folder holding it (for things outside the Vault).
  const std::string& root() const { return root_; }
  const std::string& base() const { return base_; }
  std::string abs(const std::string& rel) const { return rel.empty() ? root_ : root_ + "/" + rel; }

  static void mkdir(const std::string& path) {
    auto r = platform::mkdirs(platform::default_env(), path);
    ASSERT_TRUE(r.ok()) << r.error().describe();
  }
  void dir(const std::string& rel) const { mkdir(abs(rel)); }
  void file(const std::string& rel, const std::string& bytes = {}) const {
    auto parent = platform::parent_path(abs(rel));
    mkdir(parent);
    auto r = platform::write_file_atomic(platform::default_env(), abs(rel), bytes, true);
    ASSERT_TRUE(r.ok()) << r.error().describe();
  }
  // An empty file created without syncing, for large trees.
  void touch(const std::string& rel) const {
    platform::OpenFlags f;
    f.mode = platform::OpenMode::WriteOnly;
    f.create = true;
    auto r = platform::default_env().open(platform::kCwd, abs(rel), f);
    ASSERT_TRUE(r.ok()) << r.error().describe();
  }
  void link(const std::string& rel, const std::string& target) const {
    std::error_code ec;
    std::filesystem::create_symlink(target, abs(rel), ec);
    ASSERT_FALSE(ec) << ec.message();
  }
  void fifo(const std::string& rel) const { ASSERT_EQ(::mkfifo(abs(rel).c_str(), 0644), 0); }
  void set_mtime_ns(const std::string& rel, int64_t ns) const {
    struct timespec ts[2];
    ts[0].tv_sec = ts[1].tv_sec = ns >= 0 ? ns / 1000000000 : -((-ns + 999999999) / 1000000000);
    ts[0].tv_nsec = ts[1].tv_nsec = static_cast<long>(ns - static_cast<int64_t>(ts[0].tv_sec) * 1000000000);
    ASSERT_EQ(::utimensat(AT_FDCWD, abs(rel).c_str(), ts, AT_SYMLINK_NOFOLLOW), 0);
  }

 private:
  std::string base_;
  std::string root_;
};

inline std::string err_text(const CapabilityError& e) { return e.error_code + ": " + e.message; }

// "<code>: <message>" of a failed result, "ok" of a success.
template <class R>
std::string outcome(const R& r) {
  return r.ok() ? std::string("ok") : err_text(r.error());
}

}  // namespace sv::vault_capabilities::testing_support
