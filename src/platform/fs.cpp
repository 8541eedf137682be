/*
 * Builds larger file operations from single Env calls: opens that stay beneath a folder, writes
 * that appear under their final name only when complete, renames that are synced, and trees made
 * or removed. The whole-file writers fill and sync a temporary sibling, give it the final name by
 * rename or link, then sync the folder; on failure they try to remove the sibling. No state is
 * kept between calls. Errors travel up as SysError, with the path filled in where the failing call
 * gave none.
 */
#include "platform/fs.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "platform/lexical_path.hpp"
#include "platform/random.hpp"

namespace sv::platform {

namespace {

SysError with_path(SysError e, const std::string& path) {
  // A path the call reported itself is kept. Descriptor calls can come back with an empty one, as
  // FaultEnv's do for files it did not open.
  if (e.path.empty()) e.path = path;
  return e;
}

std::string_view strip_trailing_slashes(std::string_view p) {
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  return p;
}

OpenFlags dir_flags(bool nofollow) {
  OpenFlags f;
  f.directory = true;
  f.nofollow = nofollow;
  return f;
}

// Splits a relative path into its components, dropping empty and "." parts.
// EXDEV for an absolute path or a ".." component.
SysResult<std::vector<std::string>> beneath_components(const std::string& relpath) {
  // EXDEV is also what openat2 gives for a path that leaves the folder. Any ".." is refused, even
  // in "a/../b", which would stay inside.
  if (is_absolute_path(relpath)) return fail(SysError{EXDEV, "open", relpath});
  std::vector<std::string> parts;
  for (std::string_view part : path_names(relpath)) {
    if (part == "..") return fail(SysError{EXDEV, "open", relpath});
    parts.emplace_back(part);
  }
  return parts;
}

// A component that is not a folder: ELOOP when it is a link, as openat2 says.
SysError walk_error(Env& env, int dir, const std::string& name, SysError e, const std::string& relpath) {
  // Opening a link with O_DIRECTORY and O_NOFOLLOW gives ENOTDIR, just as a plain file does, so
  // the entry itself has to be looked at to tell the two apart.
  if (e.code == ENOTDIR) {
    auto st = env.stat(dir, name, false);
    if (st && st->type == FileType::Symlink) e.code = ELOOP;
  }
  e.path = relpath;
  return e;
}

// Opens one component at a time, each relative to the folder before it and none through a link.
// For "a/b/c" it opens a from root_fd, b from a, and c from b with the caller's flags.
SysResult<Fd> walk_beneath(Env& env, int root_fd, const std::vector<std::string>& parts,
                           const OpenFlags& flags, const std::string& relpath) {
  OpenFlags last = flags;
  last.nofollow = true;
  if (parts.empty()) {
    auto r = env.open(root_fd, ".", last);
    if (!r) return fail(with_path(std::move(r).error(), relpath));
    return r;
  }
  Fd cur;
  int at = root_fd;
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    auto next = env.open(at, parts[i], dir_flags(true));
    if (!next) return fail(walk_error(env, at, parts[i], std::move(next).error(), relpath));
    // cur owns the folder reached so far and must outlive the next open, which uses its number
    // through at. root_fd stays the caller's and is never put in cur.
    cur = std::move(next).value();
    at = cur.get();
  }
  auto r = env.open(at, parts.back(), last);
  if (!r) return fail(walk_error(env, at, parts.back(), std::move(r).error(), relpath));
  return r;
}

SysResult<void> sync_folders_of(Env& env, const std::string& a, const std::string& b) {
  std::string pa = parent_path(a);
  std::string pb = parent_path(b);
  SV_TRY(fsync_dir(env, pa));
  // The parents are compared as text; two spellings of one folder merely cost a second sync.
  if (pb != pa) SV_TRY(fsync_dir(env, pb));
  return {};
}

SysResult<void> fsync_entry(Env& env, const std::string& path) {
  auto st = env.stat(kCwd, path, false);
  if (!st) return fail(with_path(std::move(st).error(), path));
  OpenFlags f;
  // Should a FIFO take the path's place after the stat, the open does not wait for a writer.
  f.nonblock = true;
  if (st->type == FileType::Directory) {
    f.directory = true;
  } else if (st->type != FileType::Regular) {
    return {};  // a link or special file has no data of its own to flush
  }
  auto fd = env.open(kCwd, path, f);
  if (!fd) return fail(with_path(std::move(fd).error(), path));
  auto s = env.fsync(fd->get());
  if (!s) return fail(with_path(std::move(s).error(), path));
  return {};
}

SysResult<void> durable_rename_impl(Env& env, const std::string& from, const std::string& to, bool replace,
                                    bool sync_source) {
  if (sync_source) SV_TRY(fsync_entry(env, from));
  auto r = env.rename(kCwd, from, kCwd, to, replace ? RenameMode::Replace : RenameMode::NoReplace);
  if (!r) return fail(with_path(std::move(r).error(), from));
  // The destination folder goes first, so the new name is flushed before the removal of the old
  // one.
  auto s = sync_folders_of(env, to, from);
  if (!s && !replace) {
    // Without replace nothing was overwritten, so the move can be taken back, again without
    // overwriting whatever now has the old name. After a replacing rename the former target is
    // gone and there is nothing to restore. Either way the caller gets the first sync error.
    if (env.rename(kCwd, to, kCwd, from, RenameMode::NoReplace)) (void)sync_folders_of(env, from, to);
  }
  return s;
}

SysResult<void> write_temp(Env& env, const std::string& tmp, std::string_view bytes) {
  auto fd = create_exclusive(env, tmp);
  if (!fd) return fail(std::move(fd).error());
  auto w = env.write_all(fd->get(), bytes.data(), bytes.size());
  if (!w) return fail(with_path(std::move(w).error(), tmp));
  auto s = env.fsync(fd->get());
  if (!s) return fail(with_path(std::move(s).error(), tmp));
  return {};
}

SysResult<void> link_publish(Env& env, const std::string& temp, const std::string& target, int unlink_tries) {
  // link fails with EEXIST when the target exists, so an existing file is never overwritten. From
  // here on the target is visible, and a later error does not mean that nothing was published.
  auto l = env.link(kCwd, temp, kCwd, target);
  if (!l) return fail(with_path(std::move(l).error(), target));
  for (int i = 0;; ++i) {
    auto u = env.unlink(kCwd, temp);
    if (u) break;
    // With unlink_tries 2, a failure at i = 0 loops once more and one at i = 1 is returned; with 1
    // the first failure is returned.
    if (i + 1 >= unlink_tries) return fail(with_path(std::move(u).error(), temp));
  }
  return sync_folders_of(env, target, temp);
}

void remove_quietly(Env& env, const std::string& path) { (void)env.unlink(kCwd, path); }

SysResult<void> remove_children(Env& env, int dir_fd, const std::string& shown) {
  auto entries = env.list_dir(dir_fd);
  if (!entries) return fail(with_path(std::move(entries).error(), shown));
  for (const DirEntry& e : *entries) {
    std::string child = join_path(shown, e.name);
    if (e.type == FileType::Directory) {
      // Entries are reached through the open folder, not by path, and links are refused, so a
      // folder swapped for a link after the listing is not descended into. One descriptor stays
      // open per level.
      auto sub = env.open(dir_fd, e.name, dir_flags(true));
      if (!sub) return fail(with_path(std::move(sub).error(), child));
      SV_TRY(remove_children(env, sub->get(), child));
      auto u = env.unlink(dir_fd, e.name, true);
      if (!u) return fail(with_path(std::move(u).error(), child));
    } else {
      auto u = env.unlink(dir_fd, e.name, false);
      // A file that someone else removed since the listing is as good as removed here.
      if (!u && u.error().code != ENOENT) return fail(with_path(std::move(u).error(), child));
    }
  }
  return {};
}

}  // namespace

