/*
 * Watches folders through inotify, one watch per folder, and reports changes in batches from a
 * thread of its own. start places the first watches on the caller's thread and only then launches
 * the thread, so `dirs_` passes from one to the other without a lock. run waits on the inotify
 * descriptor and on an eventfd, gathers paths into a batch, and calls the callback once things are
 * quiet. The destructor sets `stop_`, wakes the thread through the eventfd and joins it before
 * closing either descriptor.
 */
#include "platform/watcher.hpp"

#include <linux/magic.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/fs.hpp"

namespace sv::platform {

namespace {
// IN_ONLYDIR makes adding a watch fail on anything but a folder, so each entry of `dirs_` was a
// folder when it was added.
constexpr uint32_t kMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_MOVED_FROM | IN_MOVED_TO | IN_CLOSE_WRITE |
                           IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

// Whether the folder open at `fd` lies on a file system whose folders count each
// subfolder in their link count (a folder with two links then has none).
bool counts_subfolders(int fd) {
  struct statfs fs {};
  if (::fstatfs(fd, &fs) != 0) return false;
  switch (static_cast<unsigned long>(fs.f_type)) {
    case EXT4_SUPER_MAGIC:  // ext2, ext3 and ext4 share it
    case TMPFS_MAGIC:
    case XFS_SUPER_MAGIC:
      return true;
    // Elsewhere a link count may say nothing about subfolders, so the caller lists the folder
    // instead.
    default:
      return false;
  }
}
}

Result<std::unique_ptr<Watcher>, std::string> Watcher::start(Env& env, const std::vector<std::string>& paths,
                                                            bool recursive, std::chrono::milliseconds delay,
                                                            Callback cb) {
  int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) return fail(std::string("inotify: ") + std::strerror(errno));
  int wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake < 0) {
    ::close(fd);
    return fail(std::string("eventfd: ") + std::strerror(errno));
  }
  // From here the watcher owns both descriptors, and each early return below closes them through
  // its destructor.
  std::unique_ptr<Watcher> w(new Watcher(env, fd, wake, recursive, delay, std::move(cb)));
  for (const auto& p : paths) {
    auto st = env.stat(kCwd, p, true);
    if (!st) return fail("watch " + p + ": " + st.error().message());
    // A file is watched through its parent folder, so changes to its siblings are reported too.
    std::string dir = st->type == FileType::Directory ? p : parent_path(p);
    if (!w->add_tree(dir)) return fail("watch " + p + ": cannot watch the folder");
  }
  w->thread_ = std::thread([raw = w.get()] { raw->run(); });
  return w;
}

Watcher::Watcher(Env& env, int fd, int wake, bool recursive, std::chrono::milliseconds delay, Callback cb)
    : env_(env), fd_(fd), wake_(wake), recursive_(recursive), delay_(delay), cb_(std::move(cb)) {}

Watcher::~Watcher() {
  // Set before the write, so the woken thread is sure to see it. The callback must not destroy its
  // own watcher, as the thread would then join itself.
  stop_ = true;
  uint64_t one = 1;
  (void)!::write(wake_, &one, sizeof one);
  if (thread_.joinable()) thread_.join();
  ::close(fd_);
  ::close(wake_);
}

bool Watcher::add_tree(const std::string& dir) {
  // The watch comes before the listing: a subfolder made in between shows up in the events, the
  // listing or both, but is not missed.
  int wd = inotify_add_watch(fd_, dir.c_str(), kMask | IN_DONT_FOLLOW);
  if (wd < 0) return false;
  // inotify gives the same descriptor for a folder already watched, so adding it again only
  // replaces the stored path.
  dirs_[wd] = dir;
  if (!recursive_) return true;
  OpenFlags df;
  df.directory = true;
  auto d = env_.open(kCwd, dir, df);
  if (!d) return false;
  // A folder without subfolders is not listed: its watch, added above, reports a
  // folder made in it from now on. (Folders of thousands of notes made the start of
  // a Vault's watch, which runs on the window's thread, as slow as a walk of it.)
  if (counts_subfolders(d->get())) {
    auto st = env_.fstat(d->get());
    // The two links are the folder's own name and its "."; each subfolder's ".." would add one,
    // making 3 with a single subfolder.
    if (st && st->nlink == 2) return true;
  }
  auto list = env_.list_dir(d->get());
  if (!list) return false;
  bool ok = true;
  for (const auto& e : *list) {
    // The call stands before `&& ok` so that one failed subfolder does not keep the remaining ones
    // from being watched.
    if (e.type == FileType::Directory) ok = add_tree(join_path(dir, e.name)) && ok;
  }
  return ok;
}

void Watcher::run() {
  WatchBatch batch;
  const auto never = std::chrono::steady_clock::time_point::max();
  // `never` means that no batch is pending, and poll then waits without a limit.
  auto deadline = never;
  alignas(inotify_event) char buf[64 * 1024];
  while (!stop_) {
    int timeout = -1;
    if (deadline != never) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      timeout = static_cast<int>(std::max<long long>(0, left.count()));
    }
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
    int n = ::poll(fds, 2, timeout);
    // Tested before the timeout is handled, so a batch still pending at the stop is dropped, not
    // delivered.
    if (stop_) break;
    // No event came before the deadline, so the batch is complete. The callback runs on this
    // thread, and events wait in the kernel's queue meanwhile.
    if (n == 0) {
      cb_(batch);
      batch = {};
      deadline = never;
      continue;
    }
    if (n < 0 || !(fds[0].revents & POLLIN)) continue;
    ssize_t got;
    // Drains the queue; the descriptor is non-blocking, so the read fails instead of waiting once
    // nothing is left.
    while ((got = ::read(fd_, buf, sizeof buf)) > 0) {
      for (char* p = buf; p < buf + got;) {
        auto* ev = reinterpret_cast<inotify_event*>(p);
        // Records vary in size: `len` counts the name with its padding, and is 0 when the event
        // concerns the watched folder itself.
        p += sizeof(inotify_event) + ev->len;
        // Must come before the lookup: an overflow event carries descriptor -1, which `dirs_` does
        // not hold.
        if (ev->mask & IN_Q_OVERFLOW) {
          batch.rescan = true;
          continue;
        }
        auto it = dirs_.find(ev->wd);
        if (it == dirs_.end()) continue;
        // The kernel has removed this watch, so its descriptor no longer stands for the folder.
        if (ev->mask & IN_IGNORED) {
          dirs_.erase(it);
          continue;
        }
        std::string path = ev->len ? join_path(it->second, ev->name) : it->second;
        if (recursive_ && (ev->mask & IN_ISDIR) && (ev->mask & (IN_CREATE | IN_MOVED_TO))) {
          // A new folder may already have subfolders by now, so its whole tree is added; if part
          // of it fails, changes there would go unseen, hence the rescan.
          if (!add_tree(path)) batch.rescan = true;
        }
        if (std::find(batch.paths.begin(), batch.paths.end(), path) == batch.paths.end()) batch.paths.push_back(path);
      }
    }
    // Every round of events moves the deadline: with a delay of 200 ms, events at 0 and 150 ms
    // give one batch at about 350 ms.
    deadline = std::chrono::steady_clock::now() + delay_;
  }
}

}  // namespace sv::platform
