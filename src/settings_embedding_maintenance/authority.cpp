/*
 * Guards the embedding store so that work is done on it only for the runtime, context generation
 * and vault a token names. A runtime start creates the authority record, a rebind clears and then
 * sets its vault, and an open check followed by a commit swaps the store in; reads and writes pass
 * only in the Ready phase. Functions that change the record hold op_mu throughout. Where locks
 * nest, the order is op_mu, the authority's mu, then EmbeddingState's mu.
 */
#include "settings_embedding_maintenance/authority.hpp"

#include <limits>

#include "embedding_local/store.hpp"
#include "facet_foundation/paths.hpp"
#include "platform/random.hpp"

namespace sv::settings_embedding_maintenance {

namespace {

using embedding_local::EmbeddingStore;
using Guard = platform::PoisonableMutex::Guard;

// A poisoned mutex is still taken, and its mark is cleared while the lock is held, so later
// callers carry on with the state as it stands.
Guard take(platform::PoisonableMutex& m) {
  auto g = m.lock();
  if (g.was_poisoned()) m.clear_poison();
  return g;
}

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The 8-4-4-4-12 form: dashes at indexes 8, 13, 18 and 23, hex digits of either case at the other
// 32.
bool hyphenated(std::string_view s) {
  if (s.size() != 36) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? s[i] != '-' : !is_hex(s[i])) return false;
  }
  return true;
}

std::vector<std::string_view> components(std::string_view p) { return sv::path_components(p); }

Code stale() { return fail(std::string(kStale)); }
Code unavailable() { return fail(std::string(kUnavailable)); }

// The token's match and nothing else, under the authority mutex held by the caller.
Code match_locked(const EmbeddingMaintenanceAuthorityState& s, const Token& token) {
  // Unavailable here means that no runtime was started. A record marked unavailable exists, so the
  // comparison below answers stale for it.
  if (!s.authority) return unavailable();
  if (auto code = vault_context_stale_code(*s.authority, token)) return fail(std::move(*code));
  return {};
}

// The store must be open and serve the bound path; `paths` must all lie under it.
Code store_serves(const EmbeddingState& embedding, const std::string& bound,
                  std::initializer_list<const std::string*> paths) {
  if (!embedding.store || !paths_equal(embedding.store->vault_root(), bound)) return stale();
  for (const auto* p : paths) {
    if (!path_under(*p, bound)) return stale();
  }
  return {};
}

// Steps of every write: the operation mutex from start to end, the token, the
// store and path checks under EmbeddingState's lock, then `fn` on the store.
template <class T, class F>
CodeResult<T> guarded_write(EmbeddingMaintenanceAuthorityState& s, EmbeddingState& embedding, const Token& token,
                            std::initializer_list<const std::string*> paths, F&& fn) {
  // check_maintenance_token gives up the authority mutex when it returns. Holding op_mu until the
  // end keeps its answer true while `fn` runs, since rebinds, opens and runtime starts take op_mu
  // as well.
  auto op = take(s.op_mu);
  auto bound = check_maintenance_token(s, token);
  if (!bound) return fail(std::move(bound).error());
  auto eg = take(embedding.mu);
  if (auto ok = store_serves(embedding, *bound, paths); !ok) return fail(std::move(ok).error());
  auto r = fn(*embedding.store);
  // The store's own error is dropped; callers get one fixed code for every failure inside `fn`.
  if (!r) return fail(std::string(kOperationFailed));
  if constexpr (std::is_void_v<T>) return {};
  else return std::move(r).value();
}

// Steps of the two reads: no operation mutex; the token is checked again after
// the store work, and any change of the bound path drops the result.
template <class T, class F>
CodeResult<T> checked_read(EmbeddingMaintenanceAuthorityState& s, EmbeddingState& embedding, const Token& token,
                           const std::vector<const std::string*>& paths, F&& fn) {
  auto first = check_maintenance_token(s, token);
  if (!first) return fail(std::move(first).error());
  std::optional<T> value;
  {
    // This scope must end before the second token check. That check locks the authority's mu, and
    // the rebind and open functions lock EmbeddingState's mu while holding it, so taking the two
    // in reverse here could deadlock.
    auto eg = take(embedding.mu);
    if (!embedding.store || !paths_equal(embedding.store->vault_root(), *first)) return fail(std::string(kStale));
    for (const auto* p : paths) {
      if (!path_under(*p, *first)) return fail(std::string(kStale));
    }
    auto r = fn(*embedding.store);
    if (!r) return fail(std::string(kOperationFailed));
    value = std::move(r).value();
  }
  auto second = check_maintenance_token(s, token);
  if (!second) return fail(std::move(second).error());
  // A repeated finish_rebind can bind another path under the same generation and vault id. The
  // token would still match then, so the path is compared too.
  if (!paths_equal(*first, *second)) return fail(std::string(kStale));
  return std::move(*value);
}

}  // namespace

