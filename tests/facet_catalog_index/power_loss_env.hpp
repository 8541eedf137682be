// PowerLossEnv: an Env over the real one that remembers what a power loss would
// take away, and puts the disk back into that state on cut_power_and_restore():
// file data written since its last fsync, and directory entries (created,
// renamed, removed) whose folder was not synced since. After `cut_after` more
// changing calls the power is gone: that call and every later one fail with EIO
// without reaching the disk. One test thread drives it; not for concurrent use.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/env.hpp"
#include "platform/fs.hpp"

namespace sv::facet_catalog_index::testing_support {

// Forwards calls to the inner Env while keeping two records: pending_ lists entry changes in
// order, and dirty_ maps a path to the data it held when last synced. A changing call first passes
// spend(), then reaches the disk and is recorded; a successful fsync drops the records it settles.
// Files that are replaced or removed stay reachable through hard links in the stash folder. The
// final restore walks pending_ backwards and then rewrites what is left in dirty_, working through
// the inner Env and direct system calls, which the cut does not block.
class PowerLossEnv : public platform::Env {
 public:
  // `stash` is a folder on the same file system, outside the tree under test.
  PowerLossEnv(platform::Env& inner, std::string stash, int cut_after)
      : inner_(inner), stash_(std::move(stash)), budget_(cut_after) {}

  bool power_cut() const { return cut_; }

  // Undoes every change that was not durable, newest first, then restores the
  // last synced data of every file written since.
  void cut_power_and_restore() {
    cut_ = true;
    // Order matters: after creating a.tmp and renaming it over a, the rename must be undone first,
    // so that a.tmp is back under its name when the creation is undone.
    for (auto it = pending_.rbegin(); it != pending_.rend(); ++it) undo(*it);
    pending_.clear();
    // Runs after the undo loop because undoing moves and drops records here, leaving them keyed by
    // the names now on disk.
    for (const auto& [path, durable] : dirty_) {
      struct stat st {};
      if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      // The name was durable but its data never was, so the file stays and is emptied.
      if (!durable) {
        (void)::truncate(path.c_str(), 0);
        continue;
      }
      (void)platform::write_file_atomic(inner_, path + ".restore", *durable, true);
      (void)::rename((path + ".restore").c_str(), path.c_str());
    }
    dirty_.clear();
  }

