/*
 * Limits how many media jobs run at once, hands a finished thumbnail outcome to its waiters, and
 * keeps the counts of live media handles. A job takes a permit from each gate it needs and gives
 * the slot back through release(). An outcome is stored under job.mu before anyone is told,
 * blocked threads through job.cv and callbacks through job.published. Handle counts rise in
 * count_media_handle and fall when a MediaHandle is destroyed.
 */
#include "facet_media/facet_media_state.hpp"

#include "facet_media/codes.hpp"

#include <chrono>

#include "facet_media/http_server.hpp"
#include "platform/fs.hpp"

namespace sv::facet_media {

uint64_t JobGate::active() const {
  std::lock_guard<std::mutex> g(mu_);
  return active_;
}

uint64_t JobGate::waiting() const {
  std::lock_guard<std::mutex> g(mu_);
  return waiting_;
}

JobPermit& JobPermit::operator=(JobPermit&& o) noexcept {
  // Without this check a self-assignment would release the slot and clear the very gate_ about to
  // be moved.
  if (this != &o) {
    release();
    gate_ = std::move(o.gate_);
  }
  return *this;
}

// Gives the slot back at most once, since gate_ is null afterwards. The reset comes last because
// this may be the gate's final owner, and cv_ must outlive the notify.
void JobPermit::release() {
  if (!gate_) return;
  {
    std::lock_guard<std::mutex> g(gate_->mu_);
    if (gate_->active_ > 0) gate_->active_ -= 1;
  }
  gate_->cv_.notify_all();
  gate_.reset();
}

Result<JobPermit, std::string> acquire_job_permit(const std::shared_ptr<JobGate>& gate,
                                                  const std::atomic<bool>& cancel) {
  std::unique_lock<std::mutex> lk(gate->mu_);
  // Running and waiting jobs both count: with a limit of 32, 4 active and 28 waiting turn the next
  // caller away at once.
  if (gate->active_ + gate->waiting_ >= gate->queue_limit_) return code(kQueueLimit);
  gate->waiting_ += 1;
  for (;;) {
    if (cancel.load()) {
      gate->waiting_ -= 1;
      lk.unlock();
      gate->cv_.notify_all();
      return code(kCancelled);
    }
    if (gate->active_ < gate->max_active_) {
      gate->waiting_ -= 1;
      gate->active_ += 1;
      return JobPermit(gate);
    }
    // Setting cancel does not have to signal cv_, so the wait times out after 10 ms and the loop
    // reads the flag again.
    gate->cv_.wait_for(lk, std::chrono::milliseconds(10));
  }
}

// The shared slot is taken first and stays held while waiting for the own gate. Keep this order
// for all callers: with opposite orders, two jobs could each hold the slot the other waits for.
Result<JobPermits, std::string> acquire_job_permits(const std::shared_ptr<JobGate>& shared,
                                                    const std::shared_ptr<JobGate>& own,
                                                    const std::atomic<bool>& cancel) {
  JobPermits p;
  auto first = acquire_job_permit(shared, cancel);
  if (!first) return fail(std::move(first).error());
  p.shared = std::move(*first);
  auto second = acquire_job_permit(own, cancel);
  if (!second) return fail(std::move(second).error());
  p.own = std::move(*second);
  return p;
}

void publish_thumbnail_outcome(ThumbnailJob& job, ThumbnailOutcome outcome) {
  {
    std::lock_guard<std::mutex> g(job.mu);
    job.outcome.reset();
    job.outcome.emplace(std::move(outcome));
  }
  job.cv.notify_all();
  // Must follow the store above, because the callback in on_thumbnail_outcome dereferences the
  // outcome without checking it.
  job.published.set();
}

void on_thumbnail_outcome(runtime::Runtime& rt, std::shared_ptr<ThumbnailJob> job,
                          std::function<void(ThumbnailOutcome)> then) {
  ThumbnailJob* j = job.get();
  // The callback owns the job and so keeps it alive until it runs; j stays usable after the
  // pointer has moved into the capture. The outcome is copied under the lock, and then() runs with
  // the lock free.
  j->published.on_set(rt, [job = std::move(job), then = std::move(then)] {
    ThumbnailOutcome o = [&] {
      std::lock_guard<std::mutex> g(job->mu);
      return *job->outcome;
    }();
    then(std::move(o));
  });
}

ThumbnailOutcome await_thumbnail_outcome(ThumbnailJob& job) {
  std::unique_lock<std::mutex> lk(job.mu);
  job.cv.wait(lk, [&] { return job.outcome.has_value(); });
  return *job.outcome;
}

bool outcome_pending(ThumbnailJob& job) {
  std::lock_guard<std::mutex> g(job.mu);
  return !job.outcome.has_value();
}

std::string SourcePath::absolute() const {
  if (relative.empty() || relative == ".") return root;
  return platform::join_path(root, relative);
}

FacetMediaState::FacetMediaState()
    : shared_gate(std::make_shared<JobGate>(4, 32)),
      hash_gate(std::make_shared<JobGate>(1, 32)),
      probe_gate(std::make_shared<JobGate>(1, 32)),
      thumbnail_gate(std::make_shared<JobGate>(2, 32)) {}

FacetMediaState::~FacetMediaState() = default;

bool contains_request_key(const std::deque<MediaRequestKey>& list, const MediaRequestKey& key) {
  for (const auto& k : list) {
    if (k == key) return true;
  }
  return false;
}

namespace {
// Id, label and kind must all match, so a lease dropped for one webview is not found under another
// label.
bool dropped_with(const MediaRegistry& reg, const std::string& id, const std::string& label, bool revoked) {
  for (const auto& d : reg.dropped_leases) {
    if (d.lease_id == id && d.webview_label == label && d.revoked == revoked) return true;
  }
  return false;
}
}  // namespace

bool is_revoked_lease(const MediaRegistry& reg, const std::string& lease_id, const std::string& label) {
  return dropped_with(reg, lease_id, label, true);
}

bool is_released_lease(const MediaRegistry& reg, const std::string& lease_id, const std::string& label) {
  return dropped_with(reg, lease_id, label, false);
}

void push_dropped_lease(MediaRegistry& reg, DroppedLease d) {
  reg.dropped_leases.push_back(std::move(d));
  while (reg.dropped_leases.size() > kDroppedLeaseBound) reg.dropped_leases.pop_front();
}

// Takes no lock itself, so the caller must hold registry_mu. Each call needs one later release
// with the same session, path and reserved size.
void count_media_handle(MediaRegistry& reg, const MediaLease& lease, uint64_t reserved) {
  reg.live_handles += 1;
  reg.reserved_bytes = sat_add(reg.reserved_bytes, reserved);
  reg.session_handles[lease.authority_session_id] += 1;
  reg.path_handles[lease.file.absolute()] += 1;
}

namespace {
// A count of 2 becomes 1, while a count of 1 removes the entry, so the maps keep no keys for
// finished sessions or paths.
void drop_count(std::unordered_map<std::string, uint64_t>& m, const std::string& key) {
  auto it = m.find(key);
  if (it == m.end()) return;
  if (it->second <= 1) m.erase(it);
  else it->second -= 1;
}
}  // namespace

void release_media_handle(FacetMediaState& state, const std::string& session, const std::string& path,
                          uint64_t reserved) {
  {
    std::lock_guard<std::mutex> g(state.registry_mu);
    auto& reg = state.registry;
    reg.live_handles = sat_sub(reg.live_handles, 1);
    reg.reserved_bytes = sat_sub(reg.reserved_bytes, reserved);
    drop_count(reg.session_handles, session);
    drop_count(reg.path_handles, path);
  }
  state.registry_changed.notify_all();
}

MediaHandle::MediaHandle(std::shared_ptr<FacetMediaState> state, MediaLease lease, uint64_t reserved)
    : state_(std::move(state)), lease_(std::move(lease)), reserved_(reserved) {}

// Locks registry_mu, which is not recursive, so a handle must not be destroyed by a thread already
// holding it.
MediaHandle::~MediaHandle() {
  if (state_) release_media_handle(*state_, lease_.authority_session_id, lease_.file.absolute(), reserved_);
}

}  // namespace sv::facet_media
