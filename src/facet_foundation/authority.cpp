/*
 * Keeps two tables in memory, each guarded by its class's mutex: open sessions with their
 * canonical roots, and running hash requests with their session and a shared cancel flag. A
 * session id is checked for shape, then looked up on every use, so removing it cuts off later
 * calls. A hash request is registered, may be cancelled by its own id or through its session, and
 * must be unregistered when done. A cancel may also arrive before registration, in which case the
 * id waits in a bounded queue.
 */
#include <algorithm>
#include <mutex>

#include "facet_foundation/hash_request_state.hpp"
#include "facet_foundation/paths.hpp"
#include "facet_foundation/vault_authority_state.hpp"
#include "platform/random.hpp"

namespace sv {

bool is_token_id(std::string_view id) {
  if (id.size() < 16 || id.size() > 160) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

std::string FacetVaultAuthorityState::open_session(const std::string& canonical_root) {
  for (;;) {
    // The id is drawn before the lock is taken. emplace refuses an id already in use, so a
    // collision draws again rather than taking over another session's root.
    std::string id = platform::random_hex(32);
    auto guard = mu_.lock();
    if (sessions_.emplace(id, canonical_root).second) return id;
  }
}

void FacetVaultAuthorityState::insert(const std::string& id, const std::string& canonical_root) {
  auto guard = mu_.lock();
  sessions_[id] = canonical_root;
}

std::optional<std::string> FacetVaultAuthorityState::root_of(const std::string& id) const {
  auto guard = mu_.lock();
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return std::nullopt;
  return it->second;
}

std::vector<std::string> FacetVaultAuthorityState::sessions_for_root(std::string_view root) const {
  const std::string want = platform::normalize_for_comparison(root);
  std::vector<std::string> out;
  auto guard = mu_.lock();
  for (const auto& [id, r] : sessions_) {
    if (platform::normalize_for_comparison(r) == want) out.push_back(id);
  }
  return out;
}

bool FacetVaultAuthorityState::remove(const std::string& id) {
  auto guard = mu_.lock();
  return sessions_.erase(id) > 0;
}

void FacetVaultAuthorityState::add_revocation_hooks(RevocationHooks hooks) {
  auto guard = mu_.lock();
  hooks_.push_back(std::move(hooks));
}

// Returns a copy, so the caller can run the hooks without holding the mutex; a hook that calls
// back into this state would otherwise block on it.
std::vector<RevocationHooks> FacetVaultAuthorityState::revocation_hooks() const {
  auto guard = mu_.lock();
  return hooks_;
}

Result<std::string, std::string> vault_authority_root(const FacetVaultAuthorityState& state, std::string_view id) {
  if (!is_token_id(id)) return fail(std::string("FACET_VAULT_AUTHORITY_INVALID"));
  auto root = state.root_of(std::string(id));
  // An id that is well formed but was never opened gets this answer too, since removed sessions
  // leave no trace.
  if (!root) return fail(std::string("FACET_VAULT_AUTHORITY_REVOKED"));
  return std::move(*root);
}

Result<CancelFlag, std::string> FacetHashRequestState::register_request(const std::string& request_id,
                                                                        const std::string& session_id) {
  auto guard = mu_.lock();
  if (running_.count(request_id) > 0) return fail(std::string("FACET_MEDIA_REQUEST_CONFLICT"));
  bool early = false;
  // Consumes a cancel that came first: the flag then starts out true, and the same id can be
  // registered again later without being cancelled.
  if (auto it = std::find(early_.begin(), early_.end(), request_id); it != early_.end()) {
    early_.erase(it);
    early = true;
  }
  auto flag = std::make_shared<std::atomic<bool>>(early);
  running_.emplace(request_id, Entry{session_id, flag});
  return flag;
}

void FacetHashRequestState::unregister_request(const std::string& request_id) {
  auto guard = mu_.lock();
  running_.erase(request_id);
}

bool FacetHashRequestState::cancel(const std::string& request_id) {
  auto guard = mu_.lock();
  if (auto it = running_.find(request_id); it != running_.end()) {
    it->second.flag->store(true);
    return true;
  }
  // The id is queued once however often it is cancelled, and the oldest ids drop out past the
  // limit. False therefore means "not running yet", not that the cancel was lost.
  if (std::find(early_.begin(), early_.end(), request_id) == early_.end()) {
    early_.push_back(request_id);
    while (early_.size() > kEarlyCancelLimit) early_.pop_front();
  }
  return false;
}

void FacetHashRequestState::cancel_session(const std::string& session_id) {
  auto guard = mu_.lock();
  for (auto& [id, entry] : running_) {
    if (entry.session_id == session_id) entry.flag->store(true);
  }
}

bool FacetHashRequestState::is_early_cancelled(const std::string& request_id) const {
  auto guard = mu_.lock();
  return std::find(early_.begin(), early_.end(), request_id) != early_.end();
}

}  // namespace sv
