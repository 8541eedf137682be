/*
 * Reads, writes and opens the two store files, the installation manifest and the receipt envelope.
 * Every write goes through write_store_text, which replaces or creates a whole file by rename, and
 * every load goes through read_maintenance_file, which bounds the size before anything is parsed.
 * open_receipt_store combines both: it probes the two files, uses the manifest's state to decide
 * which steps of the first initialisation remain, and then loads everything from disk again. The
 * installation id in the manifest ties the files together, since an envelope with another id is
 * refused.
 */
#include "settings_maintenance/receipt_store.hpp"

#include <cerrno>

#include "platform/fs.hpp"
#include "platform/random.hpp"

namespace sv::settings_maintenance {

namespace {

using platform::Env;
using platform::FileType;

std::string code(std::string_view c) { return std::string(c); }

// The temporary file lies in the target's own folder, because a rename is atomic only within one
// file system. The random name keeps it apart from leftovers of a stopped write.
std::string temp_path(const std::string& folder) {
  return platform::join_path(folder, ".maintenance." + platform::uuid_v4() + ".tmp");
}

// Publishes `text` and a line feed at `target` through a synced temporary file.
StoreResult<void> write_store_text(Env& env, const std::string& folder, const std::string& target, std::string text,
                                   bool replace) {
  // The line feed still has to fit: a text of 1048575 bytes becomes a file of exactly 1048576, the
  // largest that the reader accepts.
  if (text.size() >= kMaxStoreFileBytes) return fail(code(kInvalidPayload));
  text += '\n';
  const std::string temp = temp_path(folder);
  platform::OpenFlags f;
  f.mode = platform::OpenMode::WriteOnly;
  f.create = true;
  // Exclusive creation fails if the name already exists, so the write never lands in a file or
  // link that was there before.
  f.exclusive = true;
  f.nofollow = true;
  f.perm = 0600;
  auto fd = env.open(platform::kCwd, temp, f);
  if (!fd) return fail(store_io_code(fd.error().code, kWriteFailed));
  env.fault_point(kPointStagedCreated);
  auto written = env.write_all(fd->get(), text.data(), text.size());
  if (written) env.fault_point(kPointStagedWritten);
  // The data is synced before the rename; otherwise a crash could leave the target's name on a
  // file whose content never reached the disk. After a failed write the sync is skipped and the
  // write's error is carried on.
  auto synced = written ? env.fsync(fd->get()) : platform::SysResult<void>(fail(written.error()));
  fd->reset();
  if (synced) {
    env.fault_point(kPointStagedSynced);
    // With NoReplace an existing target makes the rename fail, so a first publication cannot
    // overwrite a file.
    const auto mode = replace ? platform::RenameMode::Replace : platform::RenameMode::NoReplace;
    auto renamed = env.rename(platform::kCwd, temp, platform::kCwd, target, mode);
    if (renamed) {
      env.fault_point(kPointRenamed);
      if (!platform::fsync_dir(env, folder)) {
        return fail(code(kWriteFailed));  // the new file is in place; its folder entry may not be on disk yet
      }
      env.fault_point(kPointFolderSynced);
      return {};
    }
  }
  (void)env.unlink(platform::kCwd, temp, false);
  // Reached when the write, sync or rename failed. The target is still as it was, and the
  // temporary file has been removed as far as possible.
  return fail(code(kWriteFailed));
}

InstallationManifest manifest_of(std::string_view id, ReceiptStoreState state) {
  return {std::string(kInstallationSchema), 1, std::string(id), state};
}

}  // namespace

std::string store_io_code(int err, std::string_view otherwise) {
  return err == EACCES || err == EPERM ? code(kPermissionDenied) : code(otherwise);
}

StoreResult<void> ensure_store_folder(Env& env, const std::string& folder) {
  // An existing entry is no error here, whatever its type; the stat below decides whether it is a
  // folder. The parent must already exist, since only one level is created.
  if (auto made = env.mkdir(platform::kCwd, folder, 0700); !made && made.error().code != EEXIST) {
    return fail(store_io_code(made.error().code, kStoreUnreadable));
  }
  auto st = env.stat(platform::kCwd, folder, false);
  if (!st) return fail(store_io_code(st.error().code, kStoreUnreadable));
  if (st->type != FileType::Directory) return fail(code(kStoreUnreadable));
  return {};
}

StoreResult<Probe> probe_store_file(Env& env, const std::string& path) {
  auto st = env.stat(platform::kCwd, path, false);
  if (!st) {
    // Only ENOENT counts as absent. Any other error is reported, because open_receipt_store would
    // take absence as a reason to create a new store.
    if (st.error().code == ENOENT) return Probe::Absent;
    return fail(store_io_code(st.error().code, kStoreUnreadable));
  }
  // A folder, a link, a FIFO, a socket or a device is never opened.
  if (st->type != FileType::Regular) return fail(code(kStoreUnreadable));
  return Probe::Present;
}

StoreResult<std::string> read_maintenance_file(Env& env, const std::string& path) {
  auto probe = probe_store_file(env, path);
  if (!probe) return fail(std::move(probe).error());
  if (*probe == Probe::Absent) return fail(code(kStoreMissing));
  // The path can change between the probe and the open, so the opened file is checked again with
  // fstat. Without nonblock, opening a FIFO put there meanwhile would wait for a writer.
  platform::OpenFlags f;
  f.nofollow = true;
  f.nonblock = true;
  auto fd = env.open(platform::kCwd, path, f);
  if (!fd) return fail(store_io_code(fd.error().code, kStoreUnreadable));
  auto st = env.fstat(fd->get());
  if (!st) return fail(store_io_code(st.error().code, kStoreUnreadable));
  if (st->type != FileType::Regular) return fail(code(kStoreUnreadable));
  if (st->size > kMaxStoreFileBytes) return fail(code(kStoreCorrupt));
  // One byte more than the limit is requested, so a file that grew after fstat shows up as too
  // long instead of being cut off unnoticed.
  std::string bytes(static_cast<size_t>(kMaxStoreFileBytes) + 1, '\0');
  size_t have = 0;
  while (have < bytes.size()) {
    // A read may return less than asked for, so the loop goes on until end of file or a full
    // buffer.
    auto n = env.read(fd->get(), bytes.data() + have, bytes.size() - have);
    if (!n) return fail(store_io_code(n.error().code, kStoreUnreadable));
    if (*n == 0) break;
    have += *n;
  }
  if (have > kMaxStoreFileBytes) return fail(code(kStoreCorrupt));  // grew meanwhile
  bytes.resize(have);
  return bytes;
}

StoreResult<InstallationManifest> load_installation_manifest(Env& env, const std::string& path) {
  auto bytes = read_maintenance_file(env, path);
  if (!bytes) return fail(std::move(bytes).error());
  auto m = read_installation_manifest_json(*bytes);
  // The schema is compared before the version, so a foreign document counts as corrupt and only a
  // manifest of this schema can be reported as an unsupported version.
  if (!m || m->schema != kInstallationSchema) return fail(code(kStoreCorrupt));
  if (m->schema_version != 1) return fail(code(kVersionUnsupported));
  if (!platform::is_uuid_text_any_form(m->installation_authority_id)) return fail(code(kStoreCorrupt));
  return std::move(m).value();
}

StoreResult<MaintenanceReceiptEnvelope> load_receipt_envelope(Env& env, const std::string& path,
                                                              std::string_view expected_id) {
  auto bytes = read_maintenance_file(env, path);
  if (!bytes) return fail(std::move(bytes).error());
  auto e = read_receipt_envelope_json(*bytes);
  if (!e) return fail(code(kStoreCorrupt));
  if (auto v = validate_receipt_envelope(*e, expected_id); !v) {
    // "invalid-payload" speaks of data handed in by a caller; the same broken rule found in a
    // stored file means the store is corrupt.
    return fail(v.error() == kVersionUnsupported ? code(kVersionUnsupported) : code(kStoreCorrupt));
  }
  return std::move(e).value();
}

// Both the starting content of a new store and the value that an interrupted initialisation is
// compared with, so a change here also affects which half-finished stores can be completed.
MaintenanceReceiptEnvelope empty_receipt_envelope(std::string_view installation_id) {
  MaintenanceReceiptEnvelope e;
  e.schema = std::string(kReceiptsSchema);
  e.schema_version = 1;
  e.installation_authority_id = std::string(installation_id);
  e.revision = 0;
  e.next_sequence = 1;
  return e;
}

StoreResult<void> write_maintenance_file_atomic(Env& env, const std::string& folder, const std::string& target,
                                                const MaintenanceReceiptEnvelope& envelope, bool replace) {
  std::string text;
  text.reserve(128);
  write_receipt_envelope_json(envelope, text);
  return write_store_text(env, folder, target, std::move(text), replace);
}

StoreResult<void> write_installation_manifest(Env& env, const std::string& folder, const std::string& target,
                                              const InstallationManifest& manifest, bool replace) {
  SV_TRY(write_store_text(env, folder, target, write_installation_manifest_json(manifest), replace));
  // Reads the manifest back through the normal loader, so success means that a later open can
  // parse it and finds the same values.
  auto back = load_installation_manifest(env, target);
  if (!back || !(*back == manifest)) return fail(code(kVerificationFailed));
  return {};
}

StoreResult<void> write_and_verify_envelope(Env& env, const std::string& folder, const std::string& target,
                                            const MaintenanceReceiptEnvelope& envelope) {
  // Written without replace: this serves initialisation, where a receipts file that already exists
  // must not be lost.
  SV_TRY(write_maintenance_file_atomic(env, folder, target, envelope, false));
  auto back = load_receipt_envelope(env, target, envelope.installation_authority_id);
  if (!back || !receipt_envelopes_equal(*back, envelope)) return fail(code(kVerificationFailed));
  return {};
}

StoreResult<OpenedStore> open_receipt_store(Env& env, const std::string& folder) {
  const std::string m_path = platform::join_path(folder, std::string(kManifestFile));
  const std::string r_path = platform::join_path(folder, std::string(kReceiptsFile));
  // Both files are probed before anything is written, so an unreadable receipts file stops the
  // open without leaving a new manifest behind.
  auto m_probe = probe_store_file(env, m_path);
  if (!m_probe) return fail(std::move(m_probe).error());
  auto r_probe = probe_store_file(env, r_path);
  if (!r_probe) return fail(std::move(r_probe).error());
  const bool receipts_present = *r_probe == Probe::Present;

  if (*m_probe == Probe::Absent) {
    // Initialisation writes the manifest first, so receipts without one cannot come from an
    // interrupted start. Creating a new id here would orphan them.
    if (receipts_present) return fail(code(kStoreCorrupt));
    const std::string id = platform::uuid_v4();
    // The order makes each stop recoverable. After this step the next open finds "initializing"
    // without receipts and writes them; after the second it finds the empty envelope and only
    // finishes the manifest. A stop before the manifest is in place starts over with a new id.
    SV_TRY(write_installation_manifest(env, folder, m_path, manifest_of(id, ReceiptStoreState::Initializing), false));
    SV_TRY(write_and_verify_envelope(env, folder, r_path, empty_receipt_envelope(id)));
    SV_TRY(write_installation_manifest(env, folder, m_path, manifest_of(id, ReceiptStoreState::Initialized), true));
  } else {
    auto manifest = load_installation_manifest(env, m_path);
    if (!manifest) return fail(std::move(manifest).error());
    const std::string& id = manifest->installation_authority_id;
    if (manifest->receipt_store_state == ReceiptStoreState::Initializing) {
      if (receipts_present) {
        // Stopped after the empty envelope was published: it must be exactly that.
        auto e = load_receipt_envelope(env, r_path, id);
        if (!e) return fail(std::move(e).error());
        if (!receipt_envelopes_equal(*e, empty_receipt_envelope(id))) return fail(code(kStoreCorrupt));
      } else {
        SV_TRY(write_and_verify_envelope(env, folder, r_path, empty_receipt_envelope(id)));
      }
      SV_TRY(write_installation_manifest(env, folder, m_path, manifest_of(id, ReceiptStoreState::Initialized), true));
    } else if (!receipts_present) {
      // An initialized store that has lost its receipts is reported, not refilled with an empty
      // envelope, which would hide the loss and restart the numbering.
      return fail(code(kStoreMissing));
    }
  }

  // All paths meet here and load both files afresh, so the caller gets what is on disk, and a new,
  // completed or existing store passes the same checks.
  auto manifest = load_installation_manifest(env, m_path);
  if (!manifest) return fail(std::move(manifest).error());
  if (manifest->receipt_store_state != ReceiptStoreState::Initialized) return fail(code(kStoreCorrupt));
  auto envelope = load_receipt_envelope(env, r_path, manifest->installation_authority_id);
  if (!envelope) return fail(std::move(envelope).error());
  return OpenedStore{manifest->installation_authority_id, std::move(envelope).value()};
}

}  // namespace sv::settings_maintenance
