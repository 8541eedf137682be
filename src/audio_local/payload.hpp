// Checks and conversions of an audio payload, with no file access: strict
// standard Base64, the MP3 and WAV sniffers, PCM wrapped as WAV, and the file
// stem made from a human title. Pure functions; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.hpp"

namespace sv::audio_local {

inline constexpr uint64_t kMaxAudioBytes = 16u << 20;
inline constexpr uint64_t kMaxAudioBase64 = 22369624;  // Base64 length of 16 MiB
inline constexpr size_t kMaxTitleChars = 120;
inline constexpr size_t kStemStop = 96;

// RFC 4648 standard alphabet, canonical "=" padding, zero trailing bits, nothing
// else (no white space). nullopt on any violation.
std::optional<std::string> decode_base64_strict(std::string_view text);

// An ID3 tag (if any) followed, within 4,096 bytes, by a valid MPEG audio frame header.
bool looks_like_mp3(std::string_view data);
// A RIFF/WAVE container whose chunks fit, with a usable PCM or float "fmt " and a
// non-empty "data" chunk.
bool is_valid_wav(std::string_view data);

// The 44-byte PCM WAV header and the samples, or the message of its guard.
Result<std::string, std::string> pcm_to_wav(std::string_view samples, uint32_t sample_rate, uint16_t channels);

// The safe file stem of a title, or the InvalidRequest message.
Result<std::string, std::string> audio_file_stem_from_title(std::string_view title);

}  // namespace sv::audio_local
