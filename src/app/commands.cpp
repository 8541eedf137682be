/*
 * Registers the shell's command bodies and the artifact URL scheme with the dispatcher. Each Vault
 * command loads the shared policy pointer when it runs, so a policy set after registration still
 * applies, and then turns the outcome into a reply: a value or an error text.
 */
#include "app/commands.hpp"

#include <atomic>

#include "app/artifact_frame.hpp"
#include "app/vault_authority.hpp"
#include "app/welcome_bundle.hpp"
#include "json/json.hpp"
#include "platform/env.hpp"

namespace sv::app {

namespace {
// Not owned: nothing here deletes it, so the policy has to outlive the commands that load it. Null
// means no policy is set.
std::atomic<VaultRootPolicy*> g_policy{nullptr};
}  // namespace

void set_vault_root_policy(VaultRootPolicy* policy) { g_policy.store(policy); }

void register_shell_commands(dispatch::Bodies& b) {
  b.add("authorize_windows_vault_root", [](dispatch::Invocation& inv, const std::string& path) {
    auto r = authorize_vault_root(inv.app(), inv.env(), path, g_policy.load());
    if (!r) return dispatch::Reply::error_text(r.error());
    return dispatch::Reply::of(*r);
  });
  b.add("create_vault_in_location",
        [](dispatch::Invocation& inv, const std::string& location, const std::string& name) {
          auto r = make_vault_in_location(inv.app(), inv.env(), location, name, g_policy.load());
          if (!r) return dispatch::Reply::error_text(r.error());
          return dispatch::Reply::of(*r);
        });
  b.add("copy_welcome_bundle", [](dispatch::Invocation& inv, const dispatch::VaultRoot& root) {
    const std::string& vault = root.path;
    if (VaultRootPolicy* policy = g_policy.load()) {
      if (auto ok = policy->check(vault); !ok) return dispatch::Reply::error_text(ok.error());
    }
    Result<std::string, std::string> resources = inv.app().resource_dir();
    // The job gets copies of the strings and a pointer to the environment, not references to this
    // handler's locals. A failed resource_dir travels along as a Result.
    return inv.blocking_then([env = &inv.env(), vault, resources] { return copy_welcome_bundle(*env, vault, resources); },
                             [](auto r) -> dispatch::Reply {
                               // Two layers: the outer Result wraps the job, the inner one is what
                               // copy_welcome_bundle returned.
                               if (!r) return std::move(r).error();
                               if (!*r) return dispatch::Reply::error_text(r->error());
                               return dispatch::Reply::of(**r);
                             });
  });
  b.add_scheme(kArtifactScheme, [](dispatch::SchemeContext&, const dispatch::SchemeRequest& rq) {
    return serve_artifact_frame(rq);
  });
}

}  // namespace sv::app
