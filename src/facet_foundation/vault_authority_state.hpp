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

// 16 to 160 bytes, each an ASCII letter, digit, "-" or "_".
bool is_token_id(std::string_view id);

// What a module that keeps work under authority sessions (the media service)
// does when a session is revoked. `record_revoked` runs first, on the revoking
// call's thread, before the session's entry goes; `revoke` runs last, on a
// blocking worker that the revocation waits for. Either may be unset.
struct RevocationHooks {
  std::function<void(const std::string& session_id)> record_revoked;
  std::function<void(const std::string& session_id)> revoke;
};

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

  // Adds hooks that every later revocation runs, in the order they were added
  // (modules add theirs in a start-up step).
  void add_revocation_hooks(RevocationHooks hooks);
  std::vector<RevocationHooks> revocation_hooks() const;

 private:
  mutable platform::PoisonableMutex mu_;
  std::map<std::string, std::string> sessions_;
  std::vector<RevocationHooks> hooks_;  // guarded by mu_
};

// "FACET_VAULT_AUTHORITY_INVALID" for a malformed id, "FACET_VAULT_AUTHORITY_REVOKED"
// for an id without entry; else a copy of the root.
Result<std::string, std::string> vault_authority_root(const FacetVaultAuthorityState& state, std::string_view id);

}  // namespace sv
