/*
 * Hands out opaque lease ids for thumbnails and videos and answers the webview's requests for
 * them. A grant turns a registered request into a lease, under the registry mutex, and settles the
 * request. Serving takes the id from the URI, has a lookup check the lease against the webview
 * label and the read budget, and reads the file through the MediaHandle it returns. The registry
 * in FacetMediaState is the shared state; file reads take place outside its lock, so the media
 * path checks the lease and the file again after its first look.
 */
#include "facet_media/leases.hpp"

#include <algorithm>
#include <cstring>

#include "facet_media/observe.hpp"
#include "facet_media/requests.hpp"
#include "platform/random.hpp"

namespace sv::facet_media {

// Compares names without regard to case and returns the first match. The lengths are compared
// first, which keeps std::equal inside name. The pointer refers into headers and is valid only
// while they are unchanged.
const std::string* ProtocolResponse::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (k.size() == name.size() && std::equal(k.begin(), k.end(), name.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
        })) {
      return &v;
    }
  }
  return nullptr;
}

// Joins two random UUIDs without their dashes; in the standard text form that makes 64 hex digits.
std::string new_lease_id() {
  std::string id;
  for (int i = 0; i < 2; ++i) {
    for (char c : platform::uuid_v4()) {
      if (c != '-') id += c;
    }
  }
  return id;
}

namespace {

void finish_grant(FacetMediaState& state, const std::string& request_id, const std::shared_ptr<MediaRequest>& q) {
  settle_media_request_locked(state, request_id, q);
}

// Compares the pointer as well as the id, so a different request registered under the same id does
// not pass for this one. The caller holds registry_mu.
bool registered_as(const MediaRegistry& reg, const std::string& id, const std::shared_ptr<MediaRequest>& q) {
  auto it = reg.requests.find(id);
  return it != reg.requests.end() && it->second == q;
}

}  // namespace

// Returns the existing lease when an equal one is indexed, otherwise creates one. Cancellation is
// tested before revocation, and both before reuse, so a cancelled request gets no id even if a
// lease exists.
MediaResult<std::string> grant_thumbnail_lease(FacetMediaState& state, const std::string& request_id,
                                               const std::shared_ptr<MediaRequest>& q,
                                               const ThumbnailArtifact& artifact) {
  MediaResult<std::string> outcome = code(kCancelled);
  {
    // Held from the checks through the insertion and the settling, so no change to the registry
    // made under this mutex can fall between them.
    std::lock_guard<std::mutex> g(state.registry_mu);
    auto& reg = state.registry;
    // This early return changes nothing in the registry and wakes nobody; the outcomes below all
    // settle the request.
    if (!registered_as(reg, request_id, q) || !q->thumbnail) return code(kRequestNotFound);
    const ThumbnailParams& p = *q->thumbnail;
    // Requests that agree in these six values share a lease. The asset id is not among them, so a
    // reused lease carries the asset id of the request that created it.
    ThumbnailLeaseKey key{q->authority_session_id, q->webview_label, p.runtime_epoch, p.vault_id,
                          p.verified_fingerprint, p.target};
    if (q->cancel->load()) {
      outcome = code(kCancelled);
    } else if (reg.revoked_sessions.count(q->authority_session_id) > 0) {
      outcome = code(kAuthorityRevoked);
    } else if (auto it = reg.thumbnail_lease_index.find(key); it != reg.thumbnail_lease_index.end()) {
      // An index entry whose lease is gone gives kHandleInvalid; it is not replaced with a new
      // lease here.
      if (reg.leases.count(it->second) > 0) outcome = it->second;
      else outcome = code(kHandleInvalid);
    } else if (reg.thumbnail_lease_index.size() >= kThumbnailLeaseIndexLimit) {
      // Reached only for a key not yet indexed, so a full index still serves the keys it holds.
      outcome = code(kHandleLimit);
    } else {
      std::string id = new_lease_id();
      MediaLease lease;
      lease.authority_session_id = q->authority_session_id;
      lease.webview_label = q->webview_label;
      lease.runtime_epoch = p.runtime_epoch;
      lease.vault_id = p.vault_id;
      lease.asset_id = p.asset_id;
      lease.verified_fingerprint = p.verified_fingerprint;
      // Splits at the last slash into directory and file name: "/cache/ab/x.jpg" becomes
      // "/cache/ab" and "x.jpg".
      auto slash = artifact.entry_path.rfind('/');
      lease.file = SourcePath{artifact.entry_path.substr(0, slash), artifact.entry_path.substr(slash + 1)};
      lease.mime_type = "image/jpeg";
      lease.byte_length = artifact.encoded_byte_length;
      lease.target_physical_pixels = p.target;
      lease.is_video = false;
      // The lease and its index entry are added under the same lock; the reuse branch above
      // depends on finding both.
      reg.leases.emplace(id, std::move(lease));
      reg.thumbnail_lease_index.emplace(key, id);
      outcome = id;
    }
    finish_grant(state, request_id, q);
  }
  // Notified after the lock is released, so a woken waiter does not block at once on the same
  // mutex.
  state.registry_changed.notify_all();
  return outcome;
}

