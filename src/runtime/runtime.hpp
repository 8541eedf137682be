// The asynchronous runtime: a fixed multi-threaded scheduler for command tasks
// and a blocking worker pool that grows on demand (an idle thread is reused,
// otherwise a new one starts), so blocking work that waits on other blocking
// work can never starve a fixed pool. Both are safe to use from any thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "platform/result.hpp"

namespace sv::runtime {

// A blocking job that ended without a result: it threw, or it was dropped.
struct JoinError {
  std::string description;  // e.g. "task 17 panicked with message \"...\""
};

template <class T>
using Joined = Result<T, JoinError>;

class ThreadPool {
 public:
  // `fixed` threads; grow==true starts extra threads when none is idle (up to max_threads).
  ThreadPool(std::string name, size_t fixed, bool grow, size_t max_threads);
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  // Queues the job; false when the pool is shutting down (the job is dropped).
  bool post(std::function<void()> job);
  // Waits until the queue is empty and every job has finished.
  void drain();
  size_t threads() const;

 private:
  void worker_loop(bool temporary);
  std::string name_;
  size_t max_threads_;
  bool grow_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::condition_variable idle_cv_;
  std::deque<std::function<void()>> queue_;
  std::vector<std::thread> threads_;
  std::vector<std::thread> retired_;
  size_t idle_ = 0;
  size_t running_ = 0;
  bool stop_ = false;
};

class Runtime {
 public:
  explicit Runtime(size_t scheduler_threads = 0);  // 0: one per core, at least 2
  ~Runtime();

  // Runs `task` on the scheduler; nobody waits for it.
  void spawn(std::function<void()> task);

  // Runs `job` on the blocking pool and waits for its result. An exception thrown
  // by the job, or a job the pool could not run, becomes a JoinError.
  template <class F>
  auto run_blocking(F&& job) -> Joined<std::invoke_result_t<F>> {
    using R = std::invoke_result_t<F>;
    auto task = std::make_shared<std::packaged_task<R()>>(std::forward<F>(job));
    std::future<R> fut = task->get_future();
    uint64_t id = next_id_.fetch_add(1) + 1;
    if (!blocking_.post([task] { (*task)(); })) {
      return fail(JoinError{"task " + std::to_string(id) + " was cancelled"});
    }
    try {
      if constexpr (std::is_void_v<R>) {
        fut.get();
        return Joined<R>();
      } else {
        return fut.get();
      }
    } catch (const std::future_error&) {
      return fail(JoinError{"task " + std::to_string(id) + " was cancelled"});
    } catch (const std::exception& e) {
      return fail(JoinError{"task " + std::to_string(id) + " panicked with message \"" + e.what() + "\""});
    } catch (...) {
      return fail(JoinError{"task " + std::to_string(id) + " panicked"});
    }
  }

  // Waits until every queued task and job has finished (tests and tools).
  void drain();

  ThreadPool& scheduler() { return scheduler_; }
  ThreadPool& blocking() { return blocking_; }

 private:
  ThreadPool scheduler_;
  ThreadPool blocking_;
  std::atomic<uint64_t> next_id_{0};
};

// A cancellation flag shared between a registry entry and the worker that polls it.
using CancelFlag = std::shared_ptr<std::atomic<bool>>;
inline CancelFlag make_cancel_flag(bool set = false) { return std::make_shared<std::atomic<bool>>(set); }

}  // namespace sv::runtime
