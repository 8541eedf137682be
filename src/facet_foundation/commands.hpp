// Command bodies of the Vault foundation: identity, private-folder markers and
// registry, facet authority sessions, hashing, observation and the two facet
// writers. Registered once at start-up; the bodies run on the dispatch's threads.
#pragma once

#include "dispatch/dispatch.hpp"

namespace sv::facet_foundation {

void register_facet_foundation_commands(dispatch::Bodies& b);

}  // namespace sv::facet_foundation
