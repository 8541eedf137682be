// Facet authority sessions: session id to authorized Vault root.
#pragma once

namespace sv {

struct FacetVaultAuthorityState {};

}  // namespace sv
