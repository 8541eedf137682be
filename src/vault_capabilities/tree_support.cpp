/*
 * Checks and carries out the file system steps behind moving, copying and renaming Vault entries.
 * For moves and copies, check_relocation_paths turns the request into RelocationPaths, which
 * check_relocation_namespace and scan_relocation_entries then take as input. Other functions
 * measure a source within fixed limits, find a free name, build a staged copy, rename without
 * overwriting and verify the published result. Subtrees are walked through open folder descriptors
 * that do not follow links. Nothing is kept between calls, so a result describes the disk only as
 * it was when read.
 */
#include <cerrno>
#include <chrono>
#include <algorithm>
#include <set>
#include <vector>

#include "platform/fs.hpp"
#include "platform/unicode.hpp"
#include "vault_capabilities/revisions.hpp"
#include "vault_capabilities/tree_mutations.hpp"
#include "vault_capabilities/tree_support.hpp"
#include "vault_capabilities/tree_revisions.hpp"
#include "vault_capabilities/vault_paths.hpp"

namespace sv::vault_capabilities {

namespace {

using platform::Env;
using platform::FileType;

constexpr size_t kCopyBlock = 131072;

platform::OpenFlags dir_flags() {
  platform::OpenFlags f;
  f.directory = true;
  f.nofollow = true;
  return f;
}

// Copies one source tree into staging, depth first. The entry and byte totals are references to
// the caller's counters, so the caller sees what was reached even after a failure. A failed walk
// leaves what it has already staged in place, as nothing here removes it.
struct StagingWalk {
  Env& env;
  uint64_t& entries;
  uint64_t& bytes;
  // Numbers the files of this walk alone, for the fault point names; unlike the other two totals
  // it starts from 0 on every call.
  uint64_t files = 0;
  std::vector<char> block = std::vector<char>(kCopyBlock);

  CapStatus count_entry() {
    if (entries < UINT64_MAX) ++entries;
    if (entries > kCopyEntryLimit) return fail(invalid_request_error("Vault copy exceeds the bounded 10000-entry limit."));
    return {};
  }

  CapStatus visit(int source_parent, const std::string& name, int staging_parent, const std::string& staging_name) {
    auto st = env.stat(source_parent, name, false);
    if (!st) return fail(copy_source_inspect_error());
    // Refused before anything is created for this entry. A link or special file has no plain
    // contents to copy, and hard-linked entries are turned away with them.
    if (st->type == FileType::Symlink || st->type == FileType::Other || is_hard_linked(*st)) {
      return fail(invalid_request_error("Vault copy source contains an unsupported entry type."));
    }
    SV_TRY(count_entry());
    if (st->type == FileType::Directory) {
      if (!env.mkdir(staging_parent, staging_name, 0755)) {
        return fail(adapter_error("Vault copy staging directory cannot be created."));
      }
      // Both descriptors stay open while the children are copied, so nesting costs two per level.
      // Working relative to them keeps the walk in these folders even if a parent path is renamed
      // meanwhile.
      auto source = env.open(source_parent, name, dir_flags());
      if (!source) return fail(adapter_error("Vault copy subtree cannot be scanned."));
      auto staged = env.open(staging_parent, staging_name, dir_flags());
      if (!staged) return fail(adapter_error("Vault copy staging directory cannot be created."));
      auto children = scan_copy_subtree_dir(env, source->get());
      if (!children) return fail(std::move(children).error());
      for (const auto& c : *children) {
        if (c.on_disk.empty()) return fail(invalid_request_error("Vault copy source entry name is unavailable."));
        // The staged child takes the on-disk name rather than the NFC one, so the copy keeps the
        // spelling of the source.
        SV_TRY(visit(source->get(), c.on_disk, staged->get(), c.on_disk));
      }
      // Synced after the children, so that their directory entries are on disk before the parent
      // folder reports success. The walk does not sync the topmost staging_parent.
      if (!platform::fsync_dir_fd(env, staged->get())) return fail(copy_staging_persist_error());
      return {};
    }
    return copy_file(source_parent, name, staging_parent, staging_name);
  }

