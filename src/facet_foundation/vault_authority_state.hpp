// FacetVaultAuthorityState: facet authority sessions, each mapping a session id to
// the canonical root of a Vault the user authorized. One mutex guards the map and
// is held only for map work (never for file-system work); a holder that failed
// leaves the table usable. Any thread may call.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/mutex.hpp"
#include "platform/result.hpp"

namespace sv {

struct FacetMediaState;

// 16 to 160 bytes, each an ASCII letter, digit, "-" or "_".
bool is_token_id(std::string_view id);

class FacetVaultAuthorityState {
 public:
  // Adds a session for `canonical_root` (REQUIRES: absolute, an existing folder,
  // canonical) under a fresh CSPRNG id (128 bits as 32 hex digits); answers the id.
  std::string open_session(const std::string& canonical_root);
  // Adds or replaces the entry `id` (tests and tools).
  void insert(const std::string& id, const std::string& canonical_root);
  // The root of `id`, or nothing (no form check).
  std::optional<std::string> root_of(const std::string& id) const;
  // Every session id whose root equals `root` component by component.
  std::vector<std::string> sessions_for_root(std::string_view root) const;
  // Removes the entry; true when there was one.
  bool remove(const std::string& id);

 private:
  mutable platform::PoisonableMutex mu_;
  std::map<std::string, std::string> sessions_;
};

// "FACET_VAULT_AUTHORITY_INVALID" for a malformed id, "FACET_VAULT_AUTHORITY_REVOKED"
// for an id without entry; else a copy of the root.
Result<std::string, std::string> vault_authority_root(const FacetVaultAuthorityState& state, std::string_view id);

// What the media service does when a session is revoked; installed by that service
// at start-up. Unset hooks do nothing. `revoke` runs on a blocking worker.
struct MediaRevocationHooks {
  std::function<void(FacetMediaState&, const std::string& session_id)> record_revoked;
  std::function<void(FacetMediaState&, const std::string& session_id)> revoke;
};
void set_media_revocation_hooks(MediaRevocationHooks hooks);
MediaRevocationHooks media_revocation_hooks();

}  // namespace sv
