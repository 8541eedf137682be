// The registry of running member-hash requests (fingerprints and resolutions):
// request id -> cancellation flag, plus the ids cancelled before their request
// started (first in, first out, at most 256). One mutex guards both and is held
// only for admission, removal and cancellation, never during file work; a holder
// that left by an exception leaves the contents in use unchanged. Any thread.
#pragma once

#include <deque>
#include <string>
#include <string_view>
#include <unordered_map>

#include "platform/mutex.hpp"
#include "project_member_identity/errors.hpp"
#include "runtime/runtime.hpp"

namespace sv::project_member_identity {

inline constexpr size_t kMaxPendingCancellations = 256;

// 16 to 160 ASCII letters, digits, "-" and "_".
bool is_request_token(std::string_view id);

class MemberHashRequests {
 public:
  // Registers `id` with a fresh flag, set when a cancellation for it was remembered
  // (which is then forgotten). RequestInvalid for a bad token, RequestConflict when
  // the id is running.
  MemberResult<runtime::CancelFlag> admit(std::string_view id);
  // Ends the request `id` (no effect when it is not running).
  void remove(std::string_view id);
  // Sets the flag of the running request `id` and answers true; otherwise
  // remembers `id` once (the 256 most recent kept) and answers false.
  bool cancel(std::string_view id);

  bool is_active(std::string_view id) const;
  size_t pending_count() const;

 private:
  mutable platform::PoisonableMutex mu_;
  std::unordered_map<std::string, runtime::CancelFlag> active_;
  std::deque<std::string> pending_;
};

// Removes the request when it leaves scope, whatever the outcome.
class AdmittedRequest {
 public:
  AdmittedRequest(MemberHashRequests& registry, std::string id, runtime::CancelFlag flag)
      : registry_(&registry), id_(std::move(id)), flag_(std::move(flag)) {}
  AdmittedRequest(AdmittedRequest&& o) noexcept
      : registry_(o.registry_), id_(std::move(o.id_)), flag_(std::move(o.flag_)) {
    o.registry_ = nullptr;
  }
  AdmittedRequest(const AdmittedRequest&) = delete;
  AdmittedRequest& operator=(const AdmittedRequest&) = delete;
  AdmittedRequest& operator=(AdmittedRequest&&) = delete;
  ~AdmittedRequest() {
    if (registry_ != nullptr) registry_->remove(id_);
  }
  const runtime::CancelFlag& flag() const { return flag_; }

 private:
  MemberHashRequests* registry_;
  std::string id_;
  runtime::CancelFlag flag_;
};

}  // namespace sv::project_member_identity
