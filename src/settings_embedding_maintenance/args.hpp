// The embedding maintenance token that maintenance-authorised commands read as an
// argument (camelCase keys, all required, unknown keys skipped). Plain data.
#pragma once

#include <cstdint>
#include <string>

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
