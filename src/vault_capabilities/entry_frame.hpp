// The entry frame of the Vault capability bodies: copy the resident
// private-folder roots of the named Vault before any work, run the capability
// once on the blocking pool, answer its record or its CapabilityError. Runs on
// the dispatching thread; the capability runs on a blocking worker, which also
// sends the answer.
#pragma once

#include <string>
#include <utility>

#include "sanctum/sanctum_state.hpp"
#include "facet_foundation/paths.hpp"
#include "dispatch/dispatch.hpp"
#include "platform/env.hpp"
#include "vault_capabilities/namespace.hpp"

namespace sv::vault_capabilities {

template <class Result, class Request>
using Capability = CapResult<Result> (*)(platform::Env&, const Request&, const std::string&, const ResidentRootsContext&);

// Binds `name` (its row sends `request`, then `vaultPath`) to `capability` inside the entry frame.
template <class Result, class Request>
void add_capability(dispatch::Bodies& b, std::string_view name, Capability<Result, Request> capability) {
  using dispatch::Reply;
  b.add(name, [capability](dispatch::Invocation& inv, const Request& request, const dispatch::VaultRoot& vault) -> Reply {
          auto state = inv.state<CfpSanctumState>();
          auto roots = resident_sanctum_roots(*state, vault.path);
          if (!roots) {
            return Reply::error(
                sovereign_data_violation_error("Private-folder registry is not ready for the active Vault."));
          }
          ResidentRootsContext context{platform::normalize_for_comparison(vault.path), std::move(roots).value()};
          // The answer goes out from the worker itself; a worker that dies
          // answers the row's worker failure.
          auto resume = inv.resumer();
          inv.runtime().run_blocking_and(
              [&env = inv.env(), request, path = vault.path, context = std::move(context), capability] {
                return capability(env, request, path, context);
              },
              [resume](runtime::Joined<CapResult<Result>> done) {
                resume.answer([&]() -> Reply {
                  if (!done) return resume.worker_failed(done.error());
                  if (!done->ok()) return Reply::error(done->error());
                  return Reply::of(done->value());
                });
              });
          return Reply::later();
        });
}

}  // namespace sv::vault_capabilities
