// Recovery receipts of copy, move and rename: the receipt folders under
// ".sarvoketra_sys/foundry-recovery/", receipt creation (a synced hidden file
// published once without replacing anything), the journalled rewrite, the OS
// file lock a running copy holds, and the copy backlog that resolves receipts
// of interrupted copies. Callers hold the process-wide mutation lock; no state
// of its own. Two processes are kept apart by exclusive creation, random names
// and the copy's file lock.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/env.hpp"
#include "json/json.hpp"
#include "vault_capabilities/path_contract.hpp"
#include "vault_capabilities/vault_paths.hpp"

namespace sv::vault_capabilities {

inline constexpr uint64_t kCopyBacklogLimit = 1000;
inline constexpr std::string_view kStagingPrefix = ".sarvoketra-copy-";
inline constexpr std::string_view kStagingSuffix = ".staging";

// Fault points of receipt files (see mutation_fault_point).
inline constexpr std::string_view kFaultReceiptStaged = "receipt_staged";
inline constexpr std::string_view kFaultReceiptCreated = "receipt_created";
inline constexpr std::string_view kFaultJournalStaged = "receipt_journal_staged";
// Raised after a receipt rewrite reached `state`: "receipt_updated:<state>".
std::string receipt_updated_point(std::string_view state);

// The operation's receipt folder, opened without following links.
struct RecoveryDir {
  std::string path;  // canonical absolute path
  platform::Fd fd;
};

// Ensures ".sarvoketra_sys/foundry-recovery/<word>" level by level. Errors:
// "Vault recovery directory cannot be created.", "... cannot be inspected.",
// "Vault recovery path is not a trusted directory.", "Vault recovery directory
// cannot be resolved.", "Vault recovery directory escaped the active Vault.".
CapResult<RecoveryDir> recovery_dir_path(platform::Env& env, const VaultRoot& root, std::string_view word);

// The receipt objects (`version` 1, `updated_at` now); they cannot fail.
struct CopyReceiptFields {
  std::string recovery_ref, state, source_path, destination_path, destination_parent, staging_name, disposition,
      expected_source_revision, expected_destination_revision, source_snapshot_revision, namespace_;
};
json::Value copy_receipt_fields(const CopyReceiptFields& f);
struct MoveReceiptFields {
  std::string recovery_ref, state, old_path, new_path, disposition, expected_source_revision,
      expected_destination_revision, namespace_, reference_policy;
  uint64_t known_reference_count = 0;
};
json::Value move_receipt_fields(const MoveReceiptFields& f);
struct RenameReceiptFields {
  std::string recovery_ref, state, old_path, new_path, expected_source_revision, namespace_, reference_policy;
  uint64_t known_reference_count = 0;
};
json::Value rename_receipt_fields(const RenameReceiptFields& f);

// Two-space indentation, one member per line, keys in ascending byte order, no
// trailing newline.
std::string format_receipt(const json::Value& receipt);

// Where a receipt lives: its folder and its file name "<uuid>.json".
struct ReceiptFile {
  RecoveryDir dir;
  std::string name;
};

// Writes the new receipt "<uuid>.json" of operation `word` atomically: a synced
// hidden temporary file published without replacing, then the folder synced.
// Errors: those of recovery_dir_path, "Vault <word> recovery receipt is
// invalid.", "... cannot be created.", "... cannot be persisted.".
CapResult<ReceiptFile> create_recovery_receipt(platform::Env& env, const VaultRoot& root, std::string_view word,
                                               const std::string& uuid, const json::Value& receipt);

// Replaces the receipt whole through ".recovery-journal-<uuid>.tmp" and a
// replacing rename, then syncs the folder. Errors: "Vault recovery update cannot
// be staged.", "... cannot be persisted.", "Vault recovery update failed."; the
// receipt keeps its previous content and the journal is removed.
CapStatus update_recovery_receipt(platform::Env& env, const ReceiptFile& file, const json::Value& receipt);

// The OS file lock "<uuid>.lock" in the copy folder, held exclusively by a copy
// from before its receipt exists until after its last receipt write, so that
// another process's backlog leaves a running copy alone. Released (and the file
// removed) on destruction.
class CopyRunLock {
 public:
  CopyRunLock() = default;
  CopyRunLock(CopyRunLock&&) = default;
  CopyRunLock& operator=(CopyRunLock&&) = default;
  ~CopyRunLock();
  static CapResult<CopyRunLock> acquire(platform::Env& env, const RecoveryDir& dir, const std::string& uuid);

 private:
  platform::Env* env_ = nullptr;
  int dir_fd_ = -1;
  std::string name_;
  platform::Fd fd_;
};

// Resolves every copy receipt that still needs action ("prepared",
// "staging_verified", "staging_cleanup_deferred") whose copy is no longer
// running: removes its own staging entry ".sarvoketra-copy-<uuid>.staging" when
// present, and records "staging_cleaned_after_interruption",
// "filesystem_copied_projections_pending" or "copy_aborted_without_destination".
// More than 1000 such receipts: "Vault copy recovery backlog exceeds the bounded
// limit.". Any error ends the pass with it.
CapStatus recover_copy_backlog(platform::Env& env, const VaultRoot& root);

// Removes the "<uuid>.lock" files of the copy receipt folder (only there, only
// that exact form, lower-case uuid) that a killed copy left: regular files with
// one name, last changed before `older_than_ns`, whose receipt is final or was
// never written, and that no copy holds locked. The folder is never created.
// Answers how many went; failures skip the file.
size_t sweep_stale_copy_locks(platform::Env& env, const VaultRoot& root, int64_t older_than_ns);

// Removes the staging entry `name` of the folder `parent_fd` when present,
// never following links. Errors: "Vault copy staging cannot be inspected for
// cleanup.", "Vault copy staging cleanup failed.".
CapStatus cleanup_copy_staging(platform::Env& env, int parent_fd, const std::string& name);

}  // namespace sv::vault_capabilities
