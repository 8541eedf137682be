// The speech-model command bodies: listing, deletion and the recommended tier
// (synchronous), the download (a task that waits for the transfer on the
// blocking pool and sends "local-model:progress" to every window), and the
// transcription entry point with its fixed notice.
#pragma once

#include "dispatch/dispatch.hpp"

namespace sv::local_models {

void register_local_models_commands(dispatch::Bodies& b);

}  // namespace sv::local_models
