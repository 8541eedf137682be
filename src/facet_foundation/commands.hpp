// Command bodies of the Vault foundation: identity, private-folder markers and
// registry, facet authority sessions, hashing, observation and the two facet
// writers. Registered once at start-up; the bodies run on the dispatch's threads.
#pragma once

#include "lib/dispatch.hpp"

namespace sv::app {

void register_facet_foundation_commands(Bodies& b);

}  // namespace sv::app
