// The audio command bodies: vault_save_audio_for_ai (private-folder roots copied
// from CfpSanctumState, then the save on the blocking pool), the synchronous
// audio_write_to_vault, and audio_archive_session (a recording session merged
// into the Vault on the blocking pool).
#pragma once

#include "dispatch/dispatch.hpp"

namespace sv::audio_local {

void register_audio_local_commands(dispatch::Bodies& b);

}  // namespace sv::audio_local
