// Thumbnail and video leases and the two protocol handlers. A lease names one
// checked file under an unguessable id for the web view that obtained it; the
// "facet-thumbnail" answers serve a cached JPEG whole, the "facet-media" answers
// serve one byte range of a Vault video per request, checking the file against
// the observation recorded in the lease before and after the read. Grants and
// lookups take registry_mu for their own steps only; file reads run unlocked
// while a MediaHandle holds the read budget. Handlers block: call them on
// blocking workers.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "facet_media/codes.hpp"
#include "facet_media/facet_media_state.hpp"
#include "platform/env.hpp"

namespace sv::facet_media {

using ProtocolHeaders = std::vector<std::pair<std::string, std::string>>;

struct ProtocolRequest {
  std::string method = "GET";
  std::string uri;
  std::optional<std::string> range;  // the Range header's value, when sent
};

struct ProtocolResponse {
  int status = 200;
  ProtocolHeaders headers;
  std::string body;
  const std::string* header(std::string_view name) const;
};

// 64 lowercase hex digits: two random version-4 UUIDs without hyphens.
std::string new_lease_id();

MediaResult<std::string> grant_thumbnail_lease(FacetMediaState& state, const std::string& request_id,
                                               const std::shared_ptr<MediaRequest>& request,
                                               const ThumbnailArtifact& artifact);

struct VideoLeaseFields {
  std::string runtime_epoch;
  std::string vault_id;
  std::string asset_id;
  std::string verified_fingerprint;
  SourcePath file;
  std::string mime_type;
  FacetMediaObservation expected;
  uint64_t byte_length = 0;
};
MediaResult<std::string> grant_video_lease(FacetMediaState& state, const std::string& request_id,
                                           const std::shared_ptr<MediaRequest>& request, VideoLeaseFields fields);

enum class LookupRefusal { NotFound, Gone, Busy };
using LeaseLookup = std::variant<MediaHandle, LookupRefusal>;

LeaseLookup lookup_thumbnail_lease(const std::shared_ptr<FacetMediaState>& state, const std::string& lease_id,
                                   const std::string& label);
LeaseLookup lookup_video_lease(const std::shared_ptr<FacetMediaState>& state, const std::string& lease_id,
                               const std::string& label, uint64_t count, bool whole);

// "released", "retained_until_authority_revoke", "already_released" or "unknown".
std::string release_media_lease(FacetMediaState& state, const std::string& label, const std::string& lease_id,
                                const std::string& session);

struct ByteRange {
  uint64_t first = 0;
  uint64_t last = 0;
  bool whole = false;
};
// A part of at most 2 MiB, or nothing when unsatisfiable.
std::optional<ByteRange> parse_range_header(const std::optional<std::string>& value, uint64_t length);

MediaResult<std::string> read_cached_thumbnail(platform::Env& env, const SourcePath& path, uint64_t expected_length);

ProtocolResponse facet_protocol_error_response(int status, const char* allow = nullptr);

ProtocolResponse serve_facet_thumbnail_request(platform::Env& env, const std::shared_ptr<FacetMediaState>& state,
                                               const ProtocolRequest& request, const std::string& label);
ProtocolResponse serve_facet_media_request(platform::Env& env, const std::shared_ptr<FacetMediaState>& state,
                                           const ProtocolRequest& request, const std::string& label);

inline constexpr uint64_t kRangeChunk = 2097152;
inline constexpr uint64_t kWholeFileLimit = 16777216;
inline constexpr uint64_t kThumbnailReadLimit = 8388608;

}  // namespace sv::facet_media
