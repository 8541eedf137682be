/*
 * Replaces the store held by EmbeddingState with a freshly opened one, either directly or through
 * a maintenance gate. Both routes open with open_store_for_vault and answer the bootstrap record
 * it read. Without a token the old store is taken out here first; with one, the gate removes the
 * old store and later takes over the new one.
 */
#include "embedding_local/open.hpp"

#include "facet_foundation/vault_identity.hpp"
#include "platform/log.hpp"

namespace sv::embedding_local {

std::mutex& embedding_open_lock() {
  static std::mutex mu;
  return mu;
}

TextResult<OpenedStore> open_store_for_vault(platform::Env& env, const std::string& vault_path,
                                             const std::string& app_data_dir) {
  auto dir = local_index_dir(env, vault_path, app_data_dir, LocalIndexKind::Embeddings);
  if (!dir) return fail(std::move(dir).error());
  auto store = open_embedding_store(env, vault_path, *dir);
  if (!store) return fail(std::move(store).error());
  auto health = embedding_store_health(**store);
  if (!health) return fail(std::move(health).error());
  return OpenedStore{std::move(store).value(), std::move(health).value()};
}

std::shared_ptr<EmbeddingStore> take_store(EmbeddingState& state) {
  auto g = state.mu.lock();
  if (g.was_poisoned()) state.mu.clear_poison();
  // The move leaves state.store null, and the caller drops the returned pointer only after the
  // state lock is released.
  return std::move(state.store);
}

void install_store(EmbeddingState& state, std::unique_ptr<EmbeddingStore> store) {
  // Declared outside the inner scope so that the old store is released after the state lock;
  // closing it inside would hold up whoever waits for that lock.
  std::shared_ptr<EmbeddingStore> old;
  {
    auto g = state.mu.lock();
    if (g.was_poisoned()) {
      platform::log_line("EmbeddingStore", "Recovering from poisoned mutex");
      state.mu.clear_poison();
    }
    old = std::move(state.store);
    state.store = std::move(store);
  }
}

TextResult<EmbeddingBootstrap> open_embedding_store_worker(
    platform::Env& env, EmbeddingState& state, const std::string& vault_path, const std::string& app_data_dir,
    const std::optional<EmbeddingMaintenanceAuthorityToken>& token, MaintenanceOpenGate* gate) {
  std::lock_guard<std::mutex> open_lock(embedding_open_lock());
  if (!token) {
    // The old store goes before the new one is opened, so a failure below leaves the state empty.
    take_store(state).reset();
    auto opened = open_store_for_vault(env, vault_path, app_data_dir);
    if (!opened) return fail(std::move(opened).error());
    install_store(state, std::move(opened->store));
    return std::move(opened->bootstrap);
  }
  if (!gate) return fail(std::string(kMaintenanceUnavailable));
  auto identity = resolve_vault_identity(env, vault_path, app_data_dir);
  if (!identity) return fail(std::move(identity.error().message));
  // Compared before open_check, because that call removes the open store: a token for another
  // vault fails here with the store still in place.
  if (identity->vault_id != token->expected_vault_id) return fail(std::string(kVaultContextStale));
  auto ticket = gate->open_check(state, *token);
  if (!ticket) return fail(std::move(ticket).error());
  auto opened = open_store_for_vault(env, vault_path, app_data_dir);
  if (!opened) return fail(std::move(opened).error());
  SV_TRY(gate->open_commit(state, *token, *ticket, std::move(opened->store)));
  return std::move(opened->bootstrap);
}

}  // namespace sv::embedding_local
