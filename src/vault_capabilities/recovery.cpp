/*
 * Keeps JSON receipts on disk for running operations, so that a copy cut short can be found and
 * settled later. A receipt is built as a JSON value, printed in a fixed layout, written to a
 * synced temporary file and renamed into place, without replacing at creation and with replacing
 * on an update. The backlog pass reads copy receipts back, passes over those whose lock is held
 * elsewhere, removes leftover staging and records the outcome through the same rewrite. Receipt
 * files are reached through an open folder descriptor, so a folder that was checked stays the one
 * in use. The sweep deletes old lock files that no unfinished receipt needs.
 */
#include "vault_capabilities/recovery.hpp"

#include <cerrno>
#include <chrono>

#include "platform/fs.hpp"
#include "platform/random.hpp"
#include "vault_capabilities/mutation.hpp"
#include "vault_capabilities/revisions.hpp"

namespace sv::vault_capabilities {

namespace {

using platform::Env;
using platform::Fd;
using platform::FileType;

// In bytes. A receipt of exactly this size passes the check in read_receipt, while one byte more
// makes it invalid.
constexpr uint64_t kReceiptReadLimit = 1048576;

// The /proc link names the object already open, so resolving it tells where the held folder really
// is, not what now stands at its old name. Descriptor 7 gives "/proc/self/fd/7".
std::string fd_path(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// With both flags set, a link or a non-folder at the name makes the open itself fail, which leaves
// no gap between checking the type and opening.
platform::OpenFlags dir_flags() {
  platform::OpenFlags f;
  f.directory = true;
  f.nofollow = true;
  return f;
}

// Exclusive creation makes success proof that this call made the file. Cleanup after a later
// failure relies on that, since it unlinks by name and must not remove a file that was there
// before.
platform::OpenFlags new_file_flags() {
  platform::OpenFlags f;
  f.mode = platform::OpenMode::WriteOnly;
  f.create = true;
  f.exclusive = true;
  f.nofollow = true;
  f.perm = 0644;
  return f;
}

// Taken from the wall clock, which can be set back, so these times don't prove the order of two
// writes.
std::string now_text() {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch());
  return format_utc_millis(ns.count());
}

json::Value str(const std::string& s) { return json::Value::string(s); }

// Call it last, after the operation's own members are in place, because the canonical form has to
// cover them all. resolve_receipt doesn't use it: it copies "version" with the other old members,
// and adding it here would put it in twice.
json::Value finish(json::Value v, const std::string& state) {
  v.add("state", str(state));
  v.add("updated_at", str(now_text()));
  v.add("version", json::Value::uinteger(1));
  v.canonicalize();
  return v;
}

// The caller has already indented the spot where v starts, so only the members and the closing
// bracket are indented here. At depth 0, an object whose member "a" holds the array of 1 prints
// "a" after two spaces, the 1 after four, the closing square bracket after two and the final brace
// at the margin.
void pretty(std::string& out, const json::Value& v, int depth) {
  auto indent = [&](int d) { out.append(static_cast<size_t>(d) * 2, ' '); };
  if (v.is_object() || v.is_array()) {
    const bool obj = v.is_object();
    // Empty containers stay on one line; the loop form would put a line break between their
    // brackets.
    if (v.size() == 0) {
      out += obj ? "{}" : "[]";
      return;
    }
    out += obj ? "{\n" : "[\n";
    for (size_t i = 0; i < v.size(); ++i) {
      indent(depth + 1);
      if (obj) {
        json::append_escaped(out, v.keys()[i]);
        out += ": ";
      }
      pretty(out, v.items()[i], depth + 1);
      if (i + 1 < v.size()) out += ',';
      out += '\n';
    }
    indent(depth);
    out += obj ? '}' : ']';
    return;
  }
  out += json::to_string(v);
}

// Handles one level of the folder chain. parent_path must be the canonical path of parent_fd,
// because it is compared as text with the parent of the folder that was opened.
CapResult<RecoveryDir> ensure_recovery_dir(Env& env, const VaultRoot& root, int parent_fd,
                                           const std::string& parent_path, const std::string& name) {
  auto made = env.mkdir(parent_fd, name);
  // EEXIST is the normal case after the first run, or when another process makes the folder at the
  // same moment. Whether the existing entry is acceptable is decided by the checks below.
  if (!made && made.error().code != EEXIST) return fail(adapter_error("Vault recovery directory cannot be created."));
  // The entry itself is examined without following a link, so a link to a folder is refused here
  // instead of passing as a directory.
  auto st = env.stat(parent_fd, name, false);
  if (!st) return fail(adapter_error("Vault recovery directory cannot be inspected."));
  if (st->type != FileType::Directory) {
    return fail(sovereign_data_violation_error("Vault recovery path is not a trusted directory."));
  }
  auto fd = env.open(parent_fd, name, dir_flags());
  if (!fd) {
    // The entry can be swapped between the stat and the open. These two codes mean a link or a
    // non-folder was met, so they get the same answer as the type check; other codes count as
    // plain failures.
    if (fd.error().code == ELOOP || fd.error().code == ENOTDIR) {
      return fail(sovereign_data_violation_error("Vault recovery path is not a trusted directory."));
    }
    return fail(adapter_error("Vault recovery directory cannot be resolved."));
  }
  auto canonical = env.realpath(fd_path(fd->get()));
  if (!canonical) return fail(adapter_error("Vault recovery directory cannot be resolved."));
  // Being under the root isn't enough: the folder must also sit directly in the expected parent,
  // which catches one that was moved elsewhere in the Vault after it was opened.
  if (!path_is_under(*canonical, root.path) || platform::parent_path(*canonical) != parent_path) {
    return fail(sovereign_data_violation_error("Vault recovery directory escaped the active Vault."));
  }
  return RecoveryDir{std::move(canonical).value(), std::move(fd).value()};
}

// Writes `bytes` to a new file `name` in `dir_fd` and syncs it; the file is
// removed on failure. False with `created` telling whether the file was made.
bool write_new_synced(Env& env, int dir_fd, const std::string& name, std::string_view bytes, bool& created) {
  auto fd = env.open(dir_fd, name, new_file_flags());
  // Set before the early return, since callers choose between their "created" or "staged" message
  // and "persisted" by this flag.
  created = fd.ok();
  if (!fd) return false;
  // The content has to reach the disk before the caller renames the file. Otherwise a crash could
  // leave the final name on an empty or partial receipt.
  if (!env.write_all(fd->get(), bytes.data(), bytes.size()) || !env.fsync(fd->get())) {
    fd->reset();
    (void)env.unlink(dir_fd, name);
    return false;
  }
  return true;
}

// Works depth first, since a directory can only be unlinked once it is empty. A link is unlinked
// as an entry and its target is left alone. The first failure ends the walk and leaves the
// remaining entries in place, and each level keeps its folder open while its children are removed.
CapStatus remove_entry(Env& env, int parent_fd, const std::string& name) {
  auto st = env.stat(parent_fd, name, false);
  if (!st) return fail(adapter_error("Vault copy staging cleanup failed."));
  if (st->type == FileType::Directory) {
    auto dir = env.open(parent_fd, name, dir_flags());
    if (!dir) return fail(adapter_error("Vault copy staging cleanup failed."));
    auto listing = env.list_dir(dir->get());
    if (!listing) return fail(adapter_error("Vault copy staging cleanup failed."));
    for (const auto& e : *listing) SV_TRY(remove_entry(env, dir->get(), e.name));
    if (!env.unlink(parent_fd, name, true)) return fail(adapter_error("Vault copy staging cleanup failed."));
    return {};
  }
  if (!env.unlink(parent_fd, name)) return fail(adapter_error("Vault copy staging cleanup failed."));
  return {};
}

// Letters A to F in upper case are refused so that a UUID has a single spelling as a file name,
// and the receipt, lock and staging names built from it match byte for byte.
bool is_lower_uuid(std::string_view s) {
  if (!platform::is_uuid_text(s)) return false;
  for (char c : s) {
    if (c >= 'A' && c <= 'F') return false;
  }
  return true;
}

// The pointer refers into v, so it must not outlive v. A missing member, a member of another type
// and a v that is no object all give null.
const std::string* string_member(const json::Value& v, std::string_view key) {
  const json::Value* m = v.is_object() ? v.find(key) : nullptr;
  return m != nullptr && m->is_string() ? &m->as_string() : nullptr;
}

// The states that resolve_receipt records aren't listed here, so a settled receipt is skipped by
// the next pass. A receipt without a text state also counts as needing nothing.
bool needs_action(const json::Value& receipt) {
  const std::string* state = string_member(receipt, "state");
  return state != nullptr && (*state == "prepared" || *state == "staging_verified" ||
                              *state == "staging_cleanup_deferred");
}

// Separates two kinds of failure: a file that can't be opened or read gives the read error, while
// one that is too large or doesn't parse gives the invalid error.
CapResult<json::Value> read_receipt(Env& env, int dir_fd, const std::string& name) {
  auto fd = platform::open_regular(env, dir_fd, name);
  if (!fd) return fail(copy_receipt_read_error());
  std::string bytes;
  if (!read_bounded(env, fd->get(), kReceiptReadLimit, 0, bytes)) return fail(copy_receipt_read_error());
  if (bytes.size() > kReceiptReadLimit) return fail(copy_receipt_invalid_error());
  auto parsed = json::parse(bytes);
  if (!parsed) return fail(copy_receipt_invalid_error());
  return std::move(parsed).value();
}

// The destination folder of a receipt under the copy's own destination rules.
// None when the folder no longer exists (or is no folder); links and escapes fail.
CapResult<std::optional<ResolvedEntry>> receipt_parent(Env& env, const VaultRoot& root, const std::string& text) {
  // An empty component list stands for the Vault root, which is why the system-managed check below
  // is skipped for it.
  auto components = validate_ai_path(text, true);
  if (!components) return fail(std::move(components).error());
  for (const auto& c : *components) {
    if (c.front() == '.') return fail(sovereign_data_violation_error("Hidden Vault paths are not available to copy."));
  }
  std::string joined = join_vault_path(*components);
  if (!components->empty() && is_system_managed_path(joined)) {
    return fail(sovereign_data_violation_error("System-managed Vault paths are not available to copy."));
  }
  // Applies only when the destination folder is itself a top-level reserved root. With a reserved
  // root R, the parent "R" is refused here and "R/sub" passes this test.
  if (components->size() == 1 && is_reserved_product_root(components->front())) {
    return fail(sovereign_data_violation_error("Generic copy cannot place entries inside a reserved product root."));
  }
  auto parent = scan_vault_path(env, root, *components);
  if (!parent) {
    // The missing folder is recognised by its message text. If that wording changed in
    // scan_vault_path, a deleted destination folder would end the whole backlog pass instead of
    // closing its receipt as aborted.
    if (parent.error().message == "Vault path was not found.") return std::optional<ResolvedEntry>();
    return fail(std::move(parent).error());
  }
  if (!parent->is_folder()) return std::optional<ResolvedEntry>();
  return std::optional<ResolvedEntry>(std::move(parent).value());
}

// A yes or no answer only: an absent or invalid path, like a failed scan, counts as not present.
bool destination_present(Env& env, const VaultRoot& root, const json::Value& receipt) {
  const std::string* text = string_member(receipt, "destination_path");
  if (text == nullptr) return false;
  auto components = validate_ai_path(*text, false);
  if (!components || components->empty()) return false;
  return scan_vault_path(env, root, *components).ok();
}

CapStatus update_receipt_in(Env& env, int dir_fd, const std::string& name, const json::Value& receipt) {
  if (!receipt.is_object()) return fail(adapter_error("Vault recovery receipt is invalid."));
  const std::string bytes = format_receipt(receipt);
  // The journal lies in the receipt's own folder, so the rename stays within one file system and
  // swaps the content in one step. A reader sees the old receipt or the new one, not a mixture.
  const std::string journal = ".recovery-journal-" + platform::uuid_v4() + ".tmp";
  bool created = false;
  if (!write_new_synced(env, dir_fd, journal, bytes, created)) {
    return fail(adapter_error(created ? "Vault recovery update cannot be persisted."
                                      : "Vault recovery update cannot be staged."));
  }
  mutation_fault_point(env, kFaultJournalStaged);
  if (!env.rename(dir_fd, journal, dir_fd, name, platform::RenameMode::Replace)) {
    (void)env.unlink(dir_fd, journal);
    return fail(adapter_error("Vault recovery update failed."));
  }
  // Syncing the file covered its content only. The new directory entry needs the folder synced as
  // well, or a crash could bring the former receipt back.
  if (!platform::fsync_dir_fd(env, dir_fd)) return fail(adapter_error("Vault recovery update failed."));
  const std::string* state = string_member(receipt, "state");
  if (state != nullptr) mutation_fault_point(env, receipt_updated_point(*state));
  return {};
}

// Resolves one receipt that needs action; `uuid` is its file's own UUID.
CapStatus resolve_receipt(Env& env, const VaultRoot& root, const RecoveryDir& dir, const std::string& name,
                          const std::string& uuid, json::Value receipt) {
  const std::string* parent_text = string_member(receipt, "destination_parent");
  if (parent_text == nullptr) return fail(adapter_error("Vault copy recovery parent is missing."));
  const std::string* staging = string_member(receipt, "staging_name");
  if (staging == nullptr) return fail(adapter_error("Vault copy recovery staging name is missing."));
  // This entry is about to be deleted with everything in it, so the name in the receipt isn't
  // enough: it must equal the one built from the receipt's file name. For UUID U that is
  // ".sarvoketra-copy-U.staging". An empty uuid, from a file name that is no lower-case UUID, is
  // refused too.
  if (uuid.empty() || *staging != std::string(kStagingPrefix) + uuid + std::string(kStagingSuffix)) {
    return fail(sovereign_data_violation_error("Vault copy recovery staging name is untrusted."));
  }
  auto parent = receipt_parent(env, root, *parent_text);
  if (!parent) return fail(std::move(parent).error());
  std::string state;
  // Staging is looked for first, so the destination counts only when no staging entry was found.
  // Without a parent folder neither can exist, and the receipt is closed as aborted.
  if (*parent && env.stat((*parent)->dir.get(), *staging, false)) {
    SV_TRY(cleanup_copy_staging(env, (*parent)->dir.get(), *staging));
    state = "staging_cleaned_after_interruption";
  } else if (*parent && destination_present(env, root, receipt)) {
    state = "filesystem_copied_projections_pending";
  } else {
    state = "copy_aborted_without_destination";
  }
  // The receipt is rebuilt instead of edited: the two changing members are left out and added
  // anew, and the rest, including members this code doesn't know, are carried over.
  json::Value updated = json::Value::object();
  for (size_t i = 0; i < receipt.size(); ++i) {
    const std::string& key = receipt.keys()[i];
    if (key == "state" || key == "updated_at") continue;
    updated.add(key, receipt.items()[i]);
  }
  updated.add("state", str(state));
  updated.add("updated_at", str(now_text()));
  updated.canonicalize();
  return update_receipt_in(env, dir.fd.get(), name, updated);
}

}  // namespace

std::string receipt_updated_point(std::string_view state) { return "receipt_updated:" + std::string(state); }

// Each level is opened through the descriptor of the one before, starting at the root's, so no
// level is reached by looking up a whole path again.
CapResult<RecoveryDir> recovery_dir_path(Env& env, const VaultRoot& root, std::string_view word) {
  auto sys = ensure_recovery_dir(env, root, root.fd.get(), root.path, ".sarvoketra_sys");
  if (!sys) return fail(std::move(sys).error());
  auto foundry = ensure_recovery_dir(env, root, sys->fd.get(), sys->path, "foundry-recovery");
  if (!foundry) return fail(std::move(foundry).error());
  return ensure_recovery_dir(env, root, foundry->fd.get(), foundry->path, std::string(word));
}

// resolve_receipt depends on three of these: destination_parent and staging_name must be present
// as text or the backlog fails, and destination_path decides whether the copy is held to have
// arrived.
json::Value copy_receipt_fields(const CopyReceiptFields& f) {
  json::Value v = json::Value::object();
  v.add("destination_parent", str(f.destination_parent));
  v.add("destination_path", str(f.destination_path));
  v.add("disposition", str(f.disposition));
  v.add("expected_destination_revision", str(f.expected_destination_revision));
  v.add("expected_source_revision", str(f.expected_source_revision));
  v.add("namespace", str(f.namespace_));
  v.add("recovery_ref", str(f.recovery_ref));
  v.add("source_path", str(f.source_path));
  v.add("source_snapshot_revision", str(f.source_snapshot_revision));
  v.add("staging_name", str(f.staging_name));
  return finish(std::move(v), f.state);
}

namespace {

// The members a move receipt and a rename receipt share; both field records
// name them alike.
template <class Fields>
json::Value path_change_members(const Fields& f) {
  // State, time and version are left to finish, so a caller can still add its own members before
  // the canonical form is made.
  json::Value v = json::Value::object();
  v.add("expected_source_revision", str(f.expected_source_revision));
  v.add("known_reference_count", json::Value::uinteger(f.known_reference_count));
  v.add("namespace", str(f.namespace_));
  v.add("new_path", str(f.new_path));
  v.add("old_path", str(f.old_path));
  v.add("recovery_ref", str(f.recovery_ref));
  v.add("reference_policy", str(f.reference_policy));
  return v;
}

}  // namespace

json::Value move_receipt_fields(const MoveReceiptFields& f) {
  json::Value v = path_change_members(f);
  v.add("disposition", str(f.disposition));
  v.add("expected_destination_revision", str(f.expected_destination_revision));
  return finish(std::move(v), f.state);
}

json::Value rename_receipt_fields(const RenameReceiptFields& f) { return finish(path_change_members(f), f.state); }

// Works on a copy, so the caller's value keeps its member order. The sorting must come before
// printing, because pretty writes members in the order they are stored.
std::string format_receipt(const json::Value& receipt) {
  json::Value sorted = receipt;
  sorted.canonicalize();
  std::string out;
  pretty(out, sorted, 0);
  return out;
}

CapResult<ReceiptFile> create_recovery_receipt(Env& env, const VaultRoot& root, std::string_view word,
                                               const std::string& uuid, const json::Value& receipt) {
  auto dir = recovery_dir_path(env, root, word);
  if (!dir) return fail(std::move(dir).error());
  const std::string prefix = "Vault " + std::string(word) + " recovery receipt ";
  // Checked before any receipt file is written, though the folders may already have been made by
  // then.
  if (!receipt.is_object() || !is_lower_uuid(uuid)) return fail(adapter_error(prefix + "is invalid."));
  const std::string bytes = format_receipt(receipt);
  const std::string name = uuid + ".json";
  // Has a random UUID of its own, not the receipt's. The ".tmp" ending keeps a leftover from a
  // crash out of the backlog, which reads only "json" files.
  const std::string temp = ".recovery-receipt-" + platform::uuid_v4() + ".tmp";
  bool created = false;
  if (!write_new_synced(env, dir->fd.get(), temp, bytes, created)) {
    return fail(adapter_error(prefix + (created ? "cannot be persisted." : "cannot be created.")));
  }
  mutation_fault_point(env, kFaultReceiptStaged);
  // A receipt already stored under this UUID is kept and the call fails, so one operation can't
  // overwrite the record of another.
  auto published = env.rename(dir->fd.get(), temp, dir->fd.get(), name, platform::RenameMode::NoReplace);
  if (!published) {
    (void)env.unlink(dir->fd.get(), temp);
    return fail(adapter_error(prefix + "cannot be created."));
  }
  if (!platform::fsync_dir_fd(env, dir->fd.get())) return fail(adapter_error(prefix + "cannot be persisted."));
  mutation_fault_point(env, kFaultReceiptCreated);
  return ReceiptFile{std::move(dir).value(), name};
}

CapStatus update_recovery_receipt(Env& env, const ReceiptFile& file, const json::Value& receipt) {
  return update_receipt_in(env, file.dir.fd.get(), file.name, receipt);
}

// The name is removed while the lock is still held. In the reverse order another process could
// lock the file just before its name vanished. A lock that was never fully acquired has no env_
// and removes nothing.
CopyRunLock::~CopyRunLock() {
  if (env_ != nullptr && fd_.valid()) {
    (void)env_->unlink(dir_fd_, name_);
    (void)env_->unlock(fd_.get());
  }
}

CapResult<CopyRunLock> CopyRunLock::acquire(Env& env, const RecoveryDir& dir, const std::string& uuid) {
  CopyRunLock lock;
  lock.name_ = uuid + ".lock";
  auto fd = env.open(dir.fd.get(), lock.name_, new_file_flags());
  if (!fd) return fail(adapter_error("Vault copy recovery lock cannot be created."));
  // The file was made by this call, as creation is exclusive, so removing it after a failed lock
  // can't take away another copy's file.
  if (!env.lock(fd->get(), platform::LockKind::Exclusive, true)) {
    (void)env.unlink(dir.fd.get(), lock.name_);
    return fail(adapter_error("Vault copy recovery lock cannot be created."));
  }
  // Filled in only once the lock is held, because the destructor acts on them. dir_fd_ is
  // borrowed, so the RecoveryDir has to stay open for as long as the lock lives.
  lock.env_ = &env;
  lock.dir_fd_ = dir.fd.get();
  lock.fd_ = std::move(fd).value();
  return lock;
}

CapStatus cleanup_copy_staging(Env& env, int parent_fd, const std::string& name) {
  auto st = env.stat(parent_fd, name, false);
  if (!st) {
    // Nothing to remove counts as success, so the cleanup can be repeated after an interruption.
    if (st.error().code == ENOENT) return {};
    return fail(adapter_error("Vault copy staging cannot be inspected for cleanup."));
  }
  return remove_entry(env, parent_fd, name);
}

// Receipts are settled one by one. When an error ends the pass, those already rewritten keep their
// final state and the next pass skips them.
CapStatus recover_copy_backlog(Env& env, const VaultRoot& root) {
  auto dir = recovery_dir_path(env, root, "copy");
  if (!dir) return fail(std::move(dir).error());
  auto listing = env.list_dir(dir->fd.get());
  if (!listing) return fail(adapter_error("Vault copy recovery directory cannot be read."));
  uint64_t counted = 0;
  for (const auto& e : *listing) {
    auto ext = name_extension(e.name);
    if (!ext || *ext != "json") continue;
    auto receipt = read_receipt(env, dir->fd.get(), e.name);
    if (!receipt) return fail(std::move(receipt).error());
    if (!needs_action(*receipt)) continue;
    // Counted before the lock is tried, so receipts of running copies count too. The 1000th is
    // still handled; the 1001st ends the pass, with the earlier ones already dealt with.
    if (++counted > kCopyBacklogLimit) {
      return fail(adapter_error("Vault copy recovery backlog exceeds the bounded limit."));
    }
    // Drops the five characters of ".json". When the rest is no lower-case UUID it is cleared,
    // which skips the lock lookup and makes resolve_receipt refuse the receipt.
    std::string uuid = e.name.substr(0, e.name.size() - 5);
    if (!is_lower_uuid(uuid)) uuid.clear();
    // A copy still running in another process holds its lock file: leave it.
    Fd held;
    if (!uuid.empty()) {
      platform::OpenFlags flags;
      flags.mode = platform::OpenMode::ReadWrite;
      auto lock_fd = env.open(dir->fd.get(), uuid + ".lock", flags);
      if (lock_fd) {
        if (!env.lock(lock_fd->get(), platform::LockKind::Exclusive, true)) continue;
        held = std::move(lock_fd).value();
        // The copy may have finished between the first read and the lock. Acting on the old
        // content would overwrite the final state it wrote, so the decision is made again on what
        // is stored now.
        auto fresh = read_receipt(env, dir->fd.get(), e.name);
        if (!fresh) return fail(std::move(fresh).error());
        if (!needs_action(*fresh)) continue;
        receipt = std::move(fresh);
      }
    }
    SV_TRY(resolve_receipt(env, root, *dir, e.name, uuid, std::move(receipt).value()));
    if (held.valid()) (void)env.unlink(dir->fd.get(), uuid + ".lock");
  }
  return {};
}

// older_than_ns is compared directly with file modification times, so it must be in nanoseconds on
// the same clock. A missing folder, or one behind a link, gives 0.
size_t sweep_stale_copy_locks(Env& env, const VaultRoot& root, int64_t older_than_ns) {
  // The copy folder as it is: never made here, never reached through a link.
  auto start = env.open(root.fd.get(), ".", dir_flags());
  if (!start) return 0;
  Fd dir = std::move(start).value();
  for (const char* name : {".sarvoketra_sys", "foundry-recovery", "copy"}) {
    auto next = env.open(dir.get(), name, dir_flags());
    if (!next) return 0;
    dir = std::move(next).value();
  }
  auto listing = env.list_dir(dir.get());
  if (!listing) return 0;
  constexpr std::string_view kLock = ".lock";
  constexpr size_t kUuid = 36;
  size_t removed = 0;
  for (const auto& e : *listing) {
    // The length test, 36 plus 5 characters, must come first: compare throws when its start
    // position lies past the end of a shorter name.
    if (e.type != FileType::Regular || e.name.size() != kUuid + kLock.size() ||
        e.name.compare(kUuid, kLock.size(), kLock) != 0) {
      continue;
    }
    const std::string uuid = e.name.substr(0, kUuid);
    if (!is_lower_uuid(uuid)) continue;
    auto st = env.stat(dir.get(), e.name, false);
    // The listing may be out of date, so the type is checked again here. A file changed exactly at
    // older_than_ns is kept; only strictly older ones go on.
    if (!st || st->type != FileType::Regular || st->nlink != 1 || st->mtime_ns >= older_than_ns) continue;
    // A receipt that still needs action is the backlog's, which removes its lock
    // itself; an unreadable one is left alone too.
    const std::string receipt_name = uuid + ".json";
    auto receipt_st = env.stat(dir.get(), receipt_name, false);
    if (receipt_st) {
      auto receipt = read_receipt(env, dir.get(), receipt_name);
      // Only a receipt that was read and is final, or one whose absence is certain through ENOENT,
      // lets the lock file go.
      if (!receipt || needs_action(*receipt)) continue;
    } else if (receipt_st.error().code != ENOENT) {
      continue;
    }
    platform::OpenFlags flags;
    flags.mode = platform::OpenMode::ReadWrite;
    auto fd = env.open(dir.get(), e.name, flags);
    if (!fd) continue;
    auto same = env.fstat(fd->get());
    // The name may have been given to another file since the stat. Device and inode must match, so
    // that the age and link checks hold for the file that gets locked and removed.
    if (!same || same->dev != st->dev || same->ino != st->ino) continue;
    if (!env.lock(fd->get(), platform::LockKind::Exclusive, true)) continue;  // a copy still holds it
    // Unlinked while this pass holds the lock, so no copy can own it at that moment. A failed
    // removal isn't counted.
    if (env.unlink(dir.get(), e.name)) ++removed;
  }
  return removed;
}

}  // namespace sv::vault_capabilities
