// Vorir media service state: the four job gates, the registry of requests, jobs,
// leases and live protocol responses, and the thumbnail cache inventory.
// Locks: `registry_mu` guards `registry` (it may be held while a request's or a
// job's own lock is taken, never the reverse); `cache_mu` guards the inventory;
// `cache_write_lock` serializes cache stores and may be held while either of the
// other two is taken. A gate's lock is never held with another. Every lock is a
// plain std::mutex taken through RAII guards, so a holder that leaves by an
// exception unlocks and the next caller uses the data as it stands.
// Blocking waits (gates, outcomes, settlement) belong on blocking workers only.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

#include "facet_media/args.hpp"
#include "platform/result.hpp"
#include "runtime/runtime.hpp"

namespace sv::facet_media {

using CancelFlag = std::shared_ptr<std::atomic<bool>>;

// ---- job gates ----

class JobPermit;
class JobGate;
Result<JobPermit, std::string> acquire_job_permit(const std::shared_ptr<JobGate>& gate,
                                                  const std::atomic<bool>& cancel);

class JobGate {
 public:
  JobGate(uint64_t max_active, uint64_t queue_limit) : max_active_(max_active), queue_limit_(queue_limit) {}
  uint64_t active() const;
  uint64_t waiting() const;
  uint64_t max_active() const { return max_active_; }
  uint64_t queue_limit() const { return queue_limit_; }

 private:
  friend class JobPermit;
  friend Result<JobPermit, std::string> acquire_job_permit(const std::shared_ptr<JobGate>& gate,
                                                            const std::atomic<bool>& cancel);
  const uint64_t max_active_;
  const uint64_t queue_limit_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  uint64_t active_ = 0;
  uint64_t waiting_ = 0;
};

// Holds one permit of a gate; dropping it returns the permit.
class JobPermit {
 public:
  JobPermit() = default;
  explicit JobPermit(std::shared_ptr<JobGate> gate) : gate_(std::move(gate)) {}
  JobPermit(JobPermit&& o) noexcept : gate_(std::move(o.gate_)) {}
  JobPermit& operator=(JobPermit&& o) noexcept;
  JobPermit(const JobPermit&) = delete;
  JobPermit& operator=(const JobPermit&) = delete;
  ~JobPermit() { release(); }
  // Returns the permit now (never below 0 active); later calls do nothing.
  void release();

 private:
  std::shared_ptr<JobGate> gate_;
};

// FACET_MEDIA_QUEUE_LIMIT when the gate holds queue_limit jobs (tested first),
// FACET_MEDIA_CANCELLED once `cancel` is seen set (checked every 10 ms while waiting).
Result<JobPermit, std::string> acquire_job_permit(const std::shared_ptr<JobGate>& gate,
                                                  const std::atomic<bool>& cancel);

// Both permits of a job: its own gate's is returned first, then the shared one.
struct JobPermits {
  JobPermit shared;
  JobPermit own;
  JobPermits() = default;
  JobPermits(JobPermits&&) = default;
  JobPermits& operator=(JobPermits&&) = default;
  ~JobPermits() {
    own.release();
    shared.release();
  }
};
Result<JobPermits, std::string> acquire_job_permits(const std::shared_ptr<JobGate>& shared,
                                                    const std::shared_ptr<JobGate>& own,
                                                    const std::atomic<bool>& cancel);

// ---- thumbnail jobs and requests ----

struct ThumbnailArtifact {
  std::string entry_path;
  std::optional<uint32_t> source_pixel_width;
  std::optional<uint32_t> source_pixel_height;
  uint64_t encoded_byte_length = 0;
  uint32_t pixel_width = 0;
  uint32_t pixel_height = 0;
  bool disk_hit = false;
};

using ThumbnailOutcome = Result<ThumbnailArtifact, std::string>;

struct ThumbnailJob {
  explicit ThumbnailJob(std::string k) : key(std::move(k)) {}
  const std::string key;
  std::mutex mu;
  std::condition_variable cv;
  std::optional<ThumbnailOutcome> outcome;  // empty while pending
  std::atomic<uint64_t> attached{0};
  std::atomic<bool> draining{false};  // the job's cancel flag
  runtime::Completion published;      // set once the outcome is stored
};

void publish_thumbnail_outcome(ThumbnailJob& job, ThumbnailOutcome outcome);
// Blocks until the outcome is published: for threads outside the runtime.
ThumbnailOutcome await_thumbnail_outcome(ThumbnailJob& job);
// Runs `then` with the outcome as a task on `rt` once it is published; the
// caller does not wait.
void on_thumbnail_outcome(runtime::Runtime& rt, std::shared_ptr<ThumbnailJob> job,
                          std::function<void(ThumbnailOutcome)> then);
bool outcome_pending(ThumbnailJob& job);

struct ThumbnailParams {
  std::string runtime_epoch;
  std::string vault_id;
  std::string asset_id;
  std::string verified_fingerprint;
  uint32_t target = 0;
};

struct MediaRequest {
  std::string authority_session_id;
  std::string webview_label;
  std::optional<ThumbnailParams> thumbnail;
  CancelFlag cancel = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<ThumbnailJob> job;
  std::atomic<bool> holds_job{false};
  std::mutex mu;
  std::condition_variable cv;
  bool settled = false;  // under mu
  runtime::Completion settled_event;  // set with `settled`
};

struct MediaRequestKey {
  std::string request_id;
  std::string authority_session_id;
  std::string webview_label;
  bool operator==(const MediaRequestKey&) const = default;
};

struct DroppedLease {
  std::string lease_id;
  std::string webview_label;
  bool revoked = false;
};

// A file the service opens again for every use: `relative` beneath the folder
// `root`, without crossing a link (see open_source in observe.hpp).
struct SourcePath {
  std::string root;
  std::string relative;
  std::string absolute() const;
  bool operator==(const SourcePath&) const = default;
};

struct MediaLease {
  std::string authority_session_id;
  std::string webview_label;
  std::string runtime_epoch;
  std::string vault_id;
  std::string asset_id;
  std::string verified_fingerprint;
  SourcePath file;
  std::string mime_type;
  std::optional<FacetMediaObservation> expected_observation;
  uint64_t byte_length = 0;
  uint32_t target_physical_pixels = 0;
  bool is_video = false;
};

using ThumbnailLeaseKey = std::tuple<std::string, std::string, std::string, std::string, std::string, uint32_t>;

struct MediaRegistry {
  std::deque<MediaRequestKey> pending_cancellations;
  std::deque<MediaRequestKey> settled_requests;
  std::deque<DroppedLease> dropped_leases;
  std::deque<std::string> revoked_session_order;
  std::unordered_map<std::string, std::shared_ptr<MediaRequest>> requests;
  std::unordered_map<std::string, std::shared_ptr<ThumbnailJob>> thumbnail_jobs;
  std::unordered_map<std::string, MediaLease> leases;
  std::map<ThumbnailLeaseKey, std::string> thumbnail_lease_index;
  std::unordered_map<std::string, uint64_t> session_handles;
  std::unordered_map<std::string, uint64_t> path_handles;
  std::unordered_set<std::string> revoked_sessions;
  uint64_t live_handles = 0;
  uint64_t reserved_bytes = 0;
};

// ---- thumbnail cache inventory ----

struct CacheEntryRecord {
  std::string folder;
  uint64_t byte_length = 0;
  uint64_t last_use = 0;
};

struct CacheInventory {
  std::unordered_map<std::string, CacheEntryRecord> entries;
  std::unordered_map<std::string, uint64_t> folder_bytes;
  uint64_t total_bytes = 0;
  uint64_t clock = 0;
};

class MediaServer;

struct FacetMediaState {
  FacetMediaState();
  ~FacetMediaState();
  FacetMediaState(const FacetMediaState&) = delete;
  FacetMediaState& operator=(const FacetMediaState&) = delete;

