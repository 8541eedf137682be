// Records of the application-level commands: the deck-language state of the
// presentation studio (the answer of get_prism_lang_state and the argument of
// set_prism_lang_state; camelCase keys, unknown keys skipped) and the answer of
// create_vault_in_location. Plain data.
#pragma once

#include <optional>
#include <string>

#include "records/record.hpp"

namespace sv {

struct PrismLangState {
  std::optional<std::string> deck_lang;
  bool user_override = false;
  bool sync_dismissed = false;
};

template <>
struct records::Record<PrismLangState> {
  static constexpr std::string_view name = "PrismLangState";
  static constexpr bool deny_unknown = false;
  static constexpr auto fields =
      std::tuple{opt("deckLang", &PrismLangState::deck_lang), req("userOverride", &PrismLangState::user_override),
                 req("syncDismissed", &PrismLangState::sync_dismissed)};
};

// The answer of create_vault_in_location: the Vault's root, and whether its
// folder was made by this call.
struct MadeVault {
  std::string path;
  bool created = false;
};

template <>
struct records::Record<MadeVault> {
  static constexpr std::string_view name = "MadeVault";
  static constexpr bool deny_unknown = false;
  static constexpr auto fields = std::tuple{req("path", &MadeVault::path), req("created", &MadeVault::created)};
};

}  // namespace sv
