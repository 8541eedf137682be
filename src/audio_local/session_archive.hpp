// The archive of a recording session: the segment files of one session folder
// ("<app data>/MinutesSessions/<session>/seg-NNN.wav", 16-bit mono PCM WAV as the recorder
// writes them) merged, in the order given, into one WAV at a Vault path. The
// merge reads the segments natively and writes the WAV under the Vault's write
// rules (vault_capabilities::write_vault_file: its locks, a synced staged file
// and one durable rename, the revision hashed while the file is written), so no
// audio crosses to the interface. The session folder is only read; removing it
// stays the interface's decision once it has seen the WAV whole in the Vault.
//
// The merged file takes the first segment's rate; each segment gives its data
// bytes from offset 44, the length at offset 40 cut to what the file holds, and
// whole samples only. Stateless; any blocking worker may call.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/env.hpp"
#include "vault_capabilities/vault_files.hpp"

namespace sv::audio_local {

// Refusal codes besides the Vault door's own ("VAULT_FILE_*" for the write).
inline constexpr std::string_view kSessionInvalid = "AUDIO_SESSION_INVALID";  // bad names, no segments
inline constexpr std::string_view kSegmentInvalid = "AUDIO_SEGMENT_INVALID";  // not the recorder's WAV
inline constexpr std::string_view kSessionIo = "AUDIO_SESSION_IO";            // a segment that does not read

// The folder below the application's data folder that holds the sessions.
inline constexpr std::string_view kSessionsFolder = "MinutesSessions";

// One folder name: letters, digits, '-', '_' and '.', not starting with '.', at most 128.
bool is_session_name(std::string_view name);
// "seg-" + at least three digits + ".wav".
bool is_segment_name(std::string_view name);

// What a segment file holds by its first 44 bytes `header` and its size: the
// rate and the data bytes to take (whole samples, never past the file's end).
// None when it is not a 16-bit mono PCM WAV (or `header` is shorter than 44).
struct SegmentShape {
  uint32_t rate = 0;
  uint64_t data_bytes = 0;
};
std::optional<SegmentShape> segment_shape(std::string_view header, uint64_t file_size);

// Merges `segments` of `<data_dir>/MinutesSessions/<session>` into the Vault
// file `at` (its missing parent folders made). Below `data_dir` nothing is
// reached through a link; a segment with a second name is refused like one.
vault_capabilities::FileResult<vault_capabilities::VaultFileWritten> archive_session(
    platform::Env& env, const std::string& data_dir, const std::string& session,
    const std::vector<std::string>& segments, const vault_capabilities::VaultFileLocation& at);

}  // namespace sv::audio_local
