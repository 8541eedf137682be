// A recursive file-system watch (inotify) with debounce, for the interface's
// file plug-in: changes below the
// watched paths are gathered until `delay` has passed without a new one, then
// handed to the callback as one batch. A queue overflow, or a folder that cannot
// be watched, is reported as a rescan instead of a list of paths. Each Watcher
// owns one inotify descriptor and one thread, which runs the callback; the
// destructor stops the thread and waits for it.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/env.hpp"
#include "platform/result.hpp"

namespace sv::platform {

struct WatchBatch {
  bool rescan = false;
  std::vector<std::string> paths;  // changed paths, each once, in first-seen order
};

class Watcher {
 public:
  using Callback = std::function<void(const WatchBatch&)>;
  // Folders are listed through `env`, which must outlive the watcher.
  static Result<std::unique_ptr<Watcher>, std::string> start(Env& env, const std::vector<std::string>& paths,
                                                            bool recursive, std::chrono::milliseconds delay,
                                                            Callback cb);
  ~Watcher();
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;

 private:
  Watcher(Env& env, int fd, int wake, bool recursive, std::chrono::milliseconds delay, Callback cb);
  bool add_tree(const std::string& dir);  // false when a folder could not be watched
  void run();

  Env& env_;
  int fd_;
  int wake_;
  bool recursive_;
  std::chrono::milliseconds delay_;
  Callback cb_;
  std::map<int, std::string> dirs_;  // watch descriptor -> folder; only the thread touches it after start
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace sv::platform