// Takes 32 bare hex digits, the hyphenated 36 characters, those in braces (38) or after the
// lower-case URN prefix (45). Version and variant digits are not looked at. Epochs are later
// compared as plain strings, so two spellings of one UUID do not match each other.
bool parses_as_uuid(std::string_view s) {
  if (s.size() == 32) {
    for (char c : s) {
      if (!is_hex(c)) return false;
    }
    return true;
  }
  if (s.size() == 38 && s.front() == '{' && s.back() == '}') return hyphenated(s.substr(1, 36));
  constexpr std::string_view kUrn = "urn:uuid:";
  if (s.size() == kUrn.size() + 36 && s.substr(0, kUrn.size()) == kUrn) return hyphenated(s.substr(kUrn.size()));
  return hyphenated(s);
}

bool paths_equal(std::string_view a, std::string_view b) { return components(a) == components(b); }

// Whole components are compared, so /v/notes/a lies under /v/notes but /v/notes2/a does not. The
// root counts as lying under itself.
bool path_under(std::string_view path, std::string_view root) {
  auto rc = components(root);
  auto pc = components(path);
  // Without the test for an empty root, the loop would have nothing to compare and nearly every
  // path would pass.
  if (rc.empty() || pc.size() < rc.size()) return false;
  for (size_t i = 0; i < pc.size(); ++i) {
    // Refused at any depth: /v/../x starts with the components of /v and yet leads out of it.
    if (pc[i] == "..") return false;
    if (i < rc.size() && pc[i] != rc[i]) return false;
  }
  return true;
}

std::optional<std::string> vault_context_stale_code(const EmbeddingMaintenanceAuthority& a, const Token& token) {
  // The expected vault id is empty between the two halves of a rebind, so no token matches in that
  // window, even one with the right epoch and generation.
  bool match = !a.unavailable && token.runtime_epoch == a.runtime_epoch &&
               token.expected_context_generation == a.context_generation && a.expected_vault_id &&
               *a.expected_vault_id == token.expected_vault_id;
  if (match) return std::nullopt;
  return std::string(kStale);
}

// Replaces the whole record, so the vault, path and ticket of the previous runtime go with it, as
// does an unavailable mark. A malformed epoch is turned away first and leaves the old record
// untouched.
Code maintenance_start_runtime(EmbeddingMaintenanceAuthorityState& s, const std::string& runtime_epoch) {
  if (!parses_as_uuid(runtime_epoch)) return unavailable();
  auto op = take(s.op_mu);
  auto g = take(s.mu);
  s.authority = EmbeddingMaintenanceAuthority{};
  s.authority->runtime_epoch = runtime_epoch;
  return {};
}

Code maintenance_begin_rebind(EmbeddingMaintenanceAuthorityState& s, const std::string& runtime_epoch,
                              uint64_t context_generation) {
  auto op = take(s.op_mu);
  auto g = take(s.mu);
  if (!s.authority) return unavailable();
  auto& a = *s.authority;
  // Generations rise by exactly one: after 4 only 5 is accepted, and a repeated 4 or a skipped 6
  // is stale. At the maximum the expected value stays where it is instead of wrapping to 0.
  uint64_t next = a.context_generation == std::numeric_limits<uint64_t>::max() ? a.context_generation
                                                                                 : a.context_generation + 1;
  if (a.unavailable || runtime_epoch != a.runtime_epoch || context_generation != next) return stale();
  a.context_generation = context_generation;
  a.expected_vault_id.reset();
  a.bound_vault_path.reset();
  // Dropping the ticket keeps an open that began before the rebind from committing its store
  // afterwards.
  a.open_ticket.reset();
  a.phase = MaintenanceBindPhase::Unbound;
  return {};
}