  // Copies one file in blocks and syncs it before it counts as staged. The source is opened first,
  // so an unreadable source leaves no empty staged file behind.
  CapStatus copy_file(int source_parent, const std::string& name, int staging_parent,
                      const std::string& staging_name) {
    auto in = platform::open_regular(env, source_parent, name);
    if (!in) {
      int code = in.error().code;
      // These codes mean that the name no longer leads to a regular file, for instance ELOOP for a
      // link put there after the stat. They are reported as a bad request, other codes as an
      // adapter failure.
      if (code == ELOOP || code == EISDIR || code == EINVAL) {
        return fail(invalid_request_error("Vault copy source file is not a trusted regular file."));
      }
      return fail(adapter_error("Vault copy source file cannot be opened."));
    }
    platform::OpenFlags flags;
    flags.mode = platform::OpenMode::WriteOnly;
    flags.create = true;
    // Together with create this fails on a name that already exists in staging, so no earlier file
    // is reused or truncated.
    flags.exclusive = true;
    flags.nofollow = true;
    flags.perm = 0644;
    auto out = env.open(staging_parent, staging_name, flags);
    if (!out) return fail(copy_staging_create_error());
    for (;;) {
      auto n = env.read(in->get(), block.data(), block.size());
      if (!n) return fail(copy_source_read_error());
      if (*n == 0) break;
      if (bytes > UINT64_MAX - *n) return fail(invalid_request_error("Vault copy byte count overflowed."));
      bytes += *n;
      // The block is counted before it is written, so staging never receives bytes beyond the
      // limit. Exactly 2147483648 bytes pass and one more is refused.
      if (bytes > kCopyByteLimit) return fail(invalid_request_error("Vault copy exceeds the bounded 2 GiB byte limit."));
      if (!env.write_all(out->get(), block.data(), *n)) return fail(copy_staging_write_error());
    }
    if (!env.fsync(out->get())) return fail(copy_staging_persist_error());
    // Reached after the fsync, so a fault injected here finds the file fully persisted. Numbering
    // starts at 1, which makes the first point "copy_staged_file:1".
    mutation_fault_point(env, copy_staged_file_point(++files));
    return {};
  }
};

}  // namespace

std::string copy_staged_file_point(uint64_t n) { return "copy_staged_file:" + std::to_string(n); }

// Reads the system clock, which can be set back, so later calls may return earlier times.
std::string utc_now() {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch());
  return format_utc_millis(ns.count());
}

// Gives the n-th name to try for a folder: n = 0 is the name unchanged, n = 1 appends " 2", n = 2
// appends " 3". The name is shortened when needed to keep the result within 255 bytes.
CapResult<std::string> unique_folder_name(std::string_view name, uint32_t n) {
  if (n == 0) return std::string(name);
  // Widened before adding, since the largest 32-bit n would otherwise wrap to 0.
  std::string suffix = " " + std::to_string(static_cast<uint64_t>(n) + 1);
  if (suffix.size() >= 256) return fail(invalid_request_error("Folder name cannot be made unique."));
  // The budget counts bytes, but the cut falls between code points so the result stays valid
  // UTF-8. For " 2" it is 253: a name of 100 three-byte characters keeps 84 of them, 252 bytes,
  // and ends at 254 with the suffix.
  const size_t budget = 255 - suffix.size();
  size_t kept = 0;
  size_t pos = 0;
  while (pos < name.size()) {
    size_t next = pos;
    platform::next_code_point(name, next);
    if (next > budget) break;
    kept = next;
    pos = next;
  }
  // Dots and spaces at the end are dropped before the suffix is joined, so "Plan. " with n = 1
  // becomes "Plan 2". A name made only of these has nothing left and is refused.
  std::string_view base = name.substr(0, kept);
  while (!base.empty() && (base.back() == '.' || base.back() == ' ')) base.remove_suffix(1);
  if (base.empty()) {
    return fail(invalid_request_error("Folder name cannot be made unique within the portable length limit."));
  }
  std::string candidate = std::string(base) + suffix;
  SV_TRY(validate_portable_name(candidate));
  return candidate;
}

