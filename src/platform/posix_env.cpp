/*
 * Implements Env on Linux system calls, turning a failed call's errno into a SysError with an
 * operation name. The Env defaults answer ENOSYS for optional primitives, so a caller can detect
 * their absence and fall back; PosixEnv overrides these with real calls. Calls that can be
 * interrupted while waiting are retried on EINTR, and the write loops run until no bytes are left.
 * PosixEnv's only state is a flag that remembers a missing openat2, shared by everyone who uses
 * the instance from default_env.
 */
#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/env.hpp"

namespace sv::platform {

// kCwd is handed unchanged to openat and its relatives as the directory, so it has to be the
// kernel's own value.
static_assert(kCwd == AT_FDCWD);

// ---- SysError, Fd ---------------------------------------------------------

std::string SysError::message() const {
  char buf[256];
  // GNU strerror_r returns the text (possibly a static string, not buf).
  const char* text = strerror_r(code, buf, sizeof buf);
  return std::string(text) + " (os error " + std::to_string(code) + ")";
}

// Gives, for example, "open /a/b: No such file or directory (os error 2)"; with an empty path the
// operation is followed directly by the colon.
std::string SysError::describe() const {
  std::string out = op;
  if (!path.empty()) {
    out += ' ';
    out += path;
  }
  out += ": ";
  out += message();
  return out;
}

// The descriptor held so far is closed before the new one is taken over. Without the self check, a
// self-move would close the very descriptor it should keep.
Fd& Fd::operator=(Fd&& o) noexcept {
  if (this != &o) {
    reset();
    fd_ = o.release();
  }
  return *this;
}

Fd::~Fd() { reset(); }

// Setting fd_ to -1 makes a second reset, or the destructor after it, do nothing. Otherwise it
// could close a number the system has since given to another file.
void Fd::reset() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

// ---- defaults of the optional primitives ----------------------------------

SysResult<Fd> Env::open_beneath(int, const std::string& path, const OpenFlags&) {
  // ENOSYS is the answer that makes the free function open_beneath walk the path component by
  // component.
  return fail(SysError{ENOSYS, "open", path});
}

// The flag belongs to the open file description, so duplicates of fd change with it. The other
// status flags are read first and kept, and the second call is skipped when nothing would change.
SysResult<void> Env::set_nonblocking(int fd, bool on) {
  int fl = ::fcntl(fd, F_GETFL);
  if (fl < 0) return fail(SysError{errno, "fcntl", {}});
  int want = on ? (fl | O_NONBLOCK) : (fl & ~O_NONBLOCK);
  if (want != fl && ::fcntl(fd, F_SETFL, want) < 0) return fail(SysError{errno, "fcntl", {}});
  return {};
}

void Env::fault_point(std::string_view) {}

SysResult<void> Env::pwrite_all(int, const void*, size_t, uint64_t) { return fail(SysError{ENOSYS, "write", {}}); }
SysResult<void> Env::lock_range(int, RangeLock, uint64_t, uint64_t) { return fail(SysError{ENOSYS, "lock", {}}); }
SysResult<bool> Env::range_locked(int, uint64_t, uint64_t) { return fail(SysError{ENOSYS, "lock", {}}); }
SysResult<void*> Env::map_shared(int, uint64_t, size_t) { return fail(SysError{ENOSYS, "mmap", {}}); }
SysResult<Fd> Env::watch_open() { return fail(SysError{ENOSYS, "watch", {}}); }
SysResult<int> Env::watch_add(int, int) { return fail(SysError{ENOSYS, "watch", {}}); }
SysResult<std::vector<WatchEvent>> Env::watch_read(int) { return fail(SysError{ENOSYS, "watch", {}}); }
void Env::unmap(void*, size_t) {}

namespace {

// Reads errno, so it must run before any cleanup call, such as close, that could overwrite it.
SysError err(const char* op, const std::string& path) { return SysError{errno, op, path}; }

int to_oflags(const OpenFlags& f) {
  // O_CLOEXEC keeps the descriptor out of programs started by exec, and O_NOCTTY keeps an opened
  // terminal from becoming the controlling one.
  int o = O_CLOEXEC | O_NOCTTY;
  switch (f.mode) {
    case OpenMode::ReadOnly: o |= O_RDONLY; break;
    case OpenMode::ReadWrite: o |= O_RDWR; break;
    case OpenMode::WriteOnly: o |= O_WRONLY; break;
  }
  if (f.create) o |= O_CREAT;
  if (f.exclusive) o |= O_EXCL;
  if (f.truncate) o |= O_TRUNC;
  if (f.append) o |= O_APPEND;
  if (f.nofollow) o |= O_NOFOLLOW;
  if (f.directory) o |= O_DIRECTORY;
  if (f.nonblock) o |= O_NONBLOCK;
  return o;
}

FileType type_of_mode(mode_t m) {
  if (S_ISREG(m)) return FileType::Regular;
  if (S_ISDIR(m)) return FileType::Directory;
  if (S_ISLNK(m)) return FileType::Symlink;
  return FileType::Other;
}

FileStat from_statx(const struct statx& sx) {
  FileStat st;
  st.type = type_of_mode(sx.stx_mode);
  st.size = sx.stx_size;
  st.mtime_ns = static_cast<int64_t>(sx.stx_mtime.tv_sec) * 1000000000 + sx.stx_mtime.tv_nsec;
  st.ctime_ns = static_cast<int64_t>(sx.stx_ctime.tv_sec) * 1000000000 + sx.stx_ctime.tv_nsec;
  // Not every file system records a creation time; without the mask bit btime_ns keeps its default
  // from FileStat.
  if (sx.stx_mask & STATX_BTIME) {
    st.btime_ns = static_cast<int64_t>(sx.stx_btime.tv_sec) * 1000000000 + sx.stx_btime.tv_nsec;
  }
  st.dev = makedev(sx.stx_dev_major, sx.stx_dev_minor);
  st.ino = sx.stx_ino;
  // Drops the file type bits, which st.type already holds: 0100644 becomes 0644.
  st.mode = sx.stx_mode & 07777;
  st.nlink = sx.stx_nlink;
  return st;
}

// The codes that can mean the kernel or file system lacks RENAME_NOREPLACE. EINVAL is ambiguous,
// since it also reports a folder moved into itself.
bool rename_flag_unsupported(int e) { return e == EINVAL || e == ENOSYS || e == ENOTSUP; }

class PosixEnv final : public Env {
 public:
  SysResult<Fd> open(int dir, const std::string& path, const OpenFlags& flags) override {
    int o = to_oflags(flags);
    for (;;) {
      int fd = ::openat(dir, path.c_str(), o, static_cast<mode_t>(flags.perm));
      if (fd >= 0) return Fd(fd);
      if (errno != EINTR) return fail(err("open", path));
    }
  }

