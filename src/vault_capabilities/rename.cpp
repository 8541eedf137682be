/*
 * Renames one file or folder within its present parent and keeps a receipt of the change. The
 * request is first checked against path, name and namespace rules; the checks that depend on the
 * entry on disk follow under the mutation lock. A receipt in state "prepared" is stored before the
 * rename, and source and destination are then checked once more. After a rename that can't
 * overwrite, the new entry is verified, the receipt moves to its next state and the result is
 * built from the commit record.
 */
#include "platform/fs.hpp"
#include "platform/random.hpp"
#include "vault_capabilities/markdown_names.hpp"
#include "vault_capabilities/receipts.hpp"
#include "vault_capabilities/recovery.hpp"
#include "vault_capabilities/revisions.hpp"
#include "vault_capabilities/tree_mutations.hpp"
#include "vault_capabilities/tree_revisions.hpp"

namespace sv::vault_capabilities {

namespace {

// The Vault root, given as an empty list, counts as master. Comparing this class with the entry's
// own shows whether the entry is the top of a private area: sanctum inside a master parent.
std::string classify_parent(const Components& parent, const ResidentRootsContext& context) {
  if (parent.empty()) return "master";
  return in_private_root(join_vault_path(parent), context) ? "sanctum" : "master";
}

const PublishedEntryTexts kRenamedTexts{renamed_entry_inspect_error, renamed_entry_resolve_error,
                                        "Renamed Vault entry changed kind or became untrusted.",
                                        "Renamed Vault entry escaped its authorized parent."};

}  // namespace

CapResult<VaultRenameResult> vault_rename(platform::Env& env, const VaultRenameRequest& request,
                                          const std::string& vault_path, const ResidentRootsContext& context) {
  const VaultPathMutationContext& ctx = request.vault_context;
  SV_TRY(check_reference_policy("rename", request.reference_policy, ctx));
  if (ctx.namespace_ != "master" && ctx.namespace_ != "sanctum") {
    return fail(invalid_request_error("Vault namespace expectation must be master or sanctum."));
  }
  SV_TRY(expected_entry_revision_error(request.expected_source_revision));
  SV_TRY(validate_portable_name(request.new_name));
  auto root = resolve_active_vault_root(env, vault_path);
  if (!root) return fail(std::move(root).error());
  auto components = validate_ai_path(request.path, false);
  if (!components) return fail(std::move(components).error());
  if (components->empty()) return fail(invalid_request_error("Vault rename source path is empty."));
  // Every component is tested, not just the last, so "a/.b/c" is refused for its middle folder.
  for (const auto& c : *components) {
    if (c.front() == '.') return fail(sovereign_data_violation_error("Hidden Vault paths are not available to rename."));
  }
  const std::string old_path = join_vault_path(*components);
  if (is_system_managed_path(old_path)) {
    return fail(sovereign_data_violation_error("System-managed Vault paths are not available to rename."));
  }
  const bool top_level = components->size() == 1;
  if (top_level && is_reserved_product_root(components->front())) {
    return fail(sovereign_data_violation_error("Generic rename cannot rename a reserved product root."));
  }
  // An exact comparison, so a change of case alone, such as "Note.md" to "note.md", passes here.
  // check_rename_destination gets the old name as well as the new one.
  if (components->back() == request.new_name) {
    return fail(invalid_request_error("Vault rename requires a different destination name."));
  }
  if (top_level && is_reserved_product_root(request.new_name)) {
    return fail(sovereign_data_violation_error("Generic rename cannot claim a reserved product root."));
  }
  // Drops the last component: "a/b/c" gives "a/b", and a top-level entry gives the empty list that
  // stands for the root.
  Components parent_components(components->begin(), components->end() - 1);
  auto cls = check_namespace_expectation(old_path, ctx.namespace_, context);
  if (!cls) return fail(std::move(cls).error());
  const std::string parent_class = classify_parent(parent_components, context);
  if (cls->namespace_ == "sanctum" && parent_class == "master") {
    return fail(sovereign_data_violation_error("Generic rename cannot rename a designated Sanctum root."));
  }
  Components new_components = parent_components;
  new_components.push_back(request.new_name);
  const std::string new_path = join_vault_path(new_components);
  // The parent stays the same, but the class depends on the whole path, so a new name alone could
  // move the entry into or out of a private root.
  if (classify_namespace(new_path, context).namespace_ != cls->namespace_) {
    return fail(sovereign_data_violation_error("Same-parent rename cannot cross a Vault namespace boundary."));
  }

  // Taken before the first scan, because what is read from here on has to hold until the rename is
  // done.
  auto guard = lock_vault_mutation(env, *root);
  if (!guard) return fail(std::move(guard).error());
  auto source = scan_vault_path(env, *root, *components);
  if (!source) return fail(std::move(source).error());
  auto parent = scan_vault_path(env, *root, parent_components);
  if (!parent) return fail(std::move(parent).error());
  // Source and parent come from two separate scans. If the tree changed between them the paths
  // disagree, and the rename would act in a folder that doesn't hold the source.
  if (!parent->is_folder() || platform::parent_path(source->path) != parent->path ||
      !path_is_under(parent->path, root->path)) {
    return fail(sovereign_data_violation_error("Vault rename parent changed or escaped the active Vault."));
  }
  // Borrowed from parent, which must stay alive to the end. The stat, rename and verification all
  // use this one descriptor, so they act on the same folder even if its path changes.
  const int folder = parent->dir.get();
  const std::string source_name = source->name;
  auto meta = env.stat(folder, source_name, false);
  if (!meta) return fail(rename_source_inspect_error());
  if (meta->type == platform::FileType::Symlink) {
    return fail(invalid_request_error("Vault rename source must be a regular file or directory."));
  }
  const EntryKind kind = meta->type == platform::FileType::Directory ? EntryKind::Folder : EntryKind::File;
  // Computed from path, kind, size and modification time. A caller that saw an earlier state of
  // the entry gets a mismatch and is refused.
  const std::string source_revision = entry_revision(old_path, kind, {meta->size, meta->mtime_ns});
  if (source_revision != request.expected_source_revision) {
    return fail(invalid_request_error("Vault rename source does not match expected_source_revision."));
  }
  // Folders skip this check, and so do files whose new name gives no markdown key.
  if (kind == EntryKind::File && markdown_name_key(request.new_name)) {
    auto choice = markdown_name_authority(env, *root, request.new_name, source->path, "fail");
    if (!choice) return fail(std::move(choice).error());
  }
  // Done before the receipt is written, so a destination that is already refused leaves no receipt
  // behind.
  SV_TRY(check_rename_destination(env, folder, source_name, request.new_name));
  // Has to run before the rename, as it looks the entry up by its old name. Its result is reported
  // in the reconciliation data.
  auto descendants = scan_rename_descendants(env, folder, source_name);
  if (!descendants) return fail(std::move(descendants).error());

  const std::string uuid = platform::uuid_v4();
  // Filled by position, in the order the struct declares its members. Nearly all are strings, so
  // reordering them there would still compile and put values under the wrong keys. The shared uuid
  // ties "rename:U" to the file "U.json".
  RenameReceiptFields fields{"rename:" + uuid,    "prepared",          old_path,
                             new_path,            source_revision,     cls->namespace_,
                             request.reference_policy, ctx.known_reference_count.value};
  auto receipt = create_recovery_receipt(env, *root, "rename", uuid, rename_receipt_fields(fields));
  if (!receipt) return fail(std::move(receipt).error());
  // Writing and syncing the receipt takes time in which other programs can touch the entry, so the
  // revision and then the destination are checked again right before the rename.
  auto again = env.stat(folder, source_name, false);
  if (!again) return fail(rename_source_changed_error());
  if (entry_revision(old_path, kind, {again->size, again->mtime_ns}) != source_revision) {
    return fail(invalid_request_error("Vault rename source changed before commit."));
  }
  SV_TRY(check_rename_destination(env, folder, source_name, request.new_name));

  // Filled in before the rename, so that an error arising after it can still tell the caller
  // exactly what was changed.
  VaultRenameCommit commit;
  commit.old_path = old_path;
  commit.new_path = new_path;
  commit.kind = std::string(kind_word(kind));
  commit.source_revision = source_revision;
  commit.namespace_ = cls->namespace_;
  commit.egress_policy = cls->egress_policy;
  commit.known_references_left_unchanged = references_left_unchanged(request.reference_policy, ctx);
  commit.reconciliation.descendant_paths_updated = *descendants;
  commit.reconciliation.recovery_ref = fields.recovery_ref;

  auto renamed = rename_no_overwrite(env, folder, source_name, folder, request.new_name);
  if (!renamed) {
    PublishError e = std::move(renamed).error();
    // When the failure came before the name changed, the plain error is enough. Otherwise the
    // entry may already have its new name, so the error carries the commit record and reports the
    // outcome as undetermined.
    if (!e.after_rename) return fail(std::move(e.error));
    return fail(indeterminate_publication_error("rename", receipt_value("rename", commit), std::move(e.error)));
  }
  auto published = wrap_rename_verification(
      commit, verify_published_entry(env, *root, folder, parent->path, request.new_name, kind, kRenamedTexts));
  if (!published) return fail(std::move(published).error());

  // The result of this rewrite is ignored on purpose: the rename is done and verified, and a
  // failed receipt update must not report it as failed.
  fields.state = "filesystem_renamed_projections_pending";
  (void)update_recovery_receipt(env, *receipt, rename_receipt_fields(fields));

  VaultRenameResult result;
  result.old_path = commit.old_path;
  result.new_path = commit.new_path;
  result.kind = commit.kind;
  result.source_revision = commit.source_revision;
  // Uses the new path and the metadata read during verification, so it is the revision to expect
  // in a later request on the renamed entry.
  result.destination_revision = entry_revision(new_path, kind, {published->size, published->mtime_ns});
  result.renamed_at = utc_now();
  result.namespace_ = commit.namespace_;
  result.egress_policy = commit.egress_policy;
  result.known_references_left_unchanged = commit.known_references_left_unchanged;
  result.reconciliation = commit.reconciliation;
  return result;
}

}  // namespace sv::vault_capabilities
