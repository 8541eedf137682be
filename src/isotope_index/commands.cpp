/*
 * Binds three command names to the isotope index functions and turns their results into replies.
 * Opening builds a store away from the shared state and installs it only on success, so a failed
 * open leaves the previous store in place; seed and scan then work on the shared state.
 */
#include "isotope_index/commands.hpp"

#include "isotope_index/isotope_index_state.hpp"
#include "isotope_index/store.hpp"
#include "dispatch/text_reply.hpp"
#include "platform/env.hpp"

namespace sv::isotope_index {

using namespace sv::dispatch;

namespace {

Reply open_vault(Invocation& inv, const VaultRoot& vault) {
  auto data_dir = inv.app().app_data_dir();
  if (!data_dir) return Reply::error_text("Failed to resolve Application Support directory: " + data_dir.error());
  auto state = inv.state<IsotopeIndexState>();
  std::string dir = *data_dir;
  struct Opened {
    std::unique_ptr<isotope_index::IsotopeIndexStore> store;
    IsotopeIndexOpenResult result;
  };
  // The first function runs on the pool and may outlive this call, so it captures copies of the
  // path strings. The open result is read before the store is installed, while no other command
  // can reach it.
  return inv.blocking_then(
      [env = &inv.env(), vault_path = vault.path, dir]() -> Result<Opened, std::string> {
        auto store = isotope_index::open_isotope_index_worker(*env, vault_path, dir);
        if (!store) return fail(std::move(store).error());
        auto result = isotope_index::isotope_open_result(**store);
        if (!result) return fail(std::move(result).error());
        return Opened{std::move(store).value(), std::move(result).value()};
      },
      [state](auto r) -> Reply {
        // Two layers of failure: the outer one comes from the blocking run itself, the inner one
        // carries the text of a failed open.
        if (!r) return std::move(r).error();
        if (!*r) return Reply::error_text(r->error());
        Opened opened = std::move(*r).value();
        isotope_index::install_isotope_store(*state, std::move(opened.store));
        return Reply::of(opened.result);
      });
}

Reply seed(Invocation& inv, const std::vector<std::string>& paths) {
  return reply_of(isotope_index::isotope_seed(inv.env(), *inv.state<IsotopeIndexState>(), paths));
}

Reply scan(Invocation& inv, const std::vector<std::string>& paths) {
  return reply_of(isotope_index::isotope_scan(inv.env(), *inv.state<IsotopeIndexState>(), paths));
}

}  // namespace

void register_isotope_index_commands(Bodies& b) {
  b.add("isotope_index_open_vault", open_vault);
  b.add("isotope_index_seed", seed);
  b.add("isotope_index_scan", scan);
}

}  // namespace sv::isotope_index
