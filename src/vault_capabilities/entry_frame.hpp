// The entry frame of the Vault capability bodies: copy the resident
// private-folder roots of the named Vault before any work, run the capability
// once on the blocking pool, answer its record or its CapabilityError. Runs on
// the dispatching thread; the capability runs on a blocking worker.
#pragma once

#include <string>
#include <utility>

#include "cfp/sanctum/sanctum_state.hpp"
#include "facet_foundation/paths.hpp"
#include "dispatch/dispatch.hpp"
#include "platform/env.hpp"
#include "vault_capabilities/namespace.hpp"

namespace sv::vault_capabilities {

template <class Request, class Capability>
dispatch::Reply run_with_roots(dispatch::Invocation& inv, Capability capability) {
  Request request = inv.args().get<Request>("request");
  std::string vault_path = inv.args().str("vaultPath");
  auto state = inv.state<CfpSanctumState>();
  auto roots = resident_sanctum_roots(*state, vault_path);
  if (!roots) {
    return dispatch::Reply::error(sovereign_data_violation_error("Private-folder registry is not ready for the active Vault."));
  }
  vault_capabilities::ResidentRootsContext context{platform::normalize_for_comparison(vault_path), std::move(roots).value()};
  auto done = inv.blocking([&env = inv.env(), request = std::move(request), vault_path = std::move(vault_path),
                            context = std::move(context), capability] {
    return capability(env, request, vault_path, context);
  });
  if (!done) return std::move(done).error();
  if (!done->ok()) return dispatch::Reply::error(done->error());
  return dispatch::Reply::of(done->value());
}

}  // namespace sv::vault_capabilities
