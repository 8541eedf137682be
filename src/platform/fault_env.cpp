/*
 * Wraps another Env so that tests can make chosen calls fail, run hooks around them, or end the
 * process at a named step. A faultable call goes through enter(), which counts it, picks an errno
 * from the rules and runs the Before hooks; without an errno the inner Env does the work, and
 * after() runs the After hooks on success. Descriptor calls take their path from a table that open
 * and open_beneath fill. Rules, hooks, counters and that table share one mutex, which is released
 * before a hook or the inner Env runs.
 */
#include "platform/fault_env.hpp"

#include <cerrno>
#include <csignal>

namespace sv::platform {

namespace {
// The enumerator's value is the index into calls_, so Op must keep counting up from 0 and kOpCount
// must grow with it.
size_t idx(Op op) { return static_cast<size_t>(op); }
}  // namespace

void FaultEnv::inject(Op op, int err, int skip, int times) { inject_path(op, err, {}, skip, times); }

void FaultEnv::inject_path(Op op, int err, const std::string& substring, int skip, int times) {
  std::lock_guard<std::mutex> g(mu_);
  // enter() tries the rules in the order they were added. An empty substring, as inject() passes,
  // matches every path.
  rules_.push_back(Rule{op, err, substring, skip, times});
}

void FaultEnv::set_hook(Op op, HookPoint when, std::function<void(const std::string&)> hook) {
  std::lock_guard<std::mutex> g(mu_);
  hooks_.push_back(Hook{op, when, std::move(hook)});
}

void FaultEnv::set_point_hook(std::function<void(std::string_view)> hook) {
  std::lock_guard<std::mutex> g(mu_);
  point_hooks_.push_back(std::move(hook));
}

void FaultEnv::kill_at(std::string point) {
  // The comparison is exact, and several points can be armed because each call adds its own hook.
  // SIGKILL cannot be caught, so no destructor or cleanup runs and the files stay as the
  // interrupted operation left them.
  set_point_hook([point = std::move(point)](std::string_view reached) {
    if (reached == point) std::raise(SIGKILL);
  });
}

void FaultEnv::fault_point(std::string_view point) {
  std::vector<std::function<void(std::string_view)>> run;
  {
    std::lock_guard<std::mutex> g(mu_);
    // The hooks run from a copy, with the mutex free, so that one may call back into this
    // FaultEnv; under the non-recursive mu_ that would deadlock.
    run = point_hooks_;
  }
  for (auto& fn : run) fn(point);
  inner_.fault_point(point);
}

void FaultEnv::disable_open_beneath(bool disabled) {
  std::lock_guard<std::mutex> g(mu_);
  no_beneath_ = disabled;
}

void FaultEnv::clear() {
  std::lock_guard<std::mutex> g(mu_);
  // The descriptor paths are left alone too, so rules added later still match files that are
  // already open.
  rules_.clear();
  hooks_.clear();
  point_hooks_.clear();
  no_beneath_ = false;
}

int FaultEnv::calls(Op op) const {
  std::lock_guard<std::mutex> g(mu_);
  return calls_[idx(op)];
}

int FaultEnv::enter(Op op, const std::string& path) {
  std::vector<std::function<void(const std::string&)>> run;
  int injected = 0;
  {
    std::lock_guard<std::mutex> g(mu_);
    ++calls_[idx(op)];
    for (auto& r : rules_) {
      // A rule whose times reached 0 is spent and stops counting calls; -1 never gets there.
      if (r.op != op || r.times == 0) continue;
      if (!r.substring.empty() && path.find(r.substring) == std::string::npos) continue;
      // With skip 2 and times 1, the first two matching calls see n = 0 and 1 and pass on to later
      // rules, the third sees n = 2 and fails, and the rule is then spent.
      int n = r.seen++;
      if (n < r.skip) continue;
      if (r.times > 0) --r.times;
      injected = r.err;
      // The first rule that fires decides the errno. Rules after it do not see this call, so their
      // seen count does not move.
      break;
    }
    for (auto& h : hooks_) {
      if (h.op == op && h.when == HookPoint::Before) run.push_back(h.fn);
    }
  }
  // Before hooks run even when an errno was picked, and can no longer change it. A hook that makes
  // the same kind of call through this Env triggers itself again.
  for (auto& fn : run) fn(path);
  return injected;
}

void FaultEnv::after(Op op, const std::string& path) {
  std::vector<std::function<void(const std::string&)>> run;
  {
    std::lock_guard<std::mutex> g(mu_);
    for (auto& h : hooks_) {
      if (h.op == op && h.when == HookPoint::After) run.push_back(h.fn);
    }
  }
  for (auto& fn : run) fn(path);
}

std::string FaultEnv::path_of(int fd) const {
  std::lock_guard<std::mutex> g(mu_);
  // An unknown descriptor gives an empty path, which matches only rules without a substring.
  if (fd < 0 || static_cast<size_t>(fd) >= fd_paths_.size()) return {};
  return fd_paths_[static_cast<size_t>(fd)];
}

void FaultEnv::remember(int fd, const std::string& path) {
  std::lock_guard<std::mutex> g(mu_);
  if (fd < 0) return;
  // The table is indexed by descriptor number: if 7 is the first one opened, it grows to 8 entries
  // with 0 to 6 empty. The kernel reuses numbers, so a new open overwrites the path of the closed
  // file.
  if (static_cast<size_t>(fd) >= fd_paths_.size()) fd_paths_.resize(static_cast<size_t>(fd) + 1);
  fd_paths_[static_cast<size_t>(fd)] = path;
}

// Returns from the method that uses it, so an injected failure reaches neither the inner Env nor
// after(). The path argument is evaluated again to build the error and must have no side effects.
#define SV_FAULT(op, path, opname)                                          \
  do {                                                                      \
    if (int e_ = enter(op, path); e_ != 0) return fail(SysError{e_, opname, path}); \
  } while (0)

SysResult<Fd> FaultEnv::open(int dir, const std::string& path, const OpenFlags& flags) {
  SV_FAULT(Op::Open, path, "open");
  auto r = inner_.open(dir, path, flags);
  if (r) {
    remember(r->get(), path);
    after(Op::Open, path);
  }
  return r;
}

SysResult<Fd> FaultEnv::open_beneath(int dir, const std::string& path, const OpenFlags& flags) {
  {
    std::lock_guard<std::mutex> g(mu_);
    // Answered before SV_FAULT, so the call is not counted and uses up no rule; Op::Open then sees
    // the opens of the caller's own walk instead.
    if (no_beneath_) return fail(SysError{ENOSYS, "open", path});
  }
  SV_FAULT(Op::Open, path, "open");
  auto r = inner_.open_beneath(dir, path, flags);
  if (r) {
    remember(r->get(), path);
    after(Op::Open, path);
  }
  return r;
}

SysResult<void> FaultEnv::write_all(int fd, const void* data, size_t len) {
  std::string p = path_of(fd);
  SV_FAULT(Op::Write, p, "write");
  auto r = inner_.write_all(fd, data, len);
  if (r) after(Op::Write, p);
  return r;
}

SysResult<size_t> FaultEnv::read(int fd, void* data, size_t len) {
  std::string p = path_of(fd);
  SV_FAULT(Op::Read, p, "read");
  auto r = inner_.read(fd, data, len);
  if (r) after(Op::Read, p);
  return r;
}

SysResult<size_t> FaultEnv::pread(int fd, void* data, size_t len, uint64_t offset) {
  std::string p = path_of(fd);
  SV_FAULT(Op::Read, p, "read");
  auto r = inner_.pread(fd, data, len, offset);
  if (r) after(Op::Read, p);
  return r;
}

SysResult<void> FaultEnv::fsync(int fd) {
  std::string p = path_of(fd);
  SV_FAULT(Op::Fsync, p, "fsync");
  auto r = inner_.fsync(fd);
  if (r) after(Op::Fsync, p);
  return r;
}

SysResult<void> FaultEnv::ftruncate(int fd, uint64_t size) {
  std::string p = path_of(fd);
  // Shares Op::Write with write_all, so one skip count runs over both; the name in the error still
  // tells them apart.
  SV_FAULT(Op::Write, p, "ftruncate");
  auto r = inner_.ftruncate(fd, size);
  if (r) after(Op::Write, p);
  return r;
}

SysResult<void> FaultEnv::fchmod(int fd, uint32_t mode) {
  std::string p = path_of(fd);
  SV_FAULT(Op::Write, p, "fchmod");
  auto r = inner_.fchmod(fd, mode);
  if (r) after(Op::Write, p);
  return r;
}

SysResult<void> FaultEnv::rename(int from_dir, const std::string& from, int to_dir, const std::string& to,
                                 RenameMode mode) {
  // Rules and Before hooks get the old name, After hooks the new one, where the entry is by then.
  SV_FAULT(Op::Rename, from, "rename");
  auto r = inner_.rename(from_dir, from, to_dir, to, mode);
  if (r) after(Op::Rename, to);
  return r;
}

SysResult<void> FaultEnv::link(int from_dir, const std::string& from, int to_dir, const std::string& to) {
  SV_FAULT(Op::Link, to, "link");
  auto r = inner_.link(from_dir, from, to_dir, to);
  if (r) after(Op::Link, to);
  return r;
}

SysResult<void> FaultEnv::mkdir(int dir, const std::string& path, uint32_t perm) {
  SV_FAULT(Op::Mkdir, path, "mkdir");
  auto r = inner_.mkdir(dir, path, perm);
  if (r) after(Op::Mkdir, path);
  return r;
}

SysResult<void> FaultEnv::unlink(int dir, const std::string& path, bool is_dir) {
  SV_FAULT(Op::Unlink, path, "unlink");
  auto r = inner_.unlink(dir, path, is_dir);
  if (r) after(Op::Unlink, path);
  return r;
}

SysResult<FileStat> FaultEnv::stat(int dir, const std::string& path, bool follow) {
  SV_FAULT(Op::Stat, path, "stat");
  auto r = inner_.stat(dir, path, follow);
  if (r) after(Op::Stat, path);
  return r;
}

SysResult<FileStat> FaultEnv::fstat(int fd) {
  std::string p = path_of(fd);
  SV_FAULT(Op::Stat, p, "stat");
  auto r = inner_.fstat(fd);
  if (r) after(Op::Stat, p);
  return r;
}

SysResult<std::vector<DirEntry>> FaultEnv::list_dir(int dir_fd) {
  std::string p = path_of(dir_fd);
  SV_FAULT(Op::ListDir, p, "list");
  auto r = inner_.list_dir(dir_fd);
  if (r) after(Op::ListDir, p);
  return r;
}

SysResult<std::string> FaultEnv::realpath(const std::string& path) {
  SV_FAULT(Op::Realpath, path, "realpath");
  auto r = inner_.realpath(path);
  if (r) after(Op::Realpath, path);
  return r;
}

SysResult<void> FaultEnv::lock(int fd, LockKind kind, bool nonblocking) {
  std::string p = path_of(fd);
  SV_FAULT(Op::Lock, p, "lock");
  auto r = inner_.lock(fd, kind, nonblocking);
  if (r) after(Op::Lock, p);
  return r;
}

SysResult<void> FaultEnv::unlock(int fd) {
  std::string p = path_of(fd);
  // Locking and unlocking draw on the same rules: inject(Op::Lock, EIO, 1) lets a lock pass and
  // fails the unlock that follows.
  SV_FAULT(Op::Lock, p, "unlock");
  auto r = inner_.unlock(fd);
  if (r) after(Op::Lock, p);
  return r;
}

// Passed on uncounted, with no rule or hook applied.
SysResult<void> FaultEnv::set_nonblocking(int fd, bool on) { return inner_.set_nonblocking(fd, on); }

SysResult<Fd> FaultEnv::watch_open() {
  // No folder is involved yet, so the path is empty and a rule with a substring cannot match.
  SV_FAULT(Op::Watch, std::string(), "watch");
  auto r = inner_.watch_open();
  if (r) after(Op::Watch, {});
  return r;
}

SysResult<int> FaultEnv::watch_add(int queue_fd, int dir_fd) {
  std::string p = path_of(dir_fd);
  SV_FAULT(Op::Watch, p, "watch");
  auto r = inner_.watch_add(queue_fd, dir_fd);
  if (r) after(Op::Watch, p);
  return r;
}

SysResult<std::vector<WatchEvent>> FaultEnv::watch_read(int queue_fd) {
  SV_FAULT(Op::Watch, std::string(), "watch");
  auto r = inner_.watch_read(queue_fd);
  if (r) after(Op::Watch, {});
  return r;
}

SysResult<void> FaultEnv::pwrite_all(int fd, const void* data, size_t len, uint64_t offset) {
  std::string p = path_of(fd);
  SV_FAULT(Op::Write, p, "write");
  auto r = inner_.pwrite_all(fd, data, len, offset);
  if (r) after(Op::Write, p);
  return r;
}

SysResult<void> FaultEnv::lock_range(int fd, RangeLock kind, uint64_t start, uint64_t len) {
  std::string p = path_of(fd);
  SV_FAULT(Op::Lock, p, kind == RangeLock::Unlock ? "unlock" : "lock");
  auto r = inner_.lock_range(fd, kind, start, len);
  if (r) after(Op::Lock, p);
  return r;
}

SysResult<bool> FaultEnv::range_locked(int fd, uint64_t start, uint64_t len) {
  std::string p = path_of(fd);
  SV_FAULT(Op::Lock, p, "lock");
  auto r = inner_.range_locked(fd, start, len);
  // Success means the question was answered, so the hook runs whether or not the range is locked.
  if (r) after(Op::Lock, p);
  return r;
}

SysResult<void*> FaultEnv::map_shared(int fd, uint64_t offset, size_t len) {
  return inner_.map_shared(fd, offset, len);
}

void FaultEnv::unmap(void* addr, size_t len) { inner_.unmap(addr, len); }

#undef SV_FAULT

}  // namespace sv::platform