// Reads the folder once and tests candidates against that set of portable keys. The choice can be
// outdated by the time it is used, so the later rename must itself refuse to overwrite. The flag
// in the result is true when a numbered name was needed.
CapResult<DestinationChoice> choose_move_destination(Env& env, int folder_fd, std::string_view name, EntryKind kind,
                                                     std::string_view policy) {
  auto keys = read_folder_parent_entries(env, folder_fd);
  if (!keys) return fail(std::move(keys).error());
  // Under "fail" only the original name is tried and a taken name is the caller's error. Other
  // policies go on numbering until the attempts run out.
  const uint32_t attempts = policy == "fail" ? 1 : kUniqueNameAttempts;
  for (uint32_t n = 0; n < attempts; ++n) {
    auto candidate = unique_move_name(name, kind, n);
    if (!candidate) return fail(std::move(candidate).error());
    if (keys->count(portable_key(*candidate)) == 0) return DestinationChoice{std::move(candidate).value(), n != 0};
    if (policy == "fail") return fail(invalid_request_error("Vault move destination already exists."));
  }
  return fail(adapter_error("No unique portable move destination was available."));
}

// Returns the number of entries a move would carry, the source included: 1 for a file or an empty
// folder. Below a folder it also requires that the entries share the source's namespace, are not
// system-managed and have supported types, so the whole subtree is vetted before it moves.
CapResult<uint64_t> inspect_move_source(Env& env, int parent_fd, const std::string& name, const Components& components,
                                        std::string_view namespace_, const ResidentRootsContext& context) {
  auto st = env.stat(parent_fd, name, false);
  if (!st) return fail(move_source_inspect_error());
  if (st->type == FileType::Symlink) {
    return fail(invalid_request_error("Vault move supports regular files and directories only."));
  }
  if (st->type != FileType::Directory) return uint64_t{1};
  auto top = env.open(parent_fd, name, dir_flags());
  if (!top) return fail(move_subtree_scan_error());
  struct Pending {
    platform::Fd fd;
    Components components;
  };
  // An explicit stack instead of recursion keeps deep trees off the call stack. Waiting folders
  // hold an open descriptor; their order does not matter, as the result is only a count.
  std::vector<Pending> work;
  work.push_back({std::move(top).value(), components});
  uint64_t count = 1;
  while (!work.empty()) {
    // Moved into a local before pop_back destroys the slot. The push_back below may reallocate the
    // stack, which a reference into it would not survive.
    Pending folder = std::move(work.back());
    work.pop_back();
    auto listing = env.list_dir(folder.fd.get());
    if (!listing) return fail(move_subtree_scan_error());
    // Made anew for each folder, because equal names collide only within the same parent.
    std::set<std::string> keys;
    for (const auto& e : *listing) {
      if (!platform::is_valid_utf8(e.name)) return fail(entry_name_utf8_error());
      std::string nfc = nfc_name(e.name);
      if (!keys.insert(portable_key(nfc)).second) {
        return fail(invalid_request_error("Vault contains names that collide under portable normalization."));
      }
      Components child = folder.components;
      child.push_back(nfc);
      std::string path = join_vault_path(child);
      if (is_system_managed_path(path)) {
        return fail(sovereign_data_violation_error("Vault move source subtree contains a system-managed entry."));
      }
      if (classify_namespace(path, context).namespace_ != namespace_) {
        return fail(sovereign_data_violation_error("Vault move source subtree crosses a namespace boundary."));
      }
      auto cst = env.stat(folder.fd.get(), e.name, false);
      if (!cst) return fail(move_subtree_entry_inspect_error());
      if (cst->type == FileType::Symlink || cst->type == FileType::Other || is_hard_linked(*cst)) {
        return fail(invalid_request_error("Vault move source subtree contains an unsupported entry type."));
      }
      if (count < UINT64_MAX) ++count;
      if (count > kMoveEntryLimit) return fail(invalid_request_error("Vault move exceeds the bounded 10000-entry limit."));
      if (cst->type == FileType::Directory) {
        auto sub = env.open(folder.fd.get(), e.name, dir_flags());
        if (!sub) return fail(move_subtree_scan_error());
        work.push_back({std::move(sub).value(), std::move(child)});
      }
    }
  }
  return count;
}

