// Probing and thumbnail production: header probes with their budgets, the decode
// → fit → orient → baseline JPEG (quality 88) pipeline into a new file, and the
// thumbnail job that reuses a valid cache entry or produces and stores a new one.
// All calls block and belong on blocking workers; the cancel flag and the
// 30-second deadline are polled at the fixed checkpoints and inside decoders.
#pragma once

#include <atomic>
#include <chrono>
#include <optional>
#include <string>

#include "facet_media/cache.hpp"
#include "facet_media/codes.hpp"
#include "facet_media/facet_media_state.hpp"
#include "platform/env.hpp"

namespace sv::facet_media {

using Deadline = std::chrono::steady_clock::duration;
inline constexpr Deadline kMediaDeadline = std::chrono::seconds(30);

struct ProbedImage {
  uint32_t width = 0;   // displayed, after orientation
  uint32_t height = 0;
  int orientation = 1;
};

struct FacetMediaProbeResult {
  std::string media_type = "image";
  std::optional<uint32_t> width;
  std::optional<uint32_t> height;
  std::optional<double> duration_seconds;
  std::optional<int32_t> orientation;
};

MediaResult<ProbedImage> probe_image_with_budget(platform::Env& env, const SourcePath& source, std::string_view mime,
                                                 const std::atomic<bool>& cancel, Deadline limit = kMediaDeadline);
MediaResult<FacetMediaProbeResult> probe_image(platform::Env& env, const SourcePath& source, std::string_view mime,
                                               const std::atomic<bool>& cancel, Deadline limit = kMediaDeadline);

struct ThumbnailSize {
  uint32_t width = 0;
  uint32_t height = 0;
};

// Writes the thumbnail to `out_path` (created new, 0600); removes it again on a
// failure after creating it.
MediaResult<ThumbnailSize> decode_and_resize_thumbnail(platform::Env& env, const SourcePath& source,
                                                       const std::string& out_path, std::string_view mime,
                                                       uint32_t target, const std::atomic<bool>& cancel,
                                                       Deadline limit = kMediaDeadline);

struct ThumbnailJobInput {
  SourcePath source;
  std::string vault_root;
  std::string mime_type;
  std::string fingerprint;
  uint32_t target = 0;
  FacetMediaObservation expected;
  std::string app_data_dir;
  std::string cache_base;
};

inline uint64_t entry_budget_for(uint32_t target) { return target <= 1024 ? 2097152 : 8388608; }

MediaResult<ThumbnailArtifact> decode_thumbnail_source(platform::Env& env, FacetMediaState& state,
                                                       const ThumbnailCacheFolders& g, const std::string& entry_path,
                                                       const ThumbnailJobInput& in, const std::atomic<bool>& cancel,
                                                       const std::string& temp_path, uint64_t budget);

MediaResult<ThumbnailArtifact> run_thumbnail_job(platform::Env& env, FacetMediaState& state,
                                                 const ThumbnailJobInput& in, uint64_t budget,
                                                 const std::atomic<bool>& cancel);

// x is a power of two from 128 to 4096; else FACET_MEDIA_TARGET_INVALID.
MediaResult<void> validate_target_pixels(uint32_t x);

}  // namespace sv::facet_media
