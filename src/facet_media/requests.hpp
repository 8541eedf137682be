// Media requests in the registry of FacetMediaState: admission, settlement (the
// single end of every admitted request), cancellation by id (also before
// admission and after settlement) and revocation of an authority session's work.
// Admission, settlement and cancellation take registry_mu briefly and may run on
// any thread; await_request_settled and revoke_media_authority block and belong
// on blocking workers.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "facet_media/codes.hpp"
#include "facet_media/facet_media_state.hpp"

namespace sv::facet_media {

// 16 to 160 bytes of ASCII letters, digits, "-" and "_".
bool follows_token_rule(std::string_view id);

// FACET_MEDIA_INVALID_REQUEST, FACET_MEDIA_REQUEST_CONFLICT or FACET_VAULT_AUTHORITY_REVOKED.
MediaResult<std::shared_ptr<MediaRequest>> admit_media_request(FacetMediaState& state, const std::string& request_id,
                                                               const std::string& session, const std::string& label);

struct AdmittedThumbnail {
  std::shared_ptr<MediaRequest> request;
  std::shared_ptr<ThumbnailJob> job;
  bool created = false;
};
// The codes of admit_media_request, and FACET_MEDIA_JOB_DRAINING.
MediaResult<AdmittedThumbnail> admit_thumbnail_request(FacetMediaState& state, const std::string& request_id,
                                                       const std::string& session, const std::string& label,
                                                       const std::string& job_key, ThumbnailParams params);

// Releases the request's hold on its job (at most once per request).
void release_job_hold(MediaRequest& request);

void settle_media_request(FacetMediaState& state, const std::string& request_id,
                          const std::shared_ptr<MediaRequest>& request);
// REQUIRES: registry_mu held; the caller unlocks and notifies registry_changed.
void settle_media_request_locked(FacetMediaState& state, const std::string& request_id,
                                 const std::shared_ptr<MediaRequest>& request);

// Settles the request when it leaves scope, unless disarmed (the lease grants
// settle inside their own critical section).
class SettleGuard {
 public:
  SettleGuard(FacetMediaState& state, std::string request_id, std::shared_ptr<MediaRequest> request)
      : state_(&state), id_(std::move(request_id)), request_(std::move(request)) {}
  SettleGuard(const SettleGuard&) = delete;
  SettleGuard& operator=(const SettleGuard&) = delete;
  ~SettleGuard() { settle(); }
  void settle() {
    if (request_) settle_media_request(*state_, id_, request_);
    request_.reset();
  }
  void disarm() { request_.reset(); }

 private:
  FacetMediaState* state_;
  std::string id_;
  std::shared_ptr<MediaRequest> request_;
};

// A registered request that was signalled, or the disposition text "signalled" /
// "already_settled"; errors FACET_MEDIA_INVALID_REQUEST, FACET_MEDIA_REQUEST_NOT_FOUND.
using CancelOutcome = std::variant<std::shared_ptr<MediaRequest>, std::string>;
MediaResult<CancelOutcome> cancel_media_request(FacetMediaState& state, const std::string& request_id,
                                                const std::string& session, const std::string& label);

void await_request_settled(MediaRequest& request);
// Runs `then` as a task on `rt` once the request is settled; nobody waits.
void on_request_settled(runtime::Runtime& rt, std::shared_ptr<MediaRequest> request, std::function<void()> then);

void revoke_media_authority_session(FacetMediaState& state, const std::string& session);
// Cancels every request of the session, drops its leases and index entries, and
// returns once those requests settled and no handle of the session is live.
void revoke_media_authority(FacetMediaState& state, const std::string& session);

}  // namespace sv::facet_media
