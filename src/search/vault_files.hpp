// The files the full-text index reads: the walk of a Vault (links,
// "node_modules" and dot-named folders are passed over) and the bounded read of
// one text file with its identity. Stateless; every file operation goes through
// the Env passed in. Any thread may call.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/env.hpp"
#include "platform/fs.hpp"
#include "platform/unicode.hpp"
#include "search/documents.hpp"

namespace sv::search {

inline constexpr int kMaxWalkDepth = 256;

// What tells a changed file from the one indexed.
struct FileIdentity {
  uint64_t size = 0;
  int64_t mtime_ns = 0;
  uint64_t dev = 0;
  uint64_t ino = 0;
  bool operator==(const FileIdentity&) const = default;
};

inline FileIdentity identity_of(const platform::FileStat& st) { return {st.size, st.mtime_ns, st.dev, st.ino}; }

// Flags for opening a folder of the walk: no links, never blocking.
platform::OpenFlags dir_flags();

// Reads a regular file (no links, never blocking) up to kMaxIndexedTextBytes, cut
// back to a character boundary, and fills `id`. None when it cannot be read or is
// not UTF-8.
std::optional<std::string> read_text(platform::Env& env, int dir, const std::string& name, FileIdentity& id);

// The last component of `path`, or "" when it is not valid UTF-8.
std::string make_filename(std::string_view path);

// Calls visit(dir_fd, name, path, ext) for each indexable regular file; visit
// answers false to stop the walk.
template <class Visit>
bool walk(platform::Env& env, int dir_fd, const std::string& shown, int depth, Visit& visit) {
  auto entries = env.list_dir(dir_fd);
  if (!entries) return true;
  for (const auto& e : *entries) {
    if (!platform::is_valid_utf8(e.name)) continue;
    std::string path = platform::join_path(shown, e.name);
    if (e.type == platform::FileType::Directory) {
      if (e.name == "node_modules" || e.name[0] == '.' || depth >= kMaxWalkDepth) continue;
      auto sub = env.open(dir_fd, e.name, dir_flags());
      if (!sub) continue;
      if (!walk(env, sub->get(), path, depth + 1, visit)) return false;
    } else if (e.type == platform::FileType::Regular) {
      const std::string_view ext = extension_of_name(e.name);
      if (!is_indexable_extension(ext)) continue;
      if (!visit(dir_fd, e.name, path, ext)) return false;
    }
  }
  return true;
}

template <class Visit>
void walk_vault(platform::Env& env, const std::string& vault_path, Visit& visit) {
  platform::OpenFlags f = dir_flags();
  f.nofollow = false;  // the Vault root itself may be reached through a link
  auto root = env.open(platform::kCwd, vault_path, f);
  if (!root) return;
  walk(env, root->get(), vault_path, 0, visit);
}

}  // namespace sv::search
