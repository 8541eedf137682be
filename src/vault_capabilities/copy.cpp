/*
 * Copies one Vault file or folder in two steps, so that no half-made copy appears under its final
 * name. vault_copy checks the request without a lock, takes the mutation lock, records a snapshot
 * of the source and picks a free name. verify_and_commit_copy then builds the copy under a hidden
 * staging name in the destination folder and compares it with that snapshot. Only after that does
 * a rename give it its final name, and the result is verified once more. A recovery receipt
 * records the state on the way; failures before the rename go through abandon_copy, while failures
 * after it are reported as indeterminate because the entry may already be in place.
 */
#include "platform/fs.hpp"
#include "platform/random.hpp"
#include "vault_capabilities/markdown_names.hpp"
#include "vault_capabilities/receipts.hpp"
#include "vault_capabilities/recovery.hpp"
#include "vault_capabilities/revisions.hpp"
#include "vault_capabilities/tree_mutations.hpp"
#include "vault_capabilities/tree_support.hpp"
#include "vault_capabilities/tree_revisions.hpp"

namespace sv::vault_capabilities {

namespace {

using platform::Env;

// All three parts must agree. The counts are compared beside the revision, so a difference in the
// number of entries or bytes is enough to refuse the copy.
bool same_snapshot(const CopySnapshot& a, const CopySnapshot& b) {
  return a.revision == b.revision && a.entries == b.entries && a.bytes == b.bytes;
}

// Errors and texts for verify_published_entry, so that a failed check after the rename speaks of
// the copied entry.
const PublishedEntryTexts kCopiedTexts{copied_entry_inspect_error, copied_entry_resolve_error,
                                       "Copied Vault entry changed kind or became untrusted.",
                                       "Copied Vault entry escaped its authorized destination parent."};

// What the copy knows once its destination is chosen, for staging, the receipt
// rewrites and verification.
struct CopyPlan {
  // References into vault_copy's own data: a plan must not outlive the call that made it.
  const VaultRoot& root;
  const ResidentRootsContext& context;
  // Borrowed descriptor, like dest_fd. The scan result in vault_copy owns both and closes them, so
  // nothing here may close them.
  int source_parent;
  std::string source_name;
  Components source_components;
  int dest_fd;
  Components dest_components;
  std::string dest_name;
  std::string staging_name;
  EntryKind kind;
  // Built from path, kind, size and modification time of the source entry, and computed again just
  // before publication.
  std::string source_revision;
  // State of the destination folder as observed before staging began.
  std::string tree_revision;
  std::string namespace_;
  // The reference that the staged tree and a second reading of the source are both compared with.
  CopySnapshot snapshot;
  // Each receipt update writes the whole set of fields again; only `state` changes between the
  // updates.
  CopyReceiptFields fields;
};

// Stages and verifies the copy before publication; answers the staging snapshot.
CapResult<CopySnapshot> verify_and_commit_copy(Env& env, CopyPlan& plan, const ReceiptFile& receipt) {
  uint64_t entries = 0;
  uint64_t bytes = 0;
  // The counters are filled while the tree is copied. Comparing them first refuses a source that
  // grew or shrank before the two full snapshots are made. For example, a snapshot of 3 entries
  // against 4 staged ones stops here.
  SV_TRY(stage_copy_tree(env, plan.source_parent, plan.source_name, plan.dest_fd, plan.staging_name, entries, bytes));
  if (entries != plan.snapshot.entries || bytes != plan.snapshot.bytes) {
    return fail(invalid_request_error("Vault copy source changed while staging."));
  }
  // Two readings are needed. The staged tree shows that the right content was written, and the
  // fresh reading of the source shows that it did not change meanwhile. If the source is edited
  // after its bytes were staged, `staged` still matches and only `fresh` differs.
  auto staged = copy_snapshot_revision(env, plan.dest_fd, plan.staging_name, std::nullopt);
  if (!staged) return fail(std::move(staged).error());
  auto fresh = copy_snapshot_revision(env, plan.source_parent, plan.source_name,
                                      SnapshotScope{plan.source_components, plan.namespace_, &plan.context});
  if (!fresh) return fail(std::move(fresh).error());
  if (!same_snapshot(*staged, plan.snapshot) || !same_snapshot(*fresh, plan.snapshot)) {
    return fail(invalid_request_error("Vault copy source or staged destination changed during verification."));
  }
  auto meta = env.stat(plan.source_parent, plan.source_name, false);
  if (!meta) return fail(adapter_error("Vault copy source changed before commit."));
  // Same formula as in vault_copy, with the current size and modification time. A source that was
  // rewritten with equal content but a new time is refused here, though its size is the same.
  if (entry_revision(join_vault_path(plan.source_components), plan.kind, {meta->size, meta->mtime_ns}) !=
      plan.source_revision) {
    return fail(invalid_request_error("Vault copy source changed before commit."));
  }
  // The staging entry already sits in this folder, so the comparison can succeed only because the
  // observation does not count it. Code that changes the staging name must keep that true.
  auto tree = observe_tree_revision(env, plan.dest_fd, plan.dest_components, plan.namespace_, plan.context);
  if (!tree) return fail(std::move(tree).error());
  if (*tree != plan.tree_revision) return fail(invalid_request_error("Vault copy destination changed before commit."));
  auto keys = read_folder_parent_entries(env, plan.dest_fd);
  if (!keys) return fail(std::move(keys).error());
  // Compared by portable key, so an existing entry whose name is spelled differently but has the
  // same key also blocks the copy.
  if (keys->count(portable_key(plan.dest_name)) != 0) {
    return fail(invalid_request_error("Vault copy destination already exists."));
  }
  // Set before the write, because the receipt is made from the fields. If the write fails, the
  // error goes back to vault_copy, which abandons the copy while nothing is published yet.
  plan.fields.state = "staging_verified";
  SV_TRY(update_recovery_receipt(env, receipt, copy_receipt_fields(plan.fields)));
  return staged;
}

// Removes the staging entry after a failure before publication and records the
// outcome; answers `error`, or `deferred` when the staging entry stays.
CapabilityError abandon_copy(Env& env, CopyPlan& plan, const ReceiptFile& receipt, CapabilityError error,
                             const char* deferred) {
  // Cleanup comes before the receipt, since the recorded state depends on its outcome. A failed
  // receipt write is ignored here: the caller already has an error to answer.
  const bool cleaned = cleanup_copy_staging(env, plan.dest_fd, plan.staging_name).ok();
  plan.fields.state = cleaned ? "copy_aborted_staging_cleaned" : "staging_cleanup_deferred";
  (void)update_recovery_receipt(env, receipt, copy_receipt_fields(plan.fields));
  // The first error is kept only when nothing was left behind. Otherwise the leftover staging
  // entry is the more important news and replaces it.
  return cleaned ? std::move(error) : adapter_error(deferred);
}

}  // namespace

CapResult<VaultCopyResult> vault_copy(Env& env, const VaultCopyRequest& request, const std::string& vault_path,
                                      const ResidentRootsContext& context) {
  const std::string& policy = request.conflict_policy;
  if (policy != "fail" && policy != "create_unique") {
    return fail(invalid_request_error("Vault copy conflict_policy must be fail or create_unique."));
  }
  const RelocationWords words{"copy", "copied"};
  auto paths = check_relocation_paths(env, words, request, vault_path);
  if (!paths) return fail(std::move(paths).error());
  const VaultRoot& root = paths->root;
  const Components& source = paths->source;
  const Components& dest = paths->dest;
  const std::string& source_path = paths->source_path;
  const std::string& dest_path = paths->dest_path;
  // The source's own name is already taken in its parent, so with policy fail such a copy could
  // only collide.
  if (paths->source_parent == dest && policy != "create_unique") {
    return fail(invalid_request_error("Copying inside the same parent requires conflict_policy=create_unique."));
  }
  // An empty destination is the Vault root. Only there could the copied name become a product
  // root, so the source's last component is tested.
  if (dest.empty() && is_reserved_product_root(source.back())) {
    return fail(sovereign_data_violation_error("Generic copy cannot claim a reserved product root."));
  }
  auto cls = check_relocation_namespace(words, *paths, request.vault_context.namespace_, context);
  if (!cls) return fail(std::move(cls).error());

  // Held until the function returns. The scan, the revision checks and the rename below all rely
  // on no other holder of this lock changing the Vault in between.
  auto guard = lock_vault_mutation(env, root);
  if (!guard) return fail(std::move(guard).error());
  // Runs under the lock and before the scan, so that the scan sees the folders as recovery leaves
  // them.
  SV_TRY(recover_copy_backlog(env, root));
  auto scanned = scan_relocation_entries(env, words, *paths);
  if (!scanned) return fail(std::move(scanned).error());
  const ResolvedEntry& from = scanned->from;
  const ResolvedEntry& to = scanned->to;
  // Plain numbers taken from descriptors that `scanned` owns; it must stay alive until the last
  // use of the plan.
  const int source_dir = from.parent.get();
  const int dest_fd = to.dir.get();
  // Asked without following links, so a link is seen as itself and refused instead of its target
  // being copied.
  auto meta = env.stat(source_dir, from.name, false);
  if (!meta) return fail(copy_source_inspect_error());
  if (meta->type == platform::FileType::Symlink) {
    return fail(invalid_request_error("Vault copy source must be a regular file or directory."));
  }
  const EntryKind kind = meta->type == platform::FileType::Directory ? EntryKind::Folder : EntryKind::File;
  const std::string source_revision = entry_revision(source_path, kind, {meta->size, meta->mtime_ns});
  // The caller names the revision it saw. A source changed since then is refused before anything
  // is written; the destination folder gets the same test below.
  if (source_revision != request.expected_source_revision) {
    return fail(invalid_request_error("Vault copy source does not match expected_source_revision."));
  }
  auto tree = observe_tree_revision(env, dest_fd, dest, cls->namespace_, context);
  if (!tree) return fail(std::move(tree).error());
  if (*tree != request.expected_destination_revision) {
    return fail(invalid_request_error("Vault copy destination does not match expected_destination_revision."));
  }
  // The reference for the rest of the run: the staged tree, the second reading of the source and
  // the published entry must all equal it.
  auto snapshot = copy_snapshot_revision(env, source_dir, from.name, SnapshotScope{source, cls->namespace_, &context});
  if (!snapshot) return fail(std::move(snapshot).error());
  if (kind == EntryKind::Folder) {
    auto has_markdown = scan_copy_source(env, source_dir, from.name);
    if (!has_markdown) return fail(std::move(has_markdown).error());
    if (*has_markdown) {
      return fail(invalid_request_error(
          "A folder containing Markdown documents cannot be snapshot-copied without violating the Vault-global "
          "Wiki name invariant. Copy selected documents instead."));
    }
  }
  std::string dest_name;
  bool unique = false;
  // A Markdown name must be unique in the whole Vault, so the authority grants it from the root.
  // Other entries need a name that is free only in the destination folder. In both branches
  // `unique` tells whether the plain name had to give way, which decides between copied and
  // copied_unique.
  if (kind == EntryKind::File && markdown_name_key(source.back())) {
    auto granted = markdown_name_authority(env, root, source.back(), std::nullopt, policy);
    if (!granted) return fail(std::move(granted).error());
    dest_name = std::move(granted->name);
    unique = granted->disposition != "available";
  } else {
    auto choice = choose_move_destination(env, dest_fd, source.back(), kind, policy);
    if (!choice) return fail(std::move(choice).error());
    dest_name = std::move(choice->name);
    unique = choice->unique;
  }
  Components dest_components = dest;
  dest_components.push_back(dest_name);
  const std::string destination_path = join_vault_path(dest_components);
  const std::string disposition = unique ? "copied_unique" : "copied";

  // One uuid ties the run together: it is in the staging name, the recovery reference, the run
  // lock and the receipt.
  const std::string uuid = platform::uuid_v4();
  const std::string staging_name = std::string(kStagingPrefix) + uuid + std::string(kStagingSuffix);
  CopyPlan plan{root,
                context,
                source_dir,
                from.name,
                source,
                dest_fd,
                dest,
                dest_name,
                staging_name,
                kind,
                source_revision,
                *tree,
                cls->namespace_,
                *snapshot,
                CopyReceiptFields{"copy:" + uuid, "prepared", source_path, destination_path, dest_path, staging_name,
                                  disposition, source_revision, *tree, snapshot->revision, cls->namespace_}};
  auto copy_dir = recovery_dir_path(env, root, "copy");
  if (!copy_dir) return fail(std::move(copy_dir).error());
  // Taken before the receipt is created, so this run's receipt never lies on disk while its lock
  // is not yet held.
  auto run_lock = CopyRunLock::acquire(env, *copy_dir, uuid);
  if (!run_lock) return fail(std::move(run_lock).error());
  auto receipt = create_recovery_receipt(env, root, "copy", uuid, copy_receipt_fields(plan.fields));
  if (!receipt) return fail(std::move(receipt).error());

  auto staged = verify_and_commit_copy(env, plan, *receipt);
  if (!staged) {
    return fail(abandon_copy(env, plan, *receipt, std::move(staged).error(),
                             "Vault copy failed and hidden staging cleanup was deferred."));
  }
  // Filled before the rename, so that every failure after it can report what was published without
  // gathering anything new.
  VaultCopyCommit commit;
  commit.source_path = source_path;
  commit.destination_path = destination_path;
  commit.kind = std::string(kind_word(kind));
  commit.disposition = disposition;
  commit.source_revision = source_revision;
  commit.source_snapshot_revision = snapshot->revision;
  commit.entries_copied = snapshot->entries;
  commit.bytes_copied = snapshot->bytes;
  commit.namespace_ = cls->namespace_;
  commit.egress_policy = cls->egress_policy;
  commit.reconciliation.recovery_ref = plan.fields.recovery_ref;

  // Both names are in the same folder, so publishing moves no content. After an error with
  // after_rename set, the entry may already bear its final name; abandoning the copy would then be
  // wrong, and the commit record is answered instead.
  auto published = rename_no_overwrite(env, dest_fd, staging_name, dest_fd, dest_name);
  if (!published) {
    PublishError e = std::move(published).error();
    if (e.after_rename) {
      return fail(indeterminate_publication_error("copy", receipt_value("copy", commit), std::move(e.error)));
    }
    return fail(abandon_copy(env, plan, *receipt, std::move(e.error),
                             "Vault copy was not published and hidden staging cleanup was deferred."));
  }
  auto copied = wrap_copy_verification(
      commit, verify_published_entry(env, root, dest_fd, to.path, dest_name, kind, kCopiedTexts));
  if (!copied) return fail(std::move(copied).error());
  // Read again under the final name, to prove that what was published is what was verified in
  // staging.
  auto final_snapshot = copy_snapshot_revision(env, dest_fd, dest_name, std::nullopt);
  if (!final_snapshot) {
    return fail(indeterminate_publication_error("copy", receipt_value("copy", commit),
                                                std::move(final_snapshot).error()));
  }
  if (!same_snapshot(*final_snapshot, *snapshot) || !same_snapshot(*final_snapshot, *staged)) {
    return fail(indeterminate_publication_error(
        "copy", receipt_value("copy", commit),
        adapter_error("Committed Vault copy does not match the verified source snapshot.")));
  }
  // The copy is in place and verified by now, so a failed receipt write does not turn it into a
  // failure.
  plan.fields.state = "filesystem_copied_projections_pending";
  (void)update_recovery_receipt(env, *receipt, copy_receipt_fields(plan.fields));

  VaultCopyResult result;
  result.source_path = commit.source_path;
  result.destination_path = commit.destination_path;
  result.kind = commit.kind;
  result.disposition = commit.disposition;
  result.source_revision = commit.source_revision;
  // Computed from the destination path and the published entry's own size and time, so it differs
  // from source_revision even when the content is equal.
  result.destination_revision = entry_revision(destination_path, kind, {copied->size, copied->mtime_ns});
  result.source_snapshot_revision = snapshot->revision;
  result.destination_snapshot_revision = final_snapshot->revision;
  result.entries_copied = snapshot->entries;
  result.bytes_copied = snapshot->bytes;
  result.namespace_ = commit.namespace_;
  result.egress_policy = commit.egress_policy;
  result.copied_at = utc_now();
  result.reconciliation = commit.reconciliation;
  return result;
}

}  // namespace sv::vault_capabilities