Code maintenance_finish_rebind(EmbeddingMaintenanceAuthorityState& s, EmbeddingState& embedding, const Token& token,
                               const std::string& vault_path) {
  auto op = take(s.op_mu);
  auto g = take(s.mu);
  if (!s.authority) return unavailable();
  auto& a = *s.authority;
  // The vault id is left out of this test because the token supplies it: begin_rebind cleared the
  // expected id, so match_locked would refuse here.
  if (a.unavailable || token.runtime_epoch != a.runtime_epoch ||
      token.expected_context_generation != a.context_generation) {
    return stale();
  }
  a.expected_vault_id = token.expected_vault_id;
  a.bound_vault_path = vault_path;
  a.open_ticket.reset();
  auto eg = take(embedding.mu);
  // A store left open from the earlier binding is reused when it serves the same root. Otherwise
  // reads and writes stay stale until maintenance_open_commit brings a fitting store.
  bool serves = embedding.store && paths_equal(vault_path, embedding.store->vault_root());
  a.phase = serves ? MaintenanceBindPhase::Ready : MaintenanceBindPhase::AwaitingStore;
  return {};
}

// A call for another epoch does nothing, so a late notice about an earlier runtime cannot disable
// the present one. Both rebind steps refuse while the mark is set; maintenance_start_runtime lifts
// it with a fresh record.
void maintenance_mark_unavailable(EmbeddingMaintenanceAuthorityState& s, const std::string& runtime_epoch) {
  auto op = take(s.op_mu);
  auto g = take(s.mu);
  if (!s.authority || s.authority->runtime_epoch != runtime_epoch) return;
  s.authority->unavailable = true;
  s.authority->phase = MaintenanceBindPhase::Unbound;
  s.authority->open_ticket.reset();
}

CodeResult<std::string> check_maintenance_token(EmbeddingMaintenanceAuthorityState& s, const Token& token) {
  auto g = take(s.mu);
  if (auto m = match_locked(s, token); !m) return fail(std::move(m).error());
  const auto& a = *s.authority;
  // A token can match while the store is still awaited, so the phase is tested separately. The
  // path is returned as a copy because the lock ends with this call.
  if (a.phase != MaintenanceBindPhase::Ready || !a.bound_vault_path) return fail(std::string(kStale));
  return *a.bound_vault_path;
}

// Leaves the phase out, so a matching token succeeds here even while no store is open.
Code maintenance_index_status(EmbeddingMaintenanceAuthorityState& s, const Token& token) {
  auto g = take(s.mu);
  return match_locked(s, token);
}

CodeResult<std::string> maintenance_open_check(EmbeddingMaintenanceAuthorityState& s, EmbeddingState& embedding,
                                               const Token& token) {
  std::shared_ptr<EmbeddingStore> closed;  // closed after every lock is released
  std::string ticket;
  {
    auto op = take(s.op_mu);
    auto g = take(s.mu);
    if (auto m = match_locked(s, token); !m) return fail(std::move(m).error());
    ticket = platform::uuid_v4();
    // Each check overwrites the ticket. If two opens overlap, the first one's ticket no longer
    // matches and only the later one can commit.
    s.authority->open_ticket = ticket;
    s.authority->phase = MaintenanceBindPhase::AwaitingStore;
    auto eg = take(embedding.mu);
    // The move leaves embedding.store null, so reads and writes are refused until a commit.
    closed = std::move(embedding.store);
  }
  return ticket;
}

Code maintenance_open_commit(EmbeddingMaintenanceAuthorityState& s, EmbeddingState& embedding, const Token& token,
                             const std::string& ticket, std::unique_ptr<EmbeddingStore> store) {
  std::unique_ptr<EmbeddingStore> refused;   // closed after every lock is released
  std::shared_ptr<EmbeddingStore> replaced;  // likewise
  Code out;
  {
    auto op = take(s.op_mu);
    auto g = take(s.mu);
    out = match_locked(s, token);
    if (out) {
      const auto& a = *s.authority;
      // No lock is held between check and commit, so the ticket shows that no rebind, newer check
      // or unavailable mark came in between. The root is compared as well, since the store was
      // handed in by the caller.
      if (!a.open_ticket || *a.open_ticket != ticket || !a.bound_vault_path || !store ||
          !paths_equal(store->vault_root(), *a.bound_vault_path)) {
        out = stale();
      }
    }
    if (!out) {
      refused = std::move(store);
    } else {
      auto eg = take(embedding.mu);
      replaced = std::move(embedding.store);
      embedding.store = std::move(store);
      s.authority->phase = MaintenanceBindPhase::Ready;
      // A ticket works once; a second commit with it is stale.
      s.authority->open_ticket.reset();
    }
  }
  return out;
}