  platform::SysResult<platform::Fd> open(int dir, const std::string& path, const platform::OpenFlags& flags) override {
    const std::string full = resolve(dir, path);
    // Must be asked before the inner open, after which a created name exists either way. Opening
    // an existing file uses no budget.
    bool existed = exists(full);
    if (flags.create && !existed && spend()) return dead("open", full);
    auto r = inner_.open(dir, path, flags);
    if (r) {
      // Later calls bring just the descriptor. A reused number is overwritten here by its next
      // open.
      fds_[r->get()] = full;
      if (flags.create && !existed) {
        // A new file owes two syncs: its folder's for the entry and its own for the data.
        pending_.push_back({Kind::Create, full, {}, {}});
        dirty_[full] = std::nullopt;
      }
      if (flags.truncate) remember_data(full);
    }
    return r;
  }
  platform::SysResult<void> write_all(int fd, const void* data, size_t len) override {
    if (spend()) return dead("write", path_of(fd));
    // Taken before the write, or the snapshot would already hold the new bytes.
    remember_data(path_of(fd));
    return inner_.write_all(fd, data, len);
  }
  platform::SysResult<size_t> read(int fd, void* data, size_t len) override {
    // Reads cost no budget but fail after the cut, so the workload cannot carry on from cached
    // data.
    if (cut_) return dead("read", path_of(fd));
    return inner_.read(fd, data, len);
  }
  platform::SysResult<size_t> pread(int fd, void* data, size_t len, uint64_t offset) override {
    if (cut_) return dead("read", path_of(fd));
    return inner_.pread(fd, data, len, offset);
  }
  platform::SysResult<void> fsync(int fd) override {
    if (spend()) return dead("fsync", path_of(fd));
    auto r = inner_.fsync(fd);
    if (!r) return r;
    const std::string p = path_of(fd);
    struct stat st {};
    if (::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      // The folder's entries are on disk now.
      std::vector<Change> keep;
      // Settles direct children alone: syncing /a keeps the record of /a/b/x.
      for (auto& c : pending_) {
        if (platform::parent_path(c.path) != p) keep.push_back(std::move(c));
      }
      pending_ = std::move(keep);
    } else {
      // The next write to this path takes a fresh snapshot, which then holds the data just synced.
      dirty_.erase(p);
    }
    return r;
  }
  platform::SysResult<void> ftruncate(int fd, uint64_t size) override {
    if (spend()) return dead("ftruncate", path_of(fd));
    remember_data(path_of(fd));
    return inner_.ftruncate(fd, size);
  }
  platform::SysResult<void> fchmod(int fd, uint32_t mode) override {
    if (cut_) return dead("fchmod", path_of(fd));
    return inner_.fchmod(fd, mode);
  }
  platform::SysResult<void> rename(int from_dir, const std::string& from, int to_dir, const std::string& to,
                                   platform::RenameMode mode) override {
    const std::string f = resolve(from_dir, from);
    const std::string t = resolve(to_dir, to);
    if (spend()) return dead("rename", f);
    std::string stash;
    // Linked before the rename, which would otherwise drop the replaced file's last name.
    if (exists(t)) stash = stash_entry(t);
    auto r = inner_.rename(from_dir, from, to_dir, to, mode);
    if (!r) {
      if (!stash.empty()) (void)::unlink(stash.c_str());
      return r;
    }
    move_dirty(f, t);
    // Target first, then source: Change::path names the entry that appeared.
    pending_.push_back({Kind::Rename, t, f, stash});
    return r;
  }
  platform::SysResult<void> link(int from_dir, const std::string& from, int to_dir, const std::string& to) override {
    const std::string t = resolve(to_dir, to);
    if (spend()) return dead("link", t);
    auto r = inner_.link(from_dir, from, to_dir, to);
    if (r) pending_.push_back({Kind::Create, t, {}, {}});
    return r;
  }
  platform::SysResult<void> mkdir(int dir, const std::string& path, uint32_t perm) override {
    const std::string full = resolve(dir, path);
    if (spend()) return dead("mkdir", full);
    auto r = inner_.mkdir(dir, path, perm);
    if (r) pending_.push_back({Kind::Create, full, {}, {}});
    return r;
  }
  platform::SysResult<void> unlink(int dir, const std::string& path, bool is_dir) override {
    const std::string full = resolve(dir, path);
    if (spend()) return dead("unlink", full);
    // A folder gets no stash because it cannot be hard-linked; it must be empty to be removed, so
    // undoing needs just a mkdir.
    std::string stash = is_dir ? std::string() : stash_entry(full);
    auto r = inner_.unlink(dir, path, is_dir);
    if (!r) {
      if (!stash.empty()) (void)::unlink(stash.c_str());
      return r;
    }
    pending_.push_back({is_dir ? Kind::RemoveDir : Kind::Remove, full, {}, stash});
    return r;
  }
  platform::SysResult<platform::FileStat> stat(int dir, const std::string& path, bool follow) override {
    if (cut_) return dead("stat", path);
    return inner_.stat(dir, path, follow);
  }
  platform::SysResult<platform::FileStat> fstat(int fd) override {
    if (cut_) return dead("fstat", path_of(fd));
    return inner_.fstat(fd);
  }
  platform::SysResult<std::vector<platform::DirEntry>> list_dir(int dir_fd) override {
    if (cut_) return dead("list", path_of(dir_fd));
    return inner_.list_dir(dir_fd);
  }
  platform::SysResult<std::string> realpath(const std::string& path) override {
    if (cut_) return dead("realpath", path);
    return inner_.realpath(path);
  }
  platform::SysResult<void> lock(int fd, platform::LockKind kind, bool nonblocking) override {
    if (cut_) return dead("lock", path_of(fd));
    return inner_.lock(fd, kind, nonblocking);
  }
  // Still works after the cut, so sessions torn down afterwards can release their locks.
  platform::SysResult<void> unlock(int fd) override { return inner_.unlock(fd); }
  platform::SysResult<void> set_nonblocking(int fd, bool on) override { return inner_.set_nonblocking(fd, on); }