// "/a/b//" gives "/a", "a//b" gives "a", a bare "a" gives "." and both "/a" and "/" give "/".
std::string parent_path(std::string_view path) {
  std::string_view p = strip_trailing_slashes(path);
  size_t pos = p.rfind('/');
  if (pos == std::string_view::npos) return ".";
  std::string_view head = p.substr(0, pos);
  while (head.size() > 1 && head.back() == '/') head.remove_suffix(1);
  if (head.empty()) return "/";
  return std::string(head);
}

std::string file_name(std::string_view path) {
  std::string_view p = strip_trailing_slashes(path);
  size_t pos = p.rfind('/');
  if (pos == std::string_view::npos) return std::string(p);
  return std::string(p.substr(pos + 1));
}

std::string join_path(std::string_view dir, std::string_view name) {
  std::string out(dir);
  // An empty folder adds no slash, which would turn a relative name into an absolute one.
  if (out.empty()) return std::string(name);
  if (out.back() != '/') out.push_back('/');
  out += name;
  return out;
}

SysResult<Fd> open_regular(Env& env, int dir, const std::string& path) {
  OpenFlags f;
  f.nofollow = true;
  // A FIFO would otherwise block the open until a writer came. The type is then checked on the
  // descriptor, so the file examined is the one returned, and blocking mode is restored last.
  f.nonblock = true;
  auto fd = env.open(dir, path, f);
  if (!fd) return fail(with_path(std::move(fd).error(), path));
  auto st = env.fstat(fd->get());
  if (!st) return fail(with_path(std::move(st).error(), path));
  if (st->type == FileType::Directory) return fail(SysError{EISDIR, "open", path});
  if (st->type != FileType::Regular) return fail(SysError{EINVAL, "open", path});
  auto nb = env.set_nonblocking(fd->get(), false);
  if (!nb) return fail(with_path(std::move(nb).error(), path));
  return fd;
}

