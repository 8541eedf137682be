// Embedding maintenance authority: which runtime epoch, context generation and
// Vault the interface's maintenance work may address, created with no authority.
// Three mutexes, always taken in this order: `op_mu` (serialises whatever changes
// the authority or writes to the store, and each half of a guarded open), `mu`
// (guards `authority`), then EmbeddingState's. Poisoned locks are taken over
// silently. Any thread may call; the operations are in authority.hpp.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "embedding_local/open.hpp"
#include "platform/mutex.hpp"

namespace sv {

struct EmbeddingMaintenanceAuthorityState;

enum class MaintenanceBindPhase { Unbound, AwaitingStore, Ready };

struct EmbeddingMaintenanceAuthority {
  std::string runtime_epoch;                     // exactly as passed to the start
  std::optional<std::string> expected_vault_id;  // adopted from the finish_rebind token
  std::optional<std::string> bound_vault_path;   // exactly as passed to finish_rebind
  std::optional<std::string> open_ticket;        // the guarded open in progress
  uint64_t context_generation = 0;
  bool unavailable = false;
  MaintenanceBindPhase phase = MaintenanceBindPhase::Unbound;
};

namespace settings_embedding_maintenance {

// The two halves of a maintenance-authorised open for embedding_open_vault,
// bound to the authority state that owns it.
class AuthorityOpenGate final : public embedding_local::MaintenanceOpenGate {
 public:
  explicit AuthorityOpenGate(EmbeddingMaintenanceAuthorityState& owner) : owner_(owner) {}
  Result<std::string, std::string> open_check(EmbeddingState& embedding,
                                              const EmbeddingMaintenanceAuthorityToken& token) override;
  Result<void, std::string> open_commit(EmbeddingState& embedding, const EmbeddingMaintenanceAuthorityToken& token,
                                        const std::string& ticket,
                                        std::unique_ptr<embedding_local::EmbeddingStore> store) override;

 private:
  EmbeddingMaintenanceAuthorityState& owner_;
};

}  // namespace settings_embedding_maintenance

struct EmbeddingMaintenanceAuthorityState {
  platform::PoisonableMutex op_mu;
  platform::PoisonableMutex mu;
  std::optional<EmbeddingMaintenanceAuthority> authority;  // guarded by mu; none until a start
  settings_embedding_maintenance::AuthorityOpenGate gate{*this};
};

}  // namespace sv
