// Command bodies of the Vorir catalogue. The bodies that take the
// FacetCatalogIndexState lock answer from the state's catalogue thread, in
// delivery order; cancel and the first step of abort answer at once on the
// dispatch's thread; the complete scan runs on the blocking pool. Every file
// operation goes through the dispatcher's Env.
#pragma once

#include "dispatch/dispatch.hpp"

namespace sv::facet_catalog_index {

void register_facet_catalog_index_commands(dispatch::Bodies& b);

}  // namespace sv::facet_catalog_index
