// A per-Vault cache of folder listings, so that a create does not list every
// folder on its path, its parent and every folder of the Vault each time. A
// listing is keyed by the folder's (device, inode) and served again only while
// the folder's change time (nanoseconds, from statx) is the one it was taken
// at: adding, removing or renaming an entry moves a folder's change time, and
// no tool can set it back. A listing taken within kFolderSettle of the folder's
// last change (when another change in the same clock tick could leave the
// change time where it was) is served only until kFolderSettle after that
// change, then taken again. The mutations record their own publications into
// the listing they resolved with, after checking that nothing else changed the
// folder while they worked.
//
// Every answer is computed from the same listing the uncached code would walk
// and with the same precedence of errors; folder_cache_enabled(false) turns the
// cache off for tests and benchmarks that compare both. Thread-safe: one mutex
// per Vault guards its map; listings are immutable once shared.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/env.hpp"
#include "platform/fs.hpp"
#include "vault_capabilities/vault_paths.hpp"

namespace sv::vault_capabilities {

inline constexpr std::chrono::milliseconds kFolderSettle{50};

struct FolderEntry {
  platform::FileType type = platform::FileType::Other;  // as listed; an unknown kind inspected once
  bool valid_utf8 = false;
  std::string nfc;  // the NFC form of a valid name
};

// One folder as listed, with the lookups derived from it. Names are on-disk
// names; "listing order" is their byte order, the order list_dir gives.
struct FolderListing {
  uint64_t dev = 0;
  uint64_t ino = 0;
  int64_t ctime_ns = 0;
  int64_t known_at_ns = 0;  // when the content was last known to match ctime_ns
  std::map<std::string, FolderEntry> entries;

  // Derived (rebuild() after changing entries).
  std::optional<std::string> first_invalid;                          // first name that is not UTF-8
  std::unordered_map<std::string, std::vector<std::string>> by_nfc;  // NFC name -> names, listing order
  std::unordered_map<std::string, std::string> portable;             // portable key -> first name
  std::optional<std::string> portable_collision;                     // name where a key first repeats
  // For the Vault-wide Markdown scan: entries whose NFC name has no leading dot.
  uint64_t counted = 0;
  uint64_t counted_before_invalid = 0;
  std::unordered_map<std::string, std::vector<std::string>> markdown;  // key -> file names
  std::vector<std::string> subfolders;                                 // counted folders, listing order

  bool complete = true;  // false when an entry of unknown kind could not be inspected

  void rebuild();
  // Adds a valid regular file `name`, updating the derived lookups in place.
  void add_file(const std::string& name);
  std::vector<platform::DirEntry> as_dir_entries() const;
};

class FolderCache {
 public:
  // The listing of the folder open as `fd`: the cached one when the folder's
  // identity and change time still match and it may be trusted, else a fresh
  // one (stored for later). Errors are those of fstat and list_dir.
  platform::SysResult<std::shared_ptr<const FolderListing>> listing(platform::Env& env, int fd);
  // The cached listing for a folder whose metadata is `st`, when it may be
  // served; null otherwise.
  std::shared_ptr<const FolderListing> lookup(const platform::FileStat& st);
  // Records this process's own change of the folder `base` was taken from: its
  // change time is now `ctime_ns`, and `added` (a new regular file), when set,
  // was published into it. Ignored when the cache holds another listing by now.
  void record_own_change(const std::shared_ptr<const FolderListing>& base, int64_t ctime_ns,
                         const std::optional<std::string>& added);
  // Drops what is cached for `base`'s folder, or for the folder open as `fd`.
  void forget(const std::shared_ptr<const FolderListing>& base);
  void forget_folder(platform::Env& env, int fd);

 private:
  using Key = std::pair<uint64_t, uint64_t>;
  void store(std::shared_ptr<FolderListing> listing);
  void erase(const Key& key);

  std::mutex mu_;
  std::map<Key, std::shared_ptr<FolderListing>> folders_;
  size_t entries_ = 0;
};

// The cache of the Vault at `root`, null while the cache is turned off.
std::shared_ptr<FolderCache> folder_cache_of(const VaultRoot& root);

// Turns the cache on (the default) or off, process-wide. While off, every
// answer comes from fresh listings and the caches are left as they are (a
// listing kept from before is validated as always when the cache is back on).
void folder_cache_enabled(bool on);

// The Vault-wide Markdown scan of markdown_names.hpp served from the cache:
// `visit(listing, excluded_name)` sees each counted folder in the order of the
// uncached scan (`excluded_name` is the name of `excluded` when it lies
// directly in that folder, else null). None when the cache cannot serve the
// scan (the caller then runs the uncached one); else its status.
template <class Visit>
std::optional<CapStatus> cached_markdown_scan(platform::Env& env, const VaultRoot& root, FolderCache& cache,
                                              const std::optional<std::string>& excluded, uint64_t limit,
                                              Visit&& visit);

// ---- implementation of the template ------------------------------------------

namespace detail {
// The listing of the folder `relative` below the root (on-disk names), reached
// by identity from the cache or opened without following its last link; null
// when it cannot be had consistently.
std::shared_ptr<const FolderListing> scan_folder(platform::Env& env, const VaultRoot& root, FolderCache& cache,
                                                 const std::string& relative);
}  // namespace detail

template <class Visit>
std::optional<CapStatus> cached_markdown_scan(platform::Env& env, const VaultRoot& root, FolderCache& cache,
                                              const std::optional<std::string>& excluded, uint64_t limit,
                                              Visit&& visit) {
  struct Pending {
    std::string relative;  // "" for the root
    std::string path;      // the root joined with on-disk names
  };
  uint64_t counted = 0;
  std::vector<Pending> stack;
  stack.push_back({"", root.path});
  while (!stack.empty()) {
    Pending next = std::move(stack.back());
    stack.pop_back();
    auto folder = detail::scan_folder(env, root, cache, next.relative);
    if (!folder) return std::nullopt;
    if (folder->first_invalid) {
      if (counted + folder->counted_before_invalid > limit) break;
      return CapStatus(fail(invalid_request_error("Vault entry name is not valid UTF-8.")));
    }
    counted += folder->counted;
    if (counted > limit) break;
    const std::string* excluded_name = nullptr;
    std::string name;
    if (excluded) {
      const size_t slash = excluded->rfind('/');
      if (slash != std::string::npos) name = excluded->substr(slash + 1);
      if (!name.empty() && folder->entries.count(name) != 0 && platform::join_path(next.path, name) == *excluded) {
        excluded_name = &name;
      }
    }
    for (const auto& sub : folder->subfolders) {
      if (excluded_name && sub == *excluded_name) continue;
      stack.push_back({next.relative.empty() ? sub : next.relative + "/" + sub, platform::join_path(next.path, sub)});
    }
    visit(*folder, excluded_name);
  }
  if (counted > limit) {
    return CapStatus(fail(invalid_request_error("Vault Markdown namespace exceeds the bounded 100000-entry limit.")));
  }
  return CapStatus{};
}

}  // namespace sv::vault_capabilities
