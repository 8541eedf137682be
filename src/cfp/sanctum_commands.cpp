/*
 * Registers the commands that bind the private folders of a Vault in two steps, together with the
 * recall commands. Begin checks the root and starts a binding, whose generation goes back to the
 * caller; refresh finds the folders on the blocking pool and hands them in with a generation,
 * which complete_rebind may turn down.
 */
#include "cfp/commands.hpp"
#include "sanctum/sanctum_state.hpp"
#include "facet_foundation/records.hpp"
#include "facet_foundation/sanctum_registry.hpp"
#include "platform/env.hpp"

namespace sv::cfp {

using namespace sv::dispatch;

namespace {

Reply cfp_begin_sanctum_rebind(Invocation& inv, const VaultRoot& vault) {
  auto real = inv.env().realpath(vault.path);
  if (!real) return Reply::error_text("CFP_SANCTUM_VAULT_INVALID: " + real.error().message());
  // realpath also succeeds for a plain file, so the type needs its own check before the state is
  // touched.
  auto st = inv.env().stat(platform::kCwd, *real, true);
  if (!st || st->type != platform::FileType::Directory)
    return Reply::error_text("CFP_SANCTUM_VAULT_INVALID: Vault root is not a directory");
  SanctumBinding b = inv.state<CfpSanctumState>()->begin_rebind(*real);
  return Reply::of(SanctumRebindTicket{b.generation, b.vault_path});
}

Reply cfp_refresh_sanctum_roots(Invocation& inv, const VaultRoot& root, uint64_t generation) {
  const std::string vault = root.path;
  auto state = inv.state<CfpSanctumState>();
  return inv.blocking_then([&env = inv.env(), vault] { return resolve_sanctum_roots(env, vault); },
                           [state, vault, generation](auto roots) -> Reply {
                             // Two layers of failure: the task itself, then the folder search
                             // inside it.
                             if (!roots) return std::move(roots).error();
                             if (!*roots) return Reply::error_text(roots->error());
                             // The folders are moved out only afterwards, into the reply, so they
                             // must still be whole here.
                             auto done = state->complete_rebind(vault, generation, **roots);
                             if (!done) return Reply::error_text(done.error());
                             return Reply::of(SanctumRootsSnapshot{done->generation, done->vault_path, std::move(**roots)});
                           });
}

}  // namespace

void register_cfp_commands(Bodies& b) {
  b.add("cfp_begin_sanctum_rebind", cfp_begin_sanctum_rebind);
  b.add("cfp_refresh_sanctum_roots", cfp_refresh_sanctum_roots);
  register_recall_commands(b);
}

}  // namespace sv::cfp
