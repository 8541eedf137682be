// The request of vault_save_audio_for_ai: its payload union (tag "kind"), title,
// conflict policy and vault context. Every record here refuses keys it does not
// declare and every member is required. Words are kept as text and checked by
// the save. Plain data.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <variant>

#include "records/record.hpp"

namespace sv {

// Audio that already has a container. The format and the MIME type arrive as separate words, so
// reading the record does not prove that they agree with each other or with the bytes.
struct EncodedAudio {
  std::string audio_base64;
  std::string format;     // "mp3" or "wav"
  std::string mime_type;  // "audio/mpeg" or "audio/wav"
  uint64_t byte_length = 0;
};

// Headerless samples, so rate, channel count and width must come with them. pcm_to_wav has no
// width parameter and writes 16 into the header, so another sample_width_bits has to be refused
// before that call.
struct PcmAudio {
  std::string audio_base64;
  std::string encoding;  // "pcm_s16le"
  uint32_t sample_rate_hz = 0;
  uint16_t channels = 0;
  uint16_t sample_width_bits = 0;
  uint64_t byte_length = 0;
};

// Variants in word order: "encoded_audio", "pcm_audio".
using SaveAudioSource = std::variant<EncodedAudio, PcmAudio>;

struct SaveAudioVaultContext {
  // The trailing underscore is there because "namespace" is a C++ keyword; the JSON key, set in
  // the Record below, has none.
  std::string namespace_;          // "master"
  std::string sovereignty_scope;   // "public"
};

struct SaveAudioRequest {
  SaveAudioSource source;
  std::string display_title;
  std::string conflict_policy;  // "create_unique" or "fail"
  SaveAudioVaultContext vault_context;
};

template <>
struct records::Record<EncodedAudio> {
  // The zero defaults of the struct never stand in for a missing key, since each field is listed
  // with req.
  static constexpr std::string_view name = "EncodedAudio";
  static constexpr bool deny_unknown = true;
  static constexpr auto fields =
      std::tuple{req("audio_base64", &EncodedAudio::audio_base64), req("format", &EncodedAudio::format),
                 req("mime_type", &EncodedAudio::mime_type), req("byte_length", &EncodedAudio::byte_length)};
};

template <>
struct records::Record<PcmAudio> {
  static constexpr std::string_view name = "PcmAudio";
  static constexpr bool deny_unknown = true;
  static constexpr auto fields =
      std::tuple{req("audio_base64", &PcmAudio::audio_base64), req("encoding", &PcmAudio::encoding),
                 req("sample_rate_hz", &PcmAudio::sample_rate_hz), req("channels", &PcmAudio::channels),
                 req("sample_width_bits", &PcmAudio::sample_width_bits),
                 req("byte_length", &PcmAudio::byte_length)};
};

template <>
struct records::Reader<SaveAudioSource> {
  // The order is tied to the reader below: words[0] selects EncodedAudio, and whatever else
  // read_tagged passes on is read as PcmAudio. A third word needs its own branch, or its object
  // would be parsed as PCM.
  static constexpr std::array<std::string_view, 2> words{"encoded_audio", "pcm_audio"};
  static std::string expected() { return "internally tagged enum SaveAudioSource"; }
  static ReadResult<SaveAudioSource> read(const json::Value& v) {
    return read_tagged<SaveAudioSource>(
        v, "SaveAudioSource", words, [](std::string_view word, const json::Value& obj) -> ReadResult<SaveAudioSource> {
          if (word == words[0]) {
            // "kind" is no field of EncodedAudio, and that record denies undeclared keys, so the
            // tag's name is handed to read_object along with the object.
            auto r = read_object<EncodedAudio>(obj, "kind");
            if (!r) return fail(std::move(r).error());
            return SaveAudioSource(std::move(r).value());
          }
          // The fallthrough branch, reached for "pcm_audio". Its own `r` has a different type from
          // the one above, and an error is passed up unchanged.
          auto r = read_object<PcmAudio>(obj, "kind");
          if (!r) return fail(std::move(r).error());
          return SaveAudioSource(std::move(r).value());
        });
  }
};

template <>
struct records::Record<SaveAudioVaultContext> {
  static constexpr std::string_view name = "SaveAudioVaultContext";
  static constexpr bool deny_unknown = true;
  static constexpr auto fields = std::tuple{req("namespace", &SaveAudioVaultContext::namespace_),
                                            req("sovereignty_scope", &SaveAudioVaultContext::sovereignty_scope)};
};

template <>
struct records::Record<SaveAudioRequest> {
  static constexpr std::string_view name = "SaveAudioRequest";
  static constexpr bool deny_unknown = true;
  // The source member goes through the Reader above because its type is the variant; vault_context
  // is a nested record with its own refusal of unknown keys.
  static constexpr auto fields =
      std::tuple{req("source", &SaveAudioRequest::source), req("display_title", &SaveAudioRequest::display_title),
                 req("conflict_policy", &SaveAudioRequest::conflict_policy),
                 req("vault_context", &SaveAudioRequest::vault_context)};
};

}  // namespace sv
