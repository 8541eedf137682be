/*
 * Moves one Vault file or folder below a different parent folder by a single rename that never
 * replaces anything. The request is checked first; then, under the mutation lock, source and
 * destination are compared with the revisions the caller expects, and a recovery receipt is
 * created before the rename. Both revisions are computed again just before that rename, since
 * creating the receipt takes time. After it the entry is verified, the receipt's state is advanced
 * and the result is filled from the same commit record that the later errors carry.
 */
#include "platform/fs.hpp"
#include "platform/random.hpp"
#include "vault_capabilities/receipts.hpp"
#include "vault_capabilities/recovery.hpp"
#include "vault_capabilities/revisions.hpp"
#include "vault_capabilities/tree_mutations.hpp"
#include "vault_capabilities/tree_support.hpp"
#include "vault_capabilities/tree_revisions.hpp"

namespace sv::vault_capabilities {

namespace {

// Handed to verify_published_entry, so that its failures are worded for a move.
const PublishedEntryTexts kMovedTexts{moved_entry_inspect_error, moved_entry_resolve_error,
                                      "Moved Vault entry changed kind or became untrusted.",
                                      "Moved Vault entry escaped its authorized destination parent."};

}  // namespace

// A failure before the rename leaves the entry at its old path, though a receipt in state
// "prepared" may exist by then. From the rename on, a failure is reported together with the commit
// record, because the entry may already stand at its new path.
CapResult<VaultMoveResult> vault_move(platform::Env& env, const VaultMoveRequest& request,
                                      const std::string& vault_path, const ResidentRootsContext& context) {
  const VaultPathMutationContext& ctx = request.vault_context;
  const std::string& policy = request.conflict_policy;
  if (policy != "fail" && policy != "create_unique") {
    return fail(invalid_request_error("Vault move conflict_policy must be fail or create_unique."));
  }
  SV_TRY(check_reference_policy("move", request.reference_policy, ctx));
  const RelocationWords words{"move", "moved"};
  auto paths = check_relocation_paths(env, words, request, vault_path);
  if (!paths) return fail(std::move(paths).error());
  const VaultRoot& root = paths->root;
  const Components& source = paths->source;
  const Components& dest = paths->dest;
  const std::string& old_path = paths->source_path;
  // Moving "A/x.md" to "A" stops here: the source parent and the destination are both "A", so the
  // path could only change by a new name.
  if (paths->source_parent == dest) {
    return fail(invalid_request_error(
        "Vault move destination parent must differ from the source parent; use rename instead."));
  }
  auto cls = check_relocation_namespace(words, *paths, ctx.namespace_, context);
  if (!cls) return fail(std::move(cls).error());

  // Taken before the entries are resolved and held until the function returns, so the descriptors,
  // both revision checks and the rename belong to one serialized mutation.
  auto guard = lock_vault_mutation(env, root);
  if (!guard) return fail(std::move(guard).error());
  auto scanned = scan_relocation_entries(env, words, *paths);
  if (!scanned) return fail(std::move(scanned).error());
  const ResolvedEntry& from = scanned->from;
  const ResolvedEntry& to = scanned->to;
  // These descriptors are borrowed from `scanned`, which must stay alive until the last use below.
  const int from_dir = from.parent.get();
  const int to_dir = to.dir.get();
  const std::string source_name = from.name;
  // The link itself is inspected, not what it points to; otherwise the symlink test below could
  // not see it.
  auto meta = env.stat(from_dir, source_name, false);
  if (!meta) return fail(move_source_inspect_error());
  if (!env.fstat(to_dir)) return fail(move_destination_parent_inspect_error());
  if (meta->type == platform::FileType::Symlink) {
    return fail(invalid_request_error("Vault move source must be a regular file or directory."));
  }
  const EntryKind kind = meta->type == platform::FileType::Directory ? EntryKind::Folder : EntryKind::File;
  // The revision is made from path, kind, size and modification time, so a caller holding one from
  // before an edit that altered size or time is refused.
  const std::string source_revision = entry_revision(old_path, kind, {meta->size, meta->mtime_ns});
  if (source_revision != request.expected_source_revision) {
    return fail(invalid_request_error("Vault move source does not match expected_source_revision."));
  }
  auto tree = observe_tree_revision(env, to_dir, dest, cls->namespace_, context);
  if (!tree) return fail(std::move(tree).error());
  if (*tree != request.expected_destination_revision) {
    return fail(invalid_request_error("Vault move destination does not match expected_destination_revision."));
  }
  // The count includes the moved entry itself: a folder with 4 entries below it gives 5, a single
  // file gives 1.
  auto entries = inspect_move_source(env, from_dir, source_name, source, cls->namespace_, context);
  if (!entries) return fail(std::move(entries).error());
  // The chosen name can differ from the source's last component only in the unique case, so the
  // new path is built from the choice. "A/x.md" moved to "B" under its own name becomes "B/x.md"
  // with disposition "moved".
  auto choice = choose_move_destination(env, to_dir, source.back(), kind, policy);
  if (!choice) return fail(std::move(choice).error());
  Components new_components = dest;
  new_components.push_back(choice->name);
  const std::string new_path = join_vault_path(new_components);
  const std::string disposition = choice->unique ? "moved_unique" : "moved";

  const std::string uuid = platform::uuid_v4();
  MoveReceiptFields fields{"move:" + uuid,   "prepared",      old_path,
                           new_path,         disposition,     source_revision,
                           *tree,            cls->namespace_, request.reference_policy,
                           ctx.known_reference_count.value};
  // Written before the rename, so a process that dies between the two leaves a record of both
  // paths and revisions. `fields` is kept because the same receipt is rewritten with a new state
  // later.
  auto receipt = create_recovery_receipt(env, root, "move", uuid, move_receipt_fields(fields));
  if (!receipt) return fail(std::move(receipt).error());
  // The locks bind only programs that take them; an editor may have touched the source since the
  // first look, so its revision is computed again.
  auto again = env.stat(from_dir, source_name, false);
  if (!again) return fail(move_source_changed_error());
  if (entry_revision(old_path, kind, {again->size, again->mtime_ns}) != source_revision) {
    return fail(invalid_request_error("Vault move source changed before commit."));
  }
  auto tree_again = observe_tree_revision(env, to_dir, dest, cls->namespace_, context);
  if (!tree_again) return fail(std::move(tree_again).error());
  if (*tree_again != *tree) return fail(invalid_request_error("Vault move destination changed before commit."));

  // Filled completely before the rename, so that an error after it can still tell the caller what
  // was moved and where.
  VaultMoveCommit commit;
  commit.old_path = old_path;
  commit.new_path = new_path;
  commit.kind = std::string(kind_word(kind));
  commit.disposition = disposition;
  commit.source_revision = source_revision;
  commit.namespace_ = cls->namespace_;
  commit.egress_policy = cls->egress_policy;
  commit.known_references_left_unchanged = references_left_unchanged(request.reference_policy, ctx);
  // The moved entry is not its own descendant: 5 entries moved mean 4 descendant paths, and a
  // single file means 0.
  commit.reconciliation.descendant_paths_updated = *entries - 1;
  commit.reconciliation.recovery_ref = fields.recovery_ref;

  // The destination name was free when it was chosen, but may have been taken since; the
  // no-overwrite rename settles that without harming the newcomer.
  auto renamed = rename_no_overwrite(env, from_dir, source_name, to_dir, choice->name);
  if (!renamed) {
    PublishError e = std::move(renamed).error();
    // Without `after_rename` nothing has moved and the plain error is enough. With it the new name
    // is already visible but its durability is unknown, so the commit record goes along with the
    // error.
    if (!e.after_rename) return fail(std::move(e.error));
    return fail(indeterminate_publication_error("move", receipt_value("move", commit), std::move(e.error)));
  }
  auto published = wrap_move_verification(
      commit, verify_published_entry(env, root, to_dir, to.path, choice->name, kind, kMovedTexts));
  if (!published) return fail(std::move(published).error());

  // A failed receipt update is ignored: the move is done and verified, and reporting an error now
  // would tell the caller otherwise.
  fields.state = "filesystem_moved_projections_pending";
  (void)update_recovery_receipt(env, *receipt, move_receipt_fields(fields));

  VaultMoveResult result;
  result.old_path = commit.old_path;
  result.new_path = commit.new_path;
  result.kind = commit.kind;
  result.disposition = commit.disposition;
  result.source_revision = commit.source_revision;
  // The path is part of a revision, so the source revision does not fit the moved entry; this one
  // uses the new path and the metadata found by the verification.
  result.destination_revision = entry_revision(new_path, kind, {published->size, published->mtime_ns});
  result.entries_moved = *entries;
  result.namespace_ = commit.namespace_;
  result.egress_policy = commit.egress_policy;
  result.known_references_left_unchanged = commit.known_references_left_unchanged;
  result.moved_at = utc_now();
  result.reconciliation = commit.reconciliation;
  return result;
}

}  // namespace sv::vault_capabilities
