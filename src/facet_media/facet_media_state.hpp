// Vorir media service: requests, leases, jobs and handles.
#pragma once

namespace sv {

struct FacetMediaState {};

}  // namespace sv