// Unlike thumbnails, videos have no index: each successful grant makes a new lease, even for the
// same file, and the number of video leases is what limits them.
MediaResult<std::string> grant_video_lease(FacetMediaState& state, const std::string& request_id,
                                           const std::shared_ptr<MediaRequest>& q, VideoLeaseFields f) {
  MediaResult<std::string> outcome = code(kCancelled);
  {
    std::lock_guard<std::mutex> g(state.registry_mu);
    auto& reg = state.registry;
    if (!registered_as(reg, request_id, q)) return code(kRequestNotFound);
    // Thumbnails and videos share one map, so the videos have to be counted by scanning it.
    size_t videos = std::count_if(reg.leases.begin(), reg.leases.end(), [](const auto& e) { return e.second.is_video; });
    if (q->cancel->load()) {
      outcome = code(kCancelled);
    } else if (reg.revoked_sessions.count(q->authority_session_id) > 0) {
      outcome = code(kAuthorityRevoked);
    } else if (videos >= kVideoLeaseLimit) {
      outcome = code(kLeaseLimit);
    } else {
      std::string id = new_lease_id();
      MediaLease lease;
      lease.authority_session_id = q->authority_session_id;
      lease.webview_label = q->webview_label;
      lease.runtime_epoch = std::move(f.runtime_epoch);
      lease.vault_id = std::move(f.vault_id);
      lease.asset_id = std::move(f.asset_id);
      lease.verified_fingerprint = std::move(f.verified_fingerprint);
      lease.file = std::move(f.file);
      lease.mime_type = std::move(f.mime_type);
      // Serving compares the file with this observation; a lease without one is answered with 410.
      lease.expected_observation = std::move(f.expected);
      lease.byte_length = f.byte_length;
      lease.target_physical_pixels = 0;
      lease.is_video = true;
      reg.leases.emplace(id, std::move(lease));
      outcome = id;
    }
    finish_grant(state, request_id, q);
  }
  state.registry_changed.notify_all();
  return outcome;
}

namespace {

bool lease_record_valid(const MediaLease& l) {
  return !l.runtime_epoch.empty() && !l.vault_id.empty() && !l.asset_id.empty() &&
         validate_sha256_fingerprint(l.verified_fingerprint).ok();
}

// The saturating sum matters: a plain one could wrap to a small value and pass the limit. Call
// with registry_mu held, or the figures may change before they are used.
bool within_read_budget(const MediaRegistry& reg, uint64_t bytes) {
  return reg.live_handles < kLiveHandleLimit && sat_add(reg.reserved_bytes, bytes) <= kReservedByteLimit;
}

}  // namespace

