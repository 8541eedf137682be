// The building blocks shared by every Vault mutation: the one process-wide
// mutation lock, staging of new content as a synced hidden sibling of its
// target, publication by one rename within the target's folder (never
// replacing, or replacing only after a fresh re-hash), the check of a created
// folder, the fixed-message error builders and the compiled-in crash points.
// The lock guards no data: it serializes mutations, each of which holds it from
// its target resolution to the end of its publication. Everything else is
// stateless; callers run on blocking workers, holding the lock.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "filesystem_durability/vault_writer_lock.hpp"
#include "platform/env.hpp"
#include "platform/mutex.hpp"
#include "vault_capabilities/namespace.hpp"
#include "vault_capabilities/path_contract.hpp"
#include "vault_capabilities/vault_paths.hpp"

namespace sv::vault_capabilities {

// ---- the mutation lock ----------------------------------------------------------

// Created on first use, alive until the process ends, one for all Vaults. A
// holder left by an exception poisons it for the rest of the process.
platform::PoisonableMutex& vault_mutation_lock();
using MutationGuard = platform::PoisonableMutex::Guard;

// The lock errors; both release the guard they are handed.
CapabilityError write_lock_error(MutationGuard guard);
CapabilityError append_lock_error(MutationGuard guard);

// What every Vault mutation holds from its target resolution to the end of its
// publication: the process-wide lock, then the Vault's own writer lock shared
// with every other process (released in the reverse order).
struct VaultMutationLock {
  MutationGuard guard;
  filesystem_durability::VaultWriterLock writer;
};

// Takes both locks for `root`. The first mutation of a Vault in this process
// then sweeps the Vault's stale debris (debris.hpp). Errors: `lock_error` ("Vault
// write lock is unavailable." or its append form) for a poisoned process lock or
// a writer lock that stayed held elsewhere for the whole bounded wait.
CapResult<VaultMutationLock> lock_vault_mutation(platform::Env& env, const VaultRoot& root,
                                                 CapabilityError (*lock_error)(MutationGuard) = &write_lock_error);

// ---- fault points ---------------------------------------------------------------

// Names of the step boundaries of staging and publication.
inline constexpr std::string_view kFaultStagedCreated = "staged_created";
inline constexpr std::string_view kFaultMidWrite = "mid_write";
inline constexpr std::string_view kFaultStagedSynced = "staged_synced";
inline constexpr std::string_view kFaultRenamed = "renamed";
inline constexpr std::string_view kFaultFolderSynced = "folder_synced";

// Reports the step boundary `point` to `env` (Env::fault_point): nothing in
// production; a crash test's FaultEnv may end the process there.
void mutation_fault_point(platform::Env& env, std::string_view point);

// ---- staging and publication ----------------------------------------------------

// A staged file: ".<target>.sarvoketra-<uuid v4>.tmp" in the target's folder.
struct StagedFile {
  std::string name;
  int64_t folder_ctime_ns = 0;  // the folder's change time right after the file was made (0: unknown)
};

// Writes `content` to a new staged sibling of `target_name` in the folder
// `parent_fd` (created new, never opened over anything), gives it the mode of
// the existing target when `replacing`, and syncs it. Errors: "Vault target name
// is invalid.", "Vault temporary file cannot be created.", "Vault target
// metadata changed.", "Vault target permissions cannot be preserved.", "Vault
// temporary write failed.", "Vault temporary durability sync failed."; the staged
// file is removed on every failure after its creation.
CapResult<StagedFile> stage_temp_file(platform::Env& env, int parent_fd, std::string_view target_name,
                                      std::string_view content, bool replacing);

// A failed publication; `after_rename` marks a folder sync that failed once the
// new name was already visible (the change is published but not known durable).
struct PublishError {
  CapabilityError error;
  bool after_rename = false;
};
using PublishStatus = Result<void, PublishError>;

// The cause carried by a publication whose folder sync failed after the rename.
inline constexpr std::string_view kFolderSyncFailed = "Vault folder durability sync failed.";

// Renames the staged file onto `target_name` only where nothing has that name,
// then syncs the folder. Errors: InvalidRequest "Vault target already exists or
// cannot be created." (something is there now), AdapterError "Atomic
// no-overwrite Vault publication failed."; the staged file stays in both cases.
PublishStatus publish_no_overwrite(platform::Env& env, int parent_fd, const StagedFile& staged,
                                   std::string_view target_name);

// Re-hashes the target, and only when it still has `checked_revision` renames the
// staged file over it, then syncs the folder. Errors: those of
// read_and_hash_file (staged file kept), InvalidRequest "Vault target revision
// changed before commit." and AdapterError "Atomic Vault replace failed: {}"
// (staged file removed).
PublishStatus commit_replace_if_unchanged(platform::Env& env, int parent_fd, const StagedFile& staged,
                                          std::string_view target_name, std::string_view checked_revision);

// ---- folder creation ------------------------------------------------------------

struct CreatedFolder {
  std::string entry_revision;
  std::string tree_revision;
};

// Proves that `name` in the authorized parent (`parent`, its canonical path and
// Vault-relative components) is a real directory inside the Vault whose parent
// is still that folder and whose portable key occurs once there, and computes
// its entry revision and the parent's tree revision. Changes nothing.
CapResult<CreatedFolder> verify_created_folder(platform::Env& env, const VaultRoot& root, int parent_fd,
                                               const std::string& parent_path, const Components& parent_components,
                                               const std::string& name, const std::string& relative_path,
                                               std::string_view namespace_, const ResidentRootsContext& context);

// ---- fixed-message errors -------------------------------------------------------
// Each drops the failing system error and answers a CapabilityError without details.

CapabilityError entry_inspect_error();
CapabilityError copy_source_inspect_error();
CapabilityError copied_entry_inspect_error();
CapabilityError copied_entry_resolve_error();
CapabilityError move_source_inspect_error();
CapabilityError move_destination_parent_inspect_error();
CapabilityError move_source_changed_error();
CapabilityError moved_entry_inspect_error();
CapabilityError moved_entry_resolve_error();
CapabilityError patch_target_inspect_error();
CapabilityError patch_target_read_error();
CapabilityError path_resolve_error();
CapabilityError target_inspect_error();
CapabilityError append_target_read_error();
CapabilityError evidence_inspect_error();
CapabilityError evidence_read_error();
CapabilityError rename_source_inspect_error();
CapabilityError rename_source_changed_error();
CapabilityError renamed_entry_inspect_error();
CapabilityError renamed_entry_resolve_error();
CapabilityError folder_parent_unavailable_error();
CapabilityError copy_source_hash_error();
CapabilityError copy_source_reinspect_error();
CapabilityError entry_unavailable_error();
CapabilityError entry_name_utf8_error();
CapabilityError move_subtree_entry_inspect_error();
CapabilityError move_subtree_scan_error();
CapabilityError target_resolve_error();
CapabilityError copy_source_read_error();
CapabilityError copy_staging_write_error();
CapabilityError copy_staging_persist_error();
CapabilityError copy_staging_create_error();
CapabilityError rename_source_scan_error();
CapabilityError copy_receipt_read_error();
CapabilityError copy_receipt_invalid_error();

}  // namespace sv::vault_capabilities