  // Writes at the descriptor's file position. On an error part of the data may already be written,
  // and the caller isn't told how much.
  SysResult<void> write_all(int fd, const void* data, size_t len) override {
    const char* p = static_cast<const char*>(data);
    while (len > 0) {
      ssize_t n = ::write(fd, p, len);
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail(err("write", {}));
      }
      // A write of 0 bytes with data left makes no progress, so it becomes EIO instead of an
      // endless loop.
      if (n == 0) return fail(SysError{EIO, "write", {}});
      p += n;
      len -= static_cast<size_t>(n);
    }
    return {};
  }

  // One successful read, which may return fewer bytes than asked for; 0 means end of file when len
  // is not 0.
  SysResult<size_t> read(int fd, void* data, size_t len) override {
    for (;;) {
      ssize_t n = ::read(fd, data, len);
      if (n >= 0) return static_cast<size_t>(n);
      if (errno != EINTR) return fail(err("read", {}));
    }
  }

  SysResult<size_t> pread(int fd, void* data, size_t len, uint64_t offset) override {
    for (;;) {
      ssize_t n = ::pread(fd, data, len, static_cast<off_t>(offset));
      if (n >= 0) return static_cast<size_t>(n);
      if (errno != EINTR) return fail(err("read", {}));
    }
  }

