// The deck-language state of the presentation studio: the answer of
// get_prism_lang_state and the argument of set_prism_lang_state (camelCase keys,
// unknown keys skipped). Plain data.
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

}  // namespace sv
