// Cancellable hash requests by request id, and remembered cancellations.
#pragma once

namespace sv {

struct FacetHashRequestState {};

}  // namespace sv