  SysResult<void> fsync(int fd) override {
    for (;;) {
      if (::fsync(fd) == 0) return {};
      if (errno != EINTR) return fail(err("fsync", {}));
    }
  }

  SysResult<void> ftruncate(int fd, uint64_t size) override {
    for (;;) {
      if (::ftruncate(fd, static_cast<off_t>(size)) == 0) return {};
      if (errno != EINTR) return fail(err("ftruncate", {}));
    }
  }

  SysResult<void> fchmod(int fd, uint32_t mode) override {
    for (;;) {
      if (::fchmod(fd, static_cast<mode_t>(mode & 07777)) == 0) return {};
      if (errno != EINTR) return fail(err("fchmod", {}));
    }
  }

  SysResult<void> rename(int from_dir, const std::string& from, int to_dir, const std::string& to,
                         RenameMode mode) override {
    if (mode == RenameMode::Replace) {
      if (::renameat(from_dir, from.c_str(), to_dir, to.c_str()) != 0) return fail(err("rename", from));
      return {};
    }
    if (::renameat2(from_dir, from.c_str(), to_dir, to.c_str(), RENAME_NOREPLACE) == 0) return {};
    // Saved now because the fallback's own calls overwrite errno.
    SysError first = err("rename", from);
    if (!rename_flag_unsupported(first.code)) return fail(std::move(first));
    auto by_link = rename_by_link(from_dir, from, to_dir, to);
    // rename_by_link answers EINVAL for anything but a regular file, for example a folder. The
    // kernel's first answer is then the one to report, as the fallback never applied.
    if (!by_link && by_link.error().code == EINVAL) return fail(std::move(first));
    return by_link;
  }

  // With flags 0 a symbolic link at `from` is itself linked, not its target. An existing `to`
  // gives EEXIST, which is why the error names `to`.
  SysResult<void> link(int from_dir, const std::string& from, int to_dir, const std::string& to) override {
    if (::linkat(from_dir, from.c_str(), to_dir, to.c_str(), 0) != 0) return fail(err("link", to));
    return {};
  }

  SysResult<void> mkdir(int dir, const std::string& path, uint32_t perm) override {
    if (::mkdirat(dir, path.c_str(), static_cast<mode_t>(perm)) != 0) return fail(err("mkdir", path));
    return {};
  }

  // is_dir must match what is there: AT_REMOVEDIR removes only an empty folder, and without it a
  // folder is refused.
  SysResult<void> unlink(int dir, const std::string& path, bool is_dir) override {
    if (::unlinkat(dir, path.c_str(), is_dir ? AT_REMOVEDIR : 0) != 0) return fail(err("unlink", path));
    return {};
  }

  SysResult<FileStat> stat(int dir, const std::string& path, bool follow) override {
    struct statx sx;
    int fl = AT_STATX_SYNC_AS_STAT | (follow ? 0 : AT_SYMLINK_NOFOLLOW);
    if (::statx(dir, path.c_str(), fl, STATX_BASIC_STATS | STATX_BTIME, &sx) != 0) return fail(err("stat", path));
    return from_statx(sx);
  }

  SysResult<FileStat> fstat(int fd) override {
    struct statx sx;
    // AT_EMPTY_PATH with an empty name makes statx describe fd itself, so a later rename of the
    // file doesn't matter.
    if (::statx(fd, "", AT_EMPTY_PATH | AT_STATX_SYNC_AS_STAT, STATX_BASIC_STATS | STATX_BTIME, &sx) != 0) {
      return fail(err("stat", {}));
    }
    return from_statx(sx);
  }

