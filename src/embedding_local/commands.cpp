/*
 * Answers the embedding commands: each body turns its typed arguments into work on the embedding
 * store and the outcome into a Reply. All bodies but open_vault go through with_store, which keeps
 * the state lock for the whole call, so these commands run one after another and fail with a text
 * until a Vault has been opened. open_vault instead hands its work to blocking_then and converts
 * the result afterwards. The upsert, delete and record-stat bodies first ask
 * check_write_inside_vault and return its refusal before touching any row. embedding_store_status
 * stands apart and condenses the store's health into one value.
 */
#include "embedding_local/commands.hpp"

#include <algorithm>

#include "embedding_local/open.hpp"
#include "dispatch/text_reply.hpp"
#include "platform/env.hpp"

namespace sv::embedding_local {

IndexReadiness embedding_store_status(EmbeddingState& state) {
  auto g = state.mu.lock();
  // Answers without clearing the poison, unlike with_store, so asking for the status does not
  // change what the next caller sees.
  if (g.was_poisoned()) return IndexReadiness::Unavailable;
  if (!state.store) return IndexReadiness::NotOpen;
  // Runs with the lock still held, so the store cannot be replaced between the check for null and
  // the probe.
  auto health = embedding_store_health(*state.store);
  if (health) return IndexReadiness::Ready;
  std::string low = health.error();
  // The error text is all there is to classify by, so it is matched without regard to case. Only A
  // to Z are folded, which keeps the result independent of the locale and leaves UTF-8 bytes
  // alone.
  std::transform(low.begin(), low.end(), low.begin(),
                 [](char ch) { return (ch >= 'A' && ch <= 'Z') ? static_cast<char>(ch - 'A' + 'a') : ch; });
  // The order decides mixed messages: a text with both "permission" and "missing" reads as
  // PermissionDenied. A failure with neither word ends as Corrupt.
  if (low.find("permission") != std::string::npos) return IndexReadiness::PermissionDenied;
  if (low.find("missing") != std::string::npos) return IndexReadiness::Missing;
  return IndexReadiness::Corrupt;
}

}  // namespace sv::embedding_local

