// A per-Vault cache of folder listings, so that a create does not list every
// folder on its path, its parent and every folder of the Vault each time. A
// listing is keyed by the folder's (device, inode).
//
// A folder the cache watches (change notification through the Env, the watch
// in place before the listing was taken) is served without asking the disk
// while no change of its entries was reported since; the watches' queue is read
// once per lookup from the root, so the Vault-wide Markdown scan costs one read
// of the queue and one fstat of the root. A subfolder's identity is remembered
// in its parent's entry while the parent is watched and unchanged.
//
// Otherwise (no watch, or a change seen) a listing is served again only while
// the folder's change time (nanoseconds, from statx) is the one it was taken
// at, and the listing was taken more than kFolderSettle after that change:
// adding, removing or renaming an entry moves a folder's change time and no
// tool can set it back, but another change in the same clock tick can leave it
// where it was, so a listing from that tick proves nothing and the folder is
// listed again. The mutations record their own publications into the listing
// they resolved with; a watched folder stays trusted when every change reported
// for it since is that publication's own (its staged file and its target).
//
// Every answer is computed from the same listing the uncached code would walk
// and with the same precedence of errors; folder_cache_enabled(false) turns the
// cache off for tests and benchmarks that compare both. Thread-safe: one mutex
// per Vault guards its map; listings are immutable once shared.
#pragma once

#include <chrono>
#include <functional>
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
  using Key = std::pair<uint64_t, uint64_t>;

  // The listing of the folder open as `fd`: the cached one when it may be
  // trusted (see above), else a fresh one (stored for later). Reads the
  // watches' queue first. Errors are those of fstat and list_dir.
  platform::SysResult<std::shared_ptr<const FolderListing>> listing(platform::Env& env, int fd);
  // The cached listing for a folder whose metadata is `st`, when its change
  // time proves it current; null otherwise.
  std::shared_ptr<const FolderListing> lookup(const platform::FileStat& st);

  // The subfolder `name` of the folder `parent` was listed from, without
  // asking the disk: its listing when both folders are watched and unchanged
  // since the queue was last read, and the subfolder's identity is known.
  // Else null, and `mark` receives what record_child needs.
  struct ChildMark {
    uint64_t changes = 0;
    bool valid = false;
  };
  std::shared_ptr<const FolderListing> trusted_child(const FolderListing& parent, const std::string& name,
                                                     ChildMark& mark);
  // Remembers that `name` in `parent`'s folder is the folder `child`, as stat
  // found it after trusted_child gave `mark`; kept only while nothing was
  // reported for the parent in between.
  void record_child(const FolderListing& parent, const std::string& name, const FolderListing& child,
                    const ChildMark& mark);
  // Whether folders are watched (a queue is open); without, scans take the
  // change-time path for every folder.
  bool watching();

  // Records this process's own publication into the folder `base` was taken
  // from: its change time is now `ctime_ns`, `target` was published there
  // (a new regular file when `created`), through the staged file `staged`.
  // Ignored when the cache holds another listing by now.
  void record_own_change(platform::Env& env, const std::shared_ptr<const FolderListing>& base, int64_t ctime_ns,
                         const std::string& target, bool created, const std::string& staged);
  // The Vault-wide Markdown names, kept while no change was reported in any
  // watched folder since they were gathered (this process's recorded creates
  // are added as they happen). Whether a Markdown name key is taken anywhere in
  // the Vault whose root is open as `root_fd`, or none when the index cannot
  // answer (never built, a change reported since, more than `limit` entries).
  std::optional<bool> indexed_markdown_name(platform::Env& env, int root_fd, const std::string& key, uint64_t limit);
  // Gathers an index from one whole scan (begin_index before it, add_to_index
  // for each folder it visits, install_index when it succeeded).
  struct IndexDraft {
    uint64_t reports = 0;
    uint64_t counted = 0;
    std::vector<Key> folders;
    std::unordered_map<std::string, uint32_t> markdown;
  };
  IndexDraft begin_index(platform::Env& env);
  static void add_to_index(IndexDraft& draft, const FolderListing& folder);
  void install_index(IndexDraft draft);

  // Drops what is cached for `base`'s folder, or for the folder open as `fd`.
  void forget(const std::shared_ptr<const FolderListing>& base);
  void forget_folder(platform::Env& env, int fd);

 private:
  struct Slot {
    std::shared_ptr<FolderListing> listing;
    bool clean = false;  // watched since before its content was known, nothing reported since
    std::unordered_map<std::string, Key> children;  // subfolder identities, while clean
  };
  struct Watch {
    int wd = -1;
    uint64_t changes = 0;  // reports not explained by this process's own publications
  };
  using OwnFilter = std::function<bool(const Key&, const platform::WatchEvent&)>;

  // Reads the queue and applies every report; `own` tells a publication's own.
  void drain_locked(platform::Env& env, const OwnFilter& own = {});
  void changed_locked(const Key& key);
  void open_queue_locked(platform::Env& env);
  void drop_watches_locked();
  // Stores `listing`; trusted when `watch_changes` still is its folder's count.
  void store(std::shared_ptr<FolderListing> listing, std::optional<uint64_t> watch_changes);
  void erase(const Key& key);

  std::mutex mu_;
  std::map<Key, Slot> folders_;
  size_t entries_ = 0;
  platform::Fd queue_;
  bool queue_failed_ = false;
  std::map<Key, Watch> watches_;
  std::unordered_map<int, Key> watched_;  // watch descriptor -> folder
  uint64_t reports_ = 0;                  // every report read so far (any folder)
  struct NameIndex {
    bool valid = false;
    Key root;
    uint64_t reports = 0;
    uint64_t counted = 0;
    std::unordered_map<std::string, uint32_t> markdown;
  } index_;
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
// `parent` is the listing `relative` was found in (null for the root) and
// `name` its last component.
std::shared_ptr<const FolderListing> scan_folder(platform::Env& env, const VaultRoot& root, FolderCache& cache,
                                                 const std::string& relative,
                                                 const std::shared_ptr<const FolderListing>& parent,
                                                 const std::string& name);
}  // namespace detail

template <class Visit>
std::optional<CapStatus> cached_markdown_scan(platform::Env& env, const VaultRoot& root, FolderCache& cache,
                                              const std::optional<std::string>& excluded, uint64_t limit,
                                              Visit&& visit) {
  struct Pending {
    std::string relative;  // "" for the root
    std::string path;      // the root joined with on-disk names
    std::shared_ptr<const FolderListing> parent;
    std::string name;
  };
  uint64_t counted = 0;
  std::vector<Pending> stack;
  stack.push_back({"", root.path, nullptr, {}});
  while (!stack.empty()) {
    Pending next = std::move(stack.back());
    stack.pop_back();
    auto folder = detail::scan_folder(env, root, cache, next.relative, next.parent, next.name);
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
      stack.push_back(
          {next.relative.empty() ? sub : next.relative + "/" + sub, platform::join_path(next.path, sub), folder, sub});
    }
    visit(*folder, excluded_name);
  }
  if (counted > limit) {
    return CapStatus(fail(invalid_request_error("Vault Markdown namespace exceeds the bounded 100000-entry limit.")));
  }
  return CapStatus{};
}

}  // namespace sv::vault_capabilities