// Moves an entry into place and makes the move durable. The flag in PublishError tells the caller
// which state to handle: false means the rename did not succeed, true means the entry already has
// its new name but a folder sync failed.
PublishStatus rename_no_overwrite(Env& env, int from_dir, const std::string& from, int to_dir, const std::string& to) {
  auto renamed = env.rename(from_dir, from, to_dir, to, platform::RenameMode::NoReplace);
  if (!renamed) {
    // Looked up only after a failure and only to choose the message. The refusal to overwrite
    // comes from NoReplace, which leaves no gap between test and rename.
    if (env.stat(to_dir, to, false)) {
      return fail(PublishError{invalid_request_error("Vault rename destination already exists."), false});
    }
    return fail(PublishError{adapter_error("Atomic no-overwrite Vault rename failed."), false});
  }
  mutation_fault_point(env, kFaultTreeRenamed);
  // The destination folder is synced first, so the new name is durable before the removal of the
  // old one. When both descriptors are the same number one sync covers both changes.
  bool synced = platform::fsync_dir_fd(env, to_dir).ok();
  if (synced && from_dir != to_dir) synced = platform::fsync_dir_fd(env, from_dir).ok();
  if (!synced) return fail(PublishError{adapter_error(std::string(kFolderSyncFailed)), true});
  mutation_fault_point(env, kFaultTreeRenameSynced);
  return {};
}

// Tests a new name against its siblings by portable key, so a name that differs only in ways the
// key ignores counts as taken.
CapStatus check_rename_destination(Env& env, int parent_fd, const std::string& source_name,
                                   std::string_view new_name) {
  const std::string wanted = portable_key(new_name);
  auto listing = env.list_dir(parent_fd);
  if (!listing) return fail(adapter_error("Vault rename parent cannot be read."));
  std::set<std::string> keys;
  bool taken = false;
  for (const auto& e : *listing) {
    if (!platform::is_valid_utf8(e.name)) return fail(entry_name_utf8_error());
    std::string key = portable_key(nfc_name(e.name));
    if (!keys.insert(key).second) {
      return fail(invalid_request_error("Vault contains names that collide under portable normalization."));
    }
    // The source is left out by its on-disk name, which lets an entry be renamed to another
    // spelling with its own key. The loop runs on after a hit, so invalid or colliding names later
    // in the listing are reported in preference to a taken name.
    if (key == wanted && e.name != source_name) taken = true;
  }
  if (taken) return fail(invalid_request_error("Vault rename destination already exists under portable normalization."));
  return {};
}

// Counts what lies below the source without the source itself, so a file and an empty folder both
// give 0. Hidden entries and links are counted too, but links are not entered.
CapResult<uint64_t> scan_rename_descendants(Env& env, int parent_fd, const std::string& name) {
  auto st = env.stat(parent_fd, name, false);
  if (!st) return fail(rename_source_inspect_error());
  if (st->type != FileType::Directory) return uint64_t{0};
  auto top = env.open(parent_fd, name, dir_flags());
  if (!top) return fail(rename_source_scan_error());
  std::vector<platform::Fd> work;
  work.push_back(std::move(top).value());
  uint64_t count = 0;
  while (!work.empty()) {
    platform::Fd folder = std::move(work.back());
    work.pop_back();
    auto listing = env.list_dir(folder.get());
    if (!listing) return fail(rename_source_scan_error());
    for (const auto& e : *listing) {
      if (count < UINT64_MAX) ++count;
      if (count > kRenameDescendantLimit) {
        return fail(invalid_request_error("Vault folder rename exceeds the bounded 20000-descendant limit."));
      }
      auto cst = env.stat(folder.get(), e.name, false);
      if (!cst) return fail(adapter_error("Vault rename descendant cannot be inspected."));
      if (cst->type == FileType::Directory) {
        auto sub = env.open(folder.get(), e.name, dir_flags());
        if (!sub) return fail(rename_source_scan_error());
        work.push_back(std::move(sub).value());
      }
    }
  }
  return count;
}