namespace sv::embedding_local {

using namespace sv::dispatch;

namespace {

using embedding_local::EmbeddingStore;

constexpr std::string_view kNotOpen = "Embedding store not opened yet";
// The escapes are the UTF-8 bytes of an em dash. The space after \x94 also ends the escape; a hex
// digit placed directly there would be read as part of it.
constexpr std::string_view kNotOpenLong = "Embedding store not opened yet \xE2\x80\x94 call embedding_open_vault first";
constexpr std::string_view kNotOpenPurge = "Embedding store not opened \xE2\x80\x94 call embedding_open_vault first";

// Steps of every body: lock the state (taking poison over), refuse when no
// store is open, then run `fn` on the store with the lock held.
template <class F>
Reply with_store(Invocation& inv, std::string_view not_open, F&& fn) {
  auto state = inv.state<EmbeddingState>();
  auto g = state->mu.lock();
  // Done while the lock is held. Without it embedding_store_status would keep answering
  // Unavailable although commands work again.
  if (g.was_poisoned()) state->mu.clear_poison();
  if (!state->store) return Reply::error_text(not_open);
  // The store is only lent to fn: the reference is covered by the lock for the length of this call
  // and must not be kept beyond it.
  return fn(*state->store);
}

Reply open_vault(Invocation& inv, const VaultRoot& vault, const std::optional<EmbeddingMaintenanceAuthorityToken>& token) {
  const std::string& vault_path = vault.path;
  auto data_dir = inv.app().app_data_dir();
  if (!data_dir) return Reply::error_text("Failed to resolve Application Support directory: " + data_dir.error());
  auto state = inv.state<EmbeddingState>();
  std::string dir = *data_dir;
  return inv.blocking_then(
      [&env = inv.env(), state, vault_path = std::string(vault_path), dir, token] {
        return embedding_local::open_embedding_store_worker(env, *state, vault_path, dir, token, state->maintenance_gate);
      },
      [](auto r) -> Reply {
        // Two results are nested here. The outer one says whether the work delivered an answer,
        // and its error already serves as the reply; the inner one is the outcome of the open
        // itself and goes through reply_of.
        if (!r) return std::move(r).error();
        return reply_of(std::move(r).value());
      });
}

Reply upsert(Invocation& inv, const VectorRecord& record, std::optional<bool> deleted) {
  return with_store(inv, kNotOpenLong, [&](EmbeddingStore& s) {
    if (auto guard = embedding_local::check_write_inside_vault(s, record.file_path); !guard) {
      return reply_of(std::move(guard));
    }
    // An omitted deleted flag counts as false.
    return reply_of(embedding_local::upsert_vector_record(s, record, deleted.value_or(false)));
  });
}

Reply upsert_chunked_body(Invocation& inv, const ChunkedUpsertBase& base, const std::vector<ChunkVector>& chunks) {
  return with_store(inv, kNotOpenLong, [&](EmbeddingStore& s) {
    // One check covers the whole write, since chunks carry no path of their own and all belong to
    // base.file_path.
    if (auto guard = embedding_local::check_write_inside_vault(s, base.file_path); !guard) return reply_of(std::move(guard));
    return reply_of(embedding_local::upsert_chunked(s, base, chunks));
  });
}

Reply del(Invocation& inv, const std::string& path) {
  return with_store(inv, kNotOpen, [&](EmbeddingStore& s) {
    if (auto guard = embedding_local::check_write_inside_vault(s, path); !guard) return reply_of(std::move(guard));
    return reply_of(embedding_local::delete_file_vectors(s, path));
  });
}

Reply search(Invocation& inv, const std::vector<float>& q, uint64_t top_k, const std::optional<std::string>& ns,
             const std::optional<std::vector<ModalityQuota>>& quotas) {
  return with_store(inv, kNotOpen,
                    [&](EmbeddingStore& s) { return reply_of(embedding_local::search_vectors(s, q, top_k, ns, quotas)); });
}

Reply get_vector(Invocation& inv, const std::string& path) {
  return with_store(inv, kNotOpen, [&](EmbeddingStore& s) { return reply_of(embedding_local::get_first_chunk_vector(s, path)); });
}

Reply pairwise(Invocation& inv, const std::vector<std::string>& paths, uint64_t k, float min_score) {
  return with_store(inv, kNotOpen,
                    [&](EmbeddingStore& s) { return reply_of(embedding_local::pairwise_top(s, paths, k, min_score)); });
}

Reply check_skip(Invocation& inv, const std::string& path, const std::string& hash) {
  return with_store(inv, kNotOpen,
                    [&](EmbeddingStore& s) { return reply_of(embedding_local::check_skip_by_content_hash(s, path, hash)); });
}

Reply check_skip_stat(Invocation& inv, const std::string& path, int64_t size, int64_t mtime) {
  return with_store(inv, kNotOpen,
                    [&](EmbeddingStore& s) { return reply_of(embedding_local::check_skip_by_stat(s, path, size, mtime)); });
}

Reply record_stat(Invocation& inv, const std::string& path, int64_t size, int64_t mtime, const std::string& hash) {
  return with_store(inv, kNotOpen, [&](EmbeddingStore& s) {
    if (auto guard = embedding_local::check_write_inside_vault(s, path); !guard) return reply_of(std::move(guard));
    return reply_of(embedding_local::record_file_index_stat(s, path, size, mtime, hash));
  });
}

// Unlike record_stat, the caller sends no size or modification time; the store function is given
// the environment instead.
Reply record_stat_native(Invocation& inv, const std::string& path, const std::string& hash) {
  return with_store(inv, kNotOpen, [&](EmbeddingStore& s) {
    if (auto guard = embedding_local::check_write_inside_vault(s, path); !guard) return reply_of(std::move(guard));
    return reply_of(embedding_local::record_file_index_stat_native(inv.env(), s, path, hash));
  });
}

Reply clear_stat(Invocation& inv) {
  return with_store(inv, kNotOpen, [&](EmbeddingStore& s) { return reply_of(embedding_local::clear_file_index_stat(s)); });
}

Reply plan_scan(Invocation& inv, const std::vector<std::string>& paths) {
  return with_store(inv, kNotOpen, [&](EmbeddingStore& s) {
    // The state lock is held for the whole plan, so a long path list delays the other store
    // commands.
    return reply_of(embedding_local::plan_scan_by_stat(inv.env(), s, paths));
  });
}

Reply index_health(Invocation& inv) {
  // Passes on the full result or error text of the same probe that embedding_store_status reduces
  // to one value.
  return with_store(inv, kNotOpen, [&](EmbeddingStore& s) { return reply_of(embedding_local::embedding_store_health(s)); });
}

Reply purge(Invocation& inv, const std::string& dir) {
  return with_store(inv, kNotOpenPurge, [&](EmbeddingStore& s) { return reply_of(embedding_local::purge_vectors_under(s, dir)); });
}

}  // namespace

// The strings are the names callers use. A body can be renamed freely, but a changed string breaks
// its callers.
void register_embedding_local_commands(Bodies& b) {
  b.add("embedding_open_vault", open_vault);
  b.add("embedding_upsert", upsert);
  b.add("embedding_upsert_chunked", upsert_chunked_body);
  b.add("embedding_delete", del);
  b.add("embedding_search", search);
  b.add("embedding_get_vector", get_vector);
  b.add("embedding_pairwise_top", pairwise);
  b.add("embedding_check_skip", check_skip);
  b.add("embedding_check_skip_stat", check_skip_stat);
  b.add("embedding_record_stat", record_stat);
  b.add("embedding_record_stat_native", record_stat_native);
  b.add("embedding_clear_stat", clear_stat);
  b.add("embedding_plan_scan", plan_scan);
  b.add("embedding_index_health", index_health);
  b.add("sanctum_purge_vectors", purge);
}

}  // namespace sv::embedding_local
