// The six media commands as plain functions over an explicit context, so they
// run the same from the dispatcher and from tests. The `_then` forms run on the
// runtime's tasks, hand blocking work to its blocking pool and answer through
// their callback once that work (or the job they joined, or the settlement they
// wait for) is done, without holding a runtime thread meanwhile; the plain forms
// wait for that answer and are for threads outside the runtime. Every admitted
// request is settled on every path before its command answers. Errors are bare
// code texts.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "facet_media/args.hpp"
#include "facet_media/codes.hpp"
#include "facet_media/facet_media_state.hpp"
#include "facet_media/foundation.hpp"
#include "facet_media/records.hpp"
#include "platform/env.hpp"
#include "runtime/runtime.hpp"

namespace sv::facet_media {

struct MediaContext {
  platform::Env& env;
  runtime::Runtime& runtime;
  std::shared_ptr<FacetMediaState> state;
  std::shared_ptr<FacetVaultAuthorityState> authorities;
  std::string label;                        // the invoking web view
  std::optional<std::string> app_data_dir;  // absent when it cannot be determined
  std::optional<std::string> cache_base;    // the per-user local data folder
};

template <class T>
using MediaDone = std::function<void(MediaResult<T>)>;

inline constexpr uint64_t kMaxSourceBytes = 1073741824;

// The hash job: the digest and byte count of the whole file.
struct HashOutcome {
  std::string fingerprint;
  uint64_t byte_length = 0;
};
MediaResult<HashOutcome> run_media_hash_job(platform::Env& env, const SourcePath& source, FacetMediaState& state,
                                            const std::atomic<bool>& cancel);

void facet_media_hash_then(const MediaContext& cx, const std::string& session, const std::string& relative,
                           const std::string& request_id, const std::optional<FacetMediaObservation>& expected,
                           MediaDone<FacetMediaHashResult> done);
MediaResult<FacetMediaHashResult> facet_media_hash(const MediaContext& cx, const std::string& session,
                                                   const std::string& relative, const std::string& request_id,
                                                   const std::optional<FacetMediaObservation>& expected);

void facet_media_probe_then(const MediaContext& cx, const std::string& session, const std::string& relative,
                            const std::string& mime, const std::string& request_id,
                            MediaDone<FacetMediaProbeResult> done);
MediaResult<FacetMediaProbeResult> facet_media_probe(const MediaContext& cx, const std::string& session,
                                                     const std::string& relative, const std::string& mime,
                                                     const std::string& request_id);

struct ThumbnailArgs {
  std::string session;
  std::string runtime_epoch;
  std::string asset_id;
  std::string relative;
  std::string fingerprint;
  FacetMediaObservation expected;
  std::string mime_type;
  uint32_t target = 0;
  std::string request_id;
};
void facet_media_thumbnail_then(const MediaContext& cx, const ThumbnailArgs& a, MediaDone<FacetThumbnailResult> done);
MediaResult<FacetThumbnailResult> facet_media_thumbnail(const MediaContext& cx, const ThumbnailArgs& a);

struct VideoArgs {
  std::string session;
  std::string runtime_epoch;
  std::string asset_id;
  std::string relative;
  std::string fingerprint;
  FacetMediaObservation expected;
  std::string mime_type;
  std::string request_id;
};
MediaResult<FacetVideoLeaseResult> facet_media_viewer_video_acquire(const MediaContext& cx, const VideoArgs& a);

FacetLeaseRelease facet_media_thumbnail_release(const MediaContext& cx, const std::string& lease_id,
                                                const std::string& session);

void facet_media_cancel_then(const MediaContext& cx, const std::string& session, const std::string& request_id,
                             MediaDone<FacetLeaseRelease> done);
MediaResult<FacetLeaseRelease> facet_media_cancel(const MediaContext& cx, const std::string& session,
                                                  const std::string& request_id);

// 6 to 96 bytes, "video/" first, then only ASCII letters, digits, "+", "-", "." and "/".
bool valid_video_mime(std::string_view mime);

}  // namespace sv::facet_media