// Checks a thumbnail lease and reserves its full byte length. A wrong label gets the same NotFound
// as an unknown id, so the answer does not reveal that the lease exists. Busy is returned only for
// a lease that is otherwise valid.
LeaseLookup lookup_thumbnail_lease(const std::shared_ptr<FacetMediaState>& state, const std::string& id,
                                   const std::string& label) {
  std::lock_guard<std::mutex> g(state->registry_mu);
  auto& reg = state->registry;
  auto it = reg.leases.find(id);
  if (it == reg.leases.end()) return is_revoked_lease(reg, id, label) ? LookupRefusal::Gone : LookupRefusal::NotFound;
  const MediaLease& l = it->second;
  if (l.webview_label != label) return LookupRefusal::NotFound;
  uint32_t t = l.target_physical_pixels;
  // A power of two shares no bit with its predecessor: 256 & 255 is 0, while 300 & 299 is 296.
  bool power = t >= 128 && t <= 4096 && (t & (t - 1)) == 0;
  if (l.is_video || !lease_record_valid(l) || !power) return LookupRefusal::NotFound;
  if (!within_read_budget(reg, l.byte_length)) return LookupRefusal::Busy;
  // Counted under the same lock as the budget test, so two concurrent lookups cannot both take the
  // last place.
  count_media_handle(reg, l, l.byte_length);
  // Builds the handle directly inside the variant, so no temporary handle is created and destroyed
  // on the way.
  return LeaseLookup(std::in_place_type<MediaHandle>, state, l, l.byte_length);
}

// Reserves only the count bytes of this response, not the length of the video. The flag chooses
// the limit: kWholeFileLimit for a complete file, kRangeChunk for a range.
LeaseLookup lookup_video_lease(const std::shared_ptr<FacetMediaState>& state, const std::string& id,
                               const std::string& label, uint64_t count, bool whole) {
  std::lock_guard<std::mutex> g(state->registry_mu);
  auto& reg = state->registry;
  auto it = reg.leases.find(id);
  if (it == reg.leases.end()) return is_revoked_lease(reg, id, label) ? LookupRefusal::Gone : LookupRefusal::NotFound;
  const MediaLease& l = it->second;
  if (l.webview_label != label || !l.is_video || !lease_record_valid(l)) return LookupRefusal::NotFound;
  if (count == 0 || count > (whole ? kWholeFileLimit : kRangeChunk)) return LookupRefusal::NotFound;
  if (!within_read_budget(reg, count)) return LookupRefusal::Busy;
  count_media_handle(reg, l, count);
  return LeaseLookup(std::in_place_type<MediaHandle>, state, l, count);
}

// Only a video lease can be released here. A matching thumbnail lease is kept, and a lease of
// another session or label is not touched.
std::string release_media_lease(FacetMediaState& state, const std::string& label, const std::string& id,
                                const std::string& session) {
  std::lock_guard<std::mutex> g(state.registry_mu);
  auto& reg = state.registry;
  auto it = reg.leases.find(id);
  if (it != reg.leases.end() && it->second.authority_session_id == session && it->second.webview_label == label) {
    if (!it->second.is_video) return "retained_until_authority_revoke";
    // The record is built from the entry, so it has to be made before the erase invalidates the
    // iterator.
    push_dropped_lease(reg, DroppedLease{id, it->second.webview_label, false});
    reg.leases.erase(it);
    return "released";
  }
  return is_released_lease(reg, id, label) ? "already_released" : "unknown";
}

namespace {

// An unsigned decimal: an optional "+", then digits; no overflow.
std::optional<uint64_t> range_number(std::string_view s) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t d = static_cast<uint64_t>(c - '0');
    // Tests before multiplying, so v * 10 + d cannot wrap. With v = 1844674407370955161, a final
    // digit 5 gives exactly UINT64_MAX and passes, while 6 is refused.
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

}  // namespace

