// The six media commands, the two URI-scheme handlers and the start-up step that
// hooks the media service into the revocation of facet authority sessions.
#pragma once

#include "dispatch/dispatch.hpp"

namespace sv::facet_media {

void register_facet_media_commands(dispatch::Bodies& b);

}  // namespace sv::facet_media
