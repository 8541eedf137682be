// Project members: running member-hash requests and remembered cancellations.
#pragma once

namespace sv {

struct ProjectMemberHashState {};

}  // namespace sv
