/*
 * Reads, writes, copies, renames, removes and lists entries of a Vault's folder tree, turning
 * failures into a code and a message. A caller's path first becomes a root and a relative path in
 * locate_vault_file; the operations then resolve the root anew and reach the entry through
 * descriptors opened beneath it. Changes take the Vault's mutation lock before they touch the
 * entry's folder, while reads, walks and listings take none. New file content goes through
 * write_locked, which stages it beside the entry and publishes it only if the entry is still what
 * was checked. The batch functions record one row's failure in that row and go on with the next.
 */
#include "vault_capabilities/vault_files.hpp"

#include <openssl/evp.h>

#include <cerrno>
#include <future>
#include <system_error>

#include "platform/fs.hpp"
#include "platform/lexical_path.hpp"
#include "vault_capabilities/mutation.hpp"
#include "vault_capabilities/revisions.hpp"
#include "vault_capabilities/tree_revisions.hpp"
#include "vault_capabilities/vault_paths.hpp"

namespace sv::vault_capabilities {

namespace {

using platform::Env;
using platform::Fd;
using platform::FileStat;
using platform::FileType;

// The current revision starts empty; write_locked and append_vault_file fill it in when they
// report a conflict and know what is on disk now.
VaultFileError refusal(std::string_view code, std::string message) {
  return VaultFileError{std::string(code), std::move(message), std::nullopt};
}

// The root's relative path is "", which would leave a gap in a message, so it is shown as ".".
std::string shown(const VaultFileLocation& at) { return at.relative.empty() ? std::string(".") : at.relative; }

// A failed system call on `at`, by what it means to the caller.
VaultFileError sys_refusal(const platform::SysError& e, const VaultFileLocation& at) {
  const std::string p = shown(at);
  // Several errors share a code because the caller reacts alike: a path that runs through a file
  // (ENOTDIR) is as absent as a missing one (ENOENT). Errors without a case of their own keep the
  // system's text under kFileIo.
  switch (e.code) {
    case ENOENT: return refusal(kFileNotFound, "Vault file was not found: " + p);
    case ENOTDIR: return refusal(kFileNotFound, "Vault path does not lead through folders: " + p);
    case ELOOP: return refusal(kFileLinkRefused, "Symbolic links are not followed in the Vault: " + p);
    case EXDEV: return refusal(kFileOutsideVault, "Vault path escapes the Vault: " + p);
    case EEXIST:
    case ENOTEMPTY: return refusal(kFileExists, "Vault entry already exists: " + p);
    case EISDIR: return refusal(kFileNotAFile, "Vault entry is a folder: " + p);
    case EINVAL: return refusal(kFileNotAFile, "Vault entry is not a regular file: " + p);
    default: return refusal(kFileIo, "Vault file operation failed on " + p + ": " + e.message());
  }
}

// A refusal of the shared mutation blocks, in the door's codes.
VaultFileError cap_refusal(const CapabilityError& e, const VaultFileLocation& at) {
  const std::string p = shown(at);
  // The shared blocks tell these cases apart only by their message, so the comparison is on the
  // exact text. If a message is reworded where it is made, its case falls through to the last line
  // and a conflict is reported as kFileIo or kFileInvalid.
  if (e.message == "Vault target revision changed before commit.") {
    return refusal(kFileRevisionConflict, "Vault file changed on disk since it was read: " + p);
  }
  if (e.message == "Vault target already exists or cannot be created.") {
    return refusal(kFileExists, "Vault entry already exists: " + p);
  }
  if (e.message == "Vault write lock is unavailable.") return refusal(kFileLocked, e.message);
  return refusal(e.error_code == "InvalidRequest" ? kFileInvalid : kFileIo, e.message + " (" + p + ")");
}

// The parent's path and the last name of `relative` ("" has no name).
std::pair<std::string, std::string> split_last(const std::string& relative) {
  // "notes/2024/a.md" gives {"notes/2024", "a.md"}, and "a.md" gives {"", "a.md"}, where the empty
  // parent stands for the root.
  const size_t slash = relative.rfind('/');
  if (slash == std::string::npos) return {"", relative};
  return {relative.substr(0, slash), relative.substr(slash + 1)};
}

// Whatever the reason the root cannot be resolved, the caller gets one kFileIo refusal that names
// the root.
FileResult<VaultRoot> open_root(Env& env, const VaultFileLocation& at) {
  auto root = resolve_active_vault_root(env, at.root);
  if (!root) return fail(refusal(kFileIo, "The Vault is unavailable: " + at.root));
  return std::move(root).value();
}

// The folder holding the entry, opened beneath the root without crossing a link.
FileResult<Fd> open_parent(Env& env, const VaultRoot& root, const VaultFileLocation& at) {
  auto [parent, name] = split_last(at.relative);
  // For an entry directly in the root the parent is "", which opens the root folder itself, so
  // callers need no special case.
  auto fd = platform::open_dir_beneath(env, root.fd.get(), parent);
  if (!fd) return fail(sys_refusal(fd.error(), at));
  return std::move(fd).value();
}

// Makes every missing folder of `relative` beneath the root (links refused).
FileResult<Fd> make_folders(Env& env, const VaultRoot& root, const std::string& relative, const VaultFileLocation& at) {
  // Holds the folder reached so far. It starts as a second descriptor of the root, so replacing it
  // at each step never touches the one that VaultRoot owns.
  Fd current;
  {
    auto fd = platform::open_dir_beneath(env, root.fd.get(), "");
    if (!fd) return fail(sys_refusal(fd.error(), at));
    current = std::move(fd).value();
  }
  for (std::string_view name : platform::path_names(relative)) {
    const std::string n(name);
    // Each name is resolved against the current folder, so ".." is refused before mkdir or open
    // can use it. Folders already made for earlier names stay.
    if (n == "..") return fail(refusal(kFileOutsideVault, "Vault path escapes the Vault: " + shown(at)));
    auto made = env.mkdir(current.get(), n);
    // EEXIST is the normal case of a folder that is already there. Whether the name really is a
    // folder, and not a file or a link, is settled by the open below. Only a folder made here
    // changes its parent, so only then is the parent synced.
    if (!made && made.error().code != EEXIST) return fail(sys_refusal(made.error(), at));
    if (made) (void)platform::fsync_dir_fd(env, current.get());
    auto next = platform::open_dir_beneath(env, current.get(), n);
    if (!next) return fail(sys_refusal(next.error(), at));
    current = std::move(next).value();
  }
  return current;
}

// What the door takes as a file: a regular file with one name.
FileResult<void> check_plain_file(const FileStat& st, const VaultFileLocation& at) {
  if (st.type == FileType::Symlink) {
    return fail(refusal(kFileLinkRefused, "Symbolic links are not followed in the Vault: " + shown(at)));
  }
  if (st.type == FileType::Directory) return fail(refusal(kFileNotAFile, "Vault entry is a folder: " + shown(at)));
  if (st.type != FileType::Regular) {
    return fail(refusal(kFileNotAFile, "Vault entry is not a regular file: " + shown(at)));
  }
  // Tested after the types, since a directory commonly has a link count above one without having a
  // second name.
  if (is_hard_linked(st)) {
    return fail(refusal(kFileLinkRefused, "Vault file has a second name (a hard link) and is refused: " + shown(at)));
  }
  return {};
}

// The metadata comes from the descriptor the bytes were read from, but was taken before the read;
// the length of bytes is therefore the size to trust for the content.
struct ReadBytes {
  std::string bytes;
  FileStat st;
};

FileResult<ReadBytes> read_plain(Env& env, const VaultFileLocation& at) {
  if (at.relative.empty()) return fail(refusal(kFileNotAFile, "Vault entry is a folder: ."));
  auto root = open_root(env, at);
  if (!root) return fail(std::move(root).error());
  // The type is known only after the open. Without nonblock, opening a FIFO would wait for a
  // writer and never reach check_plain_file; nofollow makes the open fail on a link in the last
  // place.
  platform::OpenFlags flags;
  flags.nofollow = true;
  flags.nonblock = true;
  auto fd = platform::open_beneath(env, root->fd.get(), at.relative, flags);
  if (!fd) return fail(sys_refusal(fd.error(), at));
  // Asks the open descriptor and not the name, so the file that is checked is the file that is
  // read even if the name is replaced in between.
  auto st = env.fstat(fd->get());
  if (!st) return fail(sys_refusal(st.error(), at));
  SV_TRY(check_plain_file(*st, at));
  if (st->size > kVaultFileLimit) return fail(refusal(kFileInvalid, "Vault file is too large to read: " + shown(at)));
  ReadBytes out{{}, *st};
  auto read = read_bounded(env, fd->get(), kVaultFileLimit, st->size, out.bytes);
  if (!read) return fail(sys_refusal(read.error(), at));
  // The file can grow after fstat, so the limit is applied again to what was really read.
  if (out.bytes.size() > kVaultFileLimit) {
    return fail(refusal(kFileInvalid, "Vault file is too large to read: " + shown(at)));
  }
  return out;
}

// From this size on, the reply's revision is hashed beside the durable write.
constexpr size_t kHashAsideFrom = size_t{256} << 10;

// Everything a change of one entry holds: the root, both locks, the entry's folder.
struct Locked {
  // Members are destroyed in reverse order: the entry's folder first, then the lock, and the root
  // last, so the root outlives the lock taken on it.
  VaultRoot root;
  VaultMutationLock lock;
  Fd parent;
  std::string name;
};

// Every change of a single entry's name or content starts here, except make_vault_folder, which
// takes the lock itself. The caller must keep the result alive until its last step on disk, since
// the lock lives in it.
FileResult<Locked> lock_entry(Env& env, const VaultFileLocation& at, bool create_parents) {
  if (at.relative.empty()) return fail(refusal(kFileInvalid, "The Vault root itself cannot be changed."));
  auto root = open_root(env, at);
  if (!root) return fail(std::move(root).error());
  auto lock = lock_vault_mutation(env, *root);
  if (!lock) return fail(cap_refusal(lock.error(), at));
  auto [parent_rel, name] = split_last(at.relative);
  // Runs after the lock is taken, so missing folders are made under it too. From here on the entry
  // is addressed as a name within this descriptor, so renaming a folder higher up cannot lead a
  // later step elsewhere.
  auto parent = create_parents ? make_folders(env, *root, parent_rel, at) : open_parent(env, *root, at);
  if (!parent) return fail(std::move(parent).error());
  return Locked{std::move(root).value(), std::move(lock).value(), std::move(parent).value(), name};
}

// The entry's own metadata in its folder; none when it does not exist.
FileResult<std::optional<FileStat>> entry_stat(Env& env, int parent, const std::string& name,
                                               const VaultFileLocation& at) {
  // The link itself is described, not its target, so that check_plain_file can refuse it. Only
  // ENOENT counts as absent: a folder that may not be searched, for example, is a failure and must
  // not be taken for a free name.
  auto st = env.stat(parent, name, false);
  if (st) return std::optional<FileStat>(*st);
  if (st.error().code == ENOENT) return std::optional<FileStat>();
  return fail(sys_refusal(st.error(), at));
}

// Stages `bytes` beside the entry and publishes them: over the existing file only
// while it still has `checked`, else only where nothing has the name.
FileResult<void> publish(Env& env, const Locked& l, std::string_view bytes, const std::optional<std::string>& checked,
                         const VaultFileLocation& at) {
  auto staged = stage_temp_file(env, l.parent.get(), l.name, bytes, checked.has_value());
  if (!staged) return fail(cap_refusal(staged.error(), at));
  auto published = checked ? commit_replace_if_unchanged(env, l.parent.get(), *staged, l.name, *checked)
                           : publish_no_overwrite(env, l.parent.get(), *staged, l.name);
  if (!published) {
    // After the rename the temporary name no longer exists and there is nothing to clean up.
    // Before it, the staged file still lies in the user's folder and is deleted, with the result
    // of the delete ignored so that the first error is the one reported.
    const PublishError& e = published.error();
    // The new bytes are in place; only the folder's sync failed.
    if (e.after_rename) return fail(refusal(kFileIo, std::string(kFolderSyncFailed) + " (" + shown(at) + ")"));
    (void)env.unlink(l.parent.get(), staged->name);
    return fail(cap_refusal(e.error, at));
  }
  return {};
}

// The common end of write, append and copy; the lock must be held. Whether the entry exists, and
// which options are given, decides what the publish may replace.
FileResult<VaultFileWritten> write_locked(Env& env, const Locked& l, std::string_view bytes,
                                          const VaultWriteOptions& options, const VaultFileLocation& at) {
  auto st = entry_stat(env, l.parent.get(), l.name, at);
  if (!st) return fail(std::move(st).error());
  // Stays empty when nothing has the name, which tells publish to create and never overwrite.
  std::optional<std::string> checked;
  if (*st) {
    if (options.create_new) return fail(refusal(kFileExists, "Vault entry already exists: " + shown(at)));
    SV_TRY(check_plain_file(**st, at));
    if (options.expected_revision) {
      // Not compared with the file here: publish does that right before the replace, so a stale
      // revision is refused there as a conflict.
      checked = *options.expected_revision;
    } else {
      // A caller without an expected revision accepts whatever is there now. Hashing it still
      // guards the time from here to the rename, in which a program that ignores the lock could
      // change the file.
      auto current = read_and_hash_file(env, l.parent.get(), l.name);
      if (!current) return fail(cap_refusal(current.error(), at));
      checked = std::move(current).value();
    }
  } else if (options.expected_revision) {
    // A caller that expects a revision has seen the file, so its absence is a conflict. Creating
    // it would bring back a file that someone deleted.
    return fail(refusal(kFileRevisionConflict, "Vault file was removed since it was read: " + shown(at)));
  }
  // The new bytes' revision for the reply: a large file's is hashed on a thread
  // of its own while the staged copy is written and synced.
  std::future<std::string> revision;
  if (bytes.size() >= kHashAsideFrom) {
    try {
      // Captures the view, not the bytes. That holds because get() below waits for the thread
      // before this function returns, while the caller's buffer still exists.
      revision = std::async(std::launch::async, [bytes] { return format_sha256_revision(bytes); });
    } catch (const std::system_error&) {
      // No thread to spare: hashed after the write instead.
    }
  }
  auto published = publish(env, l, bytes, checked, at);
  // Collected before the result is examined, on failure too. The future is not valid for content
  // under 256 KiB, or when no thread could be started, and then the hash is computed here.
  const std::string written = revision.valid() ? revision.get() : format_sha256_revision(bytes);
  if (!published) {
    VaultFileError e = std::move(published).error();
    if (e.code == kFileRevisionConflict) {
      // Gives the caller the revision to compare or retry with. If the file cannot be read any
      // more, the conflict is reported without one.
      if (auto now = read_and_hash_file(env, l.parent.get(), l.name)) e.current_revision = std::move(now).value();
    } else if (e.code == kFileExists && !options.create_new && !checked) {
      // Something took the name between the check and the rename.
      e.code = std::string(kFileRevisionConflict);
    }
    return fail(std::move(e));
  }
  // The second value says whether the file is new, judged by the entry_stat at the start.
  return VaultFileWritten{written, !st->has_value(), bytes.size()};
}

// Removes the entry `name` of the folder `parent`, a folder's contents first.
// Links are removed themselves, never followed.
platform::SysResult<void> remove_at(Env& env, int parent, const std::string& name, int depth) {
  auto st = env.stat(parent, name, false);
  if (!st) return fail(st.error());
  if (st->type != FileType::Directory) return env.unlink(parent, name, false);
  // Bounds the recursion, in which each level keeps a folder open. The entry asked for is at depth
  // 0, so a folder at depth 256 is still emptied and one at 257 stops the removal.
  if (depth > 256) return fail(platform::SysError{ELOOP, "remove", name});
  auto dir = platform::open_dir_beneath(env, parent, name);
  if (!dir) return fail(dir.error());
  auto entries = env.list_dir(dir->get());
  if (!entries) return fail(entries.error());
  // The first failure ends the removal; what was deleted before it stays deleted.
  for (const auto& e : *entries) {
    if (e.name == "." || e.name == "..") continue;
    SV_TRY(remove_at(env, dir->get(), e.name, depth + 1));
  }
  // Works only on an empty folder, so it comes last, and it fails if something was added after the
  // listing.
  return env.unlink(parent, name, true);
}

}  // namespace

// Works on the path's text first and asks the file system only if that fails. The entry need not
// exist, so paths of files about to be created are accepted.
FileResult<VaultFileLocation> locate_vault_file(Env& env, const std::string& root, const std::string& path) {
  const std::string lexical = platform::normalize_for_comparison(path);
  // What is left of the path below base, or nothing. With base "/v", "/v/a/b.md" gives "a/b.md"
  // and "/v" gives "", while "/v2/a" is refused because the byte after the prefix is not a slash.
  // The base "/" ends in its slash already and has its own case.
  auto under = [&](const std::string& base) -> std::optional<std::string> {
    if (lexical == base) return std::string();
    if (base == "/" && lexical.size() > 1) return lexical.substr(1);
    if (lexical.size() > base.size() && lexical.compare(0, base.size(), base) == 0 && lexical[base.size()] == '/') {
      return lexical.substr(base.size() + 1);
    }
    return std::nullopt;
  };
  if (platform::is_absolute_path(lexical)) {
    if (auto rel = under(root)) return VaultFileLocation{root, *rel};
    // The root reached through another spelling (a linked folder above it): the
    // nearest ancestor of the path that is the root.
    std::string head = lexical;
    // With root "/data/v" and a link "/home/v" to it, "/home/v/a/b.md" is cut to "/home/v/a", then
    // to "/home/v", whose real path is the root; the rest is "a/b.md". A realpath that fails, as
    // for a folder not made yet, only moves on to the next ancestor. Each round shortens head, so
    // the loop ends at "/".
    while (head.size() > 1) {
      const size_t slash = head.rfind('/');
      head = slash == 0 ? std::string("/") : head.substr(0, slash);
      auto real = env.realpath(head);
      if (real && *real == root) {
        auto rel = under(head);
        if (rel) return VaultFileLocation{root, *rel};
      }
    }
  }
  return fail(refusal(kFileOutsideVault, "Path is not inside an authorized Vault: " + path));
}

FileResult<VaultFileText> read_vault_text(Env& env, const VaultFileLocation& at) {
  auto r = read_plain(env, at);
  if (!r) return fail(std::move(r).error());
  VaultFileText out;
  // The hash and the size are taken before the content is moved out, which leaves r->bytes without
  // them.
  out.revision = format_sha256_revision(r->bytes);
  out.size = r->bytes.size();
  out.mtime = r->st.mtime_ms();
  out.content = std::move(r->bytes);
  return out;
}

FileResult<VaultFileBytes> read_vault_bytes(Env& env, const VaultFileLocation& at) {
  auto r = read_plain(env, at);
  if (!r) return fail(std::move(r).error());
  // Revision and size describe the raw bytes, not the longer Base64 text, so the revision can be
  // passed to write_vault_file as the expected one.
  return VaultFileBytes{encode_file_base64(r->bytes), format_sha256_revision(r->bytes), r->bytes.size()};
}

FileResult<VaultFileWritten> write_vault_file(Env& env, const VaultFileLocation& at, std::string_view bytes,
                                              const VaultWriteOptions& options) {
  // Size and revision format are checked before the lock, so a malformed request neither waits for
  // it nor creates folders.
  if (bytes.size() > kVaultFileLimit) return fail(refusal(kFileInvalid, "Vault file content is too large: " + shown(at)));
  if (options.expected_revision && !is_hex_revision(*options.expected_revision, "sha256:")) {
    return fail(refusal(kFileInvalid, "Expected revision must use sha256:<64 lowercase hex>."));
  }
  auto l = lock_entry(env, at, options.create_parents);
  if (!l) return fail(std::move(l).error());
  return write_locked(env, *l, bytes, options, at);
}

// Reads the whole file and publishes old and new text together as one replacement, so a reader
// sees the file before or after the append, never half of it. A missing file is created with the
// text alone; a missing folder is refused.
FileResult<VaultFileWritten> append_vault_file(Env& env, const VaultFileLocation& at, std::string_view text,
                                               const std::optional<std::string>& expected_revision) {
  if (expected_revision && !is_hex_revision(*expected_revision, "sha256:")) {
    return fail(refusal(kFileInvalid, "Expected revision must use sha256:<64 lowercase hex>."));
  }
  auto l = lock_entry(env, at, false);
  if (!l) return fail(std::move(l).error());
  auto st = entry_stat(env, l->parent.get(), l->name, at);
  if (!st) return fail(std::move(st).error());
  if (!*st) {
    if (expected_revision) {
      return fail(refusal(kFileRevisionConflict, "Vault file was removed since it was read: " + shown(at)));
    }
    return write_locked(env, *l, text, VaultWriteOptions{std::nullopt, true, false}, at);
  }
  SV_TRY(check_plain_file(**st, at));
  auto fd = platform::open_regular(env, l->parent.get(), l->name);
  if (!fd) return fail(sys_refusal(fd.error(), at));
  std::string bytes;
  if (auto r = read_bounded(env, fd->get(), kVaultFileLimit, (*st)->size, bytes); !r) return fail(sys_refusal(r.error(), at));
  // The limit applies to the file as it will be, not to the added text alone.
  if (bytes.size() + text.size() > kVaultFileLimit) {
    return fail(refusal(kFileInvalid, "Vault file content is too large: " + shown(at)));
  }
  std::string revision = format_sha256_revision(bytes);
  // Compared here as well as in the publish, because the bytes are already in hand and the refusal
  // can carry their revision without another read.
  if (expected_revision && revision != *expected_revision) {
    VaultFileError e = refusal(kFileRevisionConflict, "Vault file changed on disk since it was read: " + shown(at));
    e.current_revision = std::move(revision);
    return fail(std::move(e));
  }
  bytes.append(text);
  // Passes on the revision of the bytes just read, even when the caller gave none. If the file
  // changes before the rename, the publish is refused instead of dropping that change.
  return write_locked(env, *l, bytes, VaultWriteOptions{revision, false, false}, at);
}

FileResult<void> make_vault_folder(Env& env, const VaultFileLocation& at, bool recursive) {
  if (at.relative.empty()) {
    // The root exists already, which is success for a recursive request and a conflict for a plain
    // one; the same difference holds for other existing folders.
    if (recursive) return {};
    return fail(refusal(kFileExists, "Vault entry already exists: ."));
  }
  auto root = open_root(env, at);
  if (!root) return fail(std::move(root).error());
  auto lock = lock_vault_mutation(env, *root);
  if (!lock) return fail(cap_refusal(lock.error(), at));
  // The recursive form makes missing parents too. The plain form below makes one folder, needs its
  // parent to exist, and gets EEXIST if the name is taken by anything.
  if (recursive) {
    auto made = make_folders(env, *root, at.relative, at);
    if (!made) return fail(std::move(made).error());
    return {};
  }
  auto parent = open_parent(env, *root, at);
  if (!parent) return fail(std::move(parent).error());
  const std::string name = split_last(at.relative).second;
  auto made = env.mkdir(parent->get(), name);
  if (!made) return fail(sys_refusal(made.error(), at));
  (void)platform::fsync_dir_fd(env, parent->get());
  return {};
}

FileResult<void> remove_vault_entry(Env& env, const VaultFileLocation& at, bool recursive) {
  auto l = lock_entry(env, at, false);
  if (!l) return fail(std::move(l).error());
  // No check_plain_file here: links, hard-linked files and special files can be removed, since
  // only the name goes and nothing is read through it.
  auto st = env.stat(l->parent.get(), l->name, false);
  if (!st) return fail(sys_refusal(st.error(), at));
  // Without recursive a folder goes through a single directory unlink, which succeeds only if it
  // is empty. Files and links take the same call as plain entries.
  platform::SysResult<void> removed = st->type == FileType::Directory && recursive
                                          ? remove_at(env, l->parent.get(), l->name, 0)
                                          : env.unlink(l->parent.get(), l->name, st->type == FileType::Directory);
  if (!removed) return fail(sys_refusal(removed.error(), at));
  (void)platform::fsync_dir_fd(env, l->parent.get());
  return {};
}

FileResult<void> rename_vault_entry(Env& env, const VaultFileLocation& from, const VaultFileLocation& to,
                                    bool replace) {
  // The one lock taken below covers a single Vault, so both ends must lie in it.
  if (from.root != to.root) return fail(refusal(kFileOutsideVault, "A rename stays within one Vault."));
  auto l = lock_entry(env, from, false);
  if (!l) return fail(std::move(l).error());
  if (to.relative.empty()) return fail(refusal(kFileInvalid, "The Vault root itself cannot be changed."));
  auto st = env.stat(l->parent.get(), l->name, false);
  if (!st) return fail(sys_refusal(st.error(), from));
  if (st->type == FileType::Symlink) {
    return fail(refusal(kFileLinkRefused, "Symbolic links are not followed in the Vault: " + shown(from)));
  }
  // Opened from the root that is already locked. The destination's folder must exist; it is not
  // created.
  auto to_parent = open_parent(env, l->root, to);
  if (!to_parent) return fail(std::move(to_parent).error());
  const std::string to_name = split_last(to.relative).second;
  // Moves folders as well as files. Without replace, the rename itself refuses a taken name, so
  // there is no gap between a check and the move.
  auto moved = env.rename(l->parent.get(), l->name, to_parent->get(), to_name,
                          replace ? platform::RenameMode::Replace : platform::RenameMode::NoReplace);
  // EEXIST speaks of the destination's name, so the message shows that path; other errors are
  // reported on the source.
  if (!moved) return fail(sys_refusal(moved.error(), moved.error().code == EEXIST ? to : from));
  (void)platform::fsync_dir_fd(env, to_parent->get());
  (void)platform::fsync_dir_fd(env, l->parent.get());
  return {};
}

FileResult<VaultFileWritten> copy_vault_file(Env& env, const VaultFileLocation& from, const VaultFileLocation& to) {
  if (from.root != to.root) return fail(refusal(kFileOutsideVault, "A copy stays within one Vault."));
  // The copy carries the bytes as read here, before the lock is taken. Reading through read_plain
  // also limits copies to regular files with one name and within kVaultFileLimit.
  auto source = read_plain(env, from);
  if (!source) return fail(std::move(source).error());
  auto l = lock_entry(env, to, false);
  if (!l) return fail(std::move(l).error());
  return write_locked(env, *l, source->bytes, VaultWriteOptions{}, to);
}

FileResult<VaultFileStat> stat_vault_entry(Env& env, const VaultFileLocation& at) {
  auto root = open_root(env, at);
  if (!root) return fail(std::move(root).error());
  Fd parent;
  if (!at.relative.empty()) {
    auto opened = open_parent(env, *root, at);
    if (!opened) return fail(std::move(opened).error());
    parent = std::move(opened).value();
  }
  // The root has no name in a folder beneath the Vault, so its own descriptor is asked. Other
  // entries are looked up without following a link, which is reported as a link and not refused.
  auto st = at.relative.empty() ? env.fstat(root->fd.get()) : env.stat(parent.get(), split_last(at.relative).second, false);
  if (!st) return fail(sys_refusal(st.error(), at));
  VaultFileStat out;
  out.is_file = st->type == FileType::Regular;
  out.is_directory = st->type == FileType::Directory;
  out.is_symlink = st->type == FileType::Symlink;
  out.size = st->size;
  out.mtime = st->mtime_ms();
  out.nlink = st->nlink;
  return out;
}

// False means that the entry could not be examined, which includes an unavailable Vault or a
// denied folder. A link whose target is missing counts as existing.
bool vault_entry_exists(Env& env, const VaultFileLocation& at) { return stat_vault_entry(env, at).ok(); }

FileResult<std::vector<VaultDirEntry>> read_vault_folder(Env& env, const VaultFileLocation& at) {
  auto root = open_root(env, at);
  if (!root) return fail(std::move(root).error());
  auto dir = platform::open_dir_beneath(env, root->fd.get(), at.relative);
  if (!dir) return fail(sys_refusal(dir.error(), at));
  auto entries = env.list_dir(dir->get());
  if (!entries) return fail(sys_refusal(entries.error(), at));
  std::vector<VaultDirEntry> out;
  out.reserve(entries->size());
  for (auto& e : *entries) {
    if (e.name == "." || e.name == "..") continue;
    // Entries come in directory order, unsorted. Hidden names are kept, and something like a
    // socket or FIFO appears with all three flags false.
    out.push_back(VaultDirEntry{std::move(e.name), e.type == FileType::Directory, e.type == FileType::Regular,
                                e.type == FileType::Symlink});
  }
  return out;
}

namespace {

// A path below a folder as the batch rows take it: names joined by "/", none
// empty, "." or ".."; "" names the folder itself.
bool plain_relative(std::string_view rel) {
  if (rel.empty()) return true;
  size_t start = 0;
  for (;;) {
    const size_t slash = rel.find('/', start);
    // The piece from start to the next slash, or to the end. "a//b", "/a" and "a/" each yield an
    // empty piece and are refused. A NUL is refused because a system call would take the name to
    // end there.
    const std::string_view name = rel.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (name.empty() || name == "." || name == ".." || name.find('\0') != std::string_view::npos) return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

// Joins without a stray slash: ("", "a") gives "a", ("a", "") gives "a", and ("a", "b") gives
// "a/b".
std::string below(const std::string& base, std::string_view rel) {
  if (base.empty()) return std::string(rel);
  if (rel.empty()) return base;
  return base + "/" + std::string(rel);
}

// How deep walk_vault goes below its top folder; each level keeps one folder open and one call on
// the stack.
constexpr size_t kWalkDepth = 256;

}  // namespace

// A leading dot hides files and folders alike. The other two names count only for their own kind
// and in this exact case, so a file called "node_modules" is shown.
bool hidden_from_manifest(std::string_view name, bool is_directory) {
  if (!name.empty() && name.front() == '.') return true;
  return is_directory ? name == "node_modules" : name == "Thumbs.db";
}

// The limit counts recorded names over the whole tree, not per folder. Paths in the result are
// relative to the folder asked for, which is itself "".
FileResult<VaultWalk> walk_vault(Env& env, const VaultFileLocation& at, size_t limit) {
  auto root = open_root(env, at);
  if (!root) return fail(std::move(root).error());
  auto top = platform::open_dir_beneath(env, root->fd.get(), at.relative);
  if (!top) return fail(sys_refusal(top.error(), at));
  VaultWalk out;
  size_t count = 0;
  // Depth first in directory order: a folder's record is made when it is entered,
  // and each of its subfolders is walked when the walk reaches its name.
  struct Walker {
    Env& env;
    VaultWalk& out;
    size_t& count;
    size_t limit;
    void folder(int fd, const std::string& rel, size_t depth) {
      auto entries = env.list_dir(fd);
      if (!entries) {
        // A folder that cannot be listed gets no record, only this entry, and the walk goes on. If
        // it is the top folder, the walk succeeds with "" as unreadable.
        out.unreadable.push_back(rel);
        return;
      }
      // An index and not a reference, because walking a subfolder appends to out.folders and may
      // move its elements.
      const size_t mine = out.folders.size();
      out.folders.push_back(VaultWalkFolder{rel, {}});
      for (auto& e : *entries) {
        // Tested only when another entry is waiting, so truncated means that something was left
        // unexamined. With a limit of 2 and a listing of exactly two files, both are recorded and
        // it stays false.
        if (count >= limit) {
          out.truncated = true;
          return;
        }
        const bool dir = e.type == FileType::Directory;
        // Links are left out, so the walk cannot run in a circle through them. "." and ".." go
        // too, as names with a leading dot; letting them through would walk the same folder again.
        if (!(dir || e.type == FileType::Regular) || hidden_from_manifest(e.name, dir)) continue;
        ++count;
        if (!dir) {
          out.folders[mine].names.push_back(std::move(e.name));
          continue;
        }
        out.folders[mine].names.push_back(e.name + "/");
        std::string path = below(rel, e.name);
        // A folder at depth 256 still has its names recorded, but its subfolders are not opened
        // and land in unreadable. Their names stay in the parent's list.
        auto child = depth < kWalkDepth ? platform::open_dir_beneath(env, fd, e.name)
                                        : platform::SysResult<Fd>(fail(platform::SysError{ELOOP, "walk", path}));
        if (!child) {
          out.unreadable.push_back(path);
          continue;
        }
        folder(child->get(), path, depth + 1);
        // The flag set deep in the tree ends the loops of all the folders above it.
        if (out.truncated) return;
      }
    }
  };
  Walker{env, out, count, limit}.folder(top->get(), "", 0);
  return out;
}

// Returns one listing per requested folder, in the order of the request, so a caller can match
// them by position. A folder that fails has a code and no names; only a failure of the root or the
// top folder fails the call.
FileResult<std::vector<VaultFolderListing>> list_vault_folders(Env& env, const VaultFileLocation& at,
                                                               const std::vector<std::string>& folders,
                                                               bool with_times) {
  auto root = open_root(env, at);
  if (!root) return fail(std::move(root).error());
  auto top = platform::open_dir_beneath(env, root->fd.get(), at.relative);
  if (!top) return fail(sys_refusal(top.error(), at));
  std::vector<VaultFolderListing> out;
  out.reserve(folders.size());
  for (const auto& rel : folders) {
    VaultFolderListing listing{rel, std::nullopt, std::nullopt, std::nullopt, std::nullopt};
    const VaultFileLocation shown_at{at.root, below(at.relative, rel)};
    if (!plain_relative(rel)) {
      listing.code = std::string(kFileInvalid);
      out.push_back(std::move(listing));
      continue;
    }
    auto dir = platform::open_dir_beneath(env, top->get(), rel);
    // A failed open is carried on as a failed listing, so one branch below reports both.
    auto entries = dir ? env.list_dir(dir->get()) : platform::SysResult<std::vector<platform::DirEntry>>(fail(dir.error()));
    if (!entries) {
      listing.code = sys_refusal(entries.error(), shown_at).code;
      out.push_back(std::move(listing));
      continue;
    }
    // The three lists run in parallel: the same index is the same entry. Whatever adds to one must
    // add to the others, which is why an entry that cannot be examined gets the time 0 and is not
    // skipped.
    std::vector<std::string> names;
    std::vector<int64_t> mtimes;
    std::vector<int64_t> btimes;
    names.reserve(entries->size());
    for (auto& e : *entries) {
      const bool is_dir = e.type == FileType::Directory;
      if (!is_dir && e.type != FileType::Regular) continue;
      if (with_times) {
        auto st = env.stat(dir->get(), e.name, false);
        mtimes.push_back(st ? st->mtime_ms() : 0);
        // Nanoseconds to whole milliseconds: 1700000000123456789 becomes 1700000000123. A file
        // system that gives no creation time leaves 0.
        btimes.push_back(st && st->btime_ns > 0 ? st->btime_ns / 1000000 : 0);
      }
      // Moves the name out of the entry, so it must come after the stat that uses it.
      names.push_back(is_dir ? e.name + "/" : std::move(e.name));
    }
    listing.names = std::move(names);
    if (with_times) {
      listing.mtimes = std::move(mtimes);
      listing.btimes = std::move(btimes);
    }
    out.push_back(std::move(listing));
  }
  return out;
}

// Shortens a note to the parts that can hold tags. "---\na: 1\n---\nbody #x y" becomes "---\na:
// 1\n---\n" followed by "\n#x"; "body" and "y" are dropped.
std::string tag_source_text(std::string_view text) {
  std::string out;
  size_t body = 0;
  // The front matter: a first line "---", then everything up to the first line
  // "---" after it (CR LF line ends allowed); kept as written.
  size_t open = 0;
  if (text.substr(0, 4) == "---\n") open = 4;
  else if (text.substr(0, 5) == "---\r\n") open = 5;
  // If no closing line is found, body stays 0 and the opening "---" is treated like other text.
  if (open != 0) {
    for (size_t i = open; i + 3 < text.size(); ++i) {
      i = text.find("\n---", i);
      if (i == std::string_view::npos) break;
      // The position after the three dashes. In the example above the match is at 8, so after is
      // 12, the byte there is a line feed and end is 13. A line such as "----" or "--- x" matches
      // no case, and the search goes on behind it.
      const size_t after = i + 4;
      size_t end = std::string_view::npos;
      if (after == text.size()) end = after;
      else if (text[after] == '\n') end = after + 1;
      else if (text[after] == '\r' && after + 1 < text.size() && text[after + 1] == '\n') end = after + 2;
      if (end != std::string_view::npos) {
        out.assign(text.substr(0, end));
        body = end;
        break;
      }
    }
  }
  // Then each run of non-space bytes that holds a "#", on a line of its own.
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  size_t i = body;
  while (i < text.size()) {
    while (i < text.size() && space(text[i])) ++i;
    const size_t start = i;
    bool hash = false;
    while (i < text.size() && !space(text[i])) hash |= text[i++] == '#';
    // The run is kept whole with its punctuation, so "(#tag)," comes out as written; deciding what
    // is a tag is left to the reader of this text.
    if (hash) {
      out += '\n';
      out.append(text.substr(start, i - start));
    }
  }
  return out;
}

// Gives one result per path, in order, with either text or code set. The caller's max_bytes takes
// the place of kVaultFileLimit and applies to each note by itself.
FileResult<std::vector<VaultTagText>> read_vault_tag_texts(Env& env, const VaultFileLocation& at,
                                                           const std::vector<std::string>& paths, uint64_t max_bytes) {
  auto root = open_root(env, at);
  if (!root) return fail(std::move(root).error());
  auto top = platform::open_dir_beneath(env, root->fd.get(), at.relative);
  if (!top) return fail(sys_refusal(top.error(), at));
  std::vector<VaultTagText> out;
  out.reserve(paths.size());
  // One buffer serves all notes and keeps its capacity between them; it is cleared before each
  // read so nothing of the previous note remains.
  std::string bytes;
  for (const auto& rel : paths) {
    VaultTagText note{rel, std::nullopt, std::nullopt};
    const VaultFileLocation shown_at{at.root, below(at.relative, rel)};
    // Moves note into the result, so each use must be followed by continue.
    auto refuse = [&](std::string code) {
      note.code = std::move(code);
      out.push_back(std::move(note));
    };
    // plain_relative accepts "" as the folder itself, which is not a note, so it is refused
    // separately.
    if (rel.empty() || !plain_relative(rel)) {
      refuse(std::string(kFileInvalid));
      continue;
    }
    platform::OpenFlags flags;
    // As in read_plain, the open must neither follow a link nor wait on a FIFO, because the type
    // is checked only afterwards.
    flags.nofollow = true;
    flags.nonblock = true;
    auto fd = platform::open_beneath(env, top->get(), rel, flags);
    if (!fd) {
      refuse(sys_refusal(fd.error(), shown_at).code);
      continue;
    }
    auto st = env.fstat(fd->get());
    if (!st) {
      refuse(sys_refusal(st.error(), shown_at).code);
      continue;
    }
    if (auto plain = check_plain_file(*st, shown_at); !plain) {
      refuse(plain.error().code);
      continue;
    }
    if (st->size > max_bytes) {
      refuse(std::string(kFileInvalid));
      continue;
    }
    bytes.clear();
    auto read = read_bounded(env, fd->get(), max_bytes, st->size, bytes);
    // Two outcomes share this branch: the read failed, or the note grew past the limit after
    // fstat. The code below tells them apart.
    if (!read || bytes.size() > max_bytes) {
      refuse(read ? std::string(kFileInvalid) : sys_refusal(read.error(), shown_at).code);
      continue;
    }
    note.text = tag_source_text(bytes);
    out.push_back(std::move(note));
  }
  return out;
}

std::string encode_file_base64(std::string_view bytes) {
  // Four characters for each started group of three bytes: 4 bytes give 4 * ((4 + 2) / 3) = 8.
  // EVP_EncodeBlock also writes a closing NUL, which falls on the string's own terminator.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  if (bytes.empty()) return out;
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

// Strict: no white space or line breaks, and the padding must be present. The empty text is valid
// and gives no bytes.
std::optional<std::string> decode_file_base64(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  if (text.empty()) return std::string();
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const bool alpha = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
    // "=" may stand only in the last two places, and in the last but one only if another follows.
    // "QQ==" and "QUI=" pass, "Q=Q=" and "QQ=A" do not. The check is made here because
    // EVP_DecodeBlock ignores white space at the ends.
    const bool pad = c == '=' && i + 2 >= text.size() && (i + 1 == text.size() || text[i + 1] == '=');
    if (!alpha && !pad) return std::nullopt;
  }
  std::string out(text.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  // EVP_DecodeBlock counts padding as zero bytes, so they are taken off here: "QQ==" reports 3,
  // loses 2 and leaves the single byte "A".
  size_t size = static_cast<size_t>(n);
  if (text[text.size() - 1] == '=') --size;
  if (text[text.size() - 2] == '=') --size;
  out.resize(size);
  return out;
}

}  // namespace sv::vault_capabilities