  SysResult<std::vector<DirEntry>> list_dir(int dir_fd) override {
    // closedir closes the descriptor it was given, so a duplicate is used and dir_fd stays open
    // for the caller. The two share one read position, hence the rewinddir below: without it a
    // second listing of dir_fd would start where the first one ended.
    int dupfd = ::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0);
    if (dupfd < 0) return fail(err("list", {}));
    DIR* d = ::fdopendir(dupfd);
    if (d == nullptr) {
      SysError e = err("list", {});
      ::close(dupfd);
      return fail(std::move(e));
    }
    ::rewinddir(d);
    std::vector<DirEntry> out;
    for (;;) {
      // readdir returns null both at the end and on an error; only an errno cleared beforehand
      // tells them apart.
      errno = 0;
      struct dirent* de = ::readdir(d);
      if (de == nullptr) {
        if (errno != 0) {
          SysError e = err("list", {});
          ::closedir(d);
          return fail(std::move(e));
        }
        break;
      }
      std::string_view name(de->d_name);
      if (name == "." || name == "..") continue;
      DirEntry entry{std::string(name), FileType::Other};
      switch (de->d_type) {
        case DT_REG: entry.type = FileType::Regular; break;
        case DT_DIR: entry.type = FileType::Directory; break;
        case DT_LNK: entry.type = FileType::Symlink; break;
        // Some file systems don't report a type in the listing, so the entry is looked up by name,
        // without following a link.
        case DT_UNKNOWN: {
          struct stat st;
          if (::fstatat(::dirfd(d), de->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
            entry.type = type_of_mode(st.st_mode);
          } else if (errno == ENOENT) {
            continue;  // removed since it was listed
          } else {
            SysError e = err("stat", entry.name);
            ::closedir(d);
            return fail(std::move(e));
          }
          break;
        }
        default: break;
      }
      out.push_back(std::move(entry));
    }
    ::closedir(d);
    // The order on disk is arbitrary; sorting by bytes gives the same listing each time for the
    // same names, with "B" before "a".
    std::sort(out.begin(), out.end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
    return out;
  }

  // Given a null buffer, realpath allocates the result with malloc, so it is copied and then
  // freed. Every component must exist.
  SysResult<std::string> realpath(const std::string& path) override {
    char* r = ::realpath(path.c_str(), nullptr);
    if (r == nullptr) return fail(err("realpath", path));
    std::string out(r);
    std::free(r);
    return out;
  }

  // A flock lock belongs to the open file description: duplicates of fd share it, while a second
  // open of the same file conflicts even within one process. With `nonblocking`, a conflict
  // returns EWOULDBLOCK instead of waiting.
  SysResult<void> lock(int fd, LockKind kind, bool nonblocking) override {
    int op = (kind == LockKind::Shared ? LOCK_SH : LOCK_EX) | (nonblocking ? LOCK_NB : 0);
    for (;;) {
      if (::flock(fd, op) == 0) return {};
      if (errno != EINTR) return fail(err("lock", {}));
    }
  }

  SysResult<void> unlock(int fd) override {
    if (::flock(fd, LOCK_UN) != 0) return fail(err("unlock", {}));
    return {};
  }

  // Leaves the file position alone, so the offset has to advance with each short write: if 4 of 10
  // bytes at offset 100 are written, the next call writes 6 bytes at 104.
  SysResult<void> pwrite_all(int fd, const void* data, size_t len, uint64_t offset) override {
    const char* p = static_cast<const char*>(data);
    while (len > 0) {
      ssize_t n = ::pwrite(fd, p, len, static_cast<off_t>(offset));
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail(err("write", {}));
      }
      if (n == 0) return fail(SysError{EIO, "write", {}});
      p += n;
      len -= static_cast<size_t>(n);
      offset += static_cast<uint64_t>(n);
    }
    return {};
  }

