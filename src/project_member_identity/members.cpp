/*
 * Turns a Vault path and a relative member path into an open descriptor and answers from that
 * descriptor. Control runs from authorize_project_vault to resolve_member_path, whose canonical
 * results open_member_file opens again from the root folder. observe_member then stops at the
 * metadata, while fingerprint_member goes on to hash_observed, which resolve_member_hashes uses
 * too. write_member_ledger shares the authorization step and then creates and renames its file
 * relative to folder descriptors.
 */
#include "project_member_identity/members.hpp"

#include <cerrno>
#include <vector>

#include "facet_foundation/paths.hpp"
#include "platform/fs.hpp"
#include "platform/random.hpp"
#include "platform/sha256.hpp"
#include "platform/unicode.hpp"

namespace sv::project_member_identity {

namespace {

using platform::Env;
using platform::FileType;
using platform::OpenFlags;

OpenFlags dir_flags() {
  OpenFlags f;
  f.directory = true;
  f.nofollow = true;
  return f;
}

// The part of `path` below `root` (both canonical, `path` inside `root`).
std::string below_root(const std::string& root, const std::string& path) {
  if (path.size() <= root.size()) return ".";
  // The separator after the root is skipped too, except that "/" is its own separator. Root "/v"
  // with "/v/a" skips 3 and gives "a"; root "/" with "/a/b" skips 1 and gives "a/b".
  size_t skip = root == "/" ? 1 : root.size() + 1;
  return path.substr(skip);
}

// Matches "C:notes.md" as well as "C:\notes.md", because no separator is required after the colon.
bool has_drive_prefix(std::string_view p) {
  return p.size() >= 2 && p[1] == ':' && ((p[0] >= 'a' && p[0] <= 'z') || (p[0] >= 'A' && p[0] <= 'Z'));
}

// Same file: the path still names the inode that was read.
bool same_file(const platform::FileStat& a, const platform::FileStat& b) { return a.dev == b.dev && a.ino == b.ino; }

}  // namespace

// The scope is asked about the canonical path, so a link is judged by the folder it leads to and
// not by its own name.
MemberResult<std::string> authorize_project_vault(Env& env, std::string_view vault_path, const ScopeCheck& scope_allows) {
  // An embedded NUL would end the path early once it is passed on as a C string, so the name
  // checked and the name used could differ.
  if (vault_path.empty() || vault_path.find('\0') != std::string_view::npos) return fail(MemberError::VaultInvalid);
  auto canonical = env.realpath(std::string(vault_path));
  if (!canonical) return fail(MemberError::VaultInvalid);
  auto st = env.stat(platform::kCwd, *canonical, true);
  if (!st || st->type != FileType::Directory) return fail(MemberError::VaultInvalid);
  // An empty ScopeCheck refuses the Vault; calling it would throw std::bad_function_call.
  if (!scope_allows || !scope_allows(*canonical)) return fail(MemberError::VaultUnauthorized);
  return std::move(canonical).value();
}

MemberResult<std::string> resolve_member_path(Env& env, const std::string& root, std::string_view relative_path) {
  if (relative_path.empty() || relative_path.find('\0') != std::string_view::npos) {
    return fail(MemberError::PathRejected);
  }
  if (relative_path.front() == '/' || relative_path.front() == '\\' || has_drive_prefix(relative_path)) {
    return fail(MemberError::PathRejected);
  }
  std::vector<std::string_view> parts;
  size_t start = 0;
  // Running to i == size() closes the last part without extra code after the loop. "a//./b" yields
  // "a" and "b", while "a/../b" is refused although it would stay inside the root.
  for (size_t i = 0; i <= relative_path.size(); ++i) {
    if (i == relative_path.size() || relative_path[i] == '/' || relative_path[i] == '\\') {
      std::string_view part = relative_path.substr(start, i - start);
      start = i + 1;
      if (part.empty() || part == ".") continue;
      if (part == "..") return fail(MemberError::PathRejected);
      parts.push_back(part);
    }
  }
  if (parts.empty()) return fail(MemberError::PathRejected);
  std::string joined = root;
  for (auto p : parts) {
    if (joined.empty() || joined.back() != '/') joined += '/';
    joined += p;
  }
  // The last component is not followed here, so a link is seen as a link and answers NotFile. This
  // has to come before realpath, which would replace the link by its target.
  auto st = env.stat(platform::kCwd, joined, false);
  if (!st) return fail(MemberError::NotFound);
  if (st->type != FileType::Regular) return fail(MemberError::NotFile);
  auto canonical = env.realpath(joined);
  if (!canonical) return fail(MemberError::PathRejected);
  // Links in the middle of the path have been resolved by now, so this comparison catches a folder
  // link that leads out of the Vault.
  if (*canonical == root || !path_starts_with(*canonical, root)) return fail(MemberError::PathRejected);
  return std::move(canonical).value();
}

MemberResult<MemberFile> open_member_file(Env& env, const std::string& root, const std::string& path) {
  auto root_fd = env.open(platform::kCwd, root, dir_flags());
  if (!root_fd) return fail(MemberError::IoFailed);
  OpenFlags f;
  f.nofollow = true;
  // Opening a FIFO for reading would otherwise wait until a writer appears and hold the worker
  // thread.
  f.nonblock = true;
  auto fd = platform::open_beneath(env, root_fd->get(), below_root(root, path), f);
  if (!fd) {
    // These codes mean that the path met a link, a folder, a socket or device, or a way out of the
    // root. Others, such as ENOENT for a file that vanished after it was resolved, become
    // IoFailed.
    int code = fd.error().code;
    if (code == ELOOP || code == EISDIR || code == ENXIO || code == EXDEV) return fail(MemberError::NotFile);
    return fail(MemberError::IoFailed);
  }
  // The type is checked again on the descriptor, because the path may have come to name something
  // else since resolve_member_path looked at it.
  auto st = env.fstat(fd->get());
  if (!st) return fail(MemberError::IoFailed);
  if (st->type != FileType::Regular) return fail(MemberError::NotFile);
  return MemberFile{std::move(fd).value(), path};
}

ProjectMemberObservation observation_of(const platform::FileStat& st) {
  ProjectMemberObservation o;
  o.byte_length = st.size;
  // A time of 0 gives "0"; a negative one leaves the field null.
  if (st.mtime_ns >= 0) o.modified_ns = std::to_string(st.mtime_ns);
  return o;
}

MemberResult<ProjectMemberObservation> observe_member_fd(Env& env, int fd) {
  auto st = env.fstat(fd);
  if (!st) return fail(MemberError::IoFailed);
  if (st->type != FileType::Regular) return fail(MemberError::NotFile);
  return observation_of(*st);
}

MemberResult<std::string> hash_member_fd(Env& env, int fd, const std::atomic<bool>& cancel) {
  std::vector<unsigned char> chunk(kMemberHashChunk, 0);
  platform::Sha256 sha;
  for (;;) {
    if (cancel.load(std::memory_order_relaxed)) return fail(MemberError::Cancelled);
    auto n = env.read(fd, chunk.data(), chunk.size());
    if (!n) {
      // An interrupted read consumed nothing, so it is repeated, passing the cancellation test
      // again on the way.
      if (n.error().code == EINTR) continue;
      return fail(MemberError::IoFailed);
    }
    // An empty file ends here on the first read and gets the SHA-256 of zero bytes, not an error.
    if (*n == 0) break;
    sha.update(chunk.data(), *n);
  }
  return sha.hex();
}

// A change is reported through the `changed` field and not as an error, so each caller can decide:
// fingerprint_member fails, resolve_member_hashes skips the file.
MemberResult<HashedMember> hash_observed(Env& env, const std::string& root, const std::string& path,
                                         const std::atomic<bool>& cancel) {
  auto file = open_member_file(env, root, path);
  if (!file) return fail(file.error());
  auto before = env.fstat(file->fd.get());
  if (!before) return fail(MemberError::IoFailed);
  auto hash = hash_member_fd(env, file->fd.get(), cancel);
  if (!hash) return fail(hash.error());
  auto after = observe_member_fd(env, file->fd.get());
  if (!after) return fail(after.error());
  HashedMember out;
  out.observation = *after;
  auto now = env.stat(platform::kCwd, path, false);
  // Two kinds of change are caught. A write to the open file shows as a different size or
  // modification time on the descriptor. A new file renamed over the path leaves the descriptor as
  // it was, but the path then has another inode. A path that can no longer be described also
  // counts as changed.
  if (!(observation_of(*before) == *after) || !now || !same_file(*before, *now)) {
    out.changed = true;
    return out;
  }
  out.content_hash = std::move(hash).value();
  return out;
}

MemberResult<ProjectMemberObservation> observe_member(Env& env, std::string_view vault_path,
                                                      std::string_view relative_path, const ScopeCheck& scope) {
  auto root = authorize_project_vault(env, vault_path, scope);
  if (!root) return fail(root.error());
  auto path = resolve_member_path(env, *root, relative_path);
  if (!path) return fail(path.error());
  auto file = open_member_file(env, *root, *path);
  if (!file) return fail(file.error());
  return observe_member_fd(env, file->fd.get());
}

MemberResult<ProjectMemberFingerprint> fingerprint_member(Env& env, std::string_view vault_path,
                                                          std::string_view relative_path, const ScopeCheck& scope,
                                                          const std::atomic<bool>& cancel) {
  auto root = authorize_project_vault(env, vault_path, scope);
  if (!root) return fail(root.error());
  auto path = resolve_member_path(env, *root, relative_path);
  if (!path) return fail(path.error());
  auto hashed = hash_observed(env, *root, *path, cancel);
  if (!hashed) return fail(hashed.error());
  if (hashed->changed) return fail(MemberError::SourceChanged);
  return ProjectMemberFingerprint{std::move(hashed->content_hash), hashed->observation};
}

bool is_project_id(std::string_view id) {
  // The bare prefix "proj-", five characters long, is accepted. The allowed characters include
  // neither "/" nor ".", so the id stays a single path component.
  if (id.size() < 5 || id.size() > 160 || id.substr(0, 5) != "proj-") return false;
  for (char c : id) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

MemberResult<void> check_ledger_request(std::string_view project_id, std::string_view yaml) {
  if (!is_project_id(project_id)) return fail(MemberError::ProjectIdInvalid);
  // Exactly 16 MiB, 16777216 bytes, still passes.
  if (yaml.size() > kMaxLedgerBytes || !platform::is_valid_utf8(yaml)) return fail(MemberError::LedgerTooLarge);
  return {};
}

// The id goes into the file names as given and the text is written as given, so
// check_ledger_request must have accepted both beforehand.
MemberResult<void> write_member_ledger(Env& env, std::string_view vault_path, std::string_view project_id,
                                       std::string_view yaml, const ScopeCheck& scope) {
  auto root = authorize_project_vault(env, vault_path, scope);
  if (!root) return fail(root.error());
  auto dir = env.open(platform::kCwd, *root, dir_flags());
  if (!dir) return fail(MemberError::LedgerWriteFailed);
  // One level at a time from the canonical root, never through a link, so the
  // ledger cannot land outside the Vault.
  for (const char* level : {".sarvoketra", "projects"}) {
    auto made = env.mkdir(dir->get(), level, 0755);
    // An existing name is accepted here whatever it is; the open that follows requires it to be a
    // real folder.
    if (!made && made.error().code != EEXIST) return fail(MemberError::LedgerWriteFailed);
    auto next = env.open(dir->get(), level, dir_flags());
    if (!next) return fail(MemberError::LedgerWriteFailed);
    // The next level is created and opened relative to this descriptor, and after the loop `dir`
    // stands for the projects folder.
    dir = std::move(next);
  }
  auto folder = env.realpath(*root + (*root == "/" ? "" : "/") + ".sarvoketra/projects");
  if (!folder || !path_starts_with(*folder, *root)) return fail(MemberError::LedgerWriteFailed);

  std::string target = std::string(project_id) + ".yaml";
  // The temporary file lies in the same folder as its target, because a rename cannot cross file
  // systems. The random part keeps two writers for one project apart.
  std::string temp = "." + std::string(project_id) + "." + platform::uuid_v4() + ".tmp";
  OpenFlags f;
  f.mode = platform::OpenMode::WriteOnly;
  f.create = true;
  f.exclusive = true;
  f.nofollow = true;
  f.perm = 0644;
  auto fd = env.open(dir->get(), temp, f);
  if (!fd) return fail(MemberError::LedgerWriteFailed);
  // The order matters: && stops at the first failure, so the rename happens only after the full
  // text is written and synced. Readers find the old ledger or the complete new one.
  bool ok = env.write_all(fd->get(), yaml.data(), yaml.size()).ok() && env.fsync(fd->get()).ok() &&
            env.rename(dir->get(), temp, dir->get(), target, platform::RenameMode::Replace).ok();
  fd->reset();
  if (!ok) {
    (void)env.unlink(dir->get(), temp);
    return fail(MemberError::LedgerWriteFailed);
  }
  return {};
}

}  // namespace sv::project_member_identity
