// A temporary Vault with helpers for files, links and FIFOs, and a scope check
// that allows exactly that Vault's canonical root.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <vector>
#include <string>

#include "platform/env.hpp"
#include "platform/fs.hpp"
#include "support/temp_dir.hpp"
#include "project_member_identity/members.hpp"

namespace sv::project_member_identity::testing {

class VaultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The scope check compares plain strings, so vault_ must be built on the canonical path; a
    // temporary folder reached through a link would otherwise never match.
    tmp_ = folder_.path();
    ASSERT_FALSE(tmp_.empty());
    vault_ = tmp_ + "/Vault";
    ASSERT_TRUE(platform::mkdirs(env, vault_).ok());
    scope_ = [this](const std::string& p) { return p == vault_; };
  }

  std::string at(const std::string& rel) const { return vault_ + "/" + rel; }
  // Creates the parent folders first, so tests can name nested files directly.
  void write(const std::string& rel, const std::string& bytes) const {
    ASSERT_TRUE(platform::mkdirs(env, platform::parent_path(at(rel))).ok());
    ASSERT_TRUE(platform::write_file_atomic(env, at(rel), bytes, true).ok()) << rel;
  }
  void mkdir(const std::string& rel) const { ASSERT_TRUE(platform::mkdirs(env, at(rel)).ok()); }
  // The target is stored as given and may lie outside the Vault; only rel is placed inside it.
  void link(const std::string& target, const std::string& rel) const {
    ASSERT_EQ(::symlink(target.c_str(), at(rel).c_str()), 0) << rel;
  }
  // The names in folder `dir`, sorted.
  std::vector<std::string> names(const std::string& dir) const {
    std::vector<std::string> out;
    platform::OpenFlags f;
    f.directory = true;
    auto fd = env.open(platform::kCwd, dir, f);
    // A folder that can't be opened or listed gives the same empty result as an empty folder.
    if (!fd) return out;
    auto entries = env.list_dir(fd->get());
    if (!entries) return out;
    for (auto& e : *entries) out.push_back(e.name);
    // Directory order is unspecified, so sorting is what makes exact comparisons possible.
    std::sort(out.begin(), out.end());
    return out;
  }
  void fifo(const std::string& rel) const { ASSERT_EQ(::mkfifo(at(rel).c_str(), 0644), 0) << rel; }

  platform::Env& env = platform::default_env();
  testing_support::CanonicalTempDir folder_{"members-test-"};
  std::string tmp_, vault_;
  // Captures this and reads vault_ at each call, so it is valid only while the fixture lives.
  ScopeCheck scope_;
};

}  // namespace sv::project_member_identity::testing
