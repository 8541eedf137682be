// The assistant's audio save: checks the request, decodes the payload, stages it
// in `SARVOKETRA_Audio/` beside its final name, verifies it by length and a
// read-back SHA-256, and publishes it with the non-replacing durable rename.
// Saves are serialized by one process-wide lock (held from the managed-folder
// check to the end; an exception releases it). Failed saves leave no staging
// file. Every refusal is a CapabilityError. Any thread (a blocking worker).
#pragma once

#include <string>
#include <vector>

#include "audio_local/args.hpp"
#include "audio_local/records.hpp"
#include "platform/env.hpp"
#include "records/shared.hpp"

namespace sv::audio_local {

inline constexpr const char* kManagedAudioDir = "SARVOKETRA_Audio";
inline constexpr int kMaxUniqueNames = 10000;

struct DecodedAudio {
  std::string bytes;
  std::string extension;  // "mp3" or "wav"
  std::string mime_type;
};

// The Base64 checks and decoding shared by both payload kinds.
Result<std::string, CapabilityError> decode_audio_base64(std::string_view text, uint64_t byte_length);
Result<DecodedAudio, CapabilityError> decode_audio_payload(const SaveAudioSource& source);

// The worker: `vault_path` as sent, `normalized_vault` its lexical normal form,
// `sanctum_roots` the resident private-folder roots of that Vault.
Result<SaveAudioResult, CapabilityError> save_audio_to_vault(platform::Env& env, const SaveAudioRequest& request,
                                                             const std::string& vault_path,
                                                             const std::string& normalized_vault,
                                                             const std::vector<std::string>& sanctum_roots);

}  // namespace sv::audio_local
