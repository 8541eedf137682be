// The operating system behind one interface. Every module reaches files, links,
// renames, syncs and locks through an Env, never through the system calls
// themselves, so FaultEnv (fault_env.hpp) can make any primitive fail on purpose.
// All Env implementations are safe for concurrent use from several threads.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.hpp"

namespace sv::platform {

// A failed system call: the errno value, the operation and the path involved.
struct SysError {
  int code = 0;          // errno (EIO, ENOSPC, EACCES, EEXIST, ENOENT, ELOOP, ...)
  std::string op;        // "open", "write", "fsync", "rename", "link", "mkdir", "unlink", ...
  std::string path;      // the path the call was about, may be empty
  // "<strerror text> (os error N)" — the operating system's message.
  std::string message() const;
  // "<op> <path>: <message()>"
  std::string describe() const;
};

template <class T>
using SysResult = Result<T, SysError>;

// An owned file descriptor; closes on destruction. -1 when empty.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  Fd& operator=(Fd&& o) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd();
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() { int f = fd_; fd_ = -1; return f; }
  void reset();

 private:
  int fd_ = -1;
};

// AT_FDCWD stand-in for calls relative to the working directory (absolute paths).
inline constexpr int kCwd = -100;

enum class FileType { Regular, Directory, Symlink, Other };

struct FileStat {
  FileType type = FileType::Other;
  uint64_t size = 0;
  int64_t mtime_ns = 0;   // nanoseconds since 1970
  int64_t ctime_ns = 0;   // status change, nanoseconds since 1970
  int64_t btime_ns = 0;   // birth, nanoseconds since 1970; 0 where the file system gives none
  uint64_t dev = 0;       // device (statx stx_dev_major/minor combined)
  uint64_t ino = 0;
  uint32_t mode = 0;      // permission bits
  uint64_t nlink = 0;
  int64_t mtime_ms() const { return mtime_ns >= 0 ? mtime_ns / 1000000 : -((-mtime_ns + 999999) / 1000000); }
};

struct DirEntry {
  std::string name;
  FileType type = FileType::Other;  // from d_type, lstat when unknown; never followed
};

enum class OpenMode {
  ReadOnly,        // O_RDONLY
  ReadWrite,       // O_RDWR
  WriteOnly,       // O_WRONLY
};

struct OpenFlags {
  OpenMode mode = OpenMode::ReadOnly;
  bool create = false;       // O_CREAT
  bool exclusive = false;    // O_EXCL
  bool truncate = false;     // O_TRUNC
  bool append = false;       // O_APPEND
  bool nofollow = true;      // O_NOFOLLOW (refuse a link as the last component)
  bool directory = false;    // O_DIRECTORY
  bool nonblock = false;     // O_NONBLOCK (so a FIFO never blocks)
  uint32_t perm = 0644;
};

enum class RenameMode {
  Replace,    // renameat
  NoReplace,  // renameat2(RENAME_NOREPLACE), linkat+unlinkat where the file system refuses the flag
};

enum class LockKind { Shared, Exclusive };

// What a folder watch reports (inotify): an entry added, removed or moved in or
// out of a watched folder, the watched folder itself removed or moved, the watch
// gone, or a queue that overflowed (every watch may have missed changes).
struct WatchEvent {
  enum Kind : uint32_t {
    kAdded = 1,
    kRemoved = 2,
    kMovedOut = 4,
    kMovedIn = 8,
    kFolderGone = 16,   // the watched folder was removed or moved
    kUnwatched = 32,    // the watch ended (its folder is gone, or the file system went away)
    kOverflow = 64,     // events were lost; `watch` is -1
  };
  int watch = -1;     // the watch descriptor watch_add answered
  uint32_t kinds = 0;  // Kind bits
  std::string name;    // the entry's name in the folder; empty for the folder itself
};

// A byte-range lock request: take a read lock, a write lock, or give the range back.
enum class RangeLock { Shared, Exclusive, Unlock };

class Env {
 public:
  virtual ~Env() = default;

