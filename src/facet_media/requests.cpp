/*
 * Keeps the life of media requests in one registry: admission, cancellation, settling and the
 * revoking of a session. Thumbnail requests with the same job key share one job; each holds it
 * once, and the release of the last hold marks it draining. registry_mu guards the registry, and
 * where a request's own mu is needed too, registry_mu is taken first. Cancelling only raises a
 * flag and drops the hold, so the request must still be settled before anyone waiting on it goes
 * on.
 */
#include "facet_media/requests.hpp"

#include <algorithm>
#include <vector>

namespace sv::facet_media {

bool follows_token_rule(std::string_view id) {
  if (id.size() < 16 || id.size() > 160) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

namespace {

// Erasing the match makes an early cancellation good for one admission only; a later request with
// the same key starts uncancelled.
bool take_pending_cancellation(MediaRegistry& reg, const MediaRequestKey& key) {
  auto it = std::find(reg.pending_cancellations.begin(), reg.pending_cancellations.end(), key);
  if (it == reg.pending_cancellations.end()) return false;
  reg.pending_cancellations.erase(it);
  return true;
}

std::shared_ptr<MediaRequest> new_media_request(const std::string& session, const std::string& label,
                                                std::optional<ThumbnailParams> params,
                                                std::shared_ptr<ThumbnailJob> job) {
  auto q = std::make_shared<MediaRequest>();
  q->authority_session_id = session;
  q->webview_label = label;
  q->thumbnail = std::move(params);
  // Takes the one hold that release_job_hold gives back. The count is raised before the pointer is
  // moved away.
  if (job) {
    job->attached.fetch_add(1);
    q->holds_job.store(true);
    q->job = std::move(job);
  }
  return q;
}

// The checks both admissions share, under registry_mu; answers whether the
// request was cancelled in advance.
MediaResult<bool> admission_checks(MediaRegistry& reg, const std::string& id, const std::string& session,
                                   const std::string& label) {
  // The refusals come first, so a request turned away here leaves its parked cancellation in
  // place.
  if (reg.requests.count(id) > 0) return code(kRequestConflict);
  if (reg.revoked_sessions.count(session) > 0) return code(kAuthorityRevoked);
  return take_pending_cancellation(reg, MediaRequestKey{id, session, label});
}

}  // namespace

MediaResult<std::shared_ptr<MediaRequest>> admit_media_request(FacetMediaState& state, const std::string& request_id,
                                                               const std::string& session, const std::string& label) {
  if (!follows_token_rule(request_id)) return code(kInvalidRequest);
  std::lock_guard<std::mutex> g(state.registry_mu);
  auto& reg = state.registry;
  auto early = admission_checks(reg, request_id, session, label);
  if (!early) return fail(std::move(early).error());
  auto q = new_media_request(session, label, std::nullopt, nullptr);
  // A request cancelled in advance is still registered, so it ends through the same settling as
  // the others.
  if (*early) q->cancel->store(true);
  reg.requests.emplace(request_id, q);
  return q;
}

MediaResult<AdmittedThumbnail> admit_thumbnail_request(FacetMediaState& state, const std::string& request_id,
                                                       const std::string& session, const std::string& label,
                                                       const std::string& job_key, ThumbnailParams params) {
  if (!follows_token_rule(request_id)) return code(kInvalidRequest);
  std::lock_guard<std::mutex> g(state.registry_mu);
  auto& reg = state.registry;
  auto early = admission_checks(reg, request_id, session, label);
  if (!early) return fail(std::move(early).error());
  AdmittedThumbnail out;
  auto it = reg.thumbnail_jobs.find(job_key);
  if (it != reg.thumbnail_jobs.end()) {
    // A draining job has lost its last holder but may stay in the map until it is settled; joining
    // it would attach a request to work being given up.
    if (it->second->draining.load()) return code(kJobDraining);
    out.job = it->second;
  } else {
    out.job = std::make_shared<ThumbnailJob>(job_key);
    reg.thumbnail_jobs.emplace(job_key, out.job);
    out.created = true;
  }
  out.request = new_media_request(session, label, std::move(params), out.job);
  if (*early) {
    out.request->cancel->store(true);
    // If the job was created just now, its count goes from 1 to 0 and it drains at once; with two
    // other holders it goes from 3 to 2 and carries on.
    release_job_hold(*out.request);
  }
  reg.requests.emplace(request_id, out.request);
  return out;
}

void release_job_hold(MediaRequest& request) {
  // Cancel, revoke and settle may all come here for one request; the exchange lets only the first
  // of them lower the count.
  if (!request.holds_job.exchange(false)) return;
  if (!request.job) return;
  // fetch_sub returns the value before the subtraction, so 1 means this was the last hold.
  if (request.job->attached.fetch_sub(1) == 1) request.job->draining.store(true);
}

void settle_media_request_locked(FacetMediaState& state, const std::string& request_id,
                                 const std::shared_ptr<MediaRequest>& request) {
  auto& reg = state.registry;
  auto it = reg.requests.find(request_id);
  // The id may have been admitted again since, so the pointer is compared too; settling an older
  // request twice then leaves the newer one alone.
  if (it == reg.requests.end() || it->second != request) return;
  release_job_hold(*request);
  {
    // Setting the flag under mu keeps a waiter from missing the notification between its test and
    // its sleep.
    std::lock_guard<std::mutex> g(request->mu);
    request->settled = true;
  }
  request->cv.notify_all();
  request->settled_event.set();
  reg.requests.erase(it);
  // Remembered so that a late cancel can be answered "already_settled"; beyond the bound the
  // oldest key is forgotten.
  reg.settled_requests.push_back(
      MediaRequestKey{request_id, request->authority_session_id, request->webview_label});
  while (reg.settled_requests.size() > kSettledRequestBound) reg.settled_requests.pop_front();
  if (request->job) {
    bool pending = outcome_pending(*request->job);
    // This request's hold is already gone, so a count of 0 means no other request holds the job. A
    // pending outcome keeps the entry, and the pointer test spares a newer job under the same key.
    if (!pending && request->job->attached.load() == 0) {
      auto jt = reg.thumbnail_jobs.find(request->job->key);
      if (jt != reg.thumbnail_jobs.end() && jt->second == request->job) reg.thumbnail_jobs.erase(jt);
    }
  }
}

void settle_media_request(FacetMediaState& state, const std::string& request_id,
                          const std::shared_ptr<MediaRequest>& request) {
  {
    std::lock_guard<std::mutex> g(state.registry_mu);
    settle_media_request_locked(state, request_id, request);
  }
  // The locked form does not signal registry_changed, so a caller using it directly must do so
  // itself.
  state.registry_changed.notify_all();
}

MediaResult<CancelOutcome> cancel_media_request(FacetMediaState& state, const std::string& request_id,
                                                const std::string& session, const std::string& label) {
  if (!follows_token_rule(request_id)) return code(kInvalidRequest);
  std::lock_guard<std::mutex> g(state.registry_mu);
  auto& reg = state.registry;
  auto it = reg.requests.find(request_id);
  if (it != reg.requests.end()) {
    auto q = it->second;
    // An id in use under another session or label is refused, with that request's flag and hold
    // untouched.
    if (q->authority_session_id != session || q->webview_label != label) return code(kRequestNotFound);
    q->cancel->store(true);
    // The hold goes now, not at settling, so the job can start draining while the request stays
    // registered.
    release_job_hold(*q);
    return CancelOutcome(q);
  }
  MediaRequestKey key{request_id, session, label};
  if (contains_request_key(reg.settled_requests, key)) return CancelOutcome(std::string("already_settled"));
  // An id settled under a different session or label is refused here, before a cancellation could
  // be parked for it.
  for (const auto& k : reg.settled_requests) {
    if (k.request_id == request_id) return code(kRequestNotFound);
  }
  // The cancel arrived before its request. It is parked once however often it is repeated, so a
  // single admission uses it up.
  if (!contains_request_key(reg.pending_cancellations, key)) {
    reg.pending_cancellations.push_back(key);
    while (reg.pending_cancellations.size() > kPendingCancellationBound) reg.pending_cancellations.pop_front();
  }
  return CancelOutcome(std::string("signalled"));
}

void on_request_settled(runtime::Runtime& rt, std::shared_ptr<MediaRequest> request, std::function<void()> then) {
  MediaRequest* q = request.get();
  // The callback owns the request and so keeps it alive until the event fires; the raw pointer is
  // taken first because the capture empties the shared one.
  q->settled_event.on_set(rt, [request = std::move(request), then = std::move(then)] { then(); });
}

// Blocks the calling thread. Do not call it with registry_mu held, as settling needs that mutex.
void await_request_settled(MediaRequest& request) {
  std::unique_lock<std::mutex> lk(request.mu);
  request.cv.wait(lk, [&] { return request.settled; });
}

namespace {
void record_revoked_locked(MediaRegistry& reg, const std::string& session) {
  // A repeat must not enter the order list twice, or evicting its first copy would drop the
  // session from the set while the second remained.
  if (!reg.revoked_sessions.insert(session).second) return;
  reg.revoked_session_order.push_back(session);
  while (reg.revoked_session_order.size() > kRevokedSessionBound) {
    reg.revoked_sessions.erase(reg.revoked_session_order.front());
    reg.revoked_session_order.pop_front();
  }
}
}  // namespace

// Only bars new admissions; running requests and granted leases stay as they are, unlike in
// revoke_media_authority.
void revoke_media_authority_session(FacetMediaState& state, const std::string& session) {
  std::lock_guard<std::mutex> g(state.registry_mu);
  record_revoked_locked(state.registry, session);
}

void revoke_media_authority(FacetMediaState& state, const std::string& session) {
  std::vector<std::shared_ptr<MediaRequest>> cancelled;
  {
    std::lock_guard<std::mutex> g(state.registry_mu);
    auto& reg = state.registry;
    // Recorded under the same lock as the sweep below, so no request of this session can be
    // admitted behind it.
    record_revoked_locked(reg, session);
    for (auto& [id, q] : reg.requests) {
      if (q->authority_session_id != session) continue;
      q->cancel->store(true);
      release_job_hold(*q);
      cancelled.push_back(q);
    }
    for (auto it = reg.leases.begin(); it != reg.leases.end();) {
      if (it->second.authority_session_id == session) {
        // The record is made before the erase because it reads the id and label through the
        // iterator.
        push_dropped_lease(reg, DroppedLease{it->first, it->second.webview_label, true});
        it = reg.leases.erase(it);
      } else {
        ++it;
      }
    }
    // Index entries are keyed with the session first; left behind, they would point to leases just
    // erased.
    for (auto it = reg.thumbnail_lease_index.begin(); it != reg.thumbnail_lease_index.end();) {
      if (std::get<0>(it->first) == session) it = reg.thumbnail_lease_index.erase(it);
      else ++it;
    }
  }
  // Waits with the registry unlocked, since settling takes that lock. A thread that must itself
  // settle one of these requests would wait here forever.
  for (auto& q : cancelled) await_request_settled(*q);
  std::unique_lock<std::mutex> lk(state.registry_mu);
  // Returns only once the session's handle count is absent or 0, so the caller must not hold a
  // counted handle itself.
  state.registry_changed.wait(lk, [&] {
    auto it = state.registry.session_handles.find(session);
    return it == state.registry.session_handles.end() || it->second == 0;
  });
}

}  // namespace sv::facet_media