// Adds to entries and bytes without resetting them, so the limits apply to whatever total the
// caller passes in.
CapStatus stage_copy_tree(Env& env, int source_parent, const std::string& name, int staging_parent,
                          const std::string& staging_name, uint64_t& entries, uint64_t& bytes) {
  StagingWalk walk{env, entries, bytes};
  return walk.visit(source_parent, name, staging_parent, staging_name);
}

// Tells whether a folder source has a visible file below it that markdown_name_key accepts. A
// source that is not a folder gives false whatever its name.
CapResult<bool> scan_copy_source(Env& env, int parent_fd, const std::string& name) {
  auto st = env.stat(parent_fd, name, false);
  if (!st) return fail(copy_source_inspect_error());
  if (st->type != FileType::Directory) return false;
  auto top = env.open(parent_fd, name, dir_flags());
  if (!top) return fail(adapter_error("Vault copy subtree cannot be scanned."));
  std::vector<platform::Fd> work;
  work.push_back(std::move(top).value());
  uint64_t visited = 0;
  while (!work.empty()) {
    platform::Fd folder = std::move(work.back());
    work.pop_back();
    auto listing = env.list_dir(folder.get());
    if (!listing) return fail(adapter_error("Vault copy subtree cannot be scanned."));
    for (const auto& e : *listing) {
      if (!platform::is_valid_utf8(e.name)) return fail(entry_name_utf8_error());
      // Skipped before counting, and a hidden folder is not opened, so nothing beneath it affects
      // the limit or the answer.
      if (e.name.front() == '.') continue;
      if (++visited > kCopyEntryLimit) {
        return fail(invalid_request_error("Vault copy exceeds the bounded 10000-entry limit."));
      }
      auto cst = env.stat(folder.get(), e.name, false);
      if (!cst) return fail(copy_source_inspect_error());
      if (cst->type == FileType::Symlink) continue;
      if (cst->type == FileType::Directory) {
        auto sub = env.open(folder.get(), e.name, dir_flags());
        if (!sub) return fail(adapter_error("Vault copy subtree cannot be scanned."));
        work.push_back(std::move(sub).value());
      } else if (markdown_name_key(nfc_name(e.name))) {
        // The first hit settles the answer, so the remaining entries are not checked for bad names
        // or against the limit.
        return true;
      }
    }
  }
  return false;
}

// Confirms after publishing that the name holds the expected kind of entry and lies directly in
// the intended folder inside the Vault. The returned stat is the one taken at the start.
CapResult<platform::FileStat> verify_published_entry(Env& env, const VaultRoot& root, int parent_fd,
                                                     const std::string& parent_path, const std::string& name,
                                                     EntryKind kind, const PublishedEntryTexts& texts) {
  auto st = env.stat(parent_fd, name, false);
  if (!st) return fail(texts.inspect_error());
  const bool is_dir = st->type == FileType::Directory;
  // The comparison is true on a mismatch: a file was expected and a folder found, or the reverse.
  if (st->type == FileType::Symlink || (kind == EntryKind::File) == is_dir) {
    return fail(sovereign_data_violation_error(texts.kind_changed));
  }
  std::string canonical;
  if (is_dir) {
    auto dir = env.open(parent_fd, name, dir_flags());
    if (!dir) return fail(texts.resolve_error());
    // On Linux this link resolves to where the open folder is now, so a folder moved out of the
    // Vault meanwhile is detected. A file is not opened; its path comes from the resolved parent
    // plus the name.
    auto path = env.realpath("/proc/self/fd/" + std::to_string(dir->get()));
    if (!path) return fail(texts.resolve_error());
    canonical = std::move(path).value();
  } else {
    auto folder = env.realpath("/proc/self/fd/" + std::to_string(parent_fd));
    if (!folder) return fail(texts.resolve_error());
    canonical = platform::join_path(*folder, name);
  }
  if (!path_is_under(canonical, root.path) || canonical == root.path ||
      platform::parent_path(canonical) != parent_path) {
    return fail(sovereign_data_violation_error(texts.escaped));
  }
  return std::move(st).value();
}

