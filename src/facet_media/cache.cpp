/*
 * Keeps generated thumbnails on disk and tracks their sizes and order of use in memory. A caller
 * gets the private folders, derives a key from everything that affects the picture, writes a
 * temporary file and hands it to the store, which makes room and renames it into place. The
 * inventory in FacetMediaState is filled by the first scan of a cache root and from then on
 * adjusted by uses, evictions and removals, without another walk. Order of use is a counter in the
 * inventory, not a time. cache_write_lock serializes whole stores, while cache_mu covers single
 * accesses to the inventory and is not recursive, so functions that lock it themselves must be
 * called without it.
 */
#include "facet_media/cache.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <vector>

#include "facet_media/foundation.hpp"
#include "facet_media/image.hpp"
#include "facet_media/observe.hpp"
#include "platform/dirs.hpp"
#include "platform/fs.hpp"
#include "platform/random.hpp"
#include "platform/sha256.hpp"

namespace sv::facet_media {

namespace {

// The mode passed to mkdirs is not enough, because a folder may already exist with other
// permission bits or the umask may remove some. The folder is therefore opened and its mode
// corrected through the descriptor, which keeps check and change on the same folder.
MediaResult<void> make_private_dir(platform::Env& env, const std::string& path) {
  if (!platform::mkdirs(env, path, 0700)) return code(kCacheUnavailable);
  platform::OpenFlags f;
  f.directory = true;
  auto fd = env.open(platform::kCwd, path, f);
  if (!fd) return code(kCacheUnavailable);
  auto st = env.fstat(fd->get());
  if (!st) return code(kCacheUnavailable);
  if ((st->mode & 0777) != 0700 && !env.fchmod(fd->get(), 0700)) return code(kCacheUnavailable);
  return {};
}

bool is_hex(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// ".<64 hex>.<32 hex>.tmp"
bool is_cache_temp_name(std::string_view n) {
  // The lengths add up to 102, with the second dot at 65 and ".tmp" at 98. The size test comes
  // first because the indexing after it relies on it.
  return n.size() == 1 + 64 + 1 + 32 + 4 && n[0] == '.' && n[65] == '.' && n.substr(98) == ".tmp" &&
         is_hex(n.substr(1, 64)) && is_hex(n.substr(66, 32));
}

bool has_entry_extension(std::string_view n) {
  auto dot = n.rfind('.');
  // A name that is nothing but an extension, ".entry", does not count as an entry.
  if (dot == std::string_view::npos || dot == 0) return false;
  return n.substr(dot + 1) == "entry";
}

// Keeps total_bytes and folder_bytes equal to the sums over the entries, so both are lowered
// before the record that holds the size and folder is erased. An unknown path changes nothing.
// Needs cache_mu held.
void forget(CacheInventory& inv, const std::string& path) {
  auto it = inv.entries.find(path);
  if (it == inv.entries.end()) return;
  inv.total_bytes = sat_sub(inv.total_bytes, it->second.byte_length);
  auto f = inv.folder_bytes.find(it->second.folder);
  if (f != inv.folder_bytes.end()) {
    if (f->second <= it->second.byte_length) inv.folder_bytes.erase(f);
    else f->second -= it->second.byte_length;
  }
  inv.entries.erase(it);
}

// The int64_t on the first factor makes the whole product 64-bit; the result, 86400000000000,
// would overflow a 32-bit int.
constexpr int64_t kTempMaxAgeNs = int64_t(24) * 3600 * 1000000000;

}  // namespace

MediaResult<ThumbnailCacheFolders> thumbnail_cache_dir(platform::Env& env, const std::string& vault_root,
                                                       const std::string& app_data_dir,
                                                       const std::string& cache_base) {
  std::string root = platform::join_path(cache_base, "facet-media");
  // The two upper folders are made private first, because facet_media_cache_dir creates missing
  // parents itself and takes no mode.
  SV_TRY(make_private_dir(env, root));
  SV_TRY(make_private_dir(env, platform::join_path(root, "vaults")));
  auto loc = facet_media_cache_dir(env, vault_root, app_data_dir, cache_base);
  if (!loc) return code(kCacheUnavailable);
  SV_TRY(make_private_dir(env, loc->cache_dir));
  return ThumbnailCacheFolders{loc->vault_id, loc->facet_media_root, loc->cache_dir};
}

MediaResult<ThumbnailCacheFolders> thumbnail_cache_dir(platform::Env& env, const std::string& vault_root) {
  auto app = platform::app_data_dir();
  auto local = platform::local_data_dir();
  if (!app || !local) return code(kCacheUnavailable);
  return thumbnail_cache_dir(env, vault_root, *app, *local);
}

// Hashes each input that decides the thumbnail's content. The zero byte after each part keeps
// neighbours apart, so that "ab" then "c" cannot hash like "a" then "bc". Changing the order, a
// separator or a constant makes existing entries unreachable under their old names; they stay on
// disk until evicted.
MediaResult<std::string> thumbnail_cache_key(const std::string& vault_id, const std::string& fingerprint,
                                             uint32_t target) {
  auto hex = validate_sha256_fingerprint(fingerprint);
  if (!hex) return fail(std::move(hex).error());
  platform::Sha256 h;
  const char zero = 0;
  h.update(vault_id);
  h.update(&zero, 1);
  h.update(*hex);
  h.update(&zero, 1);
  // Written out big-endian so that the key does not depend on the machine's byte order: 256
  // becomes 00 00 01 00.
  const uint8_t be[4] = {uint8_t(target >> 24), uint8_t(target >> 16), uint8_t(target >> 8), uint8_t(target)};
  h.update(be, 4);
  h.update(&zero, 1);
  h.update(std::string_view("facet-media-cache-v1"));
  h.update(&zero, 1);
  h.update(decoder_identity());
  h.update(&zero, 1);
  h.update(std::string_view("image/jpeg"));
  h.update(&zero, 1);
  return h.hex();
}

std::string entry_path_for(const ThumbnailCacheFolders& g, const std::string& key) {
  return platform::join_path(g.vault_folder, key + ".entry");
}

// The temporary file sits in the same folder as the entry, so the later rename stays within one
// folder, and the random part keeps two jobs for the same key from writing to one file. The form
// must match is_cache_temp_name, or leftovers would not be removed by the scan.
std::string temp_path_for(const ThumbnailCacheFolders& g, const std::string& key) {
  return platform::join_path(g.vault_folder, "." + key + "." + platform::random_hex(32) + ".tmp");
}

MediaResult<void> scan_thumbnail_cache(platform::Env& env, FacetMediaState& state, const ThumbnailCacheFolders& g,
                                       const std::atomic<bool>& cancel) {
  // Held for the whole walk, so a second caller waits and then finds the finished inventory
  // instead of walking again.
  std::lock_guard<std::mutex> lock(state.cache_mu);
  if (state.cache_inventory.count(g.cache_root) > 0) return {};
  struct Found {
    std::string path, folder;
    uint64_t size;
    int64_t mtime;
  };
  std::vector<Found> found;
  std::set<std::pair<uint64_t, uint64_t>> visited;
  std::vector<std::string> stack{g.cache_root};
  // The system clock is used because the ages are measured against file modification times.
  int64_t now_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  while (!stack.empty()) {
    if (cancel.load()) return code(kCancelled);
    std::string folder = std::move(stack.back());
    stack.pop_back();
    platform::OpenFlags f;
    f.directory = true;
    auto dir = env.open(platform::kCwd, folder, f);
    if (!dir) {
      if (dir.error().code == ENOENT || dir.error().code == ENOTDIR || dir.error().code == ELOOP) continue;
      return code(kCacheUnavailable);
    }
    auto dst = env.fstat(dir->get());
    if (!dst) return code(kCacheUnavailable);
    // Device and inode identify a folder whatever path led to it, so one reachable twice is
    // neither counted twice nor walked in a loop.
    if (!visited.insert({dst->dev, dst->ino}).second) continue;
    auto list = env.list_dir(dir->get());
    if (!list) return code(kCacheUnavailable);
    for (const auto& e : *list) {
      // Not following links means a symbolic link is neither Directory nor Regular here and is
      // passed over.
      auto st = env.stat(dir->get(), e.name, false);
      if (!st) {
        if (st.error().code == ENOENT) continue;  // removed meanwhile
        return code(kCacheUnavailable);
      }
      std::string path = platform::join_path(folder, e.name);
      if (st->type == platform::FileType::Directory) {
        stack.push_back(path);
      } else if (st->type == platform::FileType::Regular) {
        if (has_entry_extension(e.name)) {
          found.push_back(Found{path, folder, st->size, st->mtime_ns});
          if (found.size() > kCacheEntryLimit) return code(kCacheInventoryLimit);
        } else if (is_cache_temp_name(e.name) && now_ns - st->mtime_ns > kTempMaxAgeNs) {
          (void)env.unlink(dir->get(), e.name);
        }
      }
    }
  }
  // Modification time stands in for the unknown order of use: files with times 30, 10 and 20 get
  // last_use 3, 1 and 2, so the oldest is evicted first.
  std::stable_sort(found.begin(), found.end(), [](const Found& a, const Found& b) { return a.mtime < b.mtime; });
  CacheInventory inv;
  for (auto& e : found) {
    inv.clock = sat_add(inv.clock, 1);
    inv.total_bytes = sat_add(inv.total_bytes, e.size);
    inv.folder_bytes[e.folder] = sat_add(inv.folder_bytes[e.folder], e.size);
    inv.entries[e.path] = CacheEntryRecord{e.folder, e.size, inv.clock};
  }
  // Stored only once complete. A cancelled or failed walk leaves no inventory behind, and the next
  // call starts over.
  state.cache_inventory.emplace(g.cache_root, std::move(inv));
  return {};
}

// A listed path just moves to the newest position, so repeated use does not add its bytes again;
// an unlisted one is added with its size. Without a scanned inventory the call does nothing, which
// leaves the file for the scan to find.
void record_cache_use(FacetMediaState& state, const ThumbnailCacheFolders& g, const std::string& path,
                      uint64_t byte_length) {
  std::lock_guard<std::mutex> lock(state.cache_mu);
  auto it = state.cache_inventory.find(g.cache_root);
  if (it == state.cache_inventory.end()) return;
  CacheInventory& inv = it->second;
  inv.clock = sat_add(inv.clock, 1);
  auto e = inv.entries.find(path);
  if (e != inv.entries.end()) {
    e->second.last_use = inv.clock;
    return;
  }
  inv.total_bytes = sat_add(inv.total_bytes, byte_length);
  inv.folder_bytes[g.vault_folder] = sat_add(inv.folder_bytes[g.vault_folder], byte_length);
  inv.entries[path] = CacheEntryRecord{g.vault_folder, byte_length, inv.clock};
}

void forget_cache_entry(FacetMediaState& state, const ThumbnailCacheFolders& g, const std::string& path) {
  std::lock_guard<std::mutex> lock(state.cache_mu);
  auto it = state.cache_inventory.find(g.cache_root);
  if (it != state.cache_inventory.end()) forget(it->second, path);
}

namespace {

uint64_t usage(const CacheInventory& inv, const std::optional<std::string>& folder) {
  if (!folder) return inv.total_bytes;
  auto it = inv.folder_bytes.find(*folder);
  return it == inv.folder_bytes.end() ? 0 : it->second;
}

struct Candidate {
  uint64_t last_use;
  std::string path;
};

// Returns copies of the paths, least recently used first, so callers can erase inventory entries
// while looping over the result.
std::vector<Candidate> candidates(const CacheInventory& inv, const std::optional<std::string>& folder,
                                  const std::set<std::string>& protected_paths) {
  std::vector<Candidate> c;
  for (const auto& [path, rec] : inv.entries) {
    if (protected_paths.count(path) > 0) continue;
    if (folder && rec.folder != *folder) continue;
    c.push_back(Candidate{rec.last_use, path});
  }
  std::stable_sort(c.begin(), c.end(), [](const Candidate& a, const Candidate& b) { return a.last_use < b.last_use; });
  return c;
}

// Deletes the entry's file; false when it still exists afterwards.
bool delete_entry_file(platform::Env& env, const std::string& path) {
  // A failed unlink still counts as success when the file is already gone, so that its record can
  // be dropped.
  if (env.unlink(platform::kCwd, path)) return true;
  return !env.stat(platform::kCwd, path, true).ok();
}

}  // namespace

// Removes entries, oldest use first, until usage plus incoming fits. With usage 100, incoming 30,
// budget 120 and oldest entries of 5 and 10 bytes, both go: 130, 125, then 115. Without a folder
// it works on the whole cache root. Entries already removed stay removed when it is cancelled or
// fails.
MediaResult<void> evict_thumbnail_cache(platform::Env& env, CacheInventory& inv,
                                        const std::optional<std::string>& folder, uint64_t incoming, uint64_t budget,
                                        const std::set<std::string>& protected_paths,
                                        const std::atomic<bool>& cancel) {
  for (const auto& c : candidates(inv, folder, protected_paths)) {
    if (cancel.load()) return code(kCancelled);
    if (sat_add(usage(inv, folder), incoming) <= budget) break;
    // A file that cannot be deleted keeps its record, as its bytes still take up space.
    if (!delete_entry_file(env, c.path)) continue;
    forget(inv, c.path);
  }
  if (sat_add(usage(inv, folder), incoming) > budget) return code(kCacheBudget);
  return {};
}

MediaResult<void> flush_file_to_disk(platform::Env& env, const std::string& path) {
  platform::OpenFlags f;
  f.mode = platform::OpenMode::WriteOnly;
  auto fd = env.open(platform::kCwd, path, f);
  if (!fd) return code(kCacheUnavailable);
  if (!env.fsync(fd->get())) return code(kCacheUnavailable);
  return {};
}

MediaResult<void> store_thumbnail_in_cache(platform::Env& env, FacetMediaState& state, const ThumbnailCacheFolders& g,
                                           const SourcePath& source, const FacetMediaObservation& expected,
                                           const std::string& temp_path, const std::string& entry_path,
                                           uint64_t byte_length, const std::atomic<bool>& cancel) {
  std::lock_guard<std::mutex> write_lock(state.cache_write_lock);
  if (cancel.load()) return code(kCancelled);
  {
    // Checked before any eviction, so a source that has already changed does not cost other
    // entries their place.
    auto same = check_source_unchanged(env, source, expected);
    if (!same) return fail(std::move(same).error());
  }
  std::set<std::string> protected_paths;
  {
    // The block releases registry_mu before cache_mu is taken, so the two are never held together
    // here.
    std::lock_guard<std::mutex> g2(state.registry_mu);
    for (const auto& [id, lease] : state.registry.leases) protected_paths.insert(lease.file.absolute());
    for (const auto& [path, n] : state.registry.path_handles) protected_paths.insert(path);
  }
  // Must run before the block below, since it locks cache_mu itself. It also ensures that the
  // inventory looked up there exists.
  SV_TRY(scan_thumbnail_cache(env, state, g, cancel));
  {
    std::lock_guard<std::mutex> lock(state.cache_mu);
    CacheInventory& inv = state.cache_inventory[g.cache_root];
    // The folder budget goes first because what it frees also lowers the root total, which may
    // spare other Vaults' entries.
    if (sat_add(usage(inv, g.vault_folder), byte_length) > kVaultFolderBudget) {
      SV_TRY(evict_thumbnail_cache(env, inv, g.vault_folder, byte_length, kVaultFolderBudget, protected_paths, cancel));
    }
    if (sat_add(inv.total_bytes, byte_length) > kCacheRootBudget) {
      SV_TRY(evict_thumbnail_cache(env, inv, std::nullopt, byte_length, kCacheRootBudget, protected_paths, cancel));
    }
    // Keep the entry count within what the next start's walk accepts.
    if (inv.entries.size() >= kCacheEntryLimit && inv.entries.count(entry_path) == 0) {
      for (const auto& c : candidates(inv, std::nullopt, protected_paths)) {
        // Stops with one slot free, for the new entry: 16384 records shrink to 16383.
        if (inv.entries.size() < kCacheEntryLimit) break;
        if (cancel.load()) return code(kCancelled);
        if (!delete_entry_file(env, c.path)) continue;
        forget(inv, c.path);
      }
      if (inv.entries.size() >= kCacheEntryLimit) return code(kCacheBudget);
    }
  }
  {
    // Eviction can take a while, so the source is checked again just before publishing.
    auto same = check_source_unchanged(env, source, expected);
    if (!same) return fail(std::move(same).error());
  }
  if (platform::parent_path(entry_path).empty()) return code(kCacheUnavailable);
  // Flushing before the rename keeps the entry name from pointing at data that has not reached the
  // disk.
  SV_TRY(flush_file_to_disk(env, temp_path));
  if (!platform::durable_rename(env, temp_path, entry_path, true)) return code(kCacheUnavailable);
  // Called after the rename, so that only published files are recorded, and outside the block
  // above, because it locks cache_mu again.
  record_cache_use(state, g, entry_path, byte_length);
  return {};
}

}  // namespace sv::facet_media
