// Shared by the catalogue's fuzz targets: one private folder for the whole run,
// and a check that a reader left the folder and the file it read untouched.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "platform/env.hpp"
#include "platform/fs.hpp"

namespace sv::facet_catalog_index::fuzzing {

inline platform::Env& env() { return platform::default_env(); }

// <tmp>/facet-catalog with generations/<gen>/ created once, in memory where the
// machine has /dev/shm (each run writes a file).
inline const std::string& catalogue_folder() {
  static const std::string folder = [] {
    struct stat st {};
    const bool shm = ::stat("/dev/shm", &st) == 0 && S_ISDIR(st.st_mode) && ::access("/dev/shm", W_OK) == 0;
    auto base = platform::make_temp_dir("sv-fuzz-catalog-", shm ? "/dev/shm" : std::string());
    if (!base) std::abort();
    static std::string removed_at_exit = *base;
    std::atexit([] { (void)platform::remove_tree(env(), removed_at_exit); });
    std::string f = *base + "/facet-catalog";
    if (!platform::mkdirs(env(), f + "/generations/" + std::string(32, 'g'))) std::abort();
    return f;
  }();
  return folder;
}

inline std::vector<std::string> names(const std::string& dir) {
  platform::OpenFlags flags;
  flags.directory = true;
  std::vector<std::string> out;
  auto fd = env().open(platform::kCwd, dir, flags);
  if (!fd) return out;
  auto listing = env().list_dir(fd->get());
  if (!listing) return out;
  for (auto& e : *listing) out.push_back(e.name);
  std::sort(out.begin(), out.end());
  return out;
}

// Puts `bytes` at `path`, runs `read`, and aborts unless the file and its folder
// are exactly as they were.
template <class F>
void read_changes_nothing(const std::string& path, std::string_view bytes, F&& read) {
  if (!platform::write_file_atomic(env(), path, bytes, true)) std::abort();
  const std::string dir = platform::parent_path(path);
  const auto before = names(dir);
  read();
  auto after = platform::read_file(env(), path, 1u << 22);
  if (!after || *after != bytes || names(dir) != before) std::abort();
}

}  // namespace sv::facet_catalog_index::fuzzing