Code maintenance_clear_stat(EmbeddingMaintenanceAuthorityState& s, EmbeddingState& embedding, const Token& token) {
  return guarded_write<void>(s, embedding, token, {},
                             [](EmbeddingStore& st) { return embedding_local::clear_file_index_stat(st); });
}

Code maintenance_record_stat_native(platform::Env& env, EmbeddingMaintenanceAuthorityState& s,
                                    EmbeddingState& embedding, const Token& token, const std::string& file_path,
                                    const std::string& content_hash) {
  // The path is tested against the bound vault before the callback runs, so a file outside it is
  // answered as stale and never reaches the store function.
  return guarded_write<void>(s, embedding, token, {&file_path}, [&](EmbeddingStore& st) {
    return embedding_local::record_file_index_stat_native(env, st, file_path, content_hash);
  });
}

CodeResult<EmbeddingOutcome> maintenance_upsert(EmbeddingMaintenanceAuthorityState& s, EmbeddingState& embedding,
                                                const Token& token, const VectorRecord& record, bool deleted) {
  return guarded_write<EmbeddingOutcome>(s, embedding, token, {&record.file_path}, [&](EmbeddingStore& st) {
    return embedding_local::upsert_vector_record(st, record, deleted);
  });
}

CodeResult<EmbeddingOutcome> maintenance_upsert_chunked(EmbeddingMaintenanceAuthorityState& s,
                                                        EmbeddingState& embedding, const Token& token,
                                                        const ChunkedUpsertBase& base,
                                                        const std::vector<ChunkVector>& chunks) {
  return guarded_write<EmbeddingOutcome>(s, embedding, token, {&base.file_path}, [&](EmbeddingStore& st) {
    return embedding_local::upsert_chunked(st, base, chunks);
  });
}

CodeResult<bool> maintenance_check_skip(EmbeddingMaintenanceAuthorityState& s, EmbeddingState& embedding,
                                        const Token& token, const std::string& file_path,
                                        const std::string& content_hash) {
  // A rebind may run alongside this read; the answer is then discarded as stale and not returned
  // for the former vault.
  return checked_read<bool>(s, embedding, token, {&file_path}, [&](EmbeddingStore& st) {
    return embedding_local::check_skip_by_content_hash(st, file_path, content_hash);
  });
}

CodeResult<EmbeddingPlanScan> maintenance_plan_scan(platform::Env& env, EmbeddingMaintenanceAuthorityState& s,
                                                    EmbeddingState& embedding, const Token& token,
                                                    const std::vector<std::string>& file_paths) {
  std::vector<const std::string*> paths;
  paths.reserve(file_paths.size());
  // These pointers refer into `file_paths`, which outlives the call. One path outside the vault
  // fails the whole scan, not just its own entry.
  for (const auto& p : file_paths) paths.push_back(&p);
  return checked_read<EmbeddingPlanScan>(s, embedding, token, paths, [&](EmbeddingStore& st) {
    return embedding_local::plan_scan_by_stat(env, st, file_paths);
  });
}

}  // namespace sv::settings_embedding_maintenance

namespace sv::settings_embedding_maintenance {

Result<std::string, std::string> AuthorityOpenGate::open_check(EmbeddingState& embedding, const Token& token) {
  return maintenance_open_check(owner_, embedding, token);
}

// Ownership of `store` passes in whatever the outcome; a refused store is destroyed, not handed
// back.
Result<void, std::string> AuthorityOpenGate::open_commit(EmbeddingState& embedding, const Token& token,
                                                         const std::string& ticket,
                                                         std::unique_ptr<embedding_local::EmbeddingStore> store) {
  return maintenance_open_commit(owner_, embedding, token, ticket, std::move(store));
}

}  // namespace sv::settings_embedding_maintenance