  SysResult<void> lock_range(int fd, RangeLock kind, uint64_t start, uint64_t len) override {
    struct flock fl;
    // The kernel requires l_pid to be 0 for the F_OFD_ commands, and the memset sees to that.
    std::memset(&fl, 0, sizeof fl);
    fl.l_type = kind == RangeLock::Shared ? F_RDLCK : kind == RangeLock::Exclusive ? F_WRLCK : F_UNLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = static_cast<off_t>(start);
    // A length of 0 covers everything from `start` to the end of the file, however far it grows.
    fl.l_len = static_cast<off_t>(len);
    for (;;) {
      // F_OFD_SETLK never waits. The lock belongs to the open file description, so closing some
      // other descriptor of the same file doesn't drop it, as it would with plain F_SETLK.
      if (::fcntl(fd, F_OFD_SETLK, &fl) == 0) return {};
      if (errno == EINTR) continue;
      // A conflict may be reported under either code; callers need to test for EAGAIN only.
      if (errno == EACCES) errno = EAGAIN;
      return fail(err("lock", {}));
    }
  }

  // Asks whether an exclusive lock could be placed, which both shared and exclusive locks prevent.
  // The kernel sets l_type to F_UNLCK if it could, and otherwise describes a conflicting lock.
  // Locks held through fd's own open file description don't conflict and so give false.
  SysResult<bool> range_locked(int fd, uint64_t start, uint64_t len) override {
    struct flock fl;
    std::memset(&fl, 0, sizeof fl);
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = static_cast<off_t>(start);
    fl.l_len = static_cast<off_t>(len);
    if (::fcntl(fd, F_OFD_GETLK, &fl) != 0) return fail(err("lock", {}));
    return fl.l_type != F_UNLCK;
  }

  // `offset` must be a multiple of the page size. The mapping outlives fd, and the caller ends it
  // with unmap and the same length.
  SysResult<void*> map_shared(int fd, uint64_t offset, size_t len) override {
    void* p = ::mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_SHARED, fd, static_cast<off_t>(offset));
    if (p == MAP_FAILED) return fail(err("mmap", {}));
    return p;
  }

  void unmap(void* addr, size_t len) override {
    if (addr != nullptr) ::munmap(addr, len);
  }

