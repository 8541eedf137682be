// Vorir catalog: open catalogue sessions.
#pragma once

namespace sv {

struct FacetCatalogIndexState {};

}  // namespace sv
