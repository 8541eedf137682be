/*
 * Decides which interface runtime may use the receipt store and carries out its reads and commits.
 * Acquire locks the owner file, opens the store and records the owner; read, commit and release
 * then work only for the same label and epoch. The commands check the caller first, then take the
 * state mutex and hold it to the end, so file work never overlaps within the process, while the
 * file lock keeps other processes out.
 */
#include "settings_maintenance/owner.hpp"

#include <cerrno>

#include "platform/fs.hpp"
#include "platform/random.hpp"

namespace sv::settings_maintenance {

namespace {

using platform::Env;

std::string code(std::string_view c) { return std::string(c); }

std::string receipts_path(const MaintenanceOwner& owner) {
  return platform::join_path(owner.store_folder, std::string(kReceiptsFile));
}

// Loads the envelope from disk each time instead of keeping a copy in memory, checking it against
// the owner's installation id.
StoreResult<std::string> build_receipts_response(Env& env, const MaintenanceOwner& owner) {
  auto envelope = load_receipt_envelope(env, receipts_path(owner), owner.installation_authority_id);
  if (!envelope) return fail(std::move(envelope).error());
  MaintenanceReceiptsResponse response;
  response.installation_authority_id = owner.installation_authority_id;
  response.envelope = std::move(envelope).value();
  return write_maintenance_receipts_response(response);
}

// Call with the state mutex held, since it reads the owner. No owner, another label and an older
// epoch all give the same stale code.
StoreResult<void> check_owner(const SettingsMaintenanceState& state, std::string_view label,
                              std::string_view runtime_epoch) {
  if (!state.owner || state.owner->label != label || state.owner->runtime_epoch != runtime_epoch) {
    return fail(code(kOwnerStale));
  }
  return {};
}

// The store folder `<app data>/settings/maintenance`, each level a real folder.
StoreResult<std::string> store_folder(Env& env, const std::string& app_data_dir) {
  // The data folder's own parents (~/.local/share on a new account) may be missing.
  (void)platform::mkdirs(env, platform::parent_path(app_data_dir));
  // Parents come before children: each level is ensured before the next path is built on it.
  SV_TRY(ensure_store_folder(env, app_data_dir));
  const std::string settings = platform::join_path(app_data_dir, "settings");
  SV_TRY(ensure_store_folder(env, settings));
  const std::string folder = platform::join_path(settings, "maintenance");
  SV_TRY(ensure_store_folder(env, folder));
  return folder;
}

// owner.lock opened (created when absent) and locked without waiting.
StoreResult<platform::Fd> lock_owner_file(Env& env, const std::string& folder) {
  const std::string path = platform::join_path(folder, std::string(kOwnerLockFile));
  auto probe = probe_store_file(env, path);
  if (!probe) return fail(std::move(probe).error());
  platform::OpenFlags f;
  f.mode = platform::OpenMode::ReadWrite;
  // Creation is exclusive and requested only if the probe found nothing. A file that appears
  // between the probe and the open makes the open fail instead of being adopted.
  f.create = *probe == Probe::Absent;
  f.exclusive = f.create;
  // A symbolic link as the last path component is refused, and nonblock keeps the open from
  // waiting on something like a named pipe.
  f.nofollow = true;
  f.nonblock = true;
  f.perm = 0600;
  auto fd = env.open(platform::kCwd, path, f);
  if (!fd) return fail(store_io_code(fd.error().code, kStoreUnreadable));
  // Checks the type of the file actually opened, through its descriptor, so a later change of the
  // path cannot affect the answer.
  auto st = env.fstat(fd->get());
  if (!st || st->type != platform::FileType::Regular) return fail(code(kStoreUnreadable));
  // EWOULDBLOCK means the lock is held elsewhere, reported as busy; other lock errors count as an
  // unreadable store.
  if (auto locked = env.lock(fd->get(), platform::LockKind::Exclusive, true); !locked) {
    return fail(locked.error().code == EWOULDBLOCK ? code(kOwnerBusy) : code(kStoreUnreadable));
  }
  return std::move(fd).value();
}

}  // namespace

// Runs before the mutex is taken and needs no state. A wrong window is answered as busy, and the
// label is tested before the epoch.
StoreResult<void> check_maintenance_caller(std::string_view label, std::string_view runtime_epoch) {
  if (label != kMainWindowLabel) return fail(code(kOwnerBusy));
  if (!platform::is_uuid_text_any_form(runtime_epoch)) return fail(code(kInvalidPayload));
  return {};
}

StoreResult<std::string> acquire_maintenance_owner(Env& env, SettingsMaintenanceState& state, std::string_view label,
                                                   const std::string& runtime_epoch, const AppDataDirFn& app_data_dir) {
  SV_TRY(check_maintenance_caller(label, runtime_epoch));
  auto guard = state.mu.lock();
  if (guard.was_poisoned()) return fail(code(kStoreUnreadable));
  if (state.owner) {
    // Only the same label may take over. If epoch A owns the store and B acquires it, B replaces
    // A, and A's later reads, commits and releases come back stale.
    if (state.owner->label != label) return fail(code(kOwnerBusy));
    state.owner->runtime_epoch = runtime_epoch;  // taken over; the file lock stays
    return build_receipts_response(env, *state.owner);
  }

  auto data = app_data_dir();
  if (!data) return fail(code(kStoreUnreadable));
  auto folder = store_folder(env, *data);
  if (!folder) return fail(std::move(folder).error());
  auto lock = lock_owner_file(env, *folder);
  if (!lock) return fail(std::move(lock).error());
  // The store is opened only once the file lock is held, and the lock is given back if opening
  // fails, so a later attempt can start afresh.
  auto store = open_receipt_store(env, *folder);
  if (!store) {
    (void)env.unlock(lock->get());
    return fail(std::move(store).error());
  }
  // The owner is recorded only after every earlier step has succeeded, and it takes over the
  // locked descriptor. If building the response then fails, ownership remains, and another acquire
  // goes through the takeover branch.
  state.owner = MaintenanceOwner{std::string(label), runtime_epoch, store->installation_authority_id, *folder,
                                 std::move(lock).value()};
  return build_receipts_response(env, *state.owner);
}

StoreResult<std::string> read_maintenance_receipts(Env& env, SettingsMaintenanceState& state, std::string_view label,
                                                   const std::string& runtime_epoch) {
  SV_TRY(check_maintenance_caller(label, runtime_epoch));
  auto guard = state.mu.lock();
  if (guard.was_poisoned()) return fail(code(kStoreUnreadable));
  SV_TRY(check_owner(state, label, runtime_epoch));
  return build_receipts_response(env, *state.owner);
}

StoreResult<std::string> commit_maintenance_receipts(Env& env, SettingsMaintenanceState& state,
                                                     std::string_view label, const std::string& runtime_epoch,
                                                     uint64_t base_revision,
                                                     const MaintenanceReceiptEnvelope& envelope) {
  SV_TRY(check_maintenance_caller(label, runtime_epoch));
  // The highest accepted base is kNumberBound - 1, so the number after it still lies within the
  // bound.
  if (base_revision > kNumberBound - 1) return fail(code(kInvalidPayload));
  auto guard = state.mu.lock();
  if (guard.was_poisoned()) return fail(code(kStoreUnreadable));
  SV_TRY(check_owner(state, label, runtime_epoch));
  const MaintenanceOwner& owner = *state.owner;
  // The sent envelope is validated before the disk is read, so a malformed one fails without any
  // file work.
  SV_TRY(validate_receipt_envelope(envelope, owner.installation_authority_id));
  const std::string path = receipts_path(owner);
  auto stored = load_receipt_envelope(env, path, owner.installation_authority_id);
  if (!stored) return fail(std::move(stored).error());
  // Guards against lost updates: a commit prepared from an older revision is refused before
  // anything is written.
  if (base_revision != stored->revision) return fail(code(kRevisionConflict));
  // Compares the sent envelope with the stored one for this epoch; a refusal leaves the file
  // untouched. What gets written below is the envelope as sent.
  if (!merge_committed_receipts(*stored, envelope, runtime_epoch)) return fail(code(kInvalidPayload));
  SV_TRY(write_maintenance_file_atomic(env, owner.store_folder, path, envelope, true));
  // Reads the file again and answers from that copy, so success means the stored content matched.
  // On a verification failure the write has already happened and is not undone, so callers should
  // read again before retrying.
  auto back = load_receipt_envelope(env, path, owner.installation_authority_id);
  if (!back || !receipt_envelopes_equal(*back, envelope)) return fail(code(kVerificationFailed));
  return write_commit_receipts_response(*back);
}

StoreResult<std::string> release_maintenance_owner(Env& env, SettingsMaintenanceState& state, std::string_view label,
                                                   const std::string& runtime_epoch) {
  SV_TRY(check_maintenance_caller(label, runtime_epoch));
  auto guard = state.mu.lock();
  // A poisoned lock is reported here as a write failure, unlike the unreadable code the other
  // commands use.
  if (guard.was_poisoned()) return fail(code(kWriteFailed));
  SV_TRY(check_owner(state, label, runtime_epoch));
  // Unlocks before forgetting the owner. If unlocking fails the owner stays recorded, so the same
  // runtime can call release again.
  if (!env.unlock(state.owner->lock_file.get())) return fail(code(kWriteFailed));
  state.owner.reset();
  return write_release_owner_response(true);
}

}  // namespace sv::settings_maintenance
