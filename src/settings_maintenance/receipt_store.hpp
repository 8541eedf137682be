// The receipt store of an installation: `<app data>/settings/maintenance/` with
// installation.v1.json (the manifest), receipts.v1.json (the envelope) and the
// empty owner.lock. Every change is a complete new file beside the target,
// synced, renamed into place, the folder synced, then read back and compared.
// The first initialisation writes the manifest "initializing", the empty
// envelope, then the manifest "initialized"; open_receipt_store completes a
// store that a crash stopped half way. Callers hold the owner lock; no locking
// here. Every failure is one kebab-case code.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/env.hpp"
#include "settings_maintenance/receipt_rules.hpp"
#include "settings_maintenance/records.hpp"

namespace sv::settings_maintenance {

inline constexpr std::string_view kStoreMissing = "receipt-store-missing";
inline constexpr std::string_view kStoreUnreadable = "receipt-store-unreadable";
inline constexpr std::string_view kWriteFailed = "receipt-write-failed";
inline constexpr std::string_view kVerificationFailed = "receipt-verification-failed";
inline constexpr std::string_view kPermissionDenied = "permission-denied";

inline constexpr std::string_view kManifestFile = "installation.v1.json";
inline constexpr std::string_view kReceiptsFile = "receipts.v1.json";
inline constexpr std::string_view kOwnerLockFile = "owner.lock";

// The step boundaries of one publication, reported to the Env (crash tests).
inline constexpr std::string_view kPointStagedCreated = "staged_created";
inline constexpr std::string_view kPointStagedWritten = "staged_written";
inline constexpr std::string_view kPointStagedSynced = "staged_synced";
inline constexpr std::string_view kPointRenamed = "renamed";
inline constexpr std::string_view kPointFolderSynced = "folder_synced";

// A store file is at most 1 MiB, its line feed included.
inline constexpr uint64_t kMaxStoreFileBytes = uint64_t{1} << 20;

template <class T>
using StoreResult = Result<T, std::string>;

enum class Probe { Absent, Present };

// "permission-denied" for refused access (EACCES, EPERM), else `otherwise`.
std::string store_io_code(int err, std::string_view otherwise);

// Creates one folder level when missing, then requires a real folder (no link).
StoreResult<void> ensure_store_folder(platform::Env& env, const std::string& folder);
// Absent, present (a file that is not a folder or link), or an error.
StoreResult<Probe> probe_store_file(platform::Env& env, const std::string& path);
StoreResult<std::string> read_maintenance_file(platform::Env& env, const std::string& path);
StoreResult<InstallationManifest> load_installation_manifest(platform::Env& env, const std::string& path);
StoreResult<MaintenanceReceiptEnvelope> load_receipt_envelope(platform::Env& env, const std::string& path,
                                                              std::string_view expected_id);
MaintenanceReceiptEnvelope empty_receipt_envelope(std::string_view installation_id);

// The envelope's text and a line feed published at `target` ("invalid-payload"
// for a text of 1 MiB or more; without `replace`, an existing target fails).
StoreResult<void> write_maintenance_file_atomic(platform::Env& env, const std::string& folder,
                                                const std::string& target, const MaintenanceReceiptEnvelope& envelope,
                                                bool replace);
StoreResult<void> write_installation_manifest(platform::Env& env, const std::string& folder,
                                              const std::string& target, const InstallationManifest& manifest,
                                              bool replace);
StoreResult<void> write_and_verify_envelope(platform::Env& env, const std::string& folder, const std::string& target,
                                            const MaintenanceReceiptEnvelope& envelope);

struct OpenedStore {
  std::string installation_authority_id;
  MaintenanceReceiptEnvelope envelope;
};
StoreResult<OpenedStore> open_receipt_store(platform::Env& env, const std::string& folder);

}  // namespace sv::settings_maintenance
