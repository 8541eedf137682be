/*
 * Runs queued jobs on two thread pools and tracks work that has not finished. post() queues a job
 * and wakes a worker; worker_loop() takes it, runs it without the lock and keeps the counters that
 * drain() and idle() read under mu_. Runtime adds a count of holds for callbacks that sit in
 * neither queue. Completion keeps callbacks until set(), then passes them to a Runtime or runs
 * them in place.
 */
#include "runtime/runtime.hpp"

#include <algorithm>

namespace sv::runtime {

ThreadPool::ThreadPool(std::string name, size_t fixed, bool grow, size_t max_threads)
    : name_(std::move(name)), max_threads_(std::max(fixed, max_threads)), grow_(grow) {
  std::lock_guard<std::mutex> lk(mu_);
  for (size_t i = 0; i < fixed; ++i) threads_.emplace_back([this] { worker_loop(false); });
}

ThreadPool::~ThreadPool() {
  {
    std::lock_guard<std::mutex> lk(mu_);
    // Set under mu_ so that a worker cannot test the flag, miss the notify and then go to sleep.
    stop_ = true;
  }
  cv_.notify_all();
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> lk(mu_);
    threads.swap(threads_);
    for (auto& t : retired_) threads.push_back(std::move(t));
    retired_.clear();
  }
  for (auto& t : threads) {
    if (t.joinable()) t.join();
  }
}

bool ThreadPool::post(std::function<void()> job) {
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (stop_) return false;
    for (auto& t : retired_) t.join();
    retired_.clear();
    queue_.push_back(std::move(job));
    // Idle workers are compared with the whole queue, because a woken worker may not have claimed
    // its job yet: one idle worker and two queued jobs give 1 < 2, so a thread starts. At the cap
    // the job simply waits.
    if (grow_ && idle_ < queue_.size() && threads_.size() < max_threads_) {
      threads_.emplace_back([this] { worker_loop(true); });
    }
  }
  cv_.notify_one();
  return true;
}

void ThreadPool::drain() {
  std::unique_lock<std::mutex> lk(mu_);
  idle_cv_.wait(lk, [this] { return queue_.empty() && running_ == 0; });
}

bool ThreadPool::idle() const {
  std::lock_guard<std::mutex> lk(mu_);
  return queue_.empty() && running_ == 0;
}

size_t ThreadPool::threads() const {
  std::lock_guard<std::mutex> lk(mu_);
  return threads_.size();
}

void ThreadPool::worker_loop(bool temporary) {
  std::unique_lock<std::mutex> lk(mu_);
  for (;;) {
    ++idle_;
    bool woke = cv_.wait_for(lk, std::chrono::seconds(10), [this] { return stop_ || !queue_.empty(); });
    --idle_;
    // Stopping alone does not end a worker: jobs queued before the stop still run.
    if (stop_ && queue_.empty()) return;
    if (!woke) {
      // An extra thread that stayed idle retires; the next post or the destructor joins it.
      if (temporary && !stop_) {
        auto me = std::this_thread::get_id();
        auto it = std::find_if(threads_.begin(), threads_.end(), [&](std::thread& t) { return t.get_id() == me; });
        if (it != threads_.end()) {
          retired_.push_back(std::move(*it));
          threads_.erase(it);
          return;
        }
      }
      continue;
    }
    auto job = std::move(queue_.front());
    queue_.pop_front();
    // Counted before the lock is released, so drain() cannot find the job neither queued nor
    // running.
    ++running_;
    lk.unlock();
    try {
      job();
    } catch (...) {
      // Jobs report their own failures; an escaping exception must not end the thread.
    }
    lk.lock();
    --running_;
    if (queue_.empty() && running_ == 0) idle_cv_.notify_all();
  }
}

static size_t default_threads(size_t n) {
  if (n) return n;
  size_t hw = std::thread::hardware_concurrency();
  return std::max<size_t>(2, hw);
}

Runtime::Runtime(size_t scheduler_threads)
    : blocking_("blocking", 0, true, 512), scheduler_("runtime", default_threads(scheduler_threads), false, 0) {}

Runtime::~Runtime() {
  // Work still under way may queue more (a finished job resumes its task, a
  // task hands out a job): settle both pools until neither has anything left,
  // so no job outlives the scheduler it would resume on.
  for (;;) {
    scheduler_.drain();
    blocking_.drain();
    // The scheduler is asked twice because a job still running at the first check may have spawned
    // a task before the blocking pool became idle.
    if (scheduler_.idle() && blocking_.idle() && scheduler_.idle()) break;
  }
}

bool Runtime::spawn(std::function<void()> task) { return scheduler_.post(std::move(task)); }

std::shared_ptr<void> Runtime::hold_open() {
  {
    std::lock_guard<std::mutex> lk(holds_mu_);
    ++holds_;
  }
  // The pointer is null, yet the deleter still runs when the last copy goes. It uses this Runtime,
  // so a token must not outlive it.
  return std::shared_ptr<void>(nullptr, [this](void*) {
    std::lock_guard<std::mutex> lk(holds_mu_);
    if (--holds_ == 0) holds_cv_.notify_all();
  });
}

void Runtime::drain() {
  // Tasks queue blocking work and blocking work queues continuations: settle
  // both until no continuation is outstanding.
  for (;;) {
    scheduler_.drain();
    blocking_.drain();
    std::unique_lock<std::mutex> lk(holds_mu_);
    if (holds_ == 0) break;
    holds_cv_.wait_for(lk, std::chrono::milliseconds(5));
  }
  scheduler_.drain();
  blocking_.drain();
}

// ---- Completion ------------------------------------------------------------------

void Completion::fire(Waiter w) {
  if (w.rt != nullptr) {
    auto cb = std::make_shared<Callback>(std::move(w.cb));
    auto hold = std::move(w.hold);
    // The task carries the hold, so drain() keeps waiting until the callback has run. If spawn
    // refuses, the shared callback is still at hand and runs on this thread.
    if (w.rt->spawn([cb, hold] { (*cb)(); })) return;
    (*cb)();
    return;
  }
  w.cb();
}

void Completion::on_set(Runtime& rt, Callback cb) {
  Waiter w{&rt, std::move(cb), rt.hold_open()};
  {
    std::lock_guard<std::mutex> lk(mu_);
    // Tested and queued under the lock set() takes, so a callback is either swapped out there or
    // fired below.
    if (!set_) {
      waiters_.push_back(std::move(w));
      return;
    }
  }
  fire(std::move(w));
}

void Completion::on_set_inline(Callback cb) {
  Waiter w{nullptr, std::move(cb), nullptr};
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (!set_) {
      waiters_.push_back(std::move(w));
      return;
    }
  }
  fire(std::move(w));
}

void Completion::set() {
  std::vector<Waiter> waiters;
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (set_) return;
    set_ = true;
    waiters.swap(waiters_);
  }
  // Fired after mu_ is released, so a callback run in place can use this Completion again without
  // deadlock.
  for (auto& w : waiters) fire(std::move(w));
}

bool Completion::is_set() const {
  std::lock_guard<std::mutex> lk(mu_);
  return set_;
}

}  // namespace sv::runtime
