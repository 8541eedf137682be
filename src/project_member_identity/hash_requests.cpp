/*
 * Tracks each request id as running in active_ or as cancelled early in pending_, and not in both:
 * admit takes an id out of pending_ before adding it to active_, and cancel remembers an id only
 * when it is not running. This lets a cancel that overtakes its own request still take effect.
 */
#include "project_member_identity/hash_requests.hpp"

#include <algorithm>

namespace sv::project_member_identity {

bool is_request_token(std::string_view id) {
  if (id.size() < 16 || id.size() > 160) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

MemberResult<runtime::CancelFlag> MemberHashRequests::admit(std::string_view id) {
  if (!is_request_token(id)) return fail(MemberError::RequestInvalid);
  auto guard = mu_.lock();
  std::string key(id);
  if (active_.count(key) != 0) return fail(MemberError::RequestConflict);
  bool start_set = false;
  auto it = std::find(pending_.begin(), pending_.end(), key);
  if (it != pending_.end()) {
    pending_.erase(it);
    start_set = true;
  }
  // With a remembered cancellation the flag starts out true, so hash_member_fd answers Cancelled
  // before its first read.
  auto flag = runtime::make_cancel_flag(start_set);
  active_.emplace(std::move(key), flag);
  return flag;
}

void MemberHashRequests::remove(std::string_view id) {
  auto guard = mu_.lock();
  active_.erase(std::string(id));
}

bool MemberHashRequests::cancel(std::string_view id) {
  auto guard = mu_.lock();
  std::string key(id);
  auto it = active_.find(key);
  if (it != active_.end()) {
    it->second->store(true);
    return true;
  }
  // A repeated cancel keeps the id's first place in the queue. The 257th distinct id pushes out
  // the oldest.
  if (std::find(pending_.begin(), pending_.end(), key) == pending_.end()) {
    pending_.push_back(std::move(key));
    while (pending_.size() > kMaxPendingCancellations) pending_.pop_front();
  }
  return false;
}

bool MemberHashRequests::is_active(std::string_view id) const {
  auto guard = mu_.lock();
  return active_.count(std::string(id)) != 0;
}

size_t MemberHashRequests::pending_count() const {
  auto guard = mu_.lock();
  return pending_.size();
}

}  // namespace sv::project_member_identity
