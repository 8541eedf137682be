// Shared pieces of the media tests: a private folder whose path is canonical,
// and SourcePath shortcuts.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "facet_media/facet_media_state.hpp"
#include "platform/fs.hpp"

namespace sv::facet_media::testing_support {

// Owns a temporary folder for the life of a test and removes it with its contents at the end. If
// creation fails, the test is marked failed and the path stays empty, which also makes the
// destructor skip the removal. Copying is off, so two objects never remove one folder.
class Scratch {
 public:
  Scratch() {
    auto r = platform::make_temp_dir("sv-media-", ::testing::TempDir());
    if (!r) {
      ADD_FAILURE() << r.error().describe();
      return;
    }
    // realpath allocates the result, hence the free below, which accepts null.
    char* real = ::realpath(r->c_str(), nullptr);
    path_ = real ? real : *r;
    free(real);
  }
  ~Scratch() {
    if (!path_.empty()) (void)platform::remove_tree(platform::default_env(), path_);
  }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return platform::join_path(path_, name); }
  SourcePath source(const std::string& name) const { return SourcePath{path_, name}; }

 private:
  std::string path_;
};

}  // namespace sv::facet_media::testing_support