// Decides whether known references to the source permit the operation. With a complete check and a
// count of 0 both policies pass; with a count of 3, fail_if_referenced refuses and leave_unchanged
// needs authorization.
CapStatus check_reference_policy(std::string_view word, std::string_view policy,
                                 const VaultPathMutationContext& context) {
  const std::string op(word);
  if (policy != "leave_unchanged" && policy != "fail_if_referenced") {
    return fail(invalid_request_error("Vault " + op + " reference_policy must be fail_if_referenced or leave_unchanged."));
  }
  // Comes before the count is read, as a count of 0 from an unfinished check proves nothing.
  if (!context.reference_check_complete) {
    return fail(invalid_request_error("Vault " + op + " requires a complete trusted reference check."));
  }
  if (context.known_reference_count.value == 0) return {};
  if (policy == "fail_if_referenced") {
    return fail(invalid_request_error("Vault " + op + " source has known path references."));
  }
  if (!context.leave_unchanged_authorized) {
    return fail(invalid_request_error("Leaving known references unchanged requires trusted mutation authorization."));
  }
  return {};
}

// The other accepted policy gets past check_reference_policy only with a count of 0, so 0 is the
// right report for it.
uint64_t references_left_unchanged(std::string_view policy, const VaultPathMutationContext& context) {
  return policy == "leave_unchanged" ? context.known_reference_count.value : 0;
}

// Validates the parts of a request that moves and copies have in common, taking the words for
// messages from the caller. The text formats are tested before the Vault root is resolved, so a
// malformed request fails without touching the disk.
template <class Request>
CapResult<RelocationPaths> check_relocation_paths(Env& env, const RelocationWords& words, const Request& request,
                                                  const std::string& vault_path) {
  const std::string& expected = request.vault_context.namespace_;
  if (expected != "master" && expected != "sanctum") {
    return fail(invalid_request_error("Vault namespace expectation must be master or sanctum."));
  }
  SV_TRY(expected_entry_revision_error(request.expected_source_revision));
  SV_TRY(expected_tree_revision_error(request.expected_destination_revision));
  auto root = resolve_active_vault_root(env, vault_path);
  if (!root) return fail(std::move(root).error());
  auto source = validate_ai_path(request.source_path, false);
  if (!source) return fail(std::move(source).error());
  auto dest = validate_ai_path(request.destination_parent, true);
  if (!dest) return fail(std::move(dest).error());
  const std::string& verb = words.verb;
  // Later steps rely on this: front() and end() - 1 on the source need at least one component. The
  // destination may be empty, which stands for the Vault root.
  if (source->empty()) return fail(invalid_request_error("Vault " + verb + " source path is empty."));
  for (const Components* list : {&*source, &*dest}) {
    for (const auto& c : *list) {
      if (c.front() == '.') {
        return fail(sovereign_data_violation_error("Hidden Vault paths are not available to " + verb + "."));
      }
    }
  }
  std::string source_path = join_vault_path(*source);
  std::string dest_path = join_vault_path(*dest);
  if (is_system_managed_path(source_path) || (!dest->empty() && is_system_managed_path(dest_path))) {
    return fail(sovereign_data_violation_error("System-managed Vault paths are not available to " + verb + "."));
  }
  // Only the root itself is protected here, so a source deeper inside a reserved root passes this
  // test. The destination test below likewise refuses placing entries directly in a reserved root,
  // but not in its subfolders.
  if (source->size() == 1 && is_reserved_product_root(source->front())) {
    return fail(sovereign_data_violation_error("Generic " + verb + " cannot " + verb + " a reserved product root."));
  }
  if (dest->size() == 1 && is_reserved_product_root(dest->front())) {
    return fail(
        sovereign_data_violation_error("Generic " + verb + " cannot place entries inside a reserved product root."));
  }
  // Compares whole components, so with source a/b the destinations a/b and a/b/c are refused while
  // a and a/bc pass.
  if (dest->size() >= source->size() && std::equal(source->begin(), source->end(), dest->begin())) {
    return fail(
        invalid_request_error("A Vault folder cannot be " + words.done + " into itself or one of its descendants."));
  }
  // Must be built before source is moved into the result. For a/b/c it is a/b, and for a top-level
  // entry it is empty.
  Components source_parent(source->begin(), source->end() - 1);
  return RelocationPaths{std::move(root).value(), std::move(source).value(), std::move(dest).value(),
                         std::move(source_parent), std::move(source_path), std::move(dest_path)};
}

