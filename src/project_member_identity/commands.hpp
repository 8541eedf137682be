// The project-member command bodies: observe, fingerprint, resolve and ledger
// writes as tasks whose file work runs on the blocking pool (fingerprint and
// resolution admitted in ProjectMemberHashState first and removed before they
// answer), and the synchronous cancel. Errors are bare PROJECT_MEMBER_* codes.
#pragma once

#include "dispatch/dispatch.hpp"

namespace sv::project_member_identity {

void register_project_member_identity_commands(dispatch::Bodies& b);

}  // namespace sv::project_member_identity
