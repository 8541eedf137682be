/*
 * Turns file work into steps that notice interference: look, open without following links, take an
 * identity, read or publish, then look again. Reads compare three identities around the bytes.
 * Writes go through write_persona_temp_file, then one of the two rename forms, then
 * verify_published_resource, and the caller must keep that order and remove the temporary file if
 * the rename fails. Nothing is shared between calls except the folder descriptor passed in, and
 * errno values become code texts in map_resource_io_error.
 */
#include "settings_persona_resources/resource_files.hpp"

#include <cerrno>

#include "facet_foundation/vault_identity.hpp"
#include "platform/fs.hpp"
#include "platform/random.hpp"

namespace sv::settings_persona_resources {

namespace {

using platform::Env;
using platform::FileStat;
using platform::FileType;

std::string code(std::string_view c) { return std::string(c); }

// A link, a folder or any other non-regular file at a file's place.
CodeResult<void> check_file_type(FileType type) {
  // Links are tested first so that they get their own code instead of the general non-regular one.
  if (type == FileType::Symlink) return fail(code(kSymlinkForbidden));
  if (type != FileType::Regular) return fail(code(kNonRegular));
  return {};
}

// Device and inode reveal a file swapped in by rename; size and mtime reveal one rewritten in
// place, where the inode stays the same.
ResourceFileIdentity identity_of(const FileStat& st) { return {st.dev, st.ino, st.size, st.mtime_ns}; }

platform::OpenFlags read_flags() {
  platform::OpenFlags f;
  f.mode = platform::OpenMode::ReadOnly;
  f.nofollow = true;
  f.nonblock = true;
  return f;
}

// Both names lie in the same folder, so the rename swaps the name in one step and readers see
// either the old file or the new one. The folder sync afterwards makes the new name survive a
// power loss. If that sync fails, the answer is an error although `target` is already in place and
// `temp` is gone.
CodeResult<void> publish(Env& env, int dir_fd, const std::string& temp, const std::string& target,
                         platform::RenameMode mode) {
  if (auto r = env.rename(dir_fd, temp, dir_fd, target, mode); !r) {
    return fail(map_resource_io_error(r.error().code, kWriteFailed));
  }
  if (auto s = platform::fsync_dir_fd(env, dir_fd); !s) {
    return fail(map_resource_io_error(s.error().code, kWriteFailed));
  }
  return {};
}

}  // namespace

// The fallback names the step that failed: ENOSPC with kWriteFailed gives "resource-write-failed",
// while EACCES gives "permission-denied" whatever the fallback. EEXIST is what a non-replacing
// rename meets when the target exists.
std::string map_resource_io_error(int err, std::string_view fallback) {
  switch (err) {
    case ENOENT:
    case ENOTDIR:
      return code(kPersonaMissing);
    case EACCES:
    case EPERM:
      return code(kPermissionDenied);
    case EEXIST:
      return code(kNameCollision);
    default:
      return code(fallback);
  }
}

std::string persona_read_failed_error(int err) { return map_resource_io_error(err, kReadFailed); }

std::string resource_changed_error(std::string_view) { return code(kChanged); }

std::string resource_temp_name() { return ".persona." + platform::uuid_v4() + ".tmp"; }

// Checks the type twice, once by name before opening and once on the open descriptor, because the
// name can point to something else between the two calls. Only the second check speaks for the
// file that will really be read.
CodeResult<platform::Fd> open_resource_no_follow(Env& env, int dir_fd, const std::string& name) {
  auto st = env.stat(dir_fd, name, false);
  if (!st) return fail(map_resource_io_error(st.error().code, kIoFailed));
  SV_TRY(check_file_type(st->type));
  auto fd = env.open(dir_fd, name, read_flags());
  if (!fd) {
    // A link put in the file's place since the look above.
    if (fd.error().code == ELOOP) return fail(code(kSymlinkForbidden));
    return fail(map_resource_io_error(fd.error().code, kReadFailed));
  }
  auto opened = env.fstat(fd->get());
  if (!opened) return fail(persona_read_failed_error(opened.error().code));
  SV_TRY(check_file_type(opened->type));
  return std::move(fd).value();
}

// Works on the descriptor, so the identity belongs to the open file even if its name has since
// been given to another one.
CodeResult<ResourceFileIdentity> resource_handle_identity(Env& env, int fd) {
  auto st = env.fstat(fd);
  if (!st) return fail(map_resource_io_error(st.error().code, kIoFailed));
  SV_TRY(check_file_type(st->type));
  return identity_of(*st);
}

// The descriptor lives only for this call, so each use is a fresh look at whatever the name means
// now.
CodeResult<ResourceFileIdentity> open_resource_identity(Env& env, int dir_fd, const std::string& name) {
  auto fd = open_resource_no_follow(env, dir_fd, name);
  if (!fd) return fail(std::move(fd).error());
  return resource_handle_identity(env, fd->get());
}

CodeResult<void> ensure_resource_unchanged(const ResourceFileIdentity& a, const ResourceFileIdentity& b) {
  if (a.device != b.device || a.inode != b.inode || a.size != b.size || a.mtime_ns != b.mtime_ns) {
    return fail(code(kChanged));
  }
  return {};
}

CodeResult<std::string> read_resource_stable(Env& env, int dir_fd, const std::string& name) {
  // The first look is by name, the second on the descriptor that is read from; if they differ, the
  // file was swapped or changed before reading began.
  auto first = open_resource_identity(env, dir_fd, name);
  if (!first) return fail(std::move(first).error());
  auto fd = open_resource_no_follow(env, dir_fd, name);
  if (!fd) return fail(std::move(fd).error());
  auto second = resource_handle_identity(env, fd->get());
  if (!second) return fail(std::move(second).error());
  SV_TRY(ensure_resource_unchanged(*first, *second));
  // The limit itself is allowed: 16777216 bytes pass, 16777217 do not. The check comes before the
  // buffer is sized from this number.
  if (second->size > kMaxResourceBytes) return fail(code(kReadFailed));

  std::string bytes;
  // The spare byte lets the end of the file show without growing the buffer. For 100 bytes the
  // buffer has 101: one read may fill 100, and the next, with one byte free, answers 0 and ends
  // the loop.
  bytes.resize(static_cast<size_t>(second->size) + 1);
  size_t have = 0;
  for (;;) {
    if (have == bytes.size()) {
      // Grown past its identity's size: the last look below would differ anyway,
      // but never read past the limit.
      if (bytes.size() > kMaxResourceBytes) return fail(code(kReadFailed));
      // Doubles up to one byte past the limit, so 101 becomes 202 and the largest buffer is
      // 16777217 bytes. Filling that one proves the file too large, and the check above then stops
      // the read.
      bytes.resize(std::min<size_t>(bytes.size() * 2, kMaxResourceBytes + 1));
    }
    auto n = env.read(fd->get(), bytes.data() + have, bytes.size() - have);
    if (!n) return fail(persona_read_failed_error(n.error().code));
    if (*n == 0) break;
    have += *n;
  }
  // Cuts off the spare room, leaving exactly the bytes read.
  bytes.resize(have);

  // Looks up the name again instead of the descriptor, so a file renamed over this one during the
  // read is noticed as well as a change in place.
  auto third = open_resource_identity(env, dir_fd, name);
  if (!third) return fail(std::move(third).error());
  SV_TRY(ensure_resource_unchanged(*second, *third));
  return bytes;
}

CodeResult<platform::Fd> ensure_resource_dir(Env& env, int parent_fd, const std::string& name, bool create) {
  // This look follows links, so a link to an existing folder skips the mkdir and is then refused
  // below. A parent that is missing makes mkdir fail, since only one level is made.
  if (create && !env.stat(parent_fd, name, true).ok()) {
    auto made = env.mkdir(parent_fd, name, 0755);
    // EEXIST: something (a dangling link, a racing creator) holds the name; the
    // look below says what it is.
    if (!made && made.error().code != EEXIST) return fail(map_resource_io_error(made.error().code, kIoFailed));
  }
  // Runs after the mkdir too, so a folder just made gets the same checks as one found.
  auto st = env.stat(parent_fd, name, false);
  if (!st) return fail(map_resource_io_error(st.error().code, kRootInvalid));
  if (st->type == FileType::Symlink) return fail(code(kSymlinkForbidden));
  if (st->type != FileType::Directory) return fail(code(kRootInvalid));
  platform::OpenFlags f;
  f.directory = true;
  f.nofollow = true;
  auto fd = env.open(parent_fd, name, f);
  // The entry may have been replaced since the look above; the open flags then report a link as
  // ELOOP and a plain file as ENOTDIR.
  if (!fd) {
    if (fd.error().code == ELOOP) return fail(code(kSymlinkForbidden));
    if (fd.error().code == ENOTDIR) return fail(code(kRootInvalid));
    return fail(map_resource_io_error(fd.error().code, kRootInvalid));
  }
  return std::move(fd).value();
}

CodeResult<std::string> write_persona_temp_file(Env& env, int dir_fd, std::string_view bytes) {
  std::string name = resource_temp_name();
  platform::OpenFlags f;
  f.mode = platform::OpenMode::WriteOnly;
  f.create = true;
  // Exclusive creation fails if the name exists, so another writer's file is never opened and
  // overwritten here.
  f.exclusive = true;
  f.nofollow = true;
  f.perm = 0644;
  auto fd = env.open(dir_fd, name, f);
  if (!fd) return fail(map_resource_io_error(fd.error().code, kWriteFailed));
  auto written = env.write_all(fd->get(), bytes.data(), bytes.size());
  // Syncs only after a complete write; a failed write passes its own error on in place of a sync
  // result. The data must be on disk before the caller renames, or a crash could leave the final
  // name on an incomplete file.
  auto synced = written ? env.fsync(fd->get()) : platform::SysResult<void>(fail(written.error()));
  fd->reset();
  if (!synced) {
    remove_resource_quietly(env, dir_fd, name);
    return fail(map_resource_io_error(synced.error().code, kWriteFailed));
  }
  return name;
}

CodeResult<void> replace_resource_file(Env& env, int dir_fd, const std::string& temp, const std::string& target) {
  return publish(env, dir_fd, temp, target, platform::RenameMode::Replace);
}

CodeResult<void> publish_resource_no_replace(Env& env, int dir_fd, const std::string& temp,
                                             const std::string& target) {
  return publish(env, dir_fd, temp, target, platform::RenameMode::NoReplace);
}

CodeResult<void> verify_published_resource(Env& env, int dir_fd, const std::string& target,
                                           const ResourceFileIdentity& expected, std::string_view bytes) {
  // An identity taken from the temporary file still fits after publication, because a rename
  // within a folder keeps device, inode, size and mtime.
  auto now = open_resource_identity(env, dir_fd, target);
  if (!now) return fail(std::move(now).error());
  SV_TRY(ensure_resource_unchanged(expected, *now));
  auto read = read_resource_stable(env, dir_fd, target);
  if (!read) return fail(std::move(read).error());
  // Compares the contents as well, which catches bytes that differ under an equal identity.
  if (*read != bytes) return fail(code(kChanged));
  return {};
}

// The result is dropped so that a failed removal cannot hide the error that led here.
void remove_resource_quietly(Env& env, int dir_fd, const std::string& name) {
  (void)env.unlink(dir_fd, name, false);
}

CodeResult<void> check_expected_vault_id(Env& env, const std::string& vault_root,
                                         const std::string& expected_vault_id, const std::string& app_data_dir) {
  auto id = resolve_vault_identity(env, vault_root, app_data_dir);
  if (!id || id->vault_id != expected_vault_id) return fail(code(kVaultContextStale));
  return {};
}

}  // namespace sv::settings_persona_resources