// Turns a Range value into inclusive offsets within a resource of n bytes, at most kRangeChunk
// long. Nothing is returned for an empty resource, a malformed value or a range that cannot be
// met, and the caller answers 416.
std::optional<ByteRange> parse_range_header(const std::optional<std::string>& value, uint64_t n) {
  if (n == 0) return std::nullopt;
  // No header is treated as a request for the first chunk.
  if (!value) return ByteRange{0, std::min(n - 1, kRangeChunk - 1), false};
  std::string_view v = *value;
  if (v.substr(0, 6) != "bytes=") return std::nullopt;
  std::string_view s = v.substr(6);
  // Lists of several ranges are refused, as no multipart body is produced.
  if (s.find(',') != std::string_view::npos) return std::nullopt;
  auto dash = s.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  std::string_view start = s.substr(0, dash), end = s.substr(dash + 1);
  if (!start.empty()) {
    auto first = range_number(start);
    if (!first || *first >= n) return std::nullopt;
    uint64_t last = n - 1;
    if (!end.empty()) {
      auto e = range_number(end);
      if (!e) return std::nullopt;
      // An end beyond the resource is clipped to the last byte, whereas a start beyond it was
      // refused above.
      last = std::min(last, *e);
    }
    if (last < *first) return std::nullopt;
    // Shortens long or open ranges to one chunk. If kRangeChunk were 1000 and n 5000, "bytes=200-"
    // would give 200 to 1199. The saturating sum keeps a huge start from wrapping.
    return ByteRange{*first, std::min(sat_add(*first, kRangeChunk - 1), last), false};
  }
  if (end.empty()) return std::nullopt;
  auto k = range_number(end);
  if (!k || *k == 0) return std::nullopt;
  // The suffix form asks for the last k bytes: of 100 bytes, "bytes=-30" gives 70 to 99, provided
  // a chunk is that long. A suffix longer than a chunk yields only the final chunk.
  uint64_t take = std::min({*k, n, kRangeChunk});
  return ByteRange{n - take, n - 1, false};
}

// Returns the file only if its size equals the lease's byte length, both before and after reading.
// All failures give the same code.
MediaResult<std::string> read_cached_thumbnail(platform::Env& env, const SourcePath& path, uint64_t expected) {
  auto fd = open_source(env, path);
  if (!fd) return code(kProtocolReadFailed);
  auto st = env.fstat(fd->get());
  if (!st || st->size < 1 || st->size > kThumbnailReadLimit || st->size != expected) return code(kProtocolReadFailed);
  std::string bytes(expected, '\0');
  size_t got = 0;
  while (got < expected) {
    auto r = env.read(fd->get(), bytes.data() + got, expected - got);
    if (!r) return code(kProtocolReadFailed);
    // An early end only leaves the loop; the comparison of got with expected below turns it into a
    // failure.
    if (*r == 0) break;
    got += *r;
  }
  // One more read must find the end of the file. It catches a file that has grown since fstat.
  char extra;
  auto more = env.read(fd->get(), &extra, 1);
  if (got != expected || !more || *more != 0) return code(kProtocolReadFailed);
  return bytes;
}

// Builds a response without a body that must not be cached, so a refusal such as 503 is not
// replayed later. The allow list is used only with status 405.
ProtocolResponse facet_protocol_error_response(int status, const char* allow) {
  ProtocolResponse r;
  r.status = status;
  r.headers = {{"Content-Length", "0"}, {"Cache-Control", "no-store"}, {"X-Content-Type-Options", "nosniff"}};
  if (status == 405 && allow != nullptr) r.headers.emplace_back("Allow", allow);
  return r;
}

