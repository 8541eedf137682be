// The thumbnail cache: one folder per Vault below "<local data>/facet-media/vaults"
// (folders 0700, files 0600), entry files named by a SHA-256 key, an in-memory
// inventory built by one walk per process (links never followed, each folder
// visited once, vanished entries skipped, day-old temporary files removed), and
// the store that publishes a thumbnail within the byte and entry-count budgets
// by evicting least-recently-used entries that no lease or response uses.
// Every call blocks; run on blocking workers (thumbnail_cache_dir also runs in
// command tasks). Locks as in facet_media_state.hpp.
#pragma once

#include <atomic>
#include <optional>
#include <set>
#include <string>

#include "facet_media/codes.hpp"
#include "facet_media/facet_media_state.hpp"
#include "platform/env.hpp"

namespace sv::facet_media {

struct ThumbnailCacheFolders {
  std::string vault_id;
  std::string cache_root;
  std::string vault_folder;
};

inline constexpr uint64_t kVaultFolderBudget = 268435456;
inline constexpr uint64_t kCacheRootBudget = 536870912;
inline constexpr size_t kCacheEntryLimit = 16384;

// `cache_base` is the per-user local data folder (platform::local_data_dir()).
// Any failure: FACET_MEDIA_CACHE_UNAVAILABLE.
MediaResult<ThumbnailCacheFolders> thumbnail_cache_dir(platform::Env& env, const std::string& vault_root,
                                                       const std::string& app_data_dir,
                                                       const std::string& cache_base);
// The same with the folders of this user's environment.
MediaResult<ThumbnailCacheFolders> thumbnail_cache_dir(platform::Env& env, const std::string& vault_root);

// 64 lowercase hex digits, or FACET_MEDIA_INVALID_FINGERPRINT.
MediaResult<std::string> thumbnail_cache_key(const std::string& vault_id, const std::string& fingerprint,
                                             uint32_t target);
std::string entry_path_for(const ThumbnailCacheFolders& g, const std::string& key);
// ".<key>.<32 hex of a fresh v4 UUID>.tmp" in the Vault folder.
std::string temp_path_for(const ThumbnailCacheFolders& g, const std::string& key);

MediaResult<void> scan_thumbnail_cache(platform::Env& env, FacetMediaState& state, const ThumbnailCacheFolders& g,
                                       const std::atomic<bool>& cancel);
void record_cache_use(FacetMediaState& state, const ThumbnailCacheFolders& g, const std::string& path,
                      uint64_t byte_length);
void forget_cache_entry(FacetMediaState& state, const ThumbnailCacheFolders& g, const std::string& path);

// REQUIRES: cache_mu held. Codes FACET_MEDIA_CANCELLED, FACET_MEDIA_CACHE_BUDGET.
MediaResult<void> evict_thumbnail_cache(platform::Env& env, CacheInventory& inv,
                                        const std::optional<std::string>& folder, uint64_t incoming, uint64_t budget,
                                        const std::set<std::string>& protected_paths,
                                        const std::atomic<bool>& cancel);

MediaResult<void> flush_file_to_disk(platform::Env& env, const std::string& path);

// Renames the flushed temporary file onto the entry and records it.
MediaResult<void> store_thumbnail_in_cache(platform::Env& env, FacetMediaState& state, const ThumbnailCacheFolders& g,
                                           const SourcePath& source, const FacetMediaObservation& expected,
                                           const std::string& temp_path, const std::string& entry_path,
                                           uint64_t byte_length, const std::atomic<bool>& cancel);

}  // namespace sv::facet_media
