/*
 * Changes Vault files by writing the whole new content to a temporary sibling, syncing it, and
 * renaming it onto the target name, so a reader of that name does not meet half-written content. A
 * caller first takes the locks, then stages, then hands the StagedFile to one of the two
 * publishing functions. Their PublishError tells whether the rename had already happened, which
 * decides if the caller may report that nothing changed. Beside this path stand the check of a
 * newly created folder and the fixed error messages.
 */
#include "vault_capabilities/mutation.hpp"

#include <cstdlib>

#include "platform/fs.hpp"
#include "vault_capabilities/debris.hpp"
#include "platform/random.hpp"
#include "platform/unicode.hpp"
#include "vault_capabilities/revisions.hpp"
#include "vault_capabilities/tree_revisions.hpp"

namespace sv::vault_capabilities {

namespace {

using platform::Env;
using platform::FileType;

// On Linux this names an open descriptor, such as "/proc/self/fd/7" for 7. Resolving it gives the
// place of the folder that was really opened, even if its old name now leads elsewhere.
std::string fd_path(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// Best effort: a failing unlink is ignored so that the caller still reports the error that led
// here.
void remove_staged(Env& env, int parent_fd, const StagedFile& staged) { (void)env.unlink(parent_fd, staged.name); }

// The common end of both publishing functions, to be called only after a successful rename.
// Syncing the file did not cover its new name, which is stored in the folder and could be lost in
// a power failure until the folder is synced too. The rename is not undone when that sync fails,
// hence `after_rename` is true.
PublishStatus sync_published_folder(Env& env, int parent_fd) {
  mutation_fault_point(env, kFaultRenamed);
  auto synced = platform::fsync_dir_fd(env, parent_fd);
  if (!synced) return fail(PublishError{adapter_error(std::string(kFolderSyncFailed)), true});
  mutation_fault_point(env, kFaultFolderSynced);
  return {};
}

// Marks a failure where the target name was left as it was.
PublishError before_rename(CapabilityError e) { return PublishError{std::move(e), false}; }

}  // namespace

// The mutex is allocated once and never deleted, so a thread still running while the process exits
// cannot meet a destroyed lock. Initialization of a local static is thread-safe, so two first
// callers get the same mutex.
platform::PoisonableMutex& vault_mutation_lock() {
  static platform::PoisonableMutex* lock = new platform::PoisonableMutex();
  return *lock;
}

// Moving the guard into the inner block ends its life there, so the process lock is free before
// the error is built and returned.
CapabilityError write_lock_error(MutationGuard guard) {
  { MutationGuard released = std::move(guard); }
  return adapter_error("Vault write lock is unavailable.");
}

CapabilityError append_lock_error(MutationGuard guard) {
  { MutationGuard released = std::move(guard); }
  return adapter_error("Vault append lock is unavailable.");
}

// The process lock comes first and the writer lock second, so threads of this process queue on the
// mutex and only one at a time waits for other processes. Each failure hands the guard to
// `lock_error`, which releases it.
CapResult<VaultMutationLock> lock_vault_mutation(Env& env, const VaultRoot& root,
                                                 CapabilityError (*lock_error)(MutationGuard)) {
  MutationGuard guard = vault_mutation_lock().lock();
  if (guard.was_poisoned()) return fail(lock_error(std::move(guard)));
  auto writer = filesystem_durability::lock_vault_writer(env, root.fd.get());
  if (!writer) return fail(lock_error(std::move(guard)));
  // Runs with both locks held, so no other mutation that takes them has a staged file in progress
  // during the sweep.
  sweep_vault_debris_once(env, root);
  return VaultMutationLock{std::move(guard), std::move(writer).value()};
}

void mutation_fault_point(Env& env, std::string_view point) { env.fault_point(point); }

// On success the file is complete, synced and closed, and the caller must publish or remove it. On
// failure no StagedFile is returned, so cleanup has to happen here.
CapResult<StagedFile> stage_temp_file(Env& env, int parent_fd, std::string_view target_name, std::string_view content,
                                      bool replacing) {
  // The name becomes part of the staged name, and a slash in it would lead out of the folder
  // behind `parent_fd`.
  if (target_name.empty() || target_name.find('/') != std::string_view::npos || !platform::is_valid_utf8(target_name)) {
    return fail(invalid_request_error("Vault target name is invalid."));
  }
  // The leading dot also keeps the staged file out of the Markdown name scan, which skips
  // dot-named entries; "Note.md" is therefore not counted a second time while it is being
  // replaced.
  StagedFile staged{"." + std::string(target_name) + ".sarvoketra-" + platform::uuid_v4() + ".tmp"};
  platform::OpenFlags flags;
  flags.mode = platform::OpenMode::WriteOnly;
  flags.create = true;
  // Exclusive creation fails if anything already has this name, a link included, so existing
  // content is never opened for writing.
  flags.exclusive = true;
  flags.nofollow = true;
  flags.perm = 0644;
  auto fd = env.open(parent_fd, staged.name, flags);
  if (!fd) return fail(adapter_error("Vault temporary file cannot be created."));
  // Read after the creation, because adding an entry changes the folder's change time. A failure
  // here does not stop the staging; the field just stays 0.
  if (auto folder = env.fstat(parent_fd)) staged.folder_ctime_ns = folder->ctime_ns;
  mutation_fault_point(env, kFaultStagedCreated);
  // Every failure after the creation goes through here: the descriptor is closed, the staged file
  // removed, and then the error returned.
  auto failed = [&](std::string message) {
    fd->reset();
    remove_staged(env, parent_fd, staged);
    return fail(adapter_error(std::move(message)));
  };
  // The rename puts a new file in the target's place, so the old permissions would be lost without
  // this copy. It is done before any content is written: a replacement for a 0600 note is already
  // 0600 when its text arrives, not 0644.
  if (replacing) {
    auto target = env.stat(parent_fd, std::string(target_name), true);
    if (!target) return failed("Vault target metadata changed.");
    auto own = env.fstat(fd->get());
    if (!own) return failed("Vault target permissions cannot be preserved.");
    if (own->mode != target->mode && !env.fchmod(fd->get(), target->mode)) {
      return failed("Vault target permissions cannot be preserved.");
    }
  }
  // Written in two parts so that a crash test can stop with a partly written file. 5 bytes go out
  // as 2 and 3; 1 byte gives a half of 0, so only the second write runs; empty content writes
  // nothing.
  const size_t half = content.size() / 2;
  if (half > 0 && !env.write_all(fd->get(), content.data(), half)) return failed("Vault temporary write failed.");
  mutation_fault_point(env, kFaultMidWrite);
  if (content.size() > half && !env.write_all(fd->get(), content.data() + half, content.size() - half)) {
    return failed("Vault temporary write failed.");
  }
  // Must precede the rename: otherwise a power failure could leave the target name pointing to
  // content that never reached the disk.
  if (!env.fsync(fd->get())) return failed("Vault temporary durability sync failed.");
  mutation_fault_point(env, kFaultStagedSynced);
  return staged;
}

// The kernel tests for an existing target and renames in one step, so a file appearing just before
// the call is not replaced.
PublishStatus publish_no_overwrite(Env& env, int parent_fd, const StagedFile& staged, std::string_view target_name) {
  std::string target(target_name);
  auto renamed = env.rename(parent_fd, staged.name, parent_fd, target, platform::RenameMode::NoReplace);
  if (!renamed) {
    // Looks at the target only to choose the error after the rename has failed; it plays no part
    // in preventing an overwrite.
    if (env.stat(parent_fd, target, true)) {
      return fail(before_rename(invalid_request_error("Vault target already exists or cannot be created.")));
    }
    return fail(before_rename(adapter_error("Atomic no-overwrite Vault publication failed.")));
  }
  return sync_published_folder(env, parent_fd);
}

// `checked_revision` is the revision of the content the caller based its change on. A different
// one now means somebody else wrote in between, and replacing the file would discard that work.
PublishStatus commit_replace_if_unchanged(Env& env, int parent_fd, const StagedFile& staged,
                                          std::string_view target_name, std::string_view checked_revision) {
  std::string target(target_name);
  auto fresh = read_and_hash_file(env, parent_fd, target);
  if (!fresh) return fail(before_rename(std::move(fresh).error()));
  if (*fresh != checked_revision) {
    remove_staged(env, parent_fd, staged);
    return fail(before_rename(invalid_request_error("Vault target revision changed before commit.")));
  }
  auto renamed = env.rename(parent_fd, staged.name, parent_fd, target, platform::RenameMode::Replace);
  if (!renamed) {
    remove_staged(env, parent_fd, staged);
    // Unlike the fixed messages around it, this one includes the system's own error text.
    return fail(before_rename(adapter_error("Atomic Vault replace failed: " + renamed.error().message())));
  }
  return sync_published_folder(env, parent_fd);
}

// The checks go from the name to the opened folder, then to its real place, then to its siblings;
// the revisions are computed only after all of these have passed.
CapResult<CreatedFolder> verify_created_folder(Env& env, const VaultRoot& root, int parent_fd,
                                               const std::string& parent_path, const Components& parent_components,
                                               const std::string& name, const std::string& relative_path,
                                               std::string_view namespace_, const ResidentRootsContext& context) {
  auto st = env.stat(parent_fd, name, false);
  if (!st) return fail(adapter_error("Created folder cannot be inspected."));
  if (st->type != FileType::Directory) {
    return fail(sovereign_data_violation_error("Created folder did not resolve to a trusted directory."));
  }
  // If the name is exchanged for a link or a file after the stat, this open fails with ELOOP or
  // ENOTDIR, which is answered as a data violation and not as an ordinary I/O failure.
  platform::OpenFlags flags;
  flags.directory = true;
  flags.nofollow = true;
  auto dir = env.open(parent_fd, name, flags);
  if (!dir) {
    if (dir.error().code == ELOOP || dir.error().code == ENOTDIR) {
      return fail(sovereign_data_violation_error("Created folder did not resolve to a trusted directory."));
    }
    return fail(adapter_error("Created folder cannot be resolved."));
  }
  auto canonical = env.realpath(fd_path(dir->get()));
  if (!canonical) return fail(adapter_error("Created folder cannot be resolved."));
  // With the root "/vault" and the parent "/vault/A", a new folder "B" must resolve to
  // "/vault/A/B". "/vault/C/B" is inside the Vault but has the wrong parent, and the root itself
  // is refused too.
  if (!path_is_under(*canonical, root.path) || *canonical == root.path ||
      platform::parent_path(*canonical) != parent_path) {
    return fail(sovereign_data_violation_error("Created folder escaped its authorized parent."));
  }
  // The parent is listed afresh after the creation, so a sibling whose different spelling gives
  // the same portable key is noticed even if it appeared meanwhile.
  auto keys = read_folder_parent_entries(env, parent_fd);
  if (!keys) return fail(std::move(keys).error());
  if (keys->count(portable_key(nfc_name(name))) != 1) {
    return fail(invalid_request_error("Created folder collided under portable normalization."));
  }
  // Uses the size and time from the stat at the top, while the tree revision is observed now, with
  // the new folder in place.
  std::string entry = entry_revision(relative_path, EntryKind::Folder, {st->size, st->mtime_ns});
  auto tree = observe_tree_revision(env, parent_fd, parent_components, namespace_, context);
  if (!tree) return fail(std::move(tree).error());
  return CreatedFolder{std::move(entry), std::move(tree).value()};
}

CapabilityError entry_inspect_error() { return adapter_error("Vault entry cannot be inspected."); }
CapabilityError copy_source_inspect_error() { return adapter_error("Vault copy source cannot be inspected."); }
CapabilityError copied_entry_inspect_error() { return adapter_error("Copied Vault entry cannot be inspected."); }
CapabilityError copied_entry_resolve_error() { return adapter_error("Copied Vault entry cannot be resolved."); }
CapabilityError move_source_inspect_error() { return adapter_error("Vault move source cannot be inspected."); }
CapabilityError move_destination_parent_inspect_error() {
  return adapter_error("Vault move destination parent cannot be inspected.");
}
// vault_move returns this when the second stat of the source fails. A source that can be read but
// has another revision gets the same text as an invalid request.
CapabilityError move_source_changed_error() { return adapter_error("Vault move source changed before commit."); }
// This builder and the next are stored by address in the texts for moved entries, so they must
// keep a signature without parameters.
CapabilityError moved_entry_inspect_error() { return adapter_error("Moved Vault entry cannot be inspected."); }
CapabilityError moved_entry_resolve_error() { return adapter_error("Moved Vault entry cannot be resolved."); }
CapabilityError patch_target_inspect_error() { return adapter_error("Vault patch target cannot be inspected."); }
CapabilityError patch_target_read_error() { return adapter_error("Vault patch target cannot be read."); }
CapabilityError path_resolve_error() { return adapter_error("Vault path cannot be resolved."); }
CapabilityError target_inspect_error() { return adapter_error("Vault target cannot be inspected."); }
CapabilityError append_target_read_error() { return adapter_error("Vault append target cannot be read."); }
CapabilityError evidence_inspect_error() { return adapter_error("Vault evidence cannot be inspected."); }
CapabilityError evidence_read_error() { return adapter_error("Vault evidence cannot be read."); }
CapabilityError rename_source_inspect_error() { return adapter_error("Vault rename source cannot be inspected."); }
CapabilityError rename_source_changed_error() { return adapter_error("Vault rename source changed before commit."); }
CapabilityError renamed_entry_inspect_error() { return adapter_error("Renamed Vault entry cannot be inspected."); }
CapabilityError renamed_entry_resolve_error() { return adapter_error("Renamed Vault entry cannot be resolved."); }
CapabilityError folder_parent_unavailable_error() { return adapter_error("Folder parent is unavailable."); }
CapabilityError copy_source_hash_error() { return adapter_error("Vault copy source cannot be hashed."); }
CapabilityError copy_source_reinspect_error() {
  return adapter_error("Vault copy source file cannot be inspected after open.");
}
CapabilityError entry_unavailable_error() { return adapter_error("Vault entry is unavailable."); }
// The only builder in this list that answers an invalid request; the others answer adapter errors.
CapabilityError entry_name_utf8_error() { return invalid_request_error("Vault entry name is not valid UTF-8."); }
CapabilityError move_subtree_entry_inspect_error() {
  return adapter_error("Vault move subtree entry cannot be inspected.");
}
CapabilityError move_subtree_scan_error() { return adapter_error("Vault move subtree cannot be scanned."); }
CapabilityError target_resolve_error() { return adapter_error("Vault target cannot be resolved."); }
CapabilityError copy_source_read_error() { return adapter_error("Vault copy source cannot be read."); }
CapabilityError copy_staging_write_error() { return adapter_error("Vault copy staging file cannot be written."); }
CapabilityError copy_staging_persist_error() { return adapter_error("Vault copy staging file cannot be persisted."); }
CapabilityError copy_staging_create_error() { return adapter_error("Vault copy staging file cannot be created."); }
CapabilityError rename_source_scan_error() { return adapter_error("Vault rename source cannot be scanned."); }
CapabilityError copy_receipt_read_error() { return adapter_error("Vault copy recovery receipt cannot be read."); }
CapabilityError copy_receipt_invalid_error() { return adapter_error("Vault copy recovery receipt is invalid."); }

}  // namespace sv::vault_capabilities
