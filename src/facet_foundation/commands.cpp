/*
 * Binds the foundation commands to their bodies: each body resolves its arguments, calls the
 * function that does the work and turns the result into a Reply. The facet commands, apart from
 * opening, cancelling and revoking, first turn a session id into its root, so they stop working
 * once that session is revoked. Slow work goes through blocking_then, whose second callback builds
 * the answer. Opening creates the session the others depend on, and revoking removes it, cancels
 * its hashes and runs the registered hooks.
 */
#include "facet_foundation/commands.hpp"

#include "facet_foundation/commit.hpp"
#include "facet_foundation/hash_request_state.hpp"
#include "facet_foundation/hashing.hpp"
#include "facet_foundation/paths.hpp"
#include "facet_foundation/records.hpp"
#include "facet_foundation/sanctum_registry.hpp"
#include "facet_foundation/vault_authority_state.hpp"
#include "facet_foundation/vault_identity.hpp"
#include "facet_foundation/vault_paths.hpp"
#include "dispatch/text_reply.hpp"
#include "platform/fs.hpp"

namespace sv::facet_foundation {

using namespace sv::dispatch;

namespace {

Reply text_error(std::string text) { return Reply::error_text(text); }

// Every Vault root and folder argument below (`vaultPath`, `dirPath`) reaches the
// body checked against the authorized roots by the dispatch.

Reply settings_resolve_vault_identity(Invocation& inv, const VaultRoot& root) {
  const std::string vault = root.path;
  auto app_dir = inv.app().app_data_dir();
  if (!app_dir) return text_error("identity-io-failed");
  // The work captures copies of both paths because it may outlive this call's arguments. The
  // result has two layers: the outer error means the blocking call itself failed, the inner one
  // that the identity could not be resolved, which is answered as a code text.
  return inv.blocking_then([&env = inv.env(), vault, dir = *app_dir] { return resolve_vault_identity(env, vault, dir); },
                           [](auto r) -> Reply {
                             if (!r) return std::move(r).error();
                             if (!*r) return text_error(std::string(vault_identity_error_code(r->error().kind)));
                             return Reply::of(VaultIdentityResult{(*r)->vault_id});
                           });
}

Reply sanctum_registry_ensure(Invocation& inv, const VaultRoot& vault) {
  return reply_of(ensure_sanctum_registry(inv.env(), vault.path));
}

Reply sanctum_registry_load(Invocation& inv, const VaultRoot& vault) {
  return reply_of(load_sanctum_registry(inv.env(), vault.path));
}

Reply sanctum_registry_save(Invocation& inv, const VaultRoot& vault, const SanctumRegistry& registry) {
  auto r = save_sanctum_registry(inv.env(), vault.path, registry);
  if (!r) return text_error(std::move(r).error());
  return Reply::null();
}

Reply sanctum_marker_read(Invocation& inv, const VaultRoot& dir) {
  auto r = read_sanctum_marker(inv.env(), dir.path);
  if (!r) return text_error(std::move(r).error());
  // Success without a marker is answered as null, which keeps it distinct from a read error.
  if (!*r) return Reply::null();
  return Reply::of(**r);
}

Reply sanctum_marker_write(Invocation& inv, const VaultRoot& dir) { return reply_of(write_sanctum_marker(inv.env(), dir.path)); }

Reply sanctum_marker_remove(Invocation& inv, const VaultRoot& dir) {
  auto r = remove_sanctum_marker(inv.env(), dir.path);
  if (!r) return text_error(std::move(r).error());
  return Reply::null();
}

Reply sanctum_resolve_roots(Invocation& inv, const VaultRoot& root) {
  const std::string vault = root.path;
  return inv.blocking_then([&env = inv.env(), vault] { return resolve_sanctum_roots(env, vault); },
                           [](auto r) -> Reply {
                             if (!r) return std::move(r).error();
                             if (!*r) return text_error(std::move(*r).error());
                             return Reply::of(**r);
                           });
}

// ---- facet authority, hashing and writers ----

Result<std::string, std::string> session_root(Invocation& inv, const std::string& session_id) {
  return vault_authority_root(*inv.state<FacetVaultAuthorityState>(), session_id);
}

// Opens a session for an existing folder within the app's scope. The id it returns is what the
// other facet commands take in place of a path.
Reply facet_vault_authority_open(Invocation& inv, std::optional<std::string> given,
                                 const std::optional<std::string>& shell_selected) {
  // The shell's selection stands in only for a missing argument. An empty string counts as given,
  // so it is rejected below even when the shell has a selection.
  if (!given) given = shell_selected;
  if (!given || given->empty()) return text_error("FACET_VAULT_AUTHORITY_INVALID");
  // Links are resolved before the folder and scope checks, so both checks and the stored root
  // concern the same real path. Checking the given text instead would let a link inside the scope
  // lead to a folder outside it.
  auto real = inv.env().realpath(*given);
  if (!real) return text_error("FACET_VAULT_AUTHORITY_INVALID");
  auto st = inv.env().stat(platform::kCwd, *real, true);
  if (!st || st->type != platform::FileType::Directory) return text_error("FACET_VAULT_AUTHORITY_INVALID");
  if (!inv.app().scope_allows(*real)) return text_error("FACET_VAULT_AUTHORITY_UNAUTHORIZED");
  std::string id = inv.state<FacetVaultAuthorityState>()->open_session(*real);
  return Reply::of(FacetVaultAuthorityOpenResult{std::move(id)});
}

Reply facet_sha256_file(Invocation& inv, const std::string& session_id, const std::string& relative) {
  auto root = session_root(inv, session_id);
  if (!root) return text_error(std::move(root).error());
  auto path = resolve_vault_relative_path(inv.env(), *root, relative, "vaultRelativePath", true);
  if (!path) return text_error(std::move(path).error());
  auto h = sha256_file(inv.env(), *path);
  if (!h) return text_error(std::move(h).error());
  return Reply::of(FacetSha256Result{h->sha256, h->byte_length});
}

// Does the same lookup as facet_sha256_file, but passes both kinds of failure through
// map_vault_path_rejection, so the media commands answer with the mapped errors instead of the raw
// ones.
Result<std::string, std::string> resolve_for_media(Invocation& inv, const std::string& session_id,
                                                   const std::string& relative) {
  auto root = session_root(inv, session_id);
  if (!root) return fail(map_vault_path_rejection(root.error()));
  auto path = resolve_vault_relative_path(inv.env(), *root, relative, "vaultRelativePath", true);
  if (!path) return fail(map_vault_path_rejection(path.error()));
  return path;
}

Reply facet_observe_file(Invocation& inv, const std::string& session_id, const std::string& relative) {
  auto path = resolve_for_media(inv, session_id, relative);
  if (!path) return text_error(std::move(path).error());
  return reply_of(observe_file_metadata(inv.env(), *path));
}

Reply facet_cancel_sha256(Invocation& inv, const std::string& id) {
  if (!is_token_id(id)) return text_error("FACET_MEDIA_REQUEST_INVALID");
  // Answers true only when a running request was flagged. False still leaves the id remembered, so
  // a hash that registers shortly afterwards starts out cancelled.
  return Reply::of(inv.state<FacetHashRequestState>()->cancel(id));
}

// Hashes a file only if it still matches what the caller saw, and answers only if it has not
// changed by the end. For example, when the caller expects byteLength 100 and the file now has
// 120, it fails before any hashing; if it grows from 100 to 120 during the hash, the digest is
// discarded.
Reply facet_sha256_file_cancellable(Invocation& inv, const std::string& session_id, const std::string& relative,
                                    const std::string& request_id, const FacetFileObservation& expected) {
  if (!is_token_id(request_id)) return text_error("FACET_MEDIA_REQUEST_INVALID");
  auto path = resolve_for_media(inv, session_id, relative);
  if (!path) return text_error(std::move(path).error());
  auto first = observe_file_metadata(inv.env(), *path);
  if (!first) return text_error(std::move(first).error());
  if (!(*first == expected)) return text_error("FACET_MEDIA_SOURCE_CHANGED");

  auto requests = inv.state<FacetHashRequestState>();
  // Registered after the checks above, so their early returns leave nothing to clean up. From here
  // on the completion callback must unregister the id. A second request using an id that is still
  // running is refused here.
  auto flag = requests->register_request(request_id, session_id);
  if (!flag) return text_error(std::move(flag).error());
  // The request stays registered (cancellable) until its answer is made.
  CancelFlag cancel = *flag;
  // The callbacks keep this plain pointer, so the Env has to outlive the work.
  platform::Env* env = &inv.env();
  return inv.blocking_then(
      [env, p = *path, cancel] { return sha256_file_cancellable(*env, p, *cancel); },
      [env, requests, request_id, cancel, p = *path, first = *first](auto digest) -> Reply {
        // Comes before every return below, so a failed or cancelled hash also frees its id;
        // otherwise a retry with the same id would be refused as a conflict.
        requests->unregister_request(request_id);
        if (!digest) return std::move(digest).error();
        if (!*digest) return text_error(std::move(*digest).error());
        // A cancel that lands after the last byte was hashed still wins over the finished digest.
        if (cancel->load()) return text_error("FACET_MEDIA_CANCELLED");
        auto second = observe_file_metadata(*env, p);
        if (!second) return text_error(std::move(second).error());
        if (!(*second == first)) return text_error("FACET_MEDIA_SOURCE_CHANGED");
        return Reply::of(FacetHashResult{(*digest)->sha256, (*digest)->byte_length, *second});
      });
}

// Revokes in a fixed order: the record_revoked hooks, removal of the session, cancelling its
// hashes, then the revoke hooks. The cancel has to precede those last hooks, since they wait for
// work that would otherwise run to its end.
Reply facet_vault_authority_revoke(Invocation& inv, const std::string& id) {
  auto authorities = inv.state<FacetVaultAuthorityState>();
  std::vector<RevocationHooks> hooks = authorities->revocation_hooks();
  for (const auto& h : hooks) {
    if (h.record_revoked) h.record_revoked(id);
  }
  // Once the id is gone, new calls can no longer resolve it. The result is kept for the answer:
  // revoking the same id twice runs the hooks both times but answers true only the first time.
  bool removed = authorities->remove(id);
  inv.state<FacetHashRequestState>()->cancel_session(id);
  // The revoke hooks run on a blocking worker (they wait for the session's work
  // to settle); the call answers when they are done.
  return inv.blocking_then(
      [hooks, id] {
        for (const auto& h : hooks) {
          if (h.revoke) h.revoke(id);
        }
      },
      [removed](auto done) -> Reply {
        if (!done) return std::move(done).error();
        return Reply::of(removed);
      });
}

Reply facet_atomic_replace_text(Invocation& inv, const std::string& session_id, const std::string& relative,
                                const std::string& contents) {
  auto root = session_root(inv, session_id);
  if (!root) return text_error(std::move(root).error());
  auto r = atomic_replace_text(inv.env(), *root, relative, contents);
  if (!r) return text_error(std::move(r).error());
  return Reply::null();
}

Reply facet_commit_media_exclusive(Invocation& inv, const std::string& session_id, const std::string& staging,
                                   const std::string& final_path, const std::string& expected_sha256) {
  auto root = session_root(inv, session_id);
  if (!root) return text_error(std::move(root).error());
  // Both the staging and the final path are handed over as received, together with the session's
  // root; this body does not resolve them itself.
  return reply_of(commit_media_exclusive(inv.env(), *root, staging, final_path, expected_sha256));
}

}  // namespace

void register_facet_foundation_commands(Bodies& b) {
  b.add("settings_resolve_vault_identity", settings_resolve_vault_identity);
  b.add("sanctum_registry_ensure", sanctum_registry_ensure);
  b.add("sanctum_registry_load", sanctum_registry_load);
  b.add("sanctum_registry_save", sanctum_registry_save);
  b.add("sanctum_marker_read", sanctum_marker_read);
  b.add("sanctum_marker_write", sanctum_marker_write);
  b.add("sanctum_marker_remove", sanctum_marker_remove);
  b.add("sanctum_resolve_roots", sanctum_resolve_roots);
  b.add("facet_observe_file", facet_observe_file);
  b.add("facet_sha256_file", facet_sha256_file);
  b.add("facet_sha256_file_cancellable", facet_sha256_file_cancellable);
  b.add("facet_cancel_sha256", facet_cancel_sha256);
  b.add("facet_atomic_replace_text", facet_atomic_replace_text);
  b.add("facet_commit_media_exclusive", facet_commit_media_exclusive);
  b.add("facet_vault_authority_revoke", facet_vault_authority_revoke);
  // Registered with a full descriptor because both of its arguments are optional plain strings.
  // The body therefore does its own folder and scope checks.
  b.add_command(CommandDescriptor{"facet_vault_authority_open",
                                  Mode::Sync,
                                  {opt_arg<std::string>("vaultPath"), opt_arg<std::string>("shellSelectedVaultRoot"),
                                   state<FacetVaultAuthorityState>("authorities")},
                                  WorkerFailure::none(), returns<FacetVaultAuthorityOpenResult>},
                facet_vault_authority_open);
}

}  // namespace sv::facet_foundation
