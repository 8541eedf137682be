// What a maintenance-authorised open of the embedding store needs: the token
// the interface passes (camelCase keys, all required, unknown keys skipped;
// plain data) and the gate through which the maintenance authority guards the
// open. The embedding store defines both; the maintenance module implements
// the gate and installs it in EmbeddingState at start-up.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "embedding_local/embedding_state.hpp"
#include "platform/result.hpp"
#include "records/record.hpp"

namespace sv {

struct EmbeddingMaintenanceAuthorityToken {
  std::string runtime_epoch;
  std::string expected_vault_id;
  uint64_t expected_context_generation = 0;
};

template <>
struct records::Record<EmbeddingMaintenanceAuthorityToken> {
  static constexpr std::string_view name = "EmbeddingMaintenanceAuthorityToken";
  static constexpr bool deny_unknown = false;
  static constexpr auto fields =
      std::tuple{req("runtimeEpoch", &EmbeddingMaintenanceAuthorityToken::runtime_epoch),
                 req("expectedVaultId", &EmbeddingMaintenanceAuthorityToken::expected_vault_id),
                 req("expectedContextGeneration", &EmbeddingMaintenanceAuthorityToken::expected_context_generation)};
};

}  // namespace sv

namespace sv::embedding_local {

// The two halves of a maintenance-authorised open, offered by the embedding
// maintenance authority. open_check closes and removes the open store of `state`
// when it answers a ticket; open_commit installs `store` in `state` or closes it
// and answers a code.
class MaintenanceOpenGate {
 public:
  virtual ~MaintenanceOpenGate() = default;
  virtual Result<std::string, std::string> open_check(EmbeddingState& state,
                                                      const EmbeddingMaintenanceAuthorityToken& token) = 0;
  virtual Result<void, std::string> open_commit(EmbeddingState& state, const EmbeddingMaintenanceAuthorityToken& token,
                                                const std::string& ticket,
                                                std::unique_ptr<EmbeddingStore> store) = 0;
};

inline constexpr std::string_view kMaintenanceUnavailable = "embedding-maintenance-unavailable";
inline constexpr std::string_view kVaultContextStale = "vault-context-stale";

}  // namespace sv::embedding_local
