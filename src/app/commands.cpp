#include "app/commands.hpp"

#include "app/vault_authority.hpp"
#include "app/welcome_bundle.hpp"
#include "platform/env.hpp"

namespace sv::app {

void register_shell_commands(dispatch::Bodies& b) {
  b.add("authorize_windows_vault_root", [](dispatch::Invocation& inv) {
    auto r = authorize_vault_root(inv.app(), inv.env(), inv.args().str("path"));
    if (!r) return dispatch::Reply::error_text(r.error());
    return dispatch::Reply::of(*r);
  });
  b.add("copy_welcome_bundle", [](dispatch::Invocation& inv) {
    std::string vault = inv.args().str("vaultPath");
    Result<std::string, std::string> resources = inv.app().resource_dir();
    auto r = inv.blocking([&env = inv.env(), vault, resources] { return copy_welcome_bundle(env, vault, resources); });
    if (!r) return std::move(r).error();
    if (!*r) return dispatch::Reply::error_text(r->error());
    return dispatch::Reply::value(**r ? "true" : "false");
  });
}

}  // namespace sv::app
