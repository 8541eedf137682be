// Project members: running member-hash requests and remembered cancellations
// (the registry of hash_requests.hpp, shared by the fingerprint, resolution and
// cancel commands).
#pragma once

#include "project_member_identity/hash_requests.hpp"

namespace sv {

struct ProjectMemberHashState : project_member_identity::MemberHashRequests {};

}  // namespace sv