  std::shared_ptr<JobGate> shared_gate;
  std::shared_ptr<JobGate> hash_gate;
  std::shared_ptr<JobGate> probe_gate;
  std::shared_ptr<JobGate> thumbnail_gate;

  std::mutex registry_mu;
  MediaRegistry registry;
  std::condition_variable registry_changed;

  std::mutex cache_mu;
  std::map<std::string, CacheInventory> cache_inventory;
  std::mutex cache_write_lock;

  // The loopback server of the video scheme, started on first use (http_server.hpp).
  std::mutex server_mu;
  std::unique_ptr<MediaServer> server;
};

// ---- bounds ----
inline constexpr size_t kPendingCancellationBound = 128;
inline constexpr size_t kSettledRequestBound = 128;
inline constexpr size_t kDroppedLeaseBound = 512;
inline constexpr size_t kRevokedSessionBound = 512;
inline constexpr size_t kThumbnailLeaseIndexLimit = 16384;
inline constexpr size_t kVideoLeaseLimit = 24;
inline constexpr uint64_t kLiveHandleLimit = 8;
inline constexpr uint64_t kReservedByteLimit = 16777216;

// ---- registry searches (REQUIRES: registry_mu held) ----
bool contains_request_key(const std::deque<MediaRequestKey>& list, const MediaRequestKey& key);
bool is_revoked_lease(const MediaRegistry& reg, const std::string& lease_id, const std::string& label);
bool is_released_lease(const MediaRegistry& reg, const std::string& lease_id, const std::string& label);
void push_dropped_lease(MediaRegistry& reg, DroppedLease d);

// ---- live protocol responses ----

// The guard of one protocol response reading a leased file; dropping it runs
// release_media_handle (under registry_mu) exactly once.
class MediaHandle {
 public:
  MediaHandle(std::shared_ptr<FacetMediaState> state, MediaLease lease, uint64_t reserved);
  MediaHandle(MediaHandle&& o) noexcept = default;
  MediaHandle& operator=(MediaHandle&&) = delete;
  MediaHandle(const MediaHandle&) = delete;
  MediaHandle& operator=(const MediaHandle&) = delete;
  ~MediaHandle();
  const MediaLease& lease() const { return lease_; }
  uint64_t reserved() const { return reserved_; }

 private:
  std::shared_ptr<FacetMediaState> state_;
  MediaLease lease_;
  uint64_t reserved_ = 0;
};

// Counts a new handle (REQUIRES: registry_mu held; the caller checked the limits).
void count_media_handle(MediaRegistry& reg, const MediaLease& lease, uint64_t reserved);
void release_media_handle(FacetMediaState& state, const std::string& session, const std::string& path,
                          uint64_t reserved);

// Unsigned addition that stops at the largest value instead of wrapping.
inline uint64_t sat_add(uint64_t a, uint64_t b) { return a + b < a ? UINT64_MAX : a + b; }
inline uint64_t sat_sub(uint64_t a, uint64_t b) { return a > b ? a - b : 0; }

}  // namespace sv::facet_media

// The shared states of the binding layer are named from namespace sv.
namespace sv {
using facet_media::FacetMediaState;
}  // namespace sv