SysResult<Fd> open_beneath(Env& env, int root_fd, const std::string& relpath, const OpenFlags& flags) {
  auto parts = beneath_components(relpath);
  if (!parts) return fail(std::move(parts).error());
  std::string clean;
  for (const auto& p : *parts) clean = clean.empty() ? p : clean + "/" + p;
  if (clean.empty()) clean = ".";
  auto r = env.open_beneath(root_fd, clean, flags);
  // Only ENOSYS leads to the component walk; any other error is final, so a refusal is not tried
  // again by another route.
  if (r || r.error().code != ENOSYS) {
    if (!r) return fail(walk_error(env, root_fd, clean, std::move(r).error(), relpath));
    return r;
  }
  return walk_beneath(env, root_fd, *parts, flags, relpath);
}

SysResult<Fd> open_dir_beneath(Env& env, int root_fd, const std::string& relpath) {
  return open_beneath(env, root_fd, relpath, dir_flags(true));
}

SysResult<void> fsync_dir(Env& env, const std::string& dir_path) {
  // Links are followed here, because the folder of a caller's path may itself be reached through
  // one.
  auto fd = env.open(kCwd, dir_path, dir_flags(false));
  if (!fd) return fail(with_path(std::move(fd).error(), dir_path));
  auto s = env.fsync(fd->get());
  if (!s) return fail(with_path(std::move(s).error(), dir_path));
  return {};
}

SysResult<void> fsync_dir_fd(Env& env, int dir_fd) { return env.fsync(dir_fd); }

SysResult<void> durable_rename(Env& env, const std::string& from, const std::string& to, bool replace) {
  return durable_rename_impl(env, from, to, replace, true);
}

// For "notes.txt" the name is ".notes.txt.", random hex digits and ".tmp".
std::string temp_sibling_name(std::string_view target_name) {
  std::string out = ".";
  out += target_name;
  out += '.';
  out += random_hex(16);
  out += ".tmp";
  return out;
}

std::string temp_sibling_path(std::string_view target_path) {
  std::string_view p = strip_trailing_slashes(target_path);
  if (p.find('/') == std::string_view::npos) return temp_sibling_name(p);
  // Staying in the target's folder matters because rename and link do not work across file
  // systems.
  return join_path(parent_path(p), temp_sibling_name(file_name(p)));
}

SysResult<void> write_file_atomic(Env& env, const std::string& path, std::string_view bytes, bool replace) {
  std::string tmp = temp_sibling_path(path);
  auto w = write_temp(env, tmp, bytes);
  if (!w) {
    // The op tells whether the temporary file exists: "open" means that creating it failed, so a
    // file of that name is not ours to remove.
    if (w.error().op != "open") remove_quietly(env, tmp);
    return w;
  }
  // write_temp has already synced the contents, so the source is not synced again. If the folder
  // sync fails after a replacing rename, an error is returned although the new contents are in
  // place.
  auto r = durable_rename_impl(env, tmp, path, replace, false);
  if (!r) remove_quietly(env, tmp);
  return r;
}

SysResult<void> publish_once(Env& env, const std::string& temp_path, const std::string& target_path) {
  return link_publish(env, temp_path, target_path, 1);
}

SysResult<void> write_file_once(Env& env, const std::string& path, std::string_view bytes) {
  std::string tmp = temp_sibling_path(path);
  auto w = write_temp(env, tmp, bytes);
  if (!w) {
    if (w.error().op != "open") remove_quietly(env, tmp);
    return w;
  }
  // Once the link exists the publication has happened; a failing removal of the
  // temporary name is tried once more before it is reported.
  auto r = link_publish(env, tmp, path, 2);
  // Removes only the temporary name; a target that was already linked stays.
  if (!r) remove_quietly(env, tmp);
  return r;
}