namespace {

ProtocolResponse refusal_response(LookupRefusal r) {
  switch (r) {
    case LookupRefusal::Gone: return facet_protocol_error_response(410);
    case LookupRefusal::Busy: return facet_protocol_error_response(503);
    default: return facet_protocol_error_response(404);
  }
}

// The lease id of "<prefix><id>" with no query, fragment or further segment.
std::optional<std::string> lease_id_of(std::string_view uri, std::string_view prefix) {
  if (uri.find('?') != std::string_view::npos || uri.find('#') != std::string_view::npos) return std::nullopt;
  if (uri.substr(0, prefix.size()) != prefix) return std::nullopt;
  std::string_view id = uri.substr(prefix.size());
  if (id.find('/') != std::string_view::npos || !follows_token_rule(id)) return std::nullopt;
  return std::string(id);
}

}  // namespace

// Accepts GET only. The handle lives inside found, which stays in scope until the return, so it is
// held while the file is being read.
ProtocolResponse serve_facet_thumbnail_request(platform::Env& env, const std::shared_ptr<FacetMediaState>& state,
                                               const ProtocolRequest& rq, const std::string& label) {
  if (rq.method != "GET") return facet_protocol_error_response(405, "GET");
  auto id = lease_id_of(rq.uri, "facet-thumbnail://lease/");
  if (!id) return facet_protocol_error_response(404);
  auto found = lookup_thumbnail_lease(state, *id, label);
  if (auto* r = std::get_if<LookupRefusal>(&found)) return refusal_response(*r);
  auto& handle = std::get<MediaHandle>(found);
  auto bytes = read_cached_thumbnail(env, handle.lease().file, handle.lease().byte_length);
  if (!bytes) return facet_protocol_error_response(404);
  ProtocolResponse r;
  r.status = 200;
  // The lease is tied to one fingerprint and one target size, which fits the long cache time:
  // 31536000 seconds are 365 days.
  r.headers = {{"Content-Length", std::to_string(bytes->size())},
               {"Content-Type", handle.lease().mime_type},
               {"Cache-Control", "private, max-age=31536000, immutable"},
               {"X-Content-Type-Options", "nosniff"}};
  r.body = std::move(*bytes);
  return r;
}

namespace {

// A value with other control or non-ASCII characters is treated as if no Range had been sent. An
// empty value passes this test but then fails to parse, giving 416.
bool usable_range_value(const std::string& v) {
  return std::all_of(v.begin(), v.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u == '\t' || (u >= 0x20 && u <= 0x7E);
  });
}

// Opens the leased file beneath its root, checks it against the lease before and
// after reading `count` bytes at `first`.
std::optional<std::string> open_leased_media_file(platform::Env& env, const SourcePath& path, uint64_t length,
                                                  const std::optional<FacetMediaObservation>& expected,
                                                  uint64_t first, uint64_t count) {
  if (!expected) return std::nullopt;
  auto fd = open_source(env, path);
  if (!fd) return std::nullopt;
  // Observes the opened descriptor, not the path, so the comparison applies to the very file that
  // is read below.
  auto obs = observe_fd(env, fd->get());
  if (!obs || obs->byte_length != length || !(*obs == *expected)) return std::nullopt;
  std::string bytes(count, '\0');
  size_t got = 0;
  while (got < count) {
    // pread may return fewer bytes than asked, so the offset moves with got. Reaching the end
    // before count bytes is a failure, not a short result.
    auto r = env.pread(fd->get(), bytes.data() + got, count - got, first + got);
    if (!r || *r == 0) return std::nullopt;
    got += *r;
  }
  // Checked again after the read, so bytes taken while the file was changing are thrown away.
  if (source_changed(env, path, *expected)) return std::nullopt;
  return bytes;
}

void media_headers(ProtocolHeaders& h, const std::string& mime) {
  h.emplace_back("Accept-Ranges", "bytes");
  h.emplace_back("Cache-Control", "no-store");
  h.emplace_back("Access-Control-Allow-Origin", "*");
  h.emplace_back("Content-Disposition", "inline");
  h.emplace_back("X-Content-Type-Options", "nosniff");
  (void)mime;
}

}  // namespace

