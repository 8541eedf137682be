// The one-time claim of the legacy memory persona: which Vault of this
// installation took it over, kept in `<app data>/vaults/` as
// ".settings-memory-persona-legacy-claim.json" beside its ".lock". Claim and
// inspection serialize on one process mutex, then on an exclusive flock of the
// lock file (so two instances sharing the data folder never both write a claim).
// A claim, once published without replacing, is never changed or removed.
// Blocking: workers only.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "records/record.hpp"
#include "settings_persona_resources/resource_files.hpp"

namespace sv::settings_persona_resources {

inline constexpr std::string_view kLegacyClaimSchema = "sarvoketra.settings-memory-persona-legacy-claim";
inline constexpr std::string_view kLegacyClaimFile = ".settings-memory-persona-legacy-claim.json";
inline constexpr std::string_view kLegacyClaimLockFile = ".settings-memory-persona-legacy-claim.lock";

inline constexpr std::string_view kClaimIoFailed = "legacy-claim-io-failed";
inline constexpr std::string_view kClaimLockFailed = "legacy-claim-lock-failed";
inline constexpr std::string_view kClaimUnreadable = "legacy-claim-unreadable";
inline constexpr std::string_view kClaimMalformed = "legacy-claim-malformed";

struct LegacyClaim {
  std::string schema;
  uint32_t schema_version = 0;
  std::string owner_vault_id;
  bool operator==(const LegacyClaim&) const = default;
};

}  // namespace sv::settings_persona_resources

template <>
struct sv::records::Record<sv::settings_persona_resources::LegacyClaim> {
  using T = sv::settings_persona_resources::LegacyClaim;
  static constexpr std::string_view name = "LegacyClaim";
  static constexpr bool deny_unknown = false;
  static constexpr auto fields =
      std::tuple{req("schema", &T::schema), req("schema_version", &T::schema_version), req("owner_vault_id", &T::owner_vault_id)};
};

namespace sv::settings_persona_resources {

// One JSON object with the three keys in any order (others skipped), or the
// positional form of exactly three values; a repeated or missing key, a wrong
// type, or anything but white space after the value is an error, in the record
// reader's texts ("missing field `schema`", "invalid length 1, expected struct
// LegacyClaim with 3 elements", ... " at line L column C"). Values are not
// judged here.
Result<LegacyClaim, std::string> read_legacy_claim_json(std::string_view bytes);
// The claim file's text: indented by two spaces, one line feed at the end (149
// bytes for a 36-character id).
std::string write_legacy_claim_text(std::string_view owner_vault_id);

// "missing", "existing-self", "existing-other", "created-self".
enum class LegacyClaimState { Missing, ExistingSelf, ExistingOther, CreatedSelf };
std::string_view legacy_claim_state_word(LegacyClaimState s);
// The answer of claim and inspect: {"observation":"<word>"}.
struct LegacyClaimObservation {
  LegacyClaimState observation = LegacyClaimState::Missing;
};
std::string write_legacy_claim_observation(LegacyClaimState s);

// The claim's state as seen from `expected_vault_id`, read from the `vaults`
// folder `vaults_fd`. Writes nothing.
CodeResult<LegacyClaimState> read_legacy_claim_state(platform::Env& env, int vaults_fd,
                                                     const std::string& expected_vault_id);

CodeResult<LegacyClaimState> inspect_legacy_memory_persona_claim(platform::Env& env, const std::string& vault_root,
                                                                 const std::string& expected_vault_id,
                                                                 const std::string& app_data_dir);
CodeResult<LegacyClaimState> claim_legacy_memory_persona(platform::Env& env, const std::string& vault_root,
                                                         const std::string& expected_vault_id,
                                                         const std::string& app_data_dir);

}  // namespace sv::settings_persona_resources

template <>
struct sv::records::Enum<sv::settings_persona_resources::LegacyClaimState> {
  static constexpr std::string_view name = "LegacyClaimState";
  static constexpr std::array<std::string_view, 4> words = {"missing", "existing-self", "existing-other", "created-self"};
};

template <>
struct sv::records::Record<sv::settings_persona_resources::LegacyClaimObservation> {
  using M = sv::settings_persona_resources::LegacyClaimObservation;
  static constexpr std::string_view name = "LegacyClaimObservation";
  static constexpr bool deny_unknown = false;
  static constexpr auto fields = std::tuple{req("observation", &M::observation)};
};