 private:
  enum class Kind { Create, Rename, Remove, RemoveDir };
  struct Change {
    Kind kind;
    std::string path;   // the entry that appeared (Create, Rename's target) or went (Remove*)
    std::string from;   // Rename's source
    std::string stash;  // a link to what a Rename replaced or a Remove removed
  };

  // With a budget of 3, three changing calls pass and the fourth sets cut_; a budget of 0 fails
  // the first. Once cut, the answer stays true.
  bool spend() {
    if (cut_) return true;
    if (--budget_ < 0) cut_ = true;
    return cut_;
  }
  static Unexpected<platform::SysError> dead(const char* op, const std::string& path) {
    return fail(platform::SysError{EIO, op, path});
  }
  static bool exists(const std::string& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0;
  }
  // Paths are not normalised, so records match only if a file is reached by the same spelling each
  // time.
  std::string resolve(int dir, const std::string& path) const {
    if (dir == platform::kCwd || (!path.empty() && path.front() == '/')) return path;
    return platform::join_path(path_of(dir), path);
  }
  std::string path_of(int fd) const {
    auto it = fds_.find(fd);
    return it == fds_.end() ? std::string() : it->second;
  }
  // What the file held at its last sync, remembered before the first unsynced change.
  void remember_data(const std::string& p) {
    // The first snapshot wins: after two unsynced writes the record must still hold the synced
    // data, not the result of the first write. An empty path means an unknown descriptor.
    if (p.empty() || dirty_.count(p) > 0) return;
    auto bytes = platform::read_file(inner_, p, 1u << 26);
    dirty_[p] = bytes ? std::optional<std::string>(*bytes) : std::nullopt;
  }
  // Unsynced state belongs to the data, so it follows the file to its new name. When the source
  // has no record, the target's is dropped, as it described the replaced file.
  void move_dirty(const std::string& from, const std::string& to) {
    if (auto it = dirty_.find(from); it != dirty_.end()) {
      dirty_[to] = it->second;
      dirty_.erase(it);
    } else {
      dirty_.erase(to);
    }
  }
  std::string stash_entry(const std::string& p) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
    std::string s = platform::join_path(stash_, std::to_string(next_stash_++));
    if (::link(p.c_str(), s.c_str()) != 0) return {};
    // The replaced file may itself have unsynced data; its record is kept under the stash name
    // because the path's own record is about to change hands.
    if (auto it = dirty_.find(p); it != dirty_.end()) stashed_dirty_[s] = it->second;
    return s;
  }
  void undo(const Change& c) {
    switch (c.kind) {
      // Covers files, links and folders alike; an undurable folder takes its whole content with
      // it, even files that were synced.
      case Kind::Create:
        (void)platform::remove_tree(inner_, c.path);
        dirty_.erase(c.path);
        break;
      case Kind::Rename:
        (void)::rename(c.path.c_str(), c.from.c_str());
        move_dirty(c.path, c.from);
        // Comes after the rename back, since link fails while the path is still taken.
        if (!c.stash.empty()) restore(c.stash, c.path);
        break;
      case Kind::Remove:
        if (!c.stash.empty()) restore(c.stash, c.path);
        break;
      case Kind::RemoveDir:
        (void)::mkdir(c.path.c_str(), 0755);
        break;
    }
  }
  void restore(const std::string& stash, const std::string& path) {
    (void)::link(stash.c_str(), path.c_str());
    // Brings back the older file's synced data as well, so the later pass over dirty_ can rewrite
    // it.
    if (auto it = stashed_dirty_.find(stash); it != stashed_dirty_.end()) dirty_[path] = it->second;
  }

  platform::Env& inner_;
  std::string stash_;
  // Changing calls still allowed; it drops below zero at the call that cuts the power.
  int budget_;
  bool cut_ = false;
  int next_stash_ = 0;
  std::map<int, std::string> fds_;
  // Oldest first; fsync filters it without changing the order that undoing relies on.
  std::vector<Change> pending_;
  std::map<std::string, std::optional<std::string>> dirty_;  // path -> data at its last sync (none: never synced)
  std::map<std::string, std::optional<std::string>> stashed_dirty_;
};

}  // namespace sv::facet_catalog_index::testing_support