// Works in two steps: a first look at the lease supplies the length needed to resolve the range,
// then lookup_video_lease checks the lease again and reserves exactly the bytes of that range.
ProtocolResponse serve_facet_media_request(platform::Env& env, const std::shared_ptr<FacetMediaState>& state,
                                           const ProtocolRequest& rq, const std::string& label) {
  if (rq.method != "GET" && rq.method != "HEAD") return facet_protocol_error_response(405, "GET, HEAD");
  auto id = lease_id_of(rq.uri, "http://facet-media.localhost/lease/");
  if (!id) return facet_protocol_error_response(404);
  uint64_t n = 0;
  std::string mime;
  SourcePath file;
  std::optional<FacetMediaObservation> expected;
  {
    // The fields are copied so that the lock is not held during file access. The lease may
    // disappear once it is released, which is why the lookup further down can still refuse.
    std::lock_guard<std::mutex> g(state->registry_mu);
    auto& reg = state->registry;
    auto it = reg.leases.find(*id);
    if (it == reg.leases.end()) {
      return facet_protocol_error_response(is_revoked_lease(reg, *id, label) ? 410 : 404);
    }
    if (it->second.webview_label != label || !it->second.is_video) return facet_protocol_error_response(404);
    n = it->second.byte_length;
    mime = it->second.mime_type;
    file = it->second.file;
    expected = it->second.expected_observation;
  }
  if (!expected) return facet_protocol_error_response(410);
  if (source_changed(env, file, *expected)) return facet_protocol_error_response(410);
  // HEAD is answered from the lease after the file check and reserves nothing from the read
  // budget.
  if (rq.method == "HEAD") {
    ProtocolResponse r;
    r.headers = {{"Content-Length", std::to_string(n)}, {"Content-Type", mime}};
    media_headers(r.headers, mime);
    return r;
  }
  std::optional<std::string> range;
  if (rq.range && usable_range_value(*rq.range)) range = rq.range;
  std::optional<ByteRange> br;
  if (!range && n <= kWholeFileLimit) {
    // For n = 0 the subtraction wraps, but the n == 0 test below answers 416 before the value is
    // used.
    br = ByteRange{0, n - 1, true};
  } else {
    // Without a Range, a file above kWholeFileLimit still gets a 206 with its first chunk, and the
    // player is expected to ask for more.
    br = parse_range_header(range, n);
  }
  if (!br || n == 0) {
    ProtocolResponse r;
    r.status = 416;
    r.headers = {{"Content-Range", "bytes */" + std::to_string(n)},
                 {"Accept-Ranges", "bytes"},
                 {"Cache-Control", "no-store"},
                 {"Access-Control-Allow-Origin", "*"}};
    return r;
  }
  // Both ends are inclusive: 0 to 99 is 100 bytes.
  uint64_t count = br->last - br->first + 1;
  auto found = lookup_video_lease(state, *id, label, count, br->whole);
  if (auto* r = std::get_if<LookupRefusal>(&found)) return refusal_response(*r);
  auto& handle = std::get<MediaHandle>(found);
  auto bytes = open_leased_media_file(env, handle.lease().file, n, handle.lease().expected_observation, br->first,
                                      count);
  if (!bytes) return facet_protocol_error_response(410);
  ProtocolResponse r;
  r.status = br->whole ? 200 : 206;
  r.headers = {{"Content-Type", mime}, {"Content-Length", std::to_string(bytes->size())}};
  media_headers(r.headers, mime);
  if (!br->whole) {
    r.headers.emplace_back("Content-Range", "bytes " + std::to_string(br->first) + "-" + std::to_string(br->last) +
                                                "/" + std::to_string(n));
    // Content-Range is not among the headers a cross-origin script may read by default, so it is
    // exposed by name.
    r.headers.emplace_back("Access-Control-Expose-Headers", "content-range");
  }
  r.body = std::move(*bytes);
  return r;
}

}  // namespace sv::facet_media
