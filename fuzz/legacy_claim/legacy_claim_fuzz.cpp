// The legacy-claim reader: any input is read or refused without crashing, and
// the claim text written for an accepted owner id reads back to exactly that
// owner, the schema and version 1.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "settings_persona_resources/legacy_claim.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace sv::settings_persona_resources;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto claim = read_legacy_claim_json(text);
  if (!claim) return 0;
  auto again = read_legacy_claim_json(write_legacy_claim_text(claim->owner_vault_id));
  if (!again || again->owner_vault_id != claim->owner_vault_id || again->schema != kLegacyClaimSchema ||
      again->schema_version != 1) {
    std::abort();
  }
  return 0;
}