  SysResult<Fd> watch_open() override {
    // watch_read drains the queue until EAGAIN, so a blocking descriptor would hang it once the
    // events ran out.
    int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd < 0) return fail(err("watch", {}));
    return Fd(fd);
  }

  SysResult<int> watch_add(int queue_fd, int dir_fd) override {
    // Through the descriptor's own link, so the watch is on the folder that is
    // open, not on whatever a path names by now.
    const std::string self = "/proc/self/fd/" + std::to_string(dir_fd);
    // IN_ONLYDIR refuses anything but a folder. Adding a folder already watched on this queue
    // returns the same watch number again.
    constexpr uint32_t mask =
        IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
    int wd = ::inotify_add_watch(queue_fd, self.c_str(), mask);
    if (wd < 0) return fail(err("watch", self));
    return wd;
  }

  SysResult<std::vector<WatchEvent>> watch_read(int queue_fd) override {
    std::vector<WatchEvent> out;
    // Aligned because events are read in place through a cast pointer. The kernel delivers whole
    // events only, and the buffer holds many even with the longest names.
    alignas(struct inotify_event) char buf[16384];
    for (;;) {
      ssize_t n = ::read(queue_fd, buf, sizeof buf);
      if (n < 0) {
        if (errno == EINTR) continue;
        // The usual way out: the queue is empty, and `out` holds all events gathered so far, or
        // none.
        if (errno == EAGAIN) return out;
        return fail(err("watch", {}));
      }
      if (n == 0) return out;
      for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(struct inotify_event)) <= n;) {
        const auto* ev = reinterpret_cast<const struct inotify_event*>(buf + at);
        WatchEvent e;
        e.watch = ev->wd;
        if (ev->mask & IN_CREATE) e.kinds |= WatchEvent::kAdded;
        if (ev->mask & IN_DELETE) e.kinds |= WatchEvent::kRemoved;
        if (ev->mask & IN_MOVED_FROM) e.kinds |= WatchEvent::kMovedOut;
        if (ev->mask & IN_MOVED_TO) e.kinds |= WatchEvent::kMovedIn;
        if (ev->mask & (IN_DELETE_SELF | IN_MOVE_SELF)) e.kinds |= WatchEvent::kFolderGone;
        if (ev->mask & (IN_IGNORED | IN_UNMOUNT)) e.kinds |= WatchEvent::kUnwatched;
        // The kernel dropped events, so this one belongs to no single watch and the caller can't
        // rely on having seen every change.
        if (ev->mask & IN_Q_OVERFLOW) {
          e.kinds |= WatchEvent::kOverflow;
          e.watch = -1;
        }
        // ev->len counts the zero padding after the name, so strnlen finds its real end. A name
        // "a" with len 16 yields one character, while the step to the next event is still the
        // header plus 16.
        if (ev->len > 0) e.name.assign(ev->name, ::strnlen(ev->name, ev->len));
        out.push_back(std::move(e));
        at += static_cast<ssize_t>(sizeof(struct inotify_event) + ev->len);
      }
    }
  }

  SysResult<Fd> open_beneath(int dir, const std::string& path, const OpenFlags& flags) override {
    if (no_openat2_.load(std::memory_order_relaxed)) return fail(SysError{ENOSYS, "open", path});
    struct open_how how;
    std::memset(&how, 0, sizeof how);
    // O_NOFOLLOW is added whatever the caller's flags say.
    how.flags = static_cast<uint64_t>(to_oflags(flags) | O_NOFOLLOW);
    // openat2 rejects a mode without O_CREAT, and mode bits beyond 07777, with EINVAL, where
    // openat would ignore them.
    how.mode = flags.create ? (flags.perm & 07777) : 0;
    // The kernel enforces both during the lookup: a path that leaves `dir` fails with EXDEV and a
    // link at any component with ELOOP.
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
    for (int attempt = 0;; ++attempt) {
      long fd = ::syscall(SYS_openat2, dir, path.c_str(), &how, sizeof how);
      if (fd >= 0) return Fd(static_cast<int>(fd));
      int e = errno;
      // EAGAIN means a rename or mount elsewhere raced with the lookup. Attempts 0 to 7 are
      // retried and the ninth call's EAGAIN is returned; EINTR is retried without limit.
      if (e == EINTR || (e == EAGAIN && attempt < 8)) continue;
      // Later calls skip the system call. Relaxed order is enough because no other data depends on
      // the flag; a thread that misses it just makes one more failing call.
      if (e == ENOSYS) no_openat2_.store(true, std::memory_order_relaxed);
      return fail(SysError{e, "open", path});
    }
  }

 private:
  std::atomic<bool> no_openat2_{false};
};

}  // namespace

// Moves a regular file without replacing: linkat fails with EEXIST when the target exists, so
// check and creation are one step. For a moment both names refer to the file. Folders can't be
// hard linked, and other types are refused with EINVAL too, which PosixEnv::rename relies on.
SysResult<void> rename_by_link(int from_dir, const std::string& from, int to_dir, const std::string& to) {
  struct stat st;
  if (::fstatat(from_dir, from.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return fail(err("rename", from));
  if (!S_ISREG(st.st_mode)) return fail(SysError{EINVAL, "rename", from});
  if (::linkat(from_dir, from.c_str(), to_dir, to.c_str(), 0) != 0) return fail(err("rename", from));
  if (::unlinkat(from_dir, from.c_str(), 0) != 0) {
    // Taken before the new name is removed again, so the caller sees why the unlink failed, and
    // `from` is left as it was.
    SysError e = err("rename", from);
    ::unlinkat(to_dir, to.c_str(), 0);
    return fail(std::move(e));
  }
  return {};
}

Env& default_env() {
  static PosixEnv* env = new PosixEnv();  // never destroyed: usable from static destructors
  return *env;
}

}  // namespace sv::platform
