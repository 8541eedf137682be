// Vorir catalog: cancellation flags of running complete scans.
#pragma once

namespace sv {

struct FacetCatalogCompleteState {};

}  // namespace sv
