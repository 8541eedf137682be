// Source files of the media service: resolution under a facet authority session,
// opening beneath the canonical Vault root without crossing a link (never
// blocking on a FIFO, regular files only), the four-value observation taken from
// the open descriptor, and the fingerprint text. Stateless; any thread may call.
#pragma once

#include <string>
#include <string_view>

#include "facet_media/args.hpp"
#include "facet_media/codes.hpp"
#include "facet_media/facet_media_state.hpp"
#include "facet_media/foundation.hpp"
#include "platform/env.hpp"

namespace sv::facet_media {

// The authorized root of the session and the Vault file named by `relative`.
// Codes: FACET_VAULT_AUTHORITY_INVALID / _REVOKED, FACET_MEDIA_PATH_REJECTED.
MediaResult<SourcePath> resolve_media_source(platform::Env& env, const FacetVaultAuthorityState& authorities,
                                             std::string_view session, std::string_view relative);

// Opens the file read-only; FACET_MEDIA_IO_FAILED when it cannot be opened
// (a link on the way included), FACET_MEDIA_NOT_FILE when it is not a regular file.
MediaResult<platform::Fd> open_source(platform::Env& env, const SourcePath& source);

// The observation of an open descriptor; FACET_MEDIA_IO_FAILED or FACET_MEDIA_NOT_FILE.
MediaResult<FacetMediaObservation> observe_fd(platform::Env& env, int fd);
FacetMediaObservation observation_of(const platform::FileStat& st);
MediaResult<FacetMediaObservation> observe_source_file(platform::Env& env, const SourcePath& source);

// The fresh observation when it equals `expected`, else FACET_MEDIA_SOURCE_CHANGED
// (or the observation's own code).
MediaResult<FacetMediaObservation> check_source_unchanged(platform::Env& env, const SourcePath& source,
                                                          const FacetMediaObservation& expected);
bool source_changed(platform::Env& env, const SourcePath& source, const FacetMediaObservation& expected);

// The 64 digits of "sha256:" + 64 lowercase hex, else FACET_MEDIA_INVALID_FINGERPRINT.
MediaResult<std::string> validate_sha256_fingerprint(std::string_view text);

}  // namespace sv::facet_media