  // Primitives. `dir` is a directory descriptor or kCwd; `path` is relative to it.
  virtual SysResult<Fd> open(int dir, const std::string& path, const OpenFlags& flags) = 0;
  // Writes all of `len` bytes (loops over short writes) or fails.
  virtual SysResult<void> write_all(int fd, const void* data, size_t len) = 0;
  // Reads at most `len` bytes; 0 at end of file.
  virtual SysResult<size_t> read(int fd, void* data, size_t len) = 0;
  virtual SysResult<size_t> pread(int fd, void* data, size_t len, uint64_t offset) = 0;
  virtual SysResult<void> fsync(int fd) = 0;
  virtual SysResult<void> ftruncate(int fd, uint64_t size) = 0;
  // Sets the permission bits of an open file.
  virtual SysResult<void> fchmod(int fd, uint32_t mode) = 0;
  virtual SysResult<void> rename(int from_dir, const std::string& from, int to_dir,
                                 const std::string& to, RenameMode mode) = 0;
  virtual SysResult<void> link(int from_dir, const std::string& from, int to_dir,
                               const std::string& to) = 0;
  virtual SysResult<void> mkdir(int dir, const std::string& path, uint32_t perm = 0755) = 0;
  // Removes a file (is_dir false) or an empty folder (is_dir true).
  virtual SysResult<void> unlink(int dir, const std::string& path, bool is_dir = false) = 0;
  // statx; follow=false describes a link itself.
  virtual SysResult<FileStat> stat(int dir, const std::string& path, bool follow = false) = 0;
  virtual SysResult<FileStat> fstat(int fd) = 0;
  virtual SysResult<std::vector<DirEntry>> list_dir(int dir_fd) = 0;
  virtual SysResult<std::string> realpath(const std::string& path) = 0;
  // flock on an open descriptor; nonblocking gives EWOULDBLOCK when held elsewhere.
  virtual SysResult<void> lock(int fd, LockKind kind, bool nonblocking) = 0;
  virtual SysResult<void> unlock(int fd) = 0;

  // openat2 with RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS: `path` must resolve inside
  // `dir` without crossing any link. ENOSYS where the kernel has no openat2 (the
  // default here); callers then walk the path themselves (fs.hpp open_beneath).
  virtual SysResult<Fd> open_beneath(int dir, const std::string& path, const OpenFlags& flags);
  // Sets or clears O_NONBLOCK on an open descriptor.
  virtual SysResult<void> set_nonblocking(int fd, bool on);

  // The primitives a database engine's file layer needs. The defaults answer
  // ENOSYS; the POSIX Env and FaultEnv give them.
  // Writes all of `len` bytes at `offset` (loops over short writes) or fails.
  virtual SysResult<void> pwrite_all(int fd, const void* data, size_t len, uint64_t offset);
  // A byte-range lock owned by the open file description (not by the process):
  // two descriptors of one process exclude each other, and closing one leaves
  // the other's locks alone. Never waits: EAGAIN while a conflicting lock is held.
  virtual SysResult<void> lock_range(int fd, RangeLock kind, uint64_t start, uint64_t len);
  // True when another open file description holds any lock on the range.
  virtual SysResult<bool> range_locked(int fd, uint64_t start, uint64_t len);
  // Maps `len` bytes at `offset` (a multiple of the page size) of an open file,
  // shared and writable; unmap() gives the mapping back.
  virtual SysResult<void*> map_shared(int fd, uint64_t offset, size_t len);
  virtual void unmap(void* addr, size_t len);

  // Change notification on folders. The defaults answer ENOSYS; the POSIX Env
  // (inotify) and FaultEnv give them. watch_open answers a queue that never
  // blocks; watch_add watches the folder open as `dir_fd` (the folder itself,
  // wherever it is moved) for entries added, removed and renamed, and answers its
  // watch descriptor (the same one for a folder already watched by this queue).
  // An event is queued by the change's own system call, so every change that
  // ended before watch_read is in its answer. watch_read answers the queued
  // events (none when there are none) without waiting.
  virtual SysResult<Fd> watch_open();
  virtual SysResult<int> watch_add(int queue_fd, int dir_fd);
  virtual SysResult<std::vector<WatchEvent>> watch_read(int queue_fd);

  // A named step boundary of a multi-step operation (the crash points of the
  // Vault mutations: "staged_created", "renamed", ...). The operating system does
  // nothing here; FaultEnv runs the point hooks a crash test installed.
  virtual void fault_point(std::string_view point);
};

// The process-wide POSIX implementation.
Env& default_env();

// The non-replacing move that default_env() falls back to where the file system
// refuses RENAME_NOREPLACE: a second name by linkat (EEXIST when the target
// exists), then the first name removed. Regular files only (EINVAL otherwise).
SysResult<void> rename_by_link(int from_dir, const std::string& from, int to_dir, const std::string& to);

}  // namespace sv::platform
