// The asynchronous runtime: a fixed multi-threaded scheduler for command tasks
// and a blocking worker pool that grows on demand (an idle thread is reused,
// otherwise a new one starts). Both are safe to use from any thread.
//
// A scheduler thread never waits: a task that needs blocking work hands it to
// the pool with run_blocking_then and ends; the continuation runs as a new task
// when the work is done. A task that waits for an event of other work (a job's
// outcome, a request's settlement) registers a Completion callback instead.
// run_blocking (which waits) is for threads outside the scheduler.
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
  // Nothing queued and nothing running.
  bool idle() const;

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
  // Waits for every queued task and job (and what they queue in turn).
  ~Runtime();

  // Runs `task` on the scheduler; nobody waits for it. False when the runtime is
  // shutting down (the task is dropped).
  bool spawn(std::function<void()> task);

  // Runs `job` on the blocking pool, then `then(Joined<R>)` as a scheduler task.
  // The caller does not wait. An exception thrown by the job, or a job the pool
  // could not run, reaches `then` as a JoinError; when the scheduler is shutting
  // down, `then` runs on the thread that finished the job.
  template <class F, class K>
  void run_blocking_then(F&& job, K&& then) {
    using R = std::invoke_result_t<F>;
    uint64_t id = next_id_.fetch_add(1) + 1;
    auto cont = std::make_shared<std::decay_t<K>>(std::forward<K>(then));
    auto hold = hold_open();
    auto finish = [this, cont, hold](Joined<R> r) {
      auto shared = std::make_shared<Joined<R>>(std::move(r));
      if (!spawn([cont, shared, hold] { (*cont)(std::move(*shared)); })) (*cont)(std::move(*shared));
    };
    auto body = [id, finish, work = std::decay_t<F>(std::forward<F>(job))]() mutable {
      finish(invoke_joined<R>(id, work));
    };
    if (!blocking_.post(std::move(body))) {
      (*cont)(Joined<R>(fail(JoinError{"task " + std::to_string(id) + " was cancelled"})));
    }
  }

  // As run_blocking_then, but `then` runs on the worker right after the job: for
  // a continuation that only turns the job's result into an answer, which then
  // goes out without waiting for a scheduler thread.
  template <class F, class K>
  void run_blocking_and(F&& job, K&& then) {
    using R = std::invoke_result_t<F>;
    uint64_t id = next_id_.fetch_add(1) + 1;
    auto cont = std::make_shared<std::decay_t<K>>(std::forward<K>(then));
    auto hold = hold_open();
    auto body = [id, cont, hold, work = std::decay_t<F>(std::forward<F>(job))]() mutable {
      (*cont)(invoke_joined<R>(id, work));
    };
    if (!blocking_.post(std::move(body))) {
      (*cont)(Joined<R>(fail(JoinError{"task " + std::to_string(id) + " was cancelled"})));
    }
  }

  // Counts as unfinished work for drain() while a copy lives: a task waiting on
  // a Completion holds one so drain does not return before it resumes.
  std::shared_ptr<void> hold_open();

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

  // Waits until every queued task and job has finished, and every hold_open()
  // token has been released (tests and tools).
  void drain();

  ThreadPool& scheduler() { return scheduler_; }
  ThreadPool& blocking() { return blocking_; }

 private:
  template <class R, class F>
  static Joined<R> invoke_joined(uint64_t id, F& work) {
    try {
      if constexpr (std::is_void_v<R>) {
        work();
        return Joined<R>();
      } else {
        return Joined<R>(work());
      }
    } catch (const std::exception& e) {
      return fail(JoinError{"task " + std::to_string(id) + " panicked with message \"" + e.what() + "\""});
    } catch (...) {
      return fail(JoinError{"task " + std::to_string(id) + " panicked"});
    }
  }

  // Declared so that the scheduler stops first (its last tasks may still queue
  // blocking work) and the hold counter outlives both pools.
  std::mutex holds_mu_;
  std::condition_variable holds_cv_;
  size_t holds_ = 0;
  std::atomic<uint64_t> next_id_{0};
  ThreadPool blocking_;
  ThreadPool scheduler_;
};

// A one-shot event that resumes its waiters as runtime tasks: set() fires every
// registered callback once (on the runtime when one is given, else on the
// setting thread); a callback registered after set() runs at once in the same
// way. No thread ever blocks on it.
class Completion {
 public:
  using Callback = std::function<void()>;
  // Registers `cb`; it runs as a task on `rt` once the completion is set.
  void on_set(Runtime& rt, Callback cb);
  // Registers `cb` to run on the thread that sets the completion (or at once).
  void on_set_inline(Callback cb);
  // Fires the callbacks; later calls do nothing.
  void set();
  bool is_set() const;

 private:
  struct Waiter {
    Runtime* rt;
    Callback cb;
    std::shared_ptr<void> hold;
  };
  static void fire(Waiter w);
  mutable std::mutex mu_;
  bool set_ = false;
  std::vector<Waiter> waiters_;
};

// A cancellation flag shared between a registry entry and the worker that polls it.
using CancelFlag = std::shared_ptr<std::atomic<bool>>;
inline CancelFlag make_cancel_flag(bool set = false) { return std::make_shared<std::atomic<bool>>(set); }

}  // namespace sv::runtime