// The template body is visible only in this source file, so a further request type needs its own
// instantiation here or it will not link.
template CapResult<RelocationPaths> check_relocation_paths<VaultMoveRequest>(Env&, const RelocationWords&,
                                                                             const VaultMoveRequest&,
                                                                             const std::string&);
template CapResult<RelocationPaths> check_relocation_paths<VaultCopyRequest>(Env&, const RelocationWords&,
                                                                             const VaultCopyRequest&,
                                                                             const std::string&);

// Requires source and destination to be in the same namespace and returns the source's
// classification. The paths must come from check_relocation_paths, which has already refused
// hidden and system-managed ones.
CapResult<NamespaceClassification> check_relocation_namespace(const RelocationWords& words,
                                                              const RelocationPaths& paths,
                                                              const std::string& expected,
                                                              const ResidentRootsContext& context) {
  auto cls = check_namespace_expectation(paths.source_path, expected, context);
  if (!cls) return fail(std::move(cls).error());
  const std::string& verb = words.verb;
  // A sanctum source whose parent is not itself in a private root is the top of that private area,
  // and moving or copying it as an ordinary entry is refused.
  if (cls->namespace_ == "sanctum" &&
      (paths.source_parent.empty() || !in_private_root(join_vault_path(paths.source_parent), context))) {
    return fail(sovereign_data_violation_error("Generic " + verb + " cannot " + verb + " a designated Sanctum root."));
  }
  // The Vault root has no path to classify and counts as master, so a sanctum source can never be
  // placed directly in it.
  const std::string dest_class =
      paths.dest.empty() ? "master" : classify_namespace(paths.dest_path, context).namespace_;
  if (dest_class != cls->namespace_) {
    return fail(sovereign_data_violation_error("Generic " + verb + " cannot cross a Vault namespace boundary."));
  }
  return cls;
}

// Looks up both ends on disk, the source first, so its error is the one reported when both are
// absent. The destination must already be a folder, as no parent is created here.
CapResult<RelocationEntries> scan_relocation_entries(Env& env, const RelocationWords& words,
                                                     const RelocationPaths& paths) {
  auto from = scan_vault_path(env, paths.root, paths.source);
  if (!from) return fail(std::move(from).error());
  auto to = scan_vault_path(env, paths.root, paths.dest);
  if (!to) return fail(std::move(to).error());
  if (!to->is_folder()) {
    return fail(invalid_request_error("Vault " + words.verb + " destination parent must be an existing directory."));
  }
  return RelocationEntries{std::move(from).value(), std::move(to).value()};
}

}  // namespace sv::vault_capabilities
