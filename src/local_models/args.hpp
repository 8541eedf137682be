// The speech-model tier word: the `tier` argument of asr_spike_transcribe and the
// answer of local_models_recommended_tier.
#pragma once

#include <array>
#include <string_view>

#include "records/record.hpp"

namespace sv {

enum class AsrModelTier { LargeV3Turbo, Small };

template <>
struct records::Enum<AsrModelTier> {
  static constexpr std::string_view name = "AsrModelTier";
  static constexpr std::array<std::string_view, 2> words{"large_v3_turbo", "small"};
};

}  // namespace sv
