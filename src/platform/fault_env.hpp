// FaultEnv: an Env that forwards every call to another Env and fails chosen calls
// on purpose, for tests of error and crash paths. One internal mutex guards the
// rules, counters and hooks; any thread may call it. Hooks run outside that mutex.
// Descriptor calls (write, fsync, read, lock) are matched against the path the
// descriptor was opened with through this FaultEnv ("" when opened elsewhere).
#pragma once

#include <array>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/env.hpp"

namespace sv::platform {

enum class Op {
  Open,      // open and open_beneath
  Write,     // write_all, ftruncate, fchmod
  Fsync,
  Rename,
  Link,
  Mkdir,
  Unlink,
  Stat,      // stat, fstat
  Read,      // read, pread
  Lock,      // lock, unlock
  ListDir,
  Realpath,
  Watch,     // watch_open, watch_add, watch_read
};
inline constexpr size_t kOpCount = 13;

enum class HookPoint { Before, After };

class FaultEnv : public Env {
 public:
  explicit FaultEnv(Env& inner) : inner_(inner) {}

  // The (skip+1)-th call of `op` from now on fails with `err` without reaching the
  // inner Env; `times` calls fail in a row (-1: every call after the skipped ones).
  void inject(Op op, int err, int skip = 0, int times = 1);
  // As inject(), counting only calls whose path contains `substring`.
  void inject_path(Op op, int err, const std::string& substring, int skip = 0, int times = 1);
  // Runs `hook(path)` before or after (on success only) every call of `op`. A hook
  // may end the process (a crash test) or throw nothing.
  void set_hook(Op op, HookPoint when, std::function<void(const std::string& path)> hook);
  // Runs `hook(point)` at every named step boundary (fault_point) reached
  // through this Env, before the inner Env's.
  void set_point_hook(std::function<void(std::string_view point)> hook);
  // The process kills itself with SIGKILL when it reaches the step boundary
  // `point` (crash tests, in a child process).
  void kill_at(std::string point);
  // Makes open_beneath answer ENOSYS so callers take their component walk.
  void disable_open_beneath(bool disabled = true);
  // Drops every rule and hook (point hooks included); counters stay.
  void clear();
  // Calls of `op` made so far, failed ones included.
  int calls(Op op) const;

  SysResult<Fd> open(int dir, const std::string& path, const OpenFlags& flags) override;
  SysResult<Fd> open_beneath(int dir, const std::string& path, const OpenFlags& flags) override;
  SysResult<void> write_all(int fd, const void* data, size_t len) override;
  SysResult<size_t> read(int fd, void* data, size_t len) override;
  SysResult<size_t> pread(int fd, void* data, size_t len, uint64_t offset) override;
  SysResult<void> fsync(int fd) override;
  SysResult<void> ftruncate(int fd, uint64_t size) override;
  SysResult<void> fchmod(int fd, uint32_t mode) override;
  SysResult<void> rename(int from_dir, const std::string& from, int to_dir, const std::string& to,
                         RenameMode mode) override;
  SysResult<void> link(int from_dir, const std::string& from, int to_dir, const std::string& to) override;
  SysResult<void> mkdir(int dir, const std::string& path, uint32_t perm = 0755) override;
  SysResult<void> unlink(int dir, const std::string& path, bool is_dir = false) override;
  SysResult<FileStat> stat(int dir, const std::string& path, bool follow = false) override;
  SysResult<FileStat> fstat(int fd) override;
  SysResult<std::vector<DirEntry>> list_dir(int dir_fd) override;
  SysResult<std::string> realpath(const std::string& path) override;
  SysResult<void> lock(int fd, LockKind kind, bool nonblocking) override;
  SysResult<void> unlock(int fd) override;
  SysResult<void> set_nonblocking(int fd, bool on) override;
  // pwrite_all counts as Write; lock_range and range_locked as Lock. Mappings
  // are passed through unfaulted.
  SysResult<void> pwrite_all(int fd, const void* data, size_t len, uint64_t offset) override;
  SysResult<void> lock_range(int fd, RangeLock kind, uint64_t start, uint64_t len) override;
  SysResult<bool> range_locked(int fd, uint64_t start, uint64_t len) override;
  SysResult<void*> map_shared(int fd, uint64_t offset, size_t len) override;
  void unmap(void* addr, size_t len) override;
  // watch_add is matched against the path the folder was opened with.
  SysResult<Fd> watch_open() override;
  SysResult<int> watch_add(int queue_fd, int dir_fd) override;
  SysResult<std::vector<WatchEvent>> watch_read(int queue_fd) override;
  void fault_point(std::string_view point) override;

 private:
  struct Rule {
    Op op;
    int err;
    std::string substring;
    int skip;
    int times;
    int seen = 0;
  };
  struct Hook {
    Op op;
    HookPoint when;
    std::function<void(const std::string&)> fn;
  };

  // Counts the call, runs Before hooks; returns the injected errno or 0.
  int enter(Op op, const std::string& path);
  void after(Op op, const std::string& path);
  std::string path_of(int fd) const;
  void remember(int fd, const std::string& path);

  Env& inner_;
  mutable std::mutex mu_;
  std::vector<Rule> rules_;
  std::vector<Hook> hooks_;
  std::vector<std::function<void(std::string_view)>> point_hooks_;
  std::array<int, kOpCount> calls_{};
  std::vector<std::string> fd_paths_;
  bool no_beneath_ = false;
};

}  // namespace sv::platform