SysResult<Fd> create_exclusive(Env& env, const std::string& path, uint32_t perm) {
  OpenFlags f;
  f.mode = OpenMode::ReadWrite;
  f.create = true;
  f.exclusive = true;
  f.nofollow = true;
  f.perm = perm;
  auto fd = env.open(kCwd, path, f);
  if (!fd) return fail(with_path(std::move(fd).error(), path));
  return fd;
}

SysResult<std::string> read_file(Env& env, const std::string& path, uint64_t max_bytes) {
  auto fd = open_regular(env, kCwd, path);
  if (!fd) return fail(std::move(fd).error());
  auto st = env.fstat(fd->get());
  if (!st) return fail(with_path(std::move(st).error(), path));
  if (st->size > max_bytes) return fail(SysError{EFBIG, "read", path});
  std::string out;
  out.reserve(static_cast<size_t>(st->size));
  char buf[65536];
  for (;;) {
    auto n = env.read(fd->get(), buf, sizeof buf);
    if (!n) return fail(with_path(std::move(n).error(), path));
    if (*n == 0) break;
    // Checked again while reading, since a file can grow after fstat or report size 0, as many
    // under /proc do. With a limit of 100, 90 bytes held and 20 more read give EFBIG; exactly 100
    // pass.
    if (out.size() + *n > max_bytes) return fail(SysError{EFBIG, "read", path});
    out.append(buf, *n);
  }
  return out;
}

SysResult<void> mkdirs(Env& env, const std::string& path, uint32_t perm, bool durable) {
  if (path.empty()) return fail(SysError{ENOENT, "mkdir", path});
  std::string prefix = path.front() == '/' ? "/" : "";
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    std::string part = path.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    // "/a//b/./c" yields the prefixes "/a", "/a/b" and "/a/b/c" in turn.
    prefix = prefix.empty() ? part : join_path(prefix, part);
    auto st = env.stat(kCwd, prefix, true);
    if (!st) {
      if (st.error().code != ENOENT) return fail(with_path(std::move(st).error(), prefix));
      auto m = env.mkdir(kCwd, prefix, perm);
      if (m) {
        if (durable) {
          // A new folder's entry lives in its parent, so that is what gets synced. Folders that
          // already existed are not.
          if (auto synced = fsync_dir(env, parent_path(prefix)); !synced) return synced;
        }
        continue;
      }
      // EEXIST after ENOENT means that another process made the entry in between, or that it is a
      // dangling link; the second stat tells which, failing for the link.
      if (m.error().code != EEXIST) return fail(with_path(std::move(m).error(), prefix));
      st = env.stat(kCwd, prefix, true);
      if (!st) return fail(with_path(std::move(st).error(), prefix));
    }
    if (st->type != FileType::Directory) return fail(SysError{EEXIST, "mkdir", prefix});
  }
  return {};
}

SysResult<void> remove_tree(Env& env, const std::string& path) {
  auto st = env.stat(kCwd, path, false);
  if (!st) return fail(with_path(std::move(st).error(), path));
  // A link is removed itself and its target left alone.
  if (st->type != FileType::Directory) {
    auto u = env.unlink(kCwd, path, false);
    if (!u) return fail(with_path(std::move(u).error(), path));
    return {};
  }
  auto fd = env.open(kCwd, path, dir_flags(true));
  if (!fd) return fail(with_path(std::move(fd).error(), path));
  SV_TRY(remove_children(env, fd->get(), path));
  fd->reset();
  auto u = env.unlink(kCwd, path, true);
  if (!u) return fail(with_path(std::move(u).error(), path));
  return {};
}

SysResult<std::string> make_temp_dir(std::string_view prefix, const std::string& base) {
  std::string root = base;
  if (root.empty()) {
    const char* t = std::getenv("TMPDIR");
    root = (t != nullptr && *t != '\0') ? t : "/tmp";
  }
  for (int attempt = 0;; ++attempt) {
    std::string dir = join_path(root, std::string(prefix) + random_hex(12));
    if (::mkdir(dir.c_str(), 0700) == 0) return dir;
    // Only a name that is taken leads to another try, at most 17 in all. Other errors, such as a
    // missing base folder, are returned at once.
    if (errno != EEXIST || attempt >= 16) return fail(SysError{errno, "mkdir", dir});
  }
}

}  // namespace sv::platform
