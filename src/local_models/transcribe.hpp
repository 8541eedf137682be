// The transcription entry point. No local engine exists on this platform: the
// call always answers the fixed notice, without looking at its arguments.
#pragma once

#include <string_view>

namespace sv::local_models {

inline constexpr std::string_view kTranscriptionNotice = "whisper.cpp (非 macOS 端 · 留槽后版填)";

}  // namespace sv::local_models
