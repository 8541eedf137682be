// The interface's raw audio write: a ready file name and the file's bytes,
// written into `SARVOKETRA_Audio/` of the canonical Vault through a synced
// temporary file and a replacing durable rename. No lock of its own (the
// command runs on the serial command thread). Failures are Chinese messages
// beginning "audio_write_to_vault: ". Any thread.
#pragma once

#include <string>
#include <string_view>

#include "audio_local/records.hpp"
#include "platform/env.hpp"

namespace sv::audio_local {

// A single safe file name: no separators, reserved characters, control
// characters, "..", leading dot, trailing space or dot, or reserved device part.
bool is_safe_audio_filename(std::string_view name);

Result<LegacyAudioWriteResult, std::string> write_audio_file_legacy(platform::Env& env, const std::string& vault_path,
                                                                    const std::string& filename,
                                                                    std::string_view bytes);

}  // namespace sv::audio_local
