// Recall profiles: the profile YAML format with its ordered validation, the five
// built-in profiles, the per-recall profile table loaded from the Vault folder
// ".sarvoketra/cfp-profiles", and the profile write of cfp_write_profile.
// Nothing is cached. Loading takes no lock; writes are serialized within the
// process by one mutex. Any thread may call.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/env.hpp"
#include "platform/result.hpp"

namespace sv::cfp {

struct LayerWeights {
  float bm25 = 0.0f;
  float crystal = 0.0f;
  float vec = 0.0f;
};

struct DateRange {
  std::optional<std::string> from;
  std::optional<std::string> to;
};

struct ProfileFilters {
  std::optional<std::vector<std::string>> vault_scope;
  std::optional<std::string> access_scope;
  std::optional<std::vector<std::string>> file_ext;
  std::optional<DateRange> date_range;
};

struct ResponseFields {
  std::optional<std::vector<std::string>> include;
  std::optional<std::vector<std::string>> exclude;
};

struct RecallProfile {
  std::string profile_id;
  LayerWeights layer_weights;
  ProfileFilters filters;
  ResponseFields response_fields;
  std::vector<std::string> locator_preferences;
  // Entries in document order; a repeated key keeps its first place and the last value.
  std::optional<std::vector<std::pair<std::string, uint64_t>>> modality_quota;
};

struct ProfileError {
  enum class Kind { Io, Parse, Validation };
  Kind kind = Kind::Validation;
  std::string text;
  // "ProfileError::Io: {}", "ProfileError::Parse: {}", "ProfileError::Validation: {}".
  std::string display() const;
};

using ProfileTable = std::unordered_map<std::string, RecallProfile>;

inline constexpr size_t kMaxProfileFileBytes = 1u << 20;
inline constexpr std::string_view kBuiltinProfileIds[] = {"default_search", "search_images", "search_audio",
                                                           "search_video", "search_documents"};

Result<RecallProfile, ProfileError> parse_profile(std::string_view yaml_text);
// The YAML text of a built-in profile, or nullptr.
const char* builtin_profile_yaml(std::string_view profile_id);

// The profile folder of a Vault: <vault>/.sarvoketra/cfp-profiles.
std::string profile_folder(std::string_view vault_path);
Result<ProfileTable, ProfileError> build_profile_map(platform::Env& env, const std::string& folder);
// The profile table of one recall; never fails (a Vault folder that cannot be
// loaded is logged with "[CFP-BUILD-15]" and only the built-ins remain).
ProfileTable load_recall_profiles(platform::Env& env, const std::string& vault_path);

// Checks `yaml_text` and publishes it as <profile_id>.yaml in the profile folder
// of `vault_root` (canonical); answers the profile id. After the profile checks,
// `authorized` must accept the root (else Io). The folder's components must not
// be links; the file and the folder are synced.
Result<std::string, ProfileError> validate_profile_write(platform::Env& env, const std::string& vault_root,
                                                        std::string_view yaml_text,
                                                        const std::function<bool(const std::string&)>& authorized);

}  // namespace sv::cfp
