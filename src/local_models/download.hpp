// Resumable speech-model downloads over HTTP(S) with libcurl. The body grows
// `<file>.part` (opened for appending, held under an exclusive lock so one
// download per model runs at a time); an interrupted download resumes with a
// byte Range only when the server's 206 starts at the existing length and its
// total is the catalogue size. The model is installed by a rename only once the
// partial file holds exactly the catalogue size (and its configured SHA-256),
// synced; otherwise the partial file is removed. Redirects go to https only; a
// stall below 1 KiB/s fails. Blocking; any thread.
#pragma once

#include <functional>
#include <string>

#include "local_models/catalog.hpp"
#include "platform/env.hpp"

namespace sv::local_models {

using ProgressSink = std::function<void(const ModelDownloadProgress&)>;

// Answers the installed model's absolute path. Progress goes to `progress`: the
// start offset first, then at least every 0.5 % and 1 MiB, and the final size.
Result<std::string, std::string> download_model(platform::Env& env, const CatalogConfig& catalog,
                                                const LocalModelSpec& model_spec, const std::string& dir,
                                                const ProgressSink& progress);

// "404 Not Found"; an unassigned code is followed by "<unknown status code>".
std::string status_text(long code);

}  // namespace sv::local_models
